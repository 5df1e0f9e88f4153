// Cross-implementation check: our ML-DSA-65 envelopes against the independent
// JavaScript implementation @noble/post-quantum, and our Ed25519 signatures
// against node's own verifier. Needs node 20.19 or newer and the package in
// the test dependencies folder (scripts/setup.sh --tests installs it); skips
// with a message otherwise, except under CI=true, where it fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "quorvanta/core/base64url.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/testkit/testkit.h"

#ifndef QV_NODE_DEPS_DIR
#define QV_NODE_DEPS_DIR QV_SOURCE_DIR "/.deps/node"
#endif

namespace quorvanta {
namespace {

namespace fs = std::filesystem;

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Runs a command and returns its standard output; `ok` is false when it could
// not run or exited non-zero.
std::string run(const std::string& command, bool& ok) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    ok = false;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  ok = ::pclose(p) == 0;
  return out;
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

fs::path deps_dir() {
  const char* env = std::getenv("QV_NODE_DEPS_DIR");
  return env != nullptr && *env != '\0' ? fs::path(env) : fs::path(QV_NODE_DEPS_DIR);
}

// Why the cross-check cannot run here, or "" when it can.
std::string missing_prerequisite() {
  bool ok = false;
  const std::string version = run("node --version 2>/dev/null", ok);
  if (!ok || version.size() < 2 || version[0] != 'v') return "node is not installed";
  int major = 0, minor = 0;
  if (std::sscanf(version.c_str(), "v%d.%d", &major, &minor) != 2)
    return "cannot read node --version: " + version;
  if (major < 20 || (major == 20 && minor < 19))
    return "node " + version.substr(0, version.find('\n')) +
           " is older than 20.19, which @noble/post-quantum needs";
  if (!fs::exists(deps_dir() / "node_modules" / "@noble" / "post-quantum" / "ml-dsa.js"))
    return "@noble/post-quantum is not installed in " + deps_dir().string() +
           " (run scripts/setup.sh --tests)";
  return "";
}

class NobleInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = missing_prerequisite();
    if (!why.empty()) {
      QV_SKIP_OR_FAIL("cross-implementation check: " + why);
    }
  }

  Value node(const std::string& mode, const std::string& arg) {
    const std::string script =
        (qvtest::source_dir() / "quorvanta/core/testdata/noble_interop.mjs").string();
    bool ok = false;
    const std::string out = run("node " + shell_quote(script) + " " + mode + " " +
                                    shell_quote(deps_dir().string()) + " " + shell_quote(arg),
                                ok);
    if (!ok) throw std::runtime_error("node " + mode + " failed: " + out);
    return json::parse(out);
  }

  qvtest::TempDir dir_;
};

Object capability_payload() {
  return json::parse(
             R"({"type":"quorvanta:PhysicalActionCapability","version":"1.0",)"
             R"("action":"qv.action.move","target":"urn:quorvanta:target:arm-7",)"
             R"("purpose":"pick \u00e9l\u00e8ve","ttl_seconds":30,"limits":{"max_speed":0.25}})")
      .as_object();
}

TEST_F(NobleInterop, SignaturesCrossBothWays) {
  const Object payload = capability_payload();

  // Ours, for noble and node to verify.
  const auto ml = MLDSA65KeyPair::generate();
  const Object ml_env = ml.sign_envelope(payload);
  const std::string ml_bytes = envelope_signed_bytes("ML-DSA-65", ml.kid(), payload);
  const auto ed = Ed25519KeyPair::generate();
  const Object ed_env = ed.sign_envelope(payload);
  const std::string ed_bytes = envelope_signed_bytes("EdDSA", ed.kid(), payload);

  // Noble's key, whose kid goes into the bytes noble signs.
  const std::string seed_hex = "7f00000000000000000000000000000000000000000000000000000000000042";
  const std::string noble_pk = unhex(std::string(node("keygen", seed_hex).at("pk").as_string()));
  ASSERT_EQ(noble_pk.size(), 1952u);
  const std::string noble_kid = "quorvanta:key:mldsa65:" + base64url_encode(noble_pk);
  const std::string noble_bytes = envelope_signed_bytes("ML-DSA-65", noble_kid, payload);

  Object input{
      {"mldsa", Object{{"pk", hex(ml.public_key())},
                       {"msg", hex(ml_bytes)},
                       {"sig", hex(base64url_decode(ml_env.at("signature").as_string()))}}},
      {"ed25519", Object{{"pk", hex(ed.public_key())},
                         {"msg", hex(ed_bytes)},
                         {"sig", hex(base64url_decode(ed_env.at("signature").as_string()))}}},
      {"noble", Object{{"seed", seed_hex}, {"msg", hex(noble_bytes)}}},
  };
  const fs::path input_file = dir_ / "input.json";
  std::ofstream(input_file) << json::serialize(input);
  const Value out = node("check", input_file.string());

  // Their side.
  EXPECT_EQ(out.at("ours_mldsa_valid"), true);
  EXPECT_EQ(out.at("ours_mldsa_flipped_sig"), false);
  EXPECT_EQ(out.at("ours_mldsa_flipped_msg"), false);
  EXPECT_EQ(out.at("ours_mldsa_other_context"), false);
  EXPECT_EQ(out.at("ours_ed25519_valid"), true);
  EXPECT_EQ(out.at("ours_ed25519_flipped_sig"), false);
  EXPECT_EQ(out.at("ours_ed25519_flipped_msg"), false);
  EXPECT_EQ(out.at("noble_self_valid"), true);
  EXPECT_EQ(out.at("noble_self_flipped"), false);

  // Our side: noble's signature forms a valid envelope here.
  ASSERT_EQ(unhex(std::string(out.at("noble_pk").as_string())), noble_pk);
  const std::string noble_sig = unhex(std::string(out.at("noble_sig").as_string()));
  ASSERT_EQ(noble_sig.size(), 3309u);
  Value noble_env = Object{{"alg", "ML-DSA-65"},
                           {"kid", noble_kid},
                           {"payload", payload},
                           {"signature", base64url_encode(noble_sig)}};
  EXPECT_EQ(verify_envelope(noble_env), payload);
  EXPECT_TRUE(verify_signature(public_key_from_id(noble_kid), noble_bytes, noble_sig));

  // One bit changed, in the signature or in the signed content, fails here too.
  std::string flipped = noble_sig;
  flipped[100] = static_cast<char>(flipped[100] ^ 1);
  Value bad_sig = noble_env;
  bad_sig.as_object()["signature"] = base64url_encode(flipped);
  EXPECT_THROW(verify_envelope(bad_sig), InvalidInput);
  Value bad_payload = noble_env;
  bad_payload.as_object()["payload"].as_object()["ttl_seconds"] = 31;
  EXPECT_THROW(verify_envelope(bad_payload), InvalidInput);
  std::string flipped_msg = noble_bytes;
  flipped_msg[40] = static_cast<char>(flipped_msg[40] ^ 1);
  EXPECT_FALSE(verify_signature(public_key_from_id(noble_kid), flipped_msg, noble_sig));
}

// One DER element: tag, definite length, content.
std::string tlv(unsigned char tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else {
    out += {'\x82', static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
  }
  return out + content;
}

// An ML-DSA-65 PKCS#8 key file holding `private_key` (the DER of one of its
// three forms), as PEM.
std::string mldsa65_key_file(const std::string& private_key) {
  const std::string version("\x02\x01\x00", 3);
  const std::string algorithm = tlv(0x30, unhex("06096086480165030403"
                                                "12"));
  std::string b64 = base64url_encode(tlv(0x30, version + algorithm + tlv(0x04, private_key)));
  for (char& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (b64.size() % 4 != 0) b64 += '=';
  std::string pem = "-----BEGIN PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  return pem + "-----END PRIVATE KEY-----\n";
}

// Key files of each form, made from noble's key of one seed, read back here
// to noble's public key; a seed beside another key's expanded form, or an
// expanded key with one byte changed, is no key.
TEST_F(NobleInterop, MLDSA65KeyFilesOfEveryFormReadBack) {
  const std::string seed_hex = "0707070707070707070707070707070707070707070707070707070707070707";
  const Value key = node("keygen", seed_hex);
  const std::string pk = unhex(std::string(key.at("pk").as_string()));
  const std::string sk = unhex(std::string(key.at("sk").as_string()));
  ASSERT_EQ(sk.size(), 4032u);
  const std::string seed = unhex(seed_hex);
  const std::string other_sk =
      unhex(std::string(node("keygen", std::string(62, '0') + "01").at("sk").as_string()));

  for (const auto& [form, der] :
       {std::pair{"seed", tlv(0x80, seed)}, std::pair{"expanded", tlv(0x04, sk)},
        std::pair{"both", tlv(0x30, tlv(0x04, seed) + tlv(0x04, sk))}}) {
    SCOPED_TRACE(form);
    const MLDSA65KeyPair read = MLDSA65KeyPair::from_pem(mldsa65_key_file(der));
    EXPECT_EQ(read.public_key(), pk);
    EXPECT_EQ(read.kid(), "quorvanta:key:mldsa65:" + base64url_encode(pk));
    // Written in the expanded form, read back to the same key, and it signs.
    EXPECT_EQ(read.to_pem(), mldsa65_key_file(tlv(0x04, sk)));
    EXPECT_EQ(MLDSA65KeyPair::from_pem(read.to_pem()).kid(), read.kid());
    const Value env = read.sign_envelope(capability_payload());
    EXPECT_EQ(verify_envelope(env), capability_payload());
  }
  std::string changed = sk;
  changed[3000] = static_cast<char>(changed[3000] ^ 1);
  for (const auto& [what, der] :
       {std::pair{"seed beside another key", tlv(0x30, tlv(0x04, seed) + tlv(0x04, other_sk))},
        std::pair{"a changed expanded key", tlv(0x04, changed)},
        std::pair{"a short seed", tlv(0x80, seed.substr(1))},
        std::pair{"an unknown form", tlv(0x81, seed)}}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(qvtest::written([&] { MLDSA65KeyPair::from_pem(mldsa65_key_file(der)); }),
              "InvalidInput: not an unencrypted ML-DSA-65 private key in PEM PKCS#8 form");
  }
  // An Ed25519 key file is no ML-DSA-65 key, and the other way round.
  EXPECT_THROW(MLDSA65KeyPair::from_pem(Ed25519KeyPair::generate().to_pem()), InvalidInput);
  EXPECT_THROW(Ed25519KeyPair::from_pem(mldsa65_key_file(tlv(0x80, seed))), InvalidInput);
}

}  // namespace
}  // namespace quorvanta
