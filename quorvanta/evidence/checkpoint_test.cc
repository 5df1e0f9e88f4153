/*
 * Tests building and verifying receipt checkpoints in the same pattern as the attestation tests.
 * These cover a fixed-key known answer, refusal order with a counting signer, and every payload
 * member mutated and re-signed with and without a recomputed id. They also cover earlier checks
 * winning, and other signer kinds. A Chain fixture drives a real ActionGate and ReceiptLog to
 * produce linked receipts. It then shows how receipt_chain_digest and receipt_chain_extends behave
 * as the chain grows, is rewritten or is corrupted. A last test shows that each evidence kind's
 * verifier refuses the other kinds by type.
 */
#include "quorvanta/evidence/checkpoint.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quorvanta/core/backends.h"
#include "quorvanta/core/canonical.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/gate.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/evidence/attestation.h"

namespace quorvanta {
namespace {

// Lets qvtest::resign recompute checkpoint_id when a case asks for a fixed id.
const qvtest::ContentIdMember kId{"checkpoint_id", kReceiptCheckpointIdPrefix};
constexpr const char* kInconsistent = "InvalidInput: checkpoint identifier is inconsistent";

using qvtest::CountingSigner;
using qvtest::digest_of;

// `key` is the notary, and `other` supplies a second valid kid for mismatch and untrusted cases.
class Checkpoint : public ::testing::Test {
 protected:
  Ed25519KeyPair key = Ed25519KeyPair::generate();
  Ed25519KeyPair other = Ed25519KeyPair::generate();
  std::shared_ptr<const EnvelopeSigner> signer = std::make_shared<const Ed25519KeyPair>(key);

  // notary_kid must equal the signer's kid. The fixed issued_at keeps builds deterministic, and
  // period stays at its default "daily".
  ReceiptCheckpointOptions options() const {
    return {.notary_kid = key.kid(), .key_pair = signer, .issued_at = "2026-08-14T00:00:00Z"};
  }
  // Builds over the given chain digest, which defaults to digest_of('a').
  Value built(const std::string& chain = digest_of('a')) const {
    return Value(build_receipt_checkpoint(chain, options()));
  }
  // Returns a reference into `env`, so `env` must outlive it.
  static const Object& payload_of(const Value& env) { return env.at("payload").as_object(); }
};

// A fixed key gives exact bytes. Member order, id and signature must all match.
TEST_F(Checkpoint, KnownAnswer) {
  const Ed25519KeyPair k = qvtest::rfc8032_test1_key();
  const Object env = build_receipt_checkpoint(
      digest_of('a'), {.notary_kid = k.kid(),
                       .key_pair = std::make_shared<const Ed25519KeyPair>(k),
                       .issued_at = "2026-08-14T00:00:00Z"});
  const std::string kid = "quorvanta:key:ed25519:11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
  const std::string want =
      R"({"alg":"EdDSA","kid":")" + kid +
      R"(","payload":{"type":"quorvanta:ReceiptCheckpoint","schema_version":"0.1","notary":")" +
      kid + R"(","chain_digest":")" + digest_of('a') +
      R"(","period":"daily","issued_at":"2026-08-14T00:00:00Z","checkpoint_id":)"
      R"("quorvanta:receipt-checkpoint:1140009a2752e8e4694762c90fa2b1fcecb4467faa500029c56abc7b57cb7950"},)"
      R"("signature":"XDzRYWDHPcS6EIVaeSkJnWjgawHGXOSnSMHq3Wh7De4rFbBaMpgzLkz0zKxeUP8Wqda5pnZDVkl5wQ4bMVVXDQ"})";
  EXPECT_EQ(to_compact_json(Value(env)), want);
  // A successful verify returns the notarised chain digest.
  EXPECT_EQ(verify_receipt_checkpoint(Value(env), TrustedSet{kid}), digest_of('a'));
}

TEST_F(Checkpoint, BuildAndVerify) {
  const Value env = built(digest_of('0'));
  EXPECT_EQ(verify_receipt_checkpoint(env, TrustedSet{key.kid()}), digest_of('0'));
  // Without a trusted set only the signature and payload are checked.
  EXPECT_EQ(verify_receipt_checkpoint(env), digest_of('0'));
  EXPECT_EQ(payload_of(env).at("period"), Value("daily"));
  std::vector<std::string> names;
  for (const auto& kv : payload_of(env)) names.emplace_back(kv.key());
  EXPECT_EQ(names, (std::vector<std::string>{"type", "schema_version", "notary", "chain_digest",
                                             "period", "issued_at", "checkpoint_id"}));
  EXPECT_RAISES(InvalidInput, verify_receipt_checkpoint(env, TrustedSet{}), "untrusted notary");
  EXPECT_RAISES(InvalidInput, verify_receipt_checkpoint(env, TrustedSet{other.kid()}),
                "untrusted notary");
  // Period: any non-blank text is copied; issued_at verbatim or the time.
  ReceiptCheckpointOptions o = options();
  // Padding is kept, since period is only refused when blank.
  o.period = " hourly ";
  // Empty issued_at falls back to `now`. A whole-second instant is formatted without a fractional
  // part.
  o.issued_at = "";
  o.now = Instant::from_utc(2026, 12, 15, 23, 0, 0);
  const Value custom(build_receipt_checkpoint(digest_of('f'), o));
  EXPECT_EQ(payload_of(custom).at("period"), Value(" hourly "));
  EXPECT_EQ(payload_of(custom).at("issued_at"), Value("2026-12-15T23:00:00Z"));
  // Any other issued_at text is copied without parsing.
  o.issued_at = "not a time";
  EXPECT_EQ(payload_of(Value(build_receipt_checkpoint(digest_of('f'), o))).at("issued_at"),
            Value("not a time"));
}

// Each case expects no error or the first refusal in check order, and counts signatures so that a
// refusal is shown to sign nothing.
TEST_F(Checkpoint, BuildRefusalsInOrderAndNothingSigned) {
  const auto counting = std::make_shared<const CountingSigner>(key);
  const std::string good = digest_of('a');
  const std::string mismatch = "InvalidInput: notary_kid must match the signing key pair";
  struct Case {
    const char* name;
    std::string chain;
    std::function<void(ReceiptCheckpointOptions&)> change;
    std::string want;
  } cases[] = {
      {"valid", good, [](auto&) {}, qvtest::kNoError},
      {"upper-case digest", digest_of('A'), [](auto&) {},
       "InvalidInput: chain_digest must be a sha256 digest"},
      {"short digest", digest_of('a', 63), [](auto&) {},
       "InvalidInput: chain_digest must be a sha256 digest"},
      {"digest with a line break", good + "\n", [](auto&) {},
       "InvalidInput: chain_digest must be a sha256 digest"},
      {"digest before period", "", [](auto& o) { o.period = ""; },
       "InvalidInput: chain_digest must be a sha256 digest"},
      {"empty period", good, [](auto& o) { o.period = ""; },
       "InvalidInput: period must be a non-empty string"},
      {"blank period", good, [](auto& o) { o.period = " \n"; },
       "InvalidInput: period must be a non-empty string"},
      {"period before notary", good,
       [](auto& o) {
         // period is checked before notary_kid.
         o.period = "";
         o.notary_kid = "";
       },
       "InvalidInput: period must be a non-empty string"},
      {"empty notary", good, [](auto& o) { o.notary_kid = ""; },
       "InvalidInput: notary_kid must be a non-empty string"},
      {"blank notary", good, [](auto& o) { o.notary_kid = "  "; },
       "InvalidInput: notary_kid must be a non-empty string"},
      {"notary before key", good,
       [](auto& o) {
         // notary_kid is checked before the key.
         o.notary_kid = "";
         o.key_pair = nullptr;
       },
       "InvalidInput: notary_kid must be a non-empty string"},
      {"another valid key id", good, [this](auto& o) { o.notary_kid = other.kid(); }, mismatch},
      {"null key", good, [](auto& o) { o.key_pair = nullptr; }, mismatch},
      {"key without an id", good,
       [this](auto& o) { o.key_pair = std::make_shared<const CountingSigner>(key, ""); }, mismatch},
  };
  for (const auto& c : cases) {
    ReceiptCheckpointOptions o = options();
    // Uses the counting signer unless a case replaces key_pair.
    o.key_pair = counting;
    c.change(o);
    const int before = counting->signatures();
    EXPECT_EQ(qvtest::written([&] { build_receipt_checkpoint(c.chain, o); }), c.want) << c.name;
    EXPECT_EQ(counting->signatures() - before, c.want == qvtest::kNoError ? 1 : 0) << c.name;
  }
}

// The same mutation scheme as for attestations. period, issued_at, an extra member and a
// well-formed but different chain_digest are covered only by the identifier.
TEST_F(Checkpoint, MutationsOfEveryMember) {
  const std::string type = "InvalidInput: wrong checkpoint type";
  const std::string version = "InvalidInput: unsupported checkpoint version";
  const std::string notary = "InvalidInput: checkpoint notary does not match signing key";
  const std::string chain = "InvalidInput: chain_digest must be a sha256 digest";
  struct Case {
    std::string member;
    std::optional<Value> value;
    // Absent values are erased, and an empty check means only the identifier covers the member.
    std::string check;  // empty: only the identifier covers it
  } cases[] = {
      {"type", std::nullopt, type},
      {"type", Value(Array{}), type},
      {"type", Value("quorvanta:DeviceAttestation"), type},
      {"schema_version", std::nullopt, version},
      {"schema_version", Value(1), version},
      {"schema_version", Value("1.0"), version},
      {"notary", std::nullopt, notary},
      {"notary", Value(nullptr), notary},
      {"notary", Value(other.kid()), notary},
      {"chain_digest", std::nullopt, chain},
      {"chain_digest", Value(7), chain},
      {"chain_digest", Value(digest_of('A')), chain},
      {"chain_digest", Value(" " + digest_of('a')), chain},
      {"chain_digest", Value(digest_of('b')), ""},
      {"period", std::nullopt, ""},
      {"period", Value(1), ""},
      {"period", Value("weekly"), ""},
      {"issued_at", std::nullopt, ""},
      {"issued_at", Value(Object{}), ""},
      {"issued_at", Value("2027-01-01T00:00:00Z"), ""},
      {"extra", Value(true), ""},
  };
  const Object base = payload_of(built());
  for (const auto& c : cases) {
    for (bool fix_id : {true, false}) {
      Object p = base;
      if (c.value)
        p[c.member] = *c.value;
      else
        p.erase(c.member);
      const std::string want = !c.check.empty() ? c.check
                               : fix_id         ? qvtest::kNoError
                                                : kInconsistent;
      // With fix_id true the id is recomputed and re-signed. With false the stale id must be
      // refused.
      const Value env = qvtest::resign(p, key, kId, fix_id);
      std::string got_digest;
      EXPECT_EQ(qvtest::written(
                    [&] { got_digest = verify_receipt_checkpoint(env, TrustedSet{key.kid()}); }),
                want)
          << c.member << " " << (c.value ? to_compact_json(*c.value) : "removed") << " fix_id "
          << fix_id;
      if (want == qvtest::kNoError) {
        // On success the returned digest is the payload's chain_digest, even when it was changed.
        EXPECT_EQ(Value(got_digest), p.at("chain_digest"));
      }
    }
  }
  // Absent, non-string, and well-formed but wrong ids, all re-signed without recomputation.
  for (const std::optional<Value>& id :
       {std::optional<Value>(), std::optional<Value>(Value(false)),
        std::optional<Value>(Value("quorvanta:receipt-checkpoint:" + std::string(64, 'f')))}) {
    Object p = base;
    if (id)
      p["checkpoint_id"] = *id;
    else
      p.erase("checkpoint_id");
    EXPECT_EQ(qvtest::written([&] { verify_receipt_checkpoint(qvtest::resign(p, key)); }),
              kInconsistent);
  }
  // Earlier checks win.
  Object p = base;
  p["notary"] = other.kid();
  p["chain_digest"] = "x";
  EXPECT_RAISES(InvalidInput, verify_receipt_checkpoint(qvtest::resign(p, key), TrustedSet{}),
                "checkpoint notary does not match signing key");
  // With the id also erased, the empty trusted set is refused first.
  p = base;
  p["chain_digest"] = "x";
  p.erase("checkpoint_id");
  EXPECT_RAISES(InvalidInput, verify_receipt_checkpoint(qvtest::resign(p, key), TrustedSet{}),
                "untrusted notary");
  // Without a trusted set, the digest check comes before the missing id.
  EXPECT_RAISES(InvalidInput, verify_receipt_checkpoint(qvtest::resign(p, key)),
                "chain_digest must be a sha256 digest");
  // Signed by another key than the notary named, with a correct id.
  EXPECT_RAISES(InvalidInput, verify_receipt_checkpoint(qvtest::resign(base, other, kId)),
                "checkpoint notary does not match signing key");
  // Altered without re-signing.
  Value altered = built();
  // Changing a signed member without re-signing breaks the signature.
  altered.as_object()["payload"].as_object()["period"] = "weekly";
  EXPECT_RAISES(InvalidInput, verify_receipt_checkpoint(altered), "invalid signature");
}

// Each other signer kind round-trips. issued_at is absent here, so the build takes the clock.
TEST_F(Checkpoint, OtherSigners) {
  for (const std::shared_ptr<const EnvelopeSigner>& s : qvtest::other_signers()) {
    const Value env(
        build_receipt_checkpoint(digest_of('c'), {.notary_kid = s->kid(), .key_pair = s}));
    EXPECT_EQ(verify_receipt_checkpoint(env, TrustedSet{s->kid()}), digest_of('c'));
  }
}

// A receipt log, its chain digest notarised, then extended.
class Chain : public Checkpoint {
 protected:
  // The gate trusts only `issuer`, its replay store reads the fixed fixture time, and the log is
  // signed by `executor`.
  Chain()
      : issuer(Ed25519KeyPair::generate()),
        executor(Ed25519KeyPair::generate()),
        gate({.trusted_issuers = {issuer.kid()},
              .replay_store = std::make_shared<InMemoryReplayStore>(
                  InMemoryReplayStoreOptions{.clock = [] { return now(); }})}),
        request(qvtest::make_request()),
        log(executor) {}

  // Five seconds after the testkit's base time, shared by the gate, the replay store and the
  // receipts.
  static Instant now() { return qvtest::kT0.plus_micros(5'000'000); }

  // Authorises a fresh capability for `request` with the given nonce, then appends a succeeded
  // receipt with a one-microsecond run.
  Value append(std::uint64_t nonce) {
    const VerifiedCapability cap =
        gate.authorize(qvtest::sign(issuer, qvtest::v01_payload(issuer, request, {.nonce = nonce})),
                       request, {.now = now()});
    return Value(log.append(cap, Value("succeeded"),
                            {.started_at = now(), .finished_at = now().plus_micros(1)}));
  }

  // Members are initialised in declaration order, so issuer and executor exist before gate and log
  // use them.
  Ed25519KeyPair issuer, executor;
  ActionGate gate;
  ActionRequest request;
  ReceiptLog log;
};

TEST_F(Chain, NotarisedExtendedStillFound) {
  // An empty log has no digest, and nothing extends any digest.
  EXPECT_RAISES(InvalidInput, receipt_chain_digest(log.entries()),
                "receipt chain must not be empty");
  EXPECT_FALSE(receipt_chain_extends(log.entries(), digest_of('a')));
  const Value first = append(1);
  append(2);
  // Notarised after two receipts. It equals the second envelope's digest.
  const std::string notarised = receipt_chain_digest(log.entries());
  EXPECT_EQ(notarised, digest(log.entries().back()));
  const Value checkpoint(build_receipt_checkpoint(notarised, options()));
  const std::string digest_back = verify_receipt_checkpoint(checkpoint, TrustedSet{key.kid()});
  // The digest returned by the checkpoint is found in the same chain.
  EXPECT_TRUE(receipt_chain_extends(log.entries(), digest_back));

  // The next receipt carries the notarised digest as its link.
  const Value third = append(3);
  // The third receipt's link is the notarised digest, which is how receipt_chain_extends finds it
  // after the chain grows.
  EXPECT_EQ(third.at("payload").at("previous_receipt_hash"), Value(notarised));
  append(4);
  EXPECT_NE(receipt_chain_digest(log.entries()), notarised);
  EXPECT_TRUE(receipt_chain_extends(log.entries(), digest_back));
  // The first envelope's digest is the second receipt's link.
  EXPECT_TRUE(receipt_chain_extends(log.entries(), digest(first)));
  // The current last digest is matched by the final digest, since no entry links to it yet.
  EXPECT_TRUE(receipt_chain_extends(log.entries(), receipt_chain_digest(log.entries())));
  EXPECT_TRUE(receipt_chain_extends(log.entries(), digest_back,
                                    {.trusted_executors = TrustedSet{executor.kid()}}));
  // An empty trusted executor set fails chain verification, so the result is false.
  EXPECT_FALSE(
      receipt_chain_extends(log.entries(), digest_back, {.trusted_executors = TrustedSet{}}));
  EXPECT_FALSE(receipt_chain_extends(log.entries(), digest_of('a')));

  // A rewritten chain: the first receipt altered and everything re-signed
  // and re-linked by the executor. It verifies, but the notarised digest is
  // no longer in it.
  Array rewritten = log.entries();
  // Holds the digest of the previously re-signed entry. It is empty for the first entry, whose
  // link becomes null.
  std::optional<std::string> previous;
  for (Value& entry : rewritten) {
    Object p = entry.at("payload").as_object();
    // Only the first receipt's result is altered. Every later entry changes only through its
    // re-linking.
    if (!previous) p["result"] = "failed";
    p["previous_receipt_hash"] = previous ? Value(*previous) : Value(nullptr);
    // receipt_id is the content id over the payload without it, so it is recomputed after every
    // edit.
    Object body = p;
    body.erase("receipt_id");
    p["receipt_id"] = content_id(kReceiptIdPrefix, Value(body));
    entry = Value(executor.sign_envelope(p));
    previous = digest(entry);
  }
  // The rewrite is a valid chain on its own, yet neither old digest appears in it.
  ASSERT_TRUE(verify_receipt_chain(rewritten));
  EXPECT_FALSE(receipt_chain_extends(rewritten, digest_back));
  EXPECT_FALSE(receipt_chain_extends(rewritten, digest(first)));
  // A chain that does not verify is never an extension.
  Array broken = log.entries();
  // A corrupted signature makes verification fail, and receipt_chain_extends answers false rather
  // than throwing.
  broken[0].as_object()["signature"] = "AAAA";
  EXPECT_FALSE(receipt_chain_extends(broken, digest_back));
}

// Every evidence kind shares the envelope's domain tag: only `type` keeps
// an attestation, a checkpoint and a receipt apart.
TEST_F(Chain, CrossKindRefused) {
  // One document of each kind, with the checkpoint and attestation signed by the same key.
  const Value receipt = append(9);
  const Value checkpoint = built();
  const Value attestation(build_device_attestation({.device_id = "urn:quorvanta:device:1",
                                                    .firmware_digest = digest_of('a'),
                                                    .boot_counter = 0,
                                                    .device_key = signer}));
  // Each verifier refuses the other kinds on type alone.
  EXPECT_RAISES(InvalidInput, verify_receipt_checkpoint(attestation), "wrong checkpoint type");
  EXPECT_RAISES(InvalidInput, verify_receipt_checkpoint(receipt), "wrong checkpoint type");
  EXPECT_RAISES(InvalidInput, verify_device_attestation(checkpoint), "wrong attestation type");
  EXPECT_RAISES(InvalidInput, verify_device_attestation(receipt), "wrong attestation type");
  // The receipt chain verifier also rejects single-element chains of other kinds.
  EXPECT_FALSE(verify_receipt_chain(Array{checkpoint}));
  EXPECT_FALSE(verify_receipt_chain(Array{attestation}));
}

}  // namespace
}  // namespace quorvanta
