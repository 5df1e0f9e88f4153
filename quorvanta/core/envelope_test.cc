#include "quorvanta/core/envelope.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorvanta/core/base64url.h"
#include "quorvanta/core/canonical.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/testkit.h"

namespace quorvanta {
namespace {

// The payload reference lives in the envelope: a temporary envelope is
// refused at compile time, in every form.
template <class E>
concept VerifiesPlain = requires(E&& e) {
  verify_envelope(std::forward<E>(e));
};
template <class E>
concept VerifiesWithBytes = requires(E&& e, std::string& bytes) {
  verify_envelope(std::forward<E>(e), bytes);
};
template <class E>
concept VerifiesWithId = requires(E&& e, std::string& bytes) {
  verify_envelope(std::forward<E>(e), std::string_view("capability_id"), bytes);
};
static_assert(VerifiesPlain<const Value&> && VerifiesWithBytes<const Value&> &&
              VerifiesWithId<const Value&> && VerifiesPlain<Value&>);
static_assert(!VerifiesPlain<Value> && !VerifiesWithBytes<Value> && !VerifiesWithId<Value>);

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

Object obj(std::string_view json_text) { return json::parse(json_text).as_object(); }

Object sample_payload() {
  return obj(R"({"type":"quorvanta:PhysicalActionCapability","action":"qv.action.move",)"
             R"("target":"urn:quorvanta:target:arm-1","ttl":30,"ratio":0.5,"ok":true,"none":null,)"
             R"("tags":["a","\u00e9",{"z":1,"a":2}],"nested":{"b":[1,2],"a":"x"}})");
}

// The message of the InvalidInput that verify_envelope raises, or "no error".
std::string verify_error(const Value& env) {
  return qvtest::message_of<InvalidInput>([&] { verify_envelope(env); });
}

std::string kid_error(std::string_view kid) {
  return qvtest::message_of<InvalidInput>([&] { public_key_from_id(kid); });
}

// Sets bit 0 of the last character's value in the base64url text (an unused
// bit when the byte length is 1 mod 3).
std::string with_low_bit_set(std::string text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  text.back() = alphabet[alphabet.find(text.back()) | 1];
  return text;
}

struct SignerCase {
  std::string name;
  std::string alg;
  std::string other_alg;
  std::function<std::shared_ptr<EnvelopeSigner>()> make;
  std::size_t kid_length;
  std::size_t signature_length;
};

const std::vector<SignerCase>& signer_cases() {
  static const std::vector<SignerCase> cases = {
      {"Ed25519", "EdDSA", "ML-DSA-65",
       [] { return std::make_shared<Ed25519KeyPair>(Ed25519KeyPair::generate()); }, 65, 86},
      {"MLDSA65", "ML-DSA-65", "EdDSA",
       [] { return std::make_shared<MLDSA65KeyPair>(MLDSA65KeyPair::generate()); }, 2625, 4412},
  };
  return cases;
}

class EnvelopeBySigner : public ::testing::TestWithParam<SignerCase> {};

INSTANTIATE_TEST_SUITE_P(Algorithms, EnvelopeBySigner, ::testing::ValuesIn(signer_cases()),
                         [](const auto& info) { return info.param.name; });

TEST_P(EnvelopeBySigner, SignsAndVerifiesWithTheEnvelopesOwnPayload) {
  const auto& c = GetParam();
  const auto signer = c.make();
  const Object payload = sample_payload();
  const Value env = signer->sign_envelope(payload);

  const Object& o = env.as_object();
  ASSERT_EQ(o.size(), 4u);
  std::vector<std::string> names;
  for (const auto& m : o) names.emplace_back(m.key());
  EXPECT_EQ(names, (std::vector<std::string>{"alg", "kid", "payload", "signature"}));
  EXPECT_EQ(o.at("alg").as_string(), c.alg);
  EXPECT_EQ(o.at("kid").as_string(), signer->kid());
  EXPECT_EQ(signer->kid().size(), c.kid_length);
  EXPECT_EQ(o.at("signature").as_string().size(), c.signature_length);
  EXPECT_EQ(o.at("payload").as_object(), payload);

  const Object& returned = verify_envelope(env);
  EXPECT_EQ(&returned, &o.at("payload").as_object());  // the envelope's own object, not a copy
  EXPECT_EQ(returned, payload);

  // The signature covers the domain tag and the canonical {alg, kid, payload}.
  const std::string bytes = envelope_signed_bytes(c.alg, signer->kid(), payload);
  EXPECT_EQ(bytes.substr(0, 29), std::string("GEYVEKVLT-GDYGZN-ZOACXHWL-O3\0", 29));
  Object unsigned_env = o;
  unsigned_env.erase("signature");
  EXPECT_EQ(bytes.substr(29), canonical_json(unsigned_env));
  const PublicKey key = public_key_from_id(signer->kid());
  EXPECT_TRUE(verify_signature(key, bytes, base64url_decode(o.at("signature").as_string())));
}

TEST_P(EnvelopeBySigner, AnyChangeToASignedMemberFails) {
  const auto& c = GetParam();
  const auto signer = c.make();
  const auto stranger = c.make();
  const Object env = signer->sign_envelope(sample_payload());
  const std::string sig = std::string(env.at("signature").as_string());

  struct Tamper {
    std::string what;
    std::function<void(Object&)> apply;
  };
  auto flip_char = [](std::string s, std::size_t i) {
    s[i] = s[i] == 'A' ? 'B' : 'A';
    return s;
  };
  const std::vector<Tamper> tampers = {
      {"payload member changed", [](Object& e) { e["payload"].as_object()["ttl"] = 31; }},
      {"payload integer became a double",
       [](Object& e) { e["payload"].as_object()["ttl"] = 30.5; }},
      {"payload member added", [](Object& e) { e["payload"].as_object()["extra"] = 1; }},
      {"payload member removed", [](Object& e) { e["payload"].as_object().erase("none"); }},
      {"nested value changed",
       [](Object& e) { e["payload"].as_object()["tags"].as_array()[0] = "b"; }},
      {"kid of another key", [&](Object& e) { e["kid"] = stranger->kid(); }},
      {"alg of the other algorithm", [&](Object& e) { e["alg"] = c.other_alg; }},
      {"first signature character", [&](Object& e) { e["signature"] = flip_char(sig, 0); }},
      {"middle signature character",
       [&](Object& e) { e["signature"] = flip_char(sig, sig.size() / 2); }},
      {"signature padded", [&](Object& e) { e["signature"] = sig + "=="; }},
      {"signature in standard alphabet", [&](Object& e) { e["signature"] = "+" + sig.substr(1); }},
      {"signature truncated", [&](Object& e) { e["signature"] = sig.substr(0, sig.size() - 4); }},
      {"signature empty", [&](Object& e) { e["signature"] = ""; }},
      {"kid not a key id", [](Object& e) { e["kid"] = "quorvanta:key:rsa:AAAA"; }},
      {"kid with bad base64url", [](Object& e) { e["kid"] = "quorvanta:key:ed25519:a+b"; }},
  };
  for (const auto& t : tampers) {
    Object copy = env;
    t.apply(copy);
    EXPECT_EQ(verify_error(copy), "invalid signature") << t.what;
  }
  EXPECT_EQ(verify_error(env), "no error");
}

TEST_P(EnvelopeBySigner, CanonicalFormMakesLayoutIrrelevantAndExtraMembersAreIgnored) {
  const auto signer = GetParam().make();
  const Object env = signer->sign_envelope(obj(R"({"b":1,"a":{"y":2,"x":[1,2]}})"));
  const std::string sig = std::string(env.at("signature").as_string());
  const std::string kid = signer->kid();
  const std::string alg = GetParam().alg;

  // The same envelope written with members reordered and white space added.
  const Value reread =
      json::parse("{ \"signature\" : \"" + sig +
                  "\",\n \"payload\" : { \"a\" : { \"x\" : [ 1 , 2 ], \"y\" : 2 }, \"b\" : 1 },\n"
                  " \"kid\" : \"" +
                  kid + "\", \"alg\" : \"" + alg + "\" }");
  EXPECT_EQ(verify_error(reread), "no error");

  Object extra = env;
  extra["comment"] = "not covered";
  extra["signature2"] = Array{1, 2};
  EXPECT_EQ(verify_error(extra), "no error");
  extra.erase("comment");
  EXPECT_EQ(verify_error(extra), "no error");
}

TEST_P(EnvelopeBySigner, RefusesUncanonicalisablePayloads) {
  const auto signer = GetParam().make();
  Object payload = sample_payload();
  payload["big"] = std::int64_t{9007199254740992};  // 2^53
  try {
    signer->sign_envelope(payload);
    FAIL() << "signed a payload outside the safe range";
  } catch (const InvalidInput& e) {
    EXPECT_EQ(std::string(e.what()),
              "integer 9007199254740992 is outside the RFC 8785 safe range "
              "(-9007199254740991..9007199254740991)");
  }
  // An envelope carrying such a payload cannot verify.
  Object env = signer->sign_envelope(sample_payload());
  env["payload"].as_object()["big"] = std::int64_t{9007199254740992};
  EXPECT_EQ(verify_error(env), "invalid signature");
}

TEST(Envelope, StructuralChecksComeFirstInOrder) {
  const auto kp = Ed25519KeyPair::generate();
  const Object good = kp.sign_envelope(sample_payload());
  struct Case {
    std::string what;
    std::function<void(Object&)> apply;
    std::string message;
  };
  const std::string unsupported = "unsupported signature algorithm";
  const std::string malformed = "malformed signed envelope";
  const std::vector<Case> cases = {
      {"alg RS256", [](Object& e) { e["alg"] = "RS256"; }, unsupported},
      {"alg absent", [](Object& e) { e.erase("alg"); }, unsupported},
      {"alg lower case", [](Object& e) { e["alg"] = "eddsa"; }, unsupported},
      {"alg not a text", [](Object& e) { e["alg"] = 1; }, unsupported},
      {"alg null", [](Object& e) { e["alg"] = nullptr; }, unsupported},
      // alg is checked before the other members.
      {"alg bad and payload bad",
       [](Object& e) {
         e["alg"] = "none";
         e["payload"] = Array{};
       },
       unsupported},
      {"payload an array", [](Object& e) { e["payload"] = Array{1}; }, malformed},
      {"payload a text", [](Object& e) { e["payload"] = "{}"; }, malformed},
      {"payload absent", [](Object& e) { e.erase("payload"); }, malformed},
      {"kid a number", [](Object& e) { e["kid"] = 5; }, malformed},
      {"kid absent", [](Object& e) { e.erase("kid"); }, malformed},
      {"signature absent", [](Object& e) { e.erase("signature"); }, malformed},
      {"signature an array", [](Object& e) { e["signature"] = Array{}; }, malformed},
      {"signature a boolean", [](Object& e) { e["signature"] = true; }, malformed},
  };
  for (const auto& c : cases) {
    Object copy = good;
    c.apply(copy);
    EXPECT_EQ(verify_error(copy), c.message) << c.what;
  }
  for (const Value& not_object : {Value(Array{}), Value("text"), Value(nullptr), Value(3)})
    EXPECT_THROW(verify_envelope(not_object), WrongType);
}

TEST(Envelope, SignatureEncodingVariantsFailAsInvalidSignature) {
  const auto kp = Ed25519KeyPair::generate();
  Object env = kp.sign_envelope(sample_payload());
  const std::string sig = std::string(env.at("signature").as_string());
  ASSERT_EQ(sig.size(), 86u);  // 64 bytes: the last character carries 4 unused bits
  for (const std::string& variant : {sig + "==", with_low_bit_set(sig), sig.substr(0, 85) + "/"}) {
    if (variant == sig) continue;
    env["signature"] = variant;
    EXPECT_EQ(verify_error(env), "invalid signature") << variant;
  }
}

TEST(Envelope, AlgorithmAndKeyMustAgree) {
  const auto ed = Ed25519KeyPair::generate();
  const auto ml = MLDSA65KeyPair::generate();
  const Object payload = sample_payload();

  // An Ed25519 envelope relabelled ML-DSA-65: wrong signature length.
  Object env = ed.sign_envelope(payload);
  env["alg"] = "ML-DSA-65";
  EXPECT_EQ(verify_error(env), "invalid signature");

  // An ML-DSA-65 key id under "EdDSA" with a genuine 64-byte Ed25519
  // signature over the bytes that name that key id.
  const std::string bytes = envelope_signed_bytes("EdDSA", ml.kid(), payload);
  Object forged{{"alg", "EdDSA"},
                {"kid", ml.kid()},
                {"payload", payload},
                {"signature", base64url_encode(ed.sign(bytes))}};
  EXPECT_EQ(verify_error(forged), "invalid signature");

  // An Ed25519 key id under "ML-DSA-65" with a genuine ML-DSA-65 signature.
  const std::string bytes2 = envelope_signed_bytes("ML-DSA-65", ed.kid(), payload);
  Object forged2{{"alg", "ML-DSA-65"},
                 {"kid", ed.kid()},
                 {"payload", payload},
                 {"signature", base64url_encode(ml.sign(bytes2))}};
  EXPECT_EQ(verify_error(forged2), "invalid signature");
}

TEST(KeyIds, FormsAndLengths) {
  const auto ed = Ed25519KeyPair::generate();
  const auto ml = MLDSA65KeyPair::generate();
  EXPECT_EQ(ed.kid(), "quorvanta:key:ed25519:" + base64url_encode(ed.public_key()));
  EXPECT_EQ(ed.kid(), key_id(ed.public_key()));
  EXPECT_EQ(ed.kid().size(), 65u);
  EXPECT_EQ(ml.kid(), "quorvanta:key:mldsa65:" + base64url_encode(ml.public_key()));
  EXPECT_EQ(ml.kid().size(), 2625u);
  EXPECT_EQ(ml.public_key().size(), 1952u);

  const PublicKey edk = public_key_from_id(ed.kid());
  EXPECT_EQ(edk.algorithm, KeyAlgorithm::Ed25519);
  EXPECT_EQ(edk.raw, ed.public_key());
  const PublicKey mlk = public_key_from_id(ml.kid());
  EXPECT_EQ(mlk.algorithm, KeyAlgorithm::MLDSA65);
  EXPECT_EQ(mlk.raw, ml.public_key());

  EXPECT_THROW(key_id(std::string(31, 'a')), InvalidInput);
  EXPECT_THROW(key_id(ml.public_key()), InvalidInput);
}

TEST(KeyIds, DetailedRefusals) {
  const std::string ed_b64 =
      base64url_encode(std::string(32, '\x01'));  // 43 characters, 2 unused bits
  struct Case {
    std::string kid;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"quorvanta:key:ed25519:" + ed_b64 + "=", "invalid base64url encoding"},
      {"quorvanta:key:ed25519:" + ed_b64.substr(0, 42) + "+", "invalid base64url encoding"},
      {"quorvanta:key:ed25519:" + with_low_bit_set(ed_b64), "non-canonical base64url encoding"},
      {"quorvanta:key:ed25519:", "invalid base64url encoding"},
      {"quorvanta:key:ed25519:" + base64url_encode(std::string(31, 'x')),
       "invalid Ed25519 public key length"},
      {"quorvanta:key:ed25519:" + base64url_encode(std::string(33, 'x')),
       "invalid Ed25519 public key length"},
      {"quorvanta:key:mldsa65:" + base64url_encode(std::string(1951, 'x')),
       "invalid ML-DSA-65 public key length"},
      {"quorvanta:key:mldsa65:" + base64url_encode(std::string(32, 'x')),
       "invalid ML-DSA-65 public key length"},
      {"quorvanta:key:rsa:" + ed_b64, "unsupported key identifier"},
      {"QUORVANTA:KEY:ED25519:" + ed_b64, "unsupported key identifier"},
      {"quorvanta:key:ed25519" + ed_b64, "unsupported key identifier"},
      {"", "unsupported key identifier"},
  };
  for (const auto& c : cases) EXPECT_EQ(kid_error(c.kid), c.message) << c.kid;
  EXPECT_EQ(kid_error("quorvanta:key:ed25519:" + ed_b64), "no error");
}

// The eight points of small order, in their canonical encodings, and the
// other names the same points have (y + p, a sign bit on x = 0).
const std::vector<std::string>& small_order_keys() {
  static const std::vector<std::string> keys = {
      "0100000000000000000000000000000000000000000000000000000000000000",  // identity
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
      "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
      "0000000000000000000000000000000000000000000000000000000000000080",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
      "0100000000000000000000000000000000000000000000000000000000000080",  // x = 0, sign 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p: 0
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1: 1
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
  };
  return keys;
}

TEST(KeyIds, SmallOrderEd25519KeysNameNoSigner) {
  // R the identity and S zero: the signature that verifies under any
  // small-order key when nothing refuses it.
  const std::string forged = unhex("01" + std::string(62, '0')) + std::string(32, '\0');
  for (const auto& hex : small_order_keys()) {
    const std::string kid = "quorvanta:key:ed25519:" + base64url_encode(unhex(hex));
    EXPECT_EQ(kid_error(kid), "key id names a small-order Ed25519 key") << hex;
    Object env;
    env["alg"] = "EdDSA";
    env["kid"] = kid;
    env["payload"] = Object{{"type", "forged"}};
    env["signature"] = base64url_encode(forged);
    EXPECT_EQ(verify_error(Value(env)), "invalid signature") << hex;
    EXPECT_FALSE(
        verify_signature(PublicKey{KeyAlgorithm::Ed25519, unhex(hex)}, "any message", forged))
        << hex;
  }
  // A neighbour of the identity is an ordinary key id.
  EXPECT_EQ(
      kid_error("quorvanta:key:ed25519:" + base64url_encode(unhex("02" + std::string(62, '0')))),
      "no error");
}

struct Rfc8032Vector {
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};

const std::vector<Rfc8032Vector>& rfc8032_vectors() {
  static const std::vector<Rfc8032Vector> vectors = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf"
       "9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
       "11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984"
       "dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  return vectors;
}

TEST(Ed25519, Rfc8032VectorsOneToThree) {
  for (const auto& v : rfc8032_vectors()) {
    const auto kp = Ed25519KeyPair::from_private_bytes(unhex(v.secret));
    EXPECT_EQ(kp.public_key(), unhex(v.public_key));
    EXPECT_EQ(kp.sign(unhex(v.message)), unhex(v.signature));
    const PublicKey key{KeyAlgorithm::Ed25519, unhex(v.public_key)};
    EXPECT_TRUE(verify_signature(key, unhex(v.message), unhex(v.signature)));
    EXPECT_FALSE(verify_signature(key, unhex(v.message) + "x", unhex(v.signature)));
    EXPECT_FALSE(verify_signature(key, unhex(v.message), unhex(v.signature), "ctx"));
  }
  EXPECT_THROW(Ed25519KeyPair::from_private_bytes(std::string(31, 'k')), InvalidInput);
  EXPECT_THROW(Ed25519KeyPair::from_private_bytes(std::string(64, 'k')), InvalidInput);
}

// Signing contexts are kept and reused per key: repeated signatures,
// interleaved between keys and messages and made from several threads at
// once, stay exactly the reference ones.
TEST(Ed25519, RepeatedInterleavedSignaturesStayExact) {
  std::vector<Ed25519KeyPair> keys;
  for (const auto& v : rfc8032_vectors())
    keys.push_back(Ed25519KeyPair::from_private_bytes(unhex(v.secret)));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        const std::size_t k = static_cast<std::size_t>(i + t) % keys.size();
        const auto& v = rfc8032_vectors()[k];
        if (keys[k].sign(unhex(v.message)) != unhex(v.signature)) ++wrong;
        // A long message in between: nothing of it may stay in the context.
        if (keys[k].sign(std::string(1000, static_cast<char>('a' + i % 26))).size() != 64) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Ed25519, DeterministicEnvelopes) {
  const auto kp = Ed25519KeyPair::from_private_bytes(std::string(32, '\x07'));
  EXPECT_EQ(kp.sign_envelope(sample_payload()), kp.sign_envelope(sample_payload()));
}

TEST(MLDSA65, HedgedSignaturesAndContextSeparation) {
  const auto kp = MLDSA65KeyPair::generate();
  const std::string msg = "message";
  const std::string a = kp.sign(msg);
  const std::string b = kp.sign(msg);
  ASSERT_EQ(a.size(), 3309u);
  EXPECT_NE(a, b);  // fresh randomness per signature
  const PublicKey key = public_key_from_id(kp.kid());
  EXPECT_TRUE(verify_signature(key, msg, a));
  EXPECT_TRUE(verify_signature(key, msg, b));
  // Signed with the empty context: any other context refuses.
  EXPECT_FALSE(verify_signature(key, msg, a, "x"));
  EXPECT_FALSE(verify_signature(key, msg, a, std::string(1, '\0')));
  EXPECT_FALSE(verify_signature(key, msg + ".", a));
  EXPECT_FALSE(verify_signature(key, msg, a.substr(1)));
  EXPECT_FALSE(verify_signature(PublicKey{KeyAlgorithm::MLDSA65, key.raw.substr(1)}, msg, a));
}

TEST(Ed25519, PemRoundTripAndRefusals) {
  const auto kp = Ed25519KeyPair::generate();
  const std::string pem = kp.to_pem();
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << "PKCS#8 header";
  const auto back = Ed25519KeyPair::from_pem(pem);
  EXPECT_EQ(back.kid(), kp.kid());
  EXPECT_EQ(back.sign("x"), kp.sign("x"));

  // Other PEM texts generated here: an encrypted Ed25519 key, an X25519 key,
  // an EC key, and an Ed25519 public key.
  auto pem_of = [](EVP_PKEY* key, bool encrypted, bool public_only) {
    BIO* bio = BIO_new(BIO_s_mem());
    char pass[] = "secret";
    if (public_only)
      PEM_write_bio_PUBKEY(bio, key);
    else if (encrypted)
      PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), pass, 6, nullptr, nullptr);
    else
      PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return out;
  };
  auto fresh = [](const char* name) { return EVP_PKEY_Q_keygen(nullptr, nullptr, name); };
  struct Case {
    std::string what;
    std::string text;
  };
  const std::vector<Case> refused = {
      {"encrypted Ed25519 key", pem_of(fresh("ED25519"), true, false)},
      {"X25519 key", pem_of(fresh("X25519"), false, false)},
      {"EC P-256 key", pem_of(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), false, false)},
      {"Ed25519 public key", pem_of(fresh("ED25519"), false, true)},
      {"garbage", "not a pem"},
      {"empty", ""},
      {"truncated", pem.substr(0, pem.size() / 2)},
  };
  for (const auto& c : refused) {
    try {
      Ed25519KeyPair::from_pem(c.text);
      ADD_FAILURE() << c.what << " accepted";
    } catch (const InvalidInput& e) {
      // The refusal never repeats key material.
      EXPECT_EQ(std::string(e.what()).find("BEGIN"), std::string::npos) << c.what;
    }
  }
}

// DER and PEM builders for hand-made ML-DSA-65 private keys.
std::string der(unsigned char tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  const std::size_t n = content.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else if (n < 0x100) {
    out += "\x81";
    out += static_cast<char>(n);
  } else {
    out += "\x82";
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  }
  return out + content;
}

std::string mldsa_key_info(const std::string& private_key, char oid_last = '\x12',
                           const std::string& params = "") {
  const std::string oid = der(0x06, std::string("\x60\x86\x48\x01\x65\x03\x04\x03", 8) + oid_last);
  return der(0x30,
             der(0x02, std::string(1, '\0')) + der(0x30, oid + params) + der(0x04, private_key));
}

std::string pem_text(const std::string& name, const std::string& body, const char* header = "") {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio(bio, name.c_str(), header, reinterpret_cast<const unsigned char*>(body.data()),
                static_cast<long>(body.size()));
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

TEST(MLDSA65, PemRoundTripFromTheSeed) {
  const auto kp = MLDSA65KeyPair::generate();
  const std::string pem = kp.to_pem();
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << "PKCS#8 header";
  const auto back = MLDSA65KeyPair::from_pem(pem);
  EXPECT_EQ(back.kid(), kp.kid());
  EXPECT_EQ(back.public_key(), kp.public_key());
  const PublicKey key = public_key_from_id(kp.kid());
  EXPECT_TRUE(verify_signature(key, "x", back.sign("x")));
  const Value envelope(back.sign_envelope(Object{{"n", 1}}));
  EXPECT_EQ(verify_envelope(envelope), (Object{{"n", 1}}));

  // A key given as its seed is the seed's key every time, and another seed
  // is another key.
  std::string seed;
  for (int i = 0; i < 32; ++i) seed += static_cast<char>(i);
  const std::string seed_pem = pem_text("PRIVATE KEY", mldsa_key_info(der(0x80, seed)));
  const auto a = MLDSA65KeyPair::from_pem(seed_pem);
  EXPECT_EQ(MLDSA65KeyPair::from_pem(seed_pem).kid(), a.kid());
  EXPECT_EQ(MLDSA65KeyPair::from_pem(a.to_pem()).kid(), a.kid());
  std::string other = seed;
  other[31] = 'x';
  EXPECT_NE(
      MLDSA65KeyPair::from_pem(pem_text("PRIVATE KEY", mldsa_key_info(der(0x80, other)))).kid(),
      a.kid());
  EXPECT_TRUE(verify_signature(public_key_from_id(a.kid()), "y", a.sign("y")));
}

TEST(MLDSA65, PemRefusals) {
  std::string seed(32, '\x07');
  const std::string seed_form = mldsa_key_info(der(0x80, seed));
  const std::string refusal = "not an unencrypted ML-DSA-65 private key in PEM PKCS#8 form";
  struct Case {
    std::string what;
    std::string text;
  };
  std::vector<Case> refused = {
      {"Ed25519 key", Ed25519KeyPair::generate().to_pem()},
      {"encrypted key", pem_text("ENCRYPTED PRIVATE KEY", seed_form)},
      {"legacy encryption header",
       pem_text("PRIVATE KEY", seed_form, "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n")},
      {"ML-DSA-44 algorithm", pem_text("PRIVATE KEY", mldsa_key_info(der(0x80, seed), '\x11'))},
      {"parameters present",
       pem_text("PRIVATE KEY", mldsa_key_info(der(0x80, seed), '\x12', der(0x05, "")))},
      {"31-byte seed", pem_text("PRIVATE KEY", mldsa_key_info(der(0x80, seed.substr(1))))},
      {"trailing byte", pem_text("PRIVATE KEY", seed_form + '\0')},
      {"garbage", "not a pem"},
      {"empty", ""},
  };
#if !defined(QV_MLDSA_OPENSSL)
  // Without the seed the public key cannot be recovered here.
  refused.push_back(
      {"expanded key only",
       pem_text("PRIVATE KEY", mldsa_key_info(der(0x04, std::string(4032, '\x01'))))});
#endif
  for (const auto& c : refused) {
    try {
      MLDSA65KeyPair::from_pem(c.text);
      ADD_FAILURE() << c.what << " accepted";
    } catch (const InvalidInput& e) {
      EXPECT_EQ(e.what(), refusal) << c.what;
    }
  }
  // The form with both parts must carry the seed's own expanded key.
  const std::string both =
      mldsa_key_info(der(0x30, der(0x04, seed) + der(0x04, std::string(4032, '\0'))));
  EXPECT_THROW(MLDSA65KeyPair::from_pem(pem_text("PRIVATE KEY", both)), InvalidInput);
  // An Ed25519 reader refuses an ML-DSA-65 key.
  EXPECT_THROW(Ed25519KeyPair::from_pem(pem_text("PRIVATE KEY", seed_form)), InvalidInput);
}

// Several threads sign and verify with the same key pairs at once; every
// envelope verifies and every tampered one fails.
TEST(Envelope, ConcurrentSignAndVerifyWithOneKeyPair) {
  const auto ed = Ed25519KeyPair::generate();
  const auto ml = MLDSA65KeyPair::generate();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        const bool use_ml = i % 6 == 0;
        const EnvelopeSigner& signer = use_ml ? static_cast<const EnvelopeSigner&>(ml) : ed;
        Object payload{{"thread", t}, {"i", i}};
        Value env = signer.sign_envelope(payload);
        try {
          if (verify_envelope(env) != payload) ++failures;
        } catch (...) {
          ++failures;
        }
        env.as_object()["payload"].as_object()["i"] = i + 1;
        if (verify_error(env) != "invalid signature") ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_P(EnvelopeBySigner, HandsBackTheCanonicalPayloadItVerified) {
  const auto signer = GetParam().make();
  Object payload = sample_payload();
  payload["text \"quoted\" \\ \u2028"] = "caf\u00e9";
  const Value env = signer->sign_envelope(payload);
  std::string bytes = "stale";
  const Object& returned = verify_envelope(env, bytes);
  EXPECT_EQ(&returned, &env.as_object().at("payload").as_object());
  EXPECT_EQ(bytes, canonical_json(payload));

  // A failed verification throws as the one-argument form does.
  Value tampered = env;
  tampered.as_object()["payload"].as_object()["extra"] = 1;
  std::string untouched;
  EXPECT_RAISES(InvalidInput, verify_envelope(tampered, untouched), "invalid signature");
  const Value text = "text";
  EXPECT_RAISES(WrongType, verify_envelope(text, untouched), "signed envelope must be an object");
}

}  // namespace
}  // namespace quorvanta
