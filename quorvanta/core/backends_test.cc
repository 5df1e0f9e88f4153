/*
 * Tests BackedKeyPair and key_id_from_backend against the software backends and a ScriptedBackend
 * whose kid, public key and sign failure each test sets directly. The cases cover byte-for-byte
 * agreement with direct key-pair signing, verification refusing an alg that does not match the
 * key, the order of the constructor's checks, the kid being re-read on each call, and sign errors
 * passing through unchanged. They also cover recomputed key ids spotting mismatched or ill-sized
 * keys, and concurrent signing from four threads.
 */
#include "quorvanta/core/backends.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quorvanta/core/base64url.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/testkit.h"

namespace quorvanta {
namespace {

// A fixed payload; each call parses a fresh Object, so envelopes built separately can be compared.
Object payload() {
  return json::parse(R"({"type":"quorvanta:Receipt","seq":7,"result":{"ok":true}})").as_object();
}

// The message of the InvalidInput that verify_envelope raises, or "no error".
std::string verify_error(const Value& env) {
  return qvtest::message_of<InvalidInput>([&] { verify_envelope(env); });
}

// A backend whose behaviour the test controls.
class ScriptedBackend : public SigningBackend {
 public:
  // Returned by kid() as it stands at call time, so a test may change it between calls.
  std::string kid_value;
  std::string public_key_value;
  // When false, public_key() falls through to the base default, which throws WrongType.
  bool has_public_key = true;
  bool fail = false;
  mutable std::atomic<int> kid_calls{0};

  std::string sign(std::string_view) const override {
    if (fail) throw std::runtime_error("secure element refused the operation");
    // Always 64 bytes, the Ed25519 signature length, but not a real signature; these tests never
    // verify it.
    return std::string(64, 's');
  }
  std::string kid() const override {
    ++kid_calls;
    return kid_value;
  }
  std::string public_key() const override {
    if (!has_public_key) return SigningBackend::public_key();
    return public_key_value;
  }
};

TEST(BackedKeyPair, OverEd25519BackendMatchesTheKeyPairByteForByte) {
  const auto backend = SoftwareEd25519Backend::generate();
  const BackedKeyPair backed(backend);
  EXPECT_EQ(backed.alg(), "EdDSA");
  EXPECT_EQ(backed.kid(), backend->key_pair().kid());
  const Object env = backed.sign_envelope(payload());
  // Equality both as Objects and as serialized text holds because Ed25519 signatures are
  // deterministic: the same key and payload give the same signature.
  EXPECT_EQ(env, backend->key_pair().sign_envelope(payload()));
  EXPECT_EQ(json::serialize(env), json::serialize(backend->key_pair().sign_envelope(payload())));
  const Value envelope = env;
  EXPECT_EQ(verify_envelope(envelope), payload());
}

TEST(BackedKeyPair, AlgorithmMustMatchTheBackendsKeyToVerify) {
  struct Case {
    std::string name;
    std::shared_ptr<const SigningBackend> backend;
    std::string alg;
    std::string expected;
  };
  const auto ed = SoftwareEd25519Backend::generate();
  const auto ml = SoftwareMLDSA65Backend::generate();
  const std::vector<Case> cases = {
      {"Ed25519 backend, EdDSA", ed, "EdDSA", "no error"},
      {"ML-DSA-65 backend, ML-DSA-65", ml, "ML-DSA-65", "no error"},
      // BackedKeyPair does not compare; the mismatched envelope is produced
      // and refused by verification.
      {"ML-DSA-65 backend, EdDSA", ml, "EdDSA", "invalid signature"},
      {"Ed25519 backend, ML-DSA-65", ed, "ML-DSA-65", "invalid signature"},
  };
  for (const auto& c : cases) {
    const BackedKeyPair backed(c.backend, c.alg);
    const Object env = backed.sign_envelope(payload());
    std::vector<std::string> names;
    for (const auto& m : env) names.emplace_back(m.key());
    // In every case the envelope carries exactly these four members in this order, whatever the
    // alg.
    EXPECT_EQ(names, (std::vector<std::string>{"alg", "kid", "payload", "signature"})) << c.name;
    EXPECT_EQ(env.at("alg").as_string(), c.alg) << c.name;
    EXPECT_EQ(env.at("kid").as_string(), c.backend->kid()) << c.name;
    // A mismatched pair is still signed, so the refusal comes from verify_envelope as "invalid
    // signature".
    EXPECT_EQ(verify_error(env), c.expected) << c.name;
  }
}

TEST(BackedKeyPair, ConstructionChecksInOrder) {
  const auto ed = SoftwareEd25519Backend::generate();
  struct Case {
    std::shared_ptr<const SigningBackend> backend;
    std::string alg;
    std::string kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {ed, "RS256", "InvalidInput", "unsupported signature algorithm"},
      {ed, "", "InvalidInput", "unsupported signature algorithm"},
      {ed, "eddsa", "InvalidInput", "unsupported signature algorithm"},
      // The algorithm is checked before the backend is looked at.
      {nullptr, "RS256", "InvalidInput", "unsupported signature algorithm"},
      {nullptr, "EdDSA", "WrongType", "backend must provide sign() and kid"},
      {nullptr, "ML-DSA-65", "WrongType", "backend must provide sign() and kid"},
  };
  for (const auto& c : cases) {
    try {
      // Every case must throw; reaching the next line means the constructor accepted bad input.
      BackedKeyPair backed(c.backend, c.alg);
      ADD_FAILURE() << "accepted alg " << c.alg;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.alg;
      EXPECT_EQ(std::string(e.what()), c.message) << c.alg;
    }
  }
}

TEST(BackedKeyPair, AsksTheBackendForItsKidEachTimeAndPassesSignErrorsOn) {
  auto backend = std::make_shared<ScriptedBackend>();
  backend->kid_value = "quorvanta:key:ed25519:" + base64url_encode(std::string(32, 'p'));
  const BackedKeyPair backed(backend);
  EXPECT_EQ(backed.kid(), backend->kid_value);
  // Changing kid_value after construction shows that BackedKeyPair caches no kid.
  backend->kid_value = "quorvanta:key:ed25519:" + base64url_encode(std::string(32, 'q'));
  EXPECT_EQ(backed.kid(), backend->kid_value);
  EXPECT_EQ(backed.sign_envelope(payload()).at("kid").as_string(), backend->kid_value);

  backend->fail = true;
  try {
    // With fail set, the backend throws std::runtime_error rather than a quorvanta Error, and it
    // must arrive here with its message intact.
    backed.sign_envelope(payload());
    FAIL() << "an envelope was returned although the backend failed";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "secure element refused the operation");
  }
}

TEST(KeyIdFromBackend, SoftwareBackendsNameTheirOwnKeys) {
  const auto ed = SoftwareEd25519Backend::generate();
  const auto ml = SoftwareMLDSA65Backend::generate();
  EXPECT_EQ(key_id_from_backend(*ed), ed->kid());
  EXPECT_EQ(key_id_from_backend(*ml), ml->kid());
  EXPECT_EQ(ed->public_key(), ed->key_pair().public_key());
  EXPECT_EQ(ml->public_key(), ml->key_pair().public_key());
  // The raw backend signature has no domain tag: it verifies over the bytes given.
  EXPECT_TRUE(verify_signature(public_key_from_id(ed->kid()), "abc", ed->sign("abc")));
  EXPECT_TRUE(verify_signature(public_key_from_id(ml->kid()), "abc", ml->sign("abc")));
}

TEST(KeyIdFromBackend, DetectsAndRefusesMismatchedKeys) {
  const auto ml = SoftwareMLDSA65Backend::generate();
  const auto ed = SoftwareEd25519Backend::generate();
  ScriptedBackend b;

  // A backend that claims another key: the recomputed id differs from its kid.
  b.kid_value = ed->kid();
  b.public_key_value = Ed25519KeyPair::generate().public_key();
  // The backend reports one key's kid but exposes another key's bytes, so the recomputed id
  // differs.
  EXPECT_NE(key_id_from_backend(b), b.kid());

  struct Case {
    std::string kid;
    std::string public_key;
    std::string message;
  };
  // An ML-DSA-65 kid with an Ed25519 key fails the 1952-byte check. Any other kid, even an unknown
  // rsa one, takes the Ed25519 path and fails its length check.
  const std::vector<Case> cases = {
      {ml->kid(), ed->public_key(), "invalid ML-DSA-65 public key length"},
      {ed->kid(), ml->public_key(), "invalid Ed25519 public key length"},
      {"quorvanta:key:rsa:AAAA", ml->public_key(), "invalid Ed25519 public key length"},
  };
  for (const auto& c : cases) {
    b.kid_value = c.kid;
    b.public_key_value = c.public_key;
    try {
      key_id_from_backend(b);
      ADD_FAILURE() << c.message;
    } catch (const InvalidInput& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  b.has_public_key = false;
  // Without a public key the default public_key() throws WrongType before any length check.
  EXPECT_THROW(key_id_from_backend(b), WrongType);
}

TEST(BackedKeyPair, SoftwareBackendsSignFromSeveralThreads) {
  const auto ed = SoftwareEd25519Backend::generate();
  const BackedKeyPair backed(ed);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Four threads each sign 50 payloads made distinct by (t, i). Every envelope must verify and
  // equal the one the key pair signs directly.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        Object p{{"t", t}, {"i", i}};
        const Object env = backed.sign_envelope(p);
        if (verify_error(env) != "no error" || env != ed->key_pair().sign_envelope(p)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  // The atomic failures count is shared by all threads; any bad envelope out of the 200 makes it
  // nonzero.
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace quorvanta
