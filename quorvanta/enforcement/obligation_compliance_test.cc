/*
 * Exercises obligation compliance end to end with freshly generated issuer and executor keys. The
 * fixture builds signed capabilities with chosen obligations, receipt payloads, and linked, signed
 * chains. Verdicts are compared as compact JSON against expected strings. Tests cover the judging
 * rules in order, trust-set, envelope and chain failures, malformed obligations and borrowed ids,
 * the cache following a growing and restored log, and the validation of the record types.
 */
#include "quorvanta/enforcement/obligation_compliance.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/gate.h"
#include "quorvanta/core/testkit/testkit.h"

namespace quorvanta {
namespace {

using qvtest::kNow;
using qvtest::kSecond;
using qvtest::kT0;
using qvtest::make_request;
using qvtest::reseal;
using qvtest::sign;
using qvtest::v01_payload;

// A reported result that passes: status "satisfied" and no failure_reason member.
Object satisfied(std::string_view obligation) {
  return Object{{"obligation", obligation}, {"status", "satisfied"}};
}

class ComplianceTest : public ::testing::Test {
 protected:
  // Only the executor's kid is trusted. The issuer's kid is not in the set, and compliance never
  // consults it.
  ComplianceTest()
      : issuer_(Ed25519KeyPair::generate()),
        executor_(Ed25519KeyPair::generate()),
        request_(make_request()),
        trusted_(TrustedSet{executor_.kid()}) {}

  // A correctly identified capability with the given obligations member
  // (absent when `obligations` is nullopt).
  Value capability(std::optional<Value> obligations, std::uint64_t nonce = 1) {
    // The nonce varies the payload, so each nonce yields a distinct capability id; receipts are
    // told apart by those ids.
    Object p = v01_payload(issuer_, request_, {.nonce = nonce});
    if (obligations) {
      p["obligations"] = *obligations;
    } else {
      p.erase("obligations");
    }
    // Runs after the obligations edit, which keeps the id consistent with the content; the
    // re-signed copies in MalformedDutiesAndBorrowedIdentifiersAreNonCompliant skip it and are
    // refused.
    reseal(p);
    return sign(issuer_, p);
  }
  static std::string id_of(const Value& capability) {
    return std::string(capability.at("payload").at("capability_id").get_string());
  }

  // A receipt payload for `capability_id`, before chaining: version "0.1"
  // without results, or the given version with `results` as its
  // obligation_results member.
  Object receipt(std::string capability_id, std::optional<Value> results = std::nullopt,
                 std::string version = "") {
    Object p;
    p["type"] = "quorvanta:PhysicalActionReceipt";
    // An empty version picks "1.0" when results are given and "0.1" otherwise, and an explicit one
    // overrides this. For example, the "null results count as none" case pairs a null
    // obligation_results member with "0.1".
    p["version"] = version.empty() ? (results ? "1.0" : "0.1") : version;
    p["executor"] = executor_.kid();
    p["capability_id"] = capability_id;
    p["request_digest"] = request_.digest();
    p["agent"] = request_.agent();
    p["target"] = request_.target();
    p["action"] = request_.action();
    p["purpose"] = request_.purpose();
    p["result"] = "succeeded";
    p["started_at"] = isoformat(kNow);
    p["finished_at"] = isoformat(kNow);
    p["evidence_hash"] = nullptr;
    p["previous_receipt_hash"] = nullptr;
    if (results) p["obligation_results"] = *results;
    return p;
  }
  // Links, identifies and signs the payloads into a chain; entry i is
  // signed by signers[i] when given, else by the executor.
  Array chain(std::vector<Object> payloads, std::vector<const EnvelopeSigner*> signers = {}) {
    Array out;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      Object& p = payloads[i];
      const EnvelopeSigner& signer =
          i < signers.size() && signers[i] != nullptr ? *signers[i] : executor_;
      p["executor"] = signer.kid();
      // Each entry links to the digest of the previous signed entry, and the first links to null.
      p["previous_receipt_hash"] = out.empty() ? Value(nullptr) : Value(digest(out.back()));
      // The id is set after the links, so it covers the final content.
      p = qvtest::with_content_id(std::move(p), qvtest::kReceiptId);
      out.push_back(qvtest::resign(p, signer));
    }
    return out;
  }

  // Always evaluates under the fixture's trust set, which holds the executor alone.
  std::string verdict(const Value& cap, const Array& receipts) {
    return to_compact_json(Value(compliance_.evaluate(cap, receipts, trusted_).to_dict()));
  }

  Ed25519KeyPair issuer_, executor_;
  ActionRequest request_;
  std::optional<TrustedSet> trusted_;
  ObligationCompliance compliance_;
};

// Each case gives the expected JSON in full, so the order of results and the choice of the
// verdict's reason are checked exactly.
TEST_F(ComplianceTest, RulesInOrder) {
  struct Case {
    const char* name;
    Value obligations;
    // Receipt for the capability, when any: its obligation_results and
    // version ("" picks as the log would).
    std::optional<Value> results;
    bool has_receipt;
    std::string version;
    std::string expected;
  };
  const Array both{satisfied("emitActionReceipt"), satisfied("logAuditEvent")};
  // In "unknown before missing receipt", the non-text obligations 7, null and ["x"] are reported
  // under their printable names "7", "None" and "['x']". emitActionReceipt, the only known one,
  // fails on the missing receipt.
  const std::vector<Case> cases = {
      {"no obligations", Array(), std::nullopt, false, "",
       R"({"compliant":true,"reason":null,"results":[]})"},
      {"receipt obligation without a receipt", Array{"emitActionReceipt"}, std::nullopt, false, "",
       R"({"compliant":false,"reason":"missing receipt for capability","results":[)"
       R"({"obligation":"emitActionReceipt","status":"failed","failure_reason":"missing receipt for capability"}]})"},
      {"unknown before missing receipt", Array{"fly", 7, nullptr, Array{"x"}, "emitActionReceipt"},
       std::nullopt, false, "",
       R"({"compliant":false,"reason":"unknown obligation","results":[)"
       R"({"obligation":"fly","status":"failed","failure_reason":"unknown obligation"},)"
       R"({"obligation":"7","status":"failed","failure_reason":"unknown obligation"},)"
       R"({"obligation":"None","status":"failed","failure_reason":"unknown obligation"},)"
       R"({"obligation":"['x']","status":"failed","failure_reason":"unknown obligation"},)"
       R"({"obligation":"emitActionReceipt","status":"failed","failure_reason":"missing receipt for capability"}]})"},
      {"0.1 receipt: only the receipt obligation is met",
       Array{"emitActionReceipt", "logAuditEvent", "preserveEvidence"}, std::nullopt, true, "",
       R"({"compliant":false,"reason":"audit-log commitment missing from receipt","results":[)"
       R"({"obligation":"emitActionReceipt","status":"satisfied","failure_reason":null},)"
       R"({"obligation":"logAuditEvent","status":"failed","failure_reason":"audit-log commitment missing from receipt"},)"
       R"({"obligation":"preserveEvidence","status":"failed","failure_reason":"evidence-preservation commitment missing from receipt"}]})"},
      {"null results count as none", Array{"emitActionReceipt", "preserveEvidence"}, Value(nullptr),
       true, "0.1",
       R"({"compliant":false,"reason":"evidence-preservation commitment missing from receipt","results":[)"
       R"({"obligation":"emitActionReceipt","status":"satisfied","failure_reason":null},)"
       R"({"obligation":"preserveEvidence","status":"failed","failure_reason":"evidence-preservation commitment missing from receipt"}]})"},
      {"both reported", Array{"emitActionReceipt", "logAuditEvent"}, Value(both), true, "",
       R"({"compliant":true,"reason":null,"results":[)"
       R"({"obligation":"emitActionReceipt","status":"satisfied","failure_reason":null},)"
       R"({"obligation":"logAuditEvent","status":"satisfied","failure_reason":null}]})"},
      {"results bind the receipt obligation too", Array{"emitActionReceipt", "logAuditEvent"},
       Value(Array{satisfied("logAuditEvent")}), true, "",
       R"({"compliant":false,"reason":"obligation result missing from receipt","results":[)"
       R"({"obligation":"emitActionReceipt","status":"failed","failure_reason":"obligation result missing from receipt"},)"
       R"({"obligation":"logAuditEvent","status":"satisfied","failure_reason":null}]})"},
      {"results a text", Array{"logAuditEvent"}, Value("junk"), true, "0.1",
       R"({"compliant":false,"reason":"obligation result missing from receipt","results":[)"
       R"({"obligation":"logAuditEvent","status":"failed","failure_reason":"obligation result missing from receipt"}]})"},
      {"results an object", Array{"emitActionReceipt"}, Value(satisfied("emitActionReceipt")), true,
       "0.1",
       R"({"compliant":false,"reason":"obligation result missing from receipt","results":[)"
       R"({"obligation":"emitActionReceipt","status":"failed","failure_reason":"obligation result missing from receipt"}]})"},
      {"results without objects", Array{"logAuditEvent"}, Value(Array{1, "logAuditEvent", nullptr}),
       true, "0.1",
       R"({"compliant":false,"reason":"obligation result missing from receipt","results":[)"
       R"({"obligation":"logAuditEvent","status":"failed","failure_reason":"obligation result missing from receipt"}]})"},
      {"pending without reason", Array{"logAuditEvent"},
       Value(Array{Object{{"obligation", "logAuditEvent"}, {"status", "pending"}}}), true, "",
       R"({"compliant":false,"reason":"obligation pending","results":[)"
       R"({"obligation":"logAuditEvent","status":"failed","failure_reason":"obligation pending"}]})"},
      {"pending with blank and non-text reasons", Array{"logAuditEvent", "preserveEvidence"},
       Value(Array{
           Object{
               {"obligation", "logAuditEvent"}, {"status", "pending"}, {"failure_reason", " \t"}},
           Object{
               {"obligation", "preserveEvidence"}, {"status", "pending"}, {"failure_reason", 5}}}),
       true, "0.1",
       R"({"compliant":false,"reason":"obligation pending","results":[)"
       R"({"obligation":"logAuditEvent","status":"failed","failure_reason":"obligation pending"},)"
       R"({"obligation":"preserveEvidence","status":"failed","failure_reason":"obligation pending"}]})"},
      {"pending with reason", Array{"logAuditEvent"},
       Value(Array{Object{{"obligation", "logAuditEvent"},
                          {"status", "pending"},
                          {"failure_reason", "queue busy"}}}),
       true, "",
       R"({"compliant":false,"reason":"queue busy","results":[)"
       R"({"obligation":"logAuditEvent","status":"failed","failure_reason":"queue busy"}]})"},
      {"failed with reason", Array{"emitActionReceipt", "preserveEvidence"},
       Value(Array{satisfied("emitActionReceipt"), Object{{"obligation", "preserveEvidence"},
                                                          {"status", "failed"},
                                                          {"failure_reason", "disk full"}}}),
       true, "",
       R"({"compliant":false,"reason":"disk full","results":[)"
       R"({"obligation":"emitActionReceipt","status":"satisfied","failure_reason":null},)"
       R"({"obligation":"preserveEvidence","status":"failed","failure_reason":"disk full"}]})"},
      {"other statuses", Array{"logAuditEvent", "preserveEvidence"},
       Value(Array{Object{{"obligation", "logAuditEvent"}, {"status", "bogus"}},
                   Object{{"obligation", "preserveEvidence"}}}),
       true, "0.1",
       R"({"compliant":false,"reason":"obligation failed","results":[)"
       R"({"obligation":"logAuditEvent","status":"failed","failure_reason":"obligation failed"},)"
       R"({"obligation":"preserveEvidence","status":"failed","failure_reason":"obligation failed"}]})"},
      {"the first matching result decides", Array{"logAuditEvent"},
       Value(Array{satisfied("logAuditEvent"), Object{{"obligation", "logAuditEvent"},
                                                      {"status", "failed"},
                                                      {"failure_reason", "late"}}}),
       true, "",
       R"({"compliant":true,"reason":null,"results":[)"
       R"({"obligation":"logAuditEvent","status":"satisfied","failure_reason":null}]})"},
      {"the first matching result decides (failed first)", Array{"logAuditEvent"},
       Value(Array{
           Object{
               {"obligation", "logAuditEvent"}, {"status", "failed"}, {"failure_reason", "late"}},
           satisfied("logAuditEvent")}),
       true, "",
       R"({"compliant":false,"reason":"late","results":[)"
       R"({"obligation":"logAuditEvent","status":"failed","failure_reason":"late"}]})"},
      {"repeated obligations are judged each", Array{"emitActionReceipt", "emitActionReceipt"},
       std::nullopt, true, "",
       R"({"compliant":true,"reason":null,"results":[)"
       R"({"obligation":"emitActionReceipt","status":"satisfied","failure_reason":null},)"
       R"({"obligation":"emitActionReceipt","status":"satisfied","failure_reason":null}]})"},
  };
  // Starts above 99, the decoy's nonce, so no case capability shares the decoy's id.
  std::uint64_t nonce = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value cap = capability(c.obligations, ++nonce);
    // Another capability's receipt comes first in the chain and reports
    // everything satisfied: it must never count for this one.
    std::vector<Object> payloads = {
        receipt(id_of(capability(Array(), 99)),
                Value(Array{satisfied("emitActionReceipt"), satisfied("logAuditEvent"),
                            satisfied("preserveEvidence")}))};
    // Without a receipt for the case, the chain holds only the decoy, which must not be matched.
    if (c.has_receipt) payloads.push_back(receipt(id_of(cap), c.results, c.version));
    const Array receipts = chain(payloads);
    // The chain verifies on its own, so every non-compliant verdict here comes from the obligation
    // rules, not from the chain.
    ASSERT_TRUE(verify_receipt_chain(receipts));
    EXPECT_EQ(verdict(cap, receipts), c.expected);
  }

  // A capability without obligations is compliant whatever the receipts,
  // an invalid chain or a non-array included.
  const Value none = capability(Array(), 200);
  // Array{7, "x"} is no valid chain, yet the empty obligation list decides compliance before the
  // receipts are read.
  EXPECT_EQ(verdict(none, Array{7, "x"}), R"({"compliant":true,"reason":null,"results":[]})");
  EXPECT_TRUE(compliance_.evaluate(none, Value("not a chain"), trusted_).compliant());
}

TEST_F(ComplianceTest, TrustSetsEnvelopeAndChain) {
  // The 3 is an unknown obligation, reported under the name "3" where results are given.
  const Value cap = capability(Array{"emitActionReceipt", "logAuditEvent", 3}, 1);
  const Array good = chain({receipt(id_of(cap))});

  // The trust set is checked first, whatever else is wrong.
  for (const Value& c : {cap, Value(7)}) {
    EXPECT_RAISES(InvalidInput, compliance_.evaluate(c, good, std::nullopt),
                  "trusted_executors is required for obligation compliance");
    EXPECT_RAISES(InvalidInput, compliance_.evaluate(c, good, TrustedSet{}),
                  "trusted_executors must not be empty");
  }

  // Envelope failures: the verifier's message, no results; the issuer is
  // trusted by nobody here and that does not matter.
  Value broken = cap;
  // Editing the payload after signing breaks the signature, so the envelope check refuses with
  // empty results.
  broken.as_object()["payload"].as_object()["nonce"] = "changed-after-signing-xx";
  EXPECT_EQ(
      verdict(broken, good),
      R"({"compliant":false,"reason":"invalid capability envelope: invalid signature","results":[]})");
  const Value empty_object = parse_json("{}"), seven = 7;
  // Captures the message verify_envelope raises for each malformed value; the expected reason
  // keeps the text after its first ": ".
  const std::string malformed = qvtest::written([&] { verify_envelope(empty_object); });
  const std::string not_object = qvtest::written([&] { verify_envelope(seven); });
  for (const auto& [value, written] :
       {std::pair{parse_json("{}"), malformed}, std::pair{Value(7), not_object}}) {
    const ObligationComplianceVerdict v = compliance_.evaluate(value, good, trusted_);
    EXPECT_FALSE(v.compliant());
    EXPECT_TRUE(v.results().empty());
    EXPECT_EQ(*v.reason(),
              "invalid capability envelope: " + written.substr(written.find(": ") + 2));
  }

  // An invalid chain fails every obligation, named as rule 1 names them.
  const std::string invalid =
      R"({"compliant":false,"reason":"receipt chain is invalid","results":[)"
      R"({"obligation":"emitActionReceipt","status":"failed","failure_reason":"receipt chain is invalid"},)"
      R"({"obligation":"logAuditEvent","status":"failed","failure_reason":"receipt chain is invalid"},)"
      R"({"obligation":"3","status":"failed","failure_reason":"receipt chain is invalid"}]})";
  const Ed25519KeyPair stranger = Ed25519KeyPair::generate();
  // The second entry is signed by a stranger. verify_receipt_chain accepts the links, but under a
  // set holding only the executor the chain is invalid.
  const Array mixed =
      chain({receipt(id_of(cap)), receipt(id_of(capability(Array(), 2)))}, {nullptr, &stranger});
  EXPECT_TRUE(verify_receipt_chain(mixed));
  EXPECT_EQ(verdict(cap, mixed), invalid);
  EXPECT_EQ(verdict(cap, chain({receipt(id_of(cap))}, {&stranger})), invalid);
  // The same entry twice fails as a chain, even though each copy verifies alone.
  EXPECT_EQ(verdict(cap, Array{good[0], good[0]}), invalid);
  // A non-array receipts value is reported exactly as an invalid chain.
  EXPECT_EQ(to_compact_json(Value(compliance_.evaluate(cap, Value(Object()), trusted_).to_dict())),
            invalid);
  // The same chain with the stranger trusted as well verifies.
  EXPECT_EQ(compliance_.evaluate(cap, mixed, TrustedSet{executor_.kid(), stranger.kid()}).reason(),
            "audit-log commitment missing from receipt");
}

TEST_F(ComplianceTest, MalformedDutiesAndBorrowedIdentifiersAreNonCompliant) {
  const std::string invalid_duties =
      R"({"compliant":false,"reason":"capability obligations are invalid","results":[]})";
  std::uint64_t nonce = 10;
  // The five shapes are: absent, null, text, object and false. Each is refused before the receipts
  // are read.
  for (const std::optional<Value>& duties :
       {std::optional<Value>(), std::optional<Value>(nullptr),
        std::optional<Value>("emitActionReceipt"),
        std::optional<Value>(Object{{"emitActionReceipt", true}}), std::optional<Value>(false)}) {
    const Value cap = capability(duties, ++nonce);
    EXPECT_EQ(verdict(cap, chain({receipt(id_of(cap))})), invalid_duties);
  }

  // Someone re-signs a copy that keeps the id but drops the obligations
  // (or the id with a changed one): it is not the capability the receipts
  // speak of.
  const Value original = capability(Array{"logAuditEvent"}, 20);
  const Array receipts =
      chain({receipt(id_of(original), Value(Array{satisfied("emitActionReceipt")}))});
  EXPECT_EQ(compliance_.evaluate(original, receipts, trusted_).reason(),
            "obligation result missing from receipt");
  const std::string inconsistent =
      R"({"compliant":false,"reason":"capability identifier is inconsistent","results":[]})";
  // The forger's signature verifies as an envelope. The capability is refused only because the
  // kept id no longer matches the changed content.
  const Ed25519KeyPair forger = Ed25519KeyPair::generate();
  for (const Value& changed : {Value(Array()), Value(Array{"emitActionReceipt"})}) {
    Object copy = original.at("payload").as_object();
    copy["obligations"] = changed;
    EXPECT_EQ(verdict(sign(forger, copy), receipts), inconsistent);
  }
  Object no_id = original.at("payload").as_object();
  // A non-text id also counts as inconsistent, not as an error.
  no_id["capability_id"] = 5;
  EXPECT_EQ(verdict(sign(issuer_, no_id), receipts), inconsistent);
}

TEST_F(ComplianceTest, CacheFollowsTheLogAndStartsOverOnRestore) {
  // The gate authorizes capabilities from the trusted issuer, and the log appends receipts signed
  // by the executor, which the fixture trusts.
  ActionGate gate({.trusted_issuers = {issuer_.kid()}});
  auto log = std::make_shared<ReceiptLog>(executor_);
  EXPECT_RAISES(InvalidInput, ReceiptChainCache(log, std::nullopt),
                "trusted_executors is required for obligation compliance");
  EXPECT_RAISES(InvalidInput, ReceiptChainCache(log, TrustedSet{}),
                "trusted_executors must not be empty");
  EXPECT_RAISES(InvalidInput, ReceiptChainCache(nullptr, trusted_),
                "receipt chain cache requires a receipt log");
  ReceiptChainCache cache(log, trusted_);

  // Through a growing log the cached verdict equals the whole-chain one.
  std::vector<Value> caps;
  for (std::uint64_t n = 1; n <= 4; ++n) {
    caps.push_back(capability(Array{"emitActionReceipt"}, n));
    // Checked before the append, so the cache holds no receipt for the new capability yet.
    EXPECT_EQ(compliance_.evaluate(caps.back(), cache).reason(), "missing receipt for capability");
    const VerifiedCapability vc = gate.authorize(caps.back(), request_, {.now = kNow});
    log->append(vc, "succeeded", {.started_at = kNow, .finished_at = kNow});
    for (const Value& cap : caps) {
      const ObligationComplianceVerdict cached = compliance_.evaluate(cap, cache);
      EXPECT_TRUE(cached.compliant());
      // Every earlier capability is rechecked, and each cached verdict must equal the verdict over
      // the whole chain.
      EXPECT_EQ(cached, compliance_.evaluate(cap, log->entries(), trusted_));
    }
    // Each round appends one receipt, so after round n the cache has verified exactly n entries.
    EXPECT_EQ(cache.verified(), n);
  }

  // A restore of the same length with one entry changed: the verified
  // prefix no longer vouches for anything.
  Array tampered = log->entries();
  // Entry 1 is altered but the length is unchanged, so only the restore's new generation makes the
  // cache start over. Then caps[0], whose entry 0 is untouched, also fails, because the chain is
  // judged whole.
  tampered[1].as_object()["payload"].as_object()["result"] = "failed";
  log->restore(tampered);
  EXPECT_EQ(compliance_.evaluate(caps[0], cache).reason(), "receipt chain is invalid");
  EXPECT_FALSE(cache.refresh());
  // A shorter, valid chain from elsewhere: the receipts it lacks are missing.
  Array kept = tampered;
  // Keeps only entry 0, which is caps[0]'s receipt. After the reset, one verified entry is
  // expected.
  kept.erase(kept.begin() + 1, kept.end());
  log->restore(kept);
  EXPECT_TRUE(compliance_.evaluate(caps[0], cache).compliant());
  EXPECT_EQ(compliance_.evaluate(caps[3], cache).reason(), "missing receipt for capability");
  EXPECT_EQ(cache.verified(), 1u);
  // Another executor's receipt appended by someone else holding the log.
  ReceiptLog other(Ed25519KeyPair::generate());
  other.restore(log->entries());
  const Value fifth = capability(Array{"emitActionReceipt"}, 5);
  other.append(gate.authorize(fifth, request_, {.now = kNow}), "succeeded",
               {.started_at = kNow, .finished_at = kNow});
  log->restore(other.entries());
  EXPECT_EQ(compliance_.evaluate(fifth, cache).reason(), "receipt chain is invalid");
}

TEST(ObligationRecords, ValidateAndWriteTheirForms) {
  EXPECT_EQ(to_compact_json(Value(ObligationResult("logAuditEvent", "failed", "x").to_dict())),
            R"({"obligation":"logAuditEvent","status":"failed","failure_reason":"x"})");
  // "pending" can be reported in a receipt, but a result record only takes "satisfied" or
  // "failed"; judge maps pending to failed.
  EXPECT_RAISES(InvalidInput, ObligationResult("a", "pending"),
                "obligation status must be 'satisfied' or 'failed'");
  EXPECT_RAISES(InvalidInput, ObligationResult("a", "failed", " "),
                "a failed obligation requires a non-empty failure_reason");
  EXPECT_RAISES(InvalidInput, ObligationResult("a", "satisfied", "x"),
                "a satisfied obligation has no failure_reason");
  const ObligationResult ok("a", "satisfied");
  const ObligationResult bad("a", "failed", "x");
  EXPECT_RAISES(InvalidInput, ObligationComplianceVerdict(true, "x"),
                "a compliant verdict has no reason");
  EXPECT_RAISES(InvalidInput, ObligationComplianceVerdict(true, std::nullopt, {ok, bad}),
                "a compliant verdict has only satisfied results");
  EXPECT_RAISES(InvalidInput, ObligationComplianceVerdict(false, std::nullopt),
                "a non-compliant verdict requires a non-empty reason");
  // A non-compliant verdict may hold satisfied results alongside failed ones, and to_dict writes
  // them in order.
  EXPECT_EQ(to_compact_json(Value(ObligationComplianceVerdict(false, "x", {ok, bad}).to_dict())),
            R"({"compliant":false,"reason":"x","results":[)"
            R"({"obligation":"a","status":"satisfied","failure_reason":null},)"
            R"({"obligation":"a","status":"failed","failure_reason":"x"}]})");
}

}  // namespace
}  // namespace quorvanta
