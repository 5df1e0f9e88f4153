/*
 * Exercises the receipt log and chain check end to end: a fixture authorizes capabilities through
 * an ActionGate that trusts one issuer key, then appends receipts signed by a separate executor
 * key. Each test reads the resulting envelopes back and feeds them, or altered copies, to
 * verify_receipt_chain and ReceiptChainVerifier. Covered are payload shape and links, where action
 * and purpose come from, every append refusal and its message, restore with well-formed and
 * malformed entries, chain refusals in both SeenIds modes, and agreement between check_arguments
 * and append. Error outcomes are compared as "Kind: message" strings returned by the outcome
 * helper.
 */
#include "quorvanta/enforcement/receipts.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/gate.h"
#include "quorvanta/core/text.h"

namespace quorvanta {
namespace {

using qvtest::kNow;
using qvtest::kSecond;
using qvtest::kT0;
using qvtest::make_request;
using qvtest::member_names;
using qvtest::outcome;
using qvtest::sign;
using qvtest::v01_payload;
using qvtest::v02_payload;

// A well-formed evidence hash: the prefix plus 64 lower-case hex characters, all 'e'; the
// upper-case variant in AppendRefusals shows case matters.
const std::string kEvidence = "sha256:" + std::string(64, 'e');

class ReceiptTest : public ::testing::Test {
 protected:
  // The issuer and executor keys are distinct, so a trust set holding only the issuer's kid must
  // refuse the chain. The replay store's clock is pinned to kNow, the same instant passed to
  // authorize.
  ReceiptTest()
      : issuer_(Ed25519KeyPair::generate()),
        executor_(Ed25519KeyPair::generate()),
        gate_({.trusted_issuers = {issuer_.kid()},
               .replay_store = std::make_shared<InMemoryReplayStore>(
                   InMemoryReplayStoreOptions{.clock = [] { return kNow; }})}),
        request_(make_request()),
        log_(executor_) {}

  // Every call in these tests passes a nonce not used before within the test, so each call yields
  // a capability with its own id that has no receipt yet.
  VerifiedCapability v01(std::uint64_t nonce) {
    return gate_.authorize(sign(issuer_, v01_payload(issuer_, request_, {.nonce = nonce})),
                           request_, {.now = kNow});
  }
  // The version string is passed through to the payload builder; the log later writes "1.0" into
  // the receipt for both "0.2" and "1.0" capabilities.
  VerifiedCapability v02(std::uint64_t nonce, std::string version = "0.2") {
    return gate_.authorize(sign(issuer_, v02_payload(issuer_, request_, {.nonce = nonce}, version)),
                           request_, {.now = kNow});
  }
  // Fills only the times left unset, so a case can override either one; the default finish is one
  // second after kNow, which keeps finish after start.
  AppendOptions at_now(AppendOptions o = {}) {
    if (!o.started_at) o.started_at = kNow;
    if (!o.finished_at) o.finished_at = kNow.plus_micros(kSecond);
    return o;
  }

  Ed25519KeyPair issuer_, executor_;
  ActionGate gate_;
  ActionRequest request_;
  ReceiptLog log_;
};

TEST_F(ReceiptTest, PayloadsAndChainLinks) {
  const VerifiedCapability a = v01(1);
  const VerifiedCapability b = v02(2);
  // The first append gets a null previous_receipt_hash; the second must link to the digest of this
  // whole envelope.
  Object first = log_.append(a, "succeeded", at_now({.evidence_hash = Value(kEvidence)}));
  Object second =
      log_.append(b, "failed", at_now({.request = request_, .failure_reason = "jammed"}));

  const Object& p1 = first.at("payload").as_object();
  const Object& p2 = second.at("payload").as_object();
  // Member order is checked, not just membership: a "0.1" receipt has no approval_tier,
  // constraints, parent_capability_id or failure_reason, while the scoped one places them between
  // the link and receipt_id.
  EXPECT_EQ(member_names(p1),
            (std::vector<std::string>{"type", "version", "executor", "capability_id",
                                      "request_digest", "agent", "target", "action", "purpose",
                                      "result", "started_at", "finished_at", "evidence_hash",
                                      "previous_receipt_hash", "receipt_id"}));
  EXPECT_EQ(member_names(p2),
            (std::vector<std::string>{"type", "version", "executor", "capability_id",
                                      "request_digest", "agent", "target", "action", "purpose",
                                      "result", "started_at", "finished_at", "evidence_hash",
                                      "previous_receipt_hash", "approval_tier", "constraints",
                                      "parent_capability_id", "failure_reason", "receipt_id"}));
  EXPECT_EQ(p1.at("type"), "quorvanta:PhysicalActionReceipt");
  EXPECT_EQ(p1.at("version"), "0.1");
  // A "0.2" capability produces a receipt whose version is "1.0".
  EXPECT_EQ(p2.at("version"), "1.0");
  EXPECT_EQ(p1.at("executor"), Value(executor_.kid()));
  EXPECT_EQ(p1.at("capability_id"), a["capability_id"]);
  EXPECT_EQ(p1.at("action"), "qv.action.open");
  EXPECT_EQ(p1.at("started_at"), Value(isoformat(kNow)));
  EXPECT_EQ(p1.at("finished_at"), Value(isoformat(kNow.plus_micros(kSecond))));
  EXPECT_EQ(p1.at("evidence_hash"), Value(kEvidence));
  EXPECT_TRUE(p1.at("previous_receipt_hash").is_null());
  // The link is the digest of the full previous envelope, signature included, not of its payload
  // alone.
  EXPECT_EQ(p2.at("previous_receipt_hash"), Value(digest(Value(first))));
  EXPECT_TRUE(p2.at("parent_capability_id").is_null());
  EXPECT_EQ(p2.at("approval_tier"), 0);
  EXPECT_TRUE(p2.at("evidence_hash").is_null());
  Object body = p2;
  body.erase("receipt_id");
  // receipt_id is the content id of the payload with receipt_id itself removed, so it cannot
  // depend on its own value.
  EXPECT_EQ(p2.at("receipt_id"), Value(content_id("quorvanta:receipt", Value(body))));

  ASSERT_EQ(log_.entries().size(), 2u);
  EXPECT_EQ(log_.entries()[1], Value(second));
  EXPECT_TRUE(verify_receipt_chain(log_.entries()));
  EXPECT_TRUE(
      verify_receipt_chain(log_.entries(), {.trusted_executors = TrustedSet{executor_.kid()}}));
  EXPECT_FALSE(
      verify_receipt_chain(log_.entries(), {.trusted_executors = TrustedSet{issuer_.kid()}}));
  const std::string ida(a["capability_id"].as_string()), idb(b["capability_id"].as_string());
  // The expected id set may hold ids the chain never uses ("x"); only ids outside the set fail, as
  // the single-id set below shows.
  EXPECT_TRUE(
      verify_receipt_chain(log_.entries(), {.expected_capability_ids = TrustedSet{ida, idb, "x"}}));
  EXPECT_FALSE(verify_receipt_chain(log_.entries(), {.expected_capability_ids = TrustedSet{ida}}));
  EXPECT_TRUE(verify_receipt_chain(Array()));

  // The link covers the whole previous envelope: a member outside the
  // signature still breaks the next link, while the first entry alone holds.
  Array noted = log_.entries();
  noted[0].as_object()["note"] = "added later";
  // Only the first entry is checked here, so the added member has no later link to break.
  EXPECT_TRUE(verify_receipt_chain(std::span<const Value>(noted.data(), 1)));
  EXPECT_FALSE(verify_receipt_chain(noted));
  Array resigned = log_.entries();
  std::string sig(resigned[0].as_object()["signature"].as_string());
  // Flips one character to 'Q', or to 'R' when it already is 'Q', so the signature always changes.
  sig[5] = sig[5] == 'Q' ? 'R' : 'Q';
  resigned[0].as_object()["signature"] = sig;
  EXPECT_FALSE(verify_receipt_chain(resigned));
}

TEST_F(ReceiptTest, ActionAndPurposeSources) {
  // "0.1": the capability's own, the request ignored.
  ActionRequest elsewhere = make_request("req-x", "a", "t", "qv.action.close", "inspection");
  Object r1 = log_.append(v01(3), "succeeded", at_now({.request = elsewhere}));
  // For "0.1", action and purpose stay the capability's even though the passed request names
  // another action and purpose.
  EXPECT_EQ(r1.at("payload").at("action"), "qv.action.open");
  EXPECT_EQ(r1.at("payload").at("purpose"), "delivery");
  // "0.2" / "1.0": the request's, which is required.
  for (const char* version : {"0.2", "1.0"}) {
    // Distinct nonces per version: "0.2" gives 4 + 0 = 4 and "1.0" gives 4 + 1 = 5.
    VerifiedCapability vc = v02(4 + (version[0] - '0'), version);
    EXPECT_EQ(outcome([&] { log_.append(vc, "succeeded", at_now()); }),
              "InvalidInput: v0.2 capabilities require the ActionRequest for a receipt");
    // The refused append left no receipt, so the same capability can still take its one terminal
    // receipt here.
    Object r = log_.append(vc, "aborted", at_now({.request = elsewhere}));
    EXPECT_EQ(r.at("payload").at("action"), "qv.action.close");
    EXPECT_EQ(r.at("payload").at("purpose"), "inspection");
    // The target is not taken from the request ("t"); only action and purpose follow it.
    EXPECT_EQ(r.at("payload").at("target"), "urn:quorvanta:target:door-7");
  }
  EXPECT_TRUE(verify_receipt_chain(log_.entries()));
}

TEST_F(ReceiptTest, AppendRefusals) {
  const VerifiedCapability vc = v01(10);
  const VerifiedCapability scoped = v02(11);
  Object ok_result = Object{{"obligation", "logAuditEvent"}, {"status", "satisfied"}};
  struct Case {
    const char* name;
    std::function<Object()> append;
    std::string expected;
  };
  auto with = [&](Value result, AppendOptions o) {
    // result and o are copied into the closure because the cases run after with returns; only log_
    // and vc are taken by reference.
    return [&, result, o] { return log_.append(vc, result, at_now(o)); };
  };
  auto results = [&](Value r) { return with("succeeded", {.obligation_results = r}); };
  const std::vector<Case> cases = {
      {"result", with("done", {}), "invalid action result"},
      {"result kind", with(1, {}), "invalid action result"},
      {"result null", with(nullptr, {}), "invalid action result"},
      {"evidence short", with("succeeded", {.evidence_hash = "sha256:abc"}),
       "evidence_hash must be sha256 followed by 64 lowercase hex characters"},
      {"evidence upper",
       with("succeeded", {.evidence_hash = Value("sha256:" + std::string(64, 'E'))}),
       "evidence_hash must be sha256 followed by 64 lowercase hex characters"},
      {"evidence kind", with("succeeded", {.evidence_hash = 5}),
       "evidence_hash must be sha256 followed by 64 lowercase hex characters"},
      {"results empty", results(Array()),
       "obligation_results must be a non-empty list when provided"},
      {"results object", results(ok_result),
       "obligation_results must be a non-empty list when provided"},
      {"results element", results(Array{ok_result, "x"}),
       "obligation_results entries must be objects"},
      {"results extra",
       results(Array{Object{
           {"obligation", "logAuditEvent"}, {"status", "satisfied"}, {"zz", 1}, {"note", 2}}}),
       "unsupported obligation result fields: note, zz"},
      {"results unknown", results(Array{Object{{"obligation", "fly"}, {"status", "satisfied"}}}),
       "unknown obligation in result: 'fly'"},
      {"results absent obligation", results(Array{Object{{"status", "satisfied"}}}),
       "unknown obligation in result: None"},
      {"results obligation kind",
       results(Array{Object{{"obligation", 3}, {"status", "satisfied"}}}),
       "unknown obligation in result: 3"},
      {"results status",
       results(Array{Object{{"obligation", "logAuditEvent"}, {"status", "done"}}}),
       "invalid obligation status: 'done'"},
      {"results status absent", results(Array{Object{{"obligation", "logAuditEvent"}}}),
       "invalid obligation status: None"},
      {"results reason kind",
       results(Array{
           Object{{"obligation", "logAuditEvent"}, {"status", "pending"}, {"failure_reason", 1}}}),
       "obligation failure_reason must be a non-empty string or null"},
      {"results failed without reason",
       results(Array{Object{{"obligation", "logAuditEvent"}, {"status", "failed"}}}),
       "a failed obligation requires a non-empty failure_reason"},
      {"results failed with blank reason",
       results(Array{
           Object{{"obligation", "logAuditEvent"}, {"status", "failed"}, {"failure_reason", " "}}}),
       "obligation failure_reason must be a non-empty string or null"},
      {"results failed with null reason",
       results(Array{Object{
           {"obligation", "logAuditEvent"}, {"status", "failed"}, {"failure_reason", nullptr}}}),
       "a failed obligation requires a non-empty failure_reason"},
      {"results element order",
       results(Array{ok_result, Object{{"obligation", "x"}}, "not an object"}),
       "unknown obligation in result: 'x'"},
      {"failure reason blank", with("failed", {.failure_reason = "\t"}),
       "failure_reason must be a non-empty string when provided"},
      {"failure reason kind", with("failed", {.failure_reason = Value(Array())}),
       "failure_reason must be a non-empty string when provided"},
      {"finish before start",
       with("succeeded", {.started_at = kNow, .finished_at = kNow.plus_micros(-1)}),
       "finished_at cannot precede started_at"},
      {"start before not_before",
       with("succeeded", {.started_at = kT0.plus_micros(-1), .finished_at = kNow}),
       "action must start while the capability is active"},
      {"start at expiry",
       with("succeeded", {.started_at = kT0.plus_micros(60 * kSecond),
                          .finished_at = kT0.plus_micros(61 * kSecond)}),
       "action must start while the capability is active"},
  };
  // Every case must fail with its exact message and leave the log empty, since a refused append
  // changes nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.append), "InvalidInput: " + c.expected);
    EXPECT_EQ(log_.size(), 0u);
  }

  // Boundaries that pass: start at not_before, finish after the expiry.
  log_.append(vc, "succeeded", {.started_at = kT0, .finished_at = kT0.plus_micros(100 * kSecond)});
  // One terminal receipt per capability, whatever the result; the result is
  // tested first.
  for (const char* result : {"succeeded", "failed", "aborted"}) {
    // A second terminal receipt for the same capability is refused whatever the result.
    EXPECT_EQ(outcome([&] { log_.append(vc, result, at_now()); }),
              "InvalidInput: a terminal receipt already exists for this capability");
  }
  // With both a bad result and an existing receipt, the result message wins because the result is
  // tested first.
  EXPECT_EQ(outcome([&] { log_.append(vc, "nope", at_now()); }),
            "InvalidInput: invalid action result");
  // Results accepted as given, several per obligation.
  Array many{
      ok_result,
      Object{
          {"obligation", "logAuditEvent"}, {"status", "failed"}, {"failure_reason", "disk full"}},
      Object{
          {"obligation", "emitActionReceipt"}, {"status", "pending"}, {"failure_reason", nullptr}}};
  // The scoped capability needs the request; obligation_results may hold several entries for one
  // obligation and null failure reasons for non-failed ones.
  Object r =
      log_.append(scoped, "succeeded", at_now({.request = request_, .obligation_results = many}));
  // The results are stored exactly as passed.
  EXPECT_EQ(r.at("payload").at("obligation_results"), Value(many));
  EXPECT_EQ(r.at("payload").at("version"), "1.0");
  EXPECT_EQ(log_.size(), 2u);
  EXPECT_TRUE(verify_receipt_chain(log_.entries()));
}

TEST_F(ReceiptTest, RestoreContinuesTheChain) {
  log_.append(v01(20), "succeeded", at_now());
  const VerifiedCapability second = v01(21);
  log_.append(second, "succeeded", at_now());
  const Array saved = log_.entries();

  // A fresh log with the same executor key; restore brings in the saved entries without checking
  // their signatures.
  ReceiptLog reloaded(executor_);
  reloaded.restore(saved);
  EXPECT_EQ(reloaded.entries(), saved);
  // The restored entries rebuild the receipted index, so the earlier capability is still refused.
  EXPECT_EQ(outcome([&] { reloaded.append(second, "failed", at_now()); }),
            "InvalidInput: a terminal receipt already exists for this capability");
  Object third = reloaded.append(v01(22), "succeeded", at_now());
  // After a restore the last digest is taken from the restored tail, so the new receipt links
  // straight to saved[1].
  EXPECT_EQ(third.at("payload").at("previous_receipt_hash"), Value(digest(saved[1])));
  EXPECT_TRUE(verify_receipt_chain(reloaded.entries()));

  // Restoring does not verify, but an entry that is not an envelope with a
  // payload object blocks every append and leaves the log unchanged.
  std::uint64_t nonce = 30;
  // Three malformed shapes: a bare number, an object without a payload, and a payload that is an
  // array.
  for (const char* bad : {R"(7)", R"({"alg":"EdDSA"})", R"({"payload":[1]})"}) {
    Array broken = saved;
    broken.push_back(parse_json(bad));
    reloaded.restore(broken);
    EXPECT_EQ(outcome([&] { reloaded.append(v01(++nonce), "succeeded", at_now()); }),
              "InvalidInput: receipt log holds a malformed entry")
        << bad;
    // The refused append leaves the broken sequence exactly as restored.
    EXPECT_EQ(reloaded.entries(), broken);
  }
  // A well-formed but unverified restored entry is chained to as it is.
  Array tampered = saved;
  // Changes a signed payload without re-signing, so the entry is well formed but no longer
  // verifies.
  tampered[1].as_object()["payload"].as_object()["result"] = "failed";
  reloaded.restore(tampered);
  Object next = reloaded.append(v01(40), "succeeded", at_now());
  EXPECT_EQ(next.at("payload").at("previous_receipt_hash"), Value(digest(tampered[1])));
  // The new link matches the tampered entry, yet the chain as a whole fails at that entry.
  EXPECT_FALSE(verify_receipt_chain(reloaded.entries()));
}

TEST_F(ReceiptTest, ChainCheckRefusesMalformedChains) {
  // Three plain "0.1" receipts, nonces 50 to 52, form the good chain every variant starts from.
  for (int i = 0; i < 3; ++i) log_.append(v01(50 + i), "succeeded", at_now());
  const Array good = log_.entries();
  ASSERT_TRUE(verify_receipt_chain(good));
  const Object p0 = good[0].at("payload").as_object();
  const Object p1 = good[1].at("payload").as_object();

  // The good chain up to entry `index`, which is replaced by a re-signed
  // variant of its payload: the changed entry is the last one, so only the
  // change itself can make the check fail.
  auto variant = [&](std::size_t index, std::function<void(Object&)> change, bool fix_id = true) {
    // The prefix up to and including index, so no later entry's link can be what fails.
    Array chain(good.begin(), good.begin() + index + 1);
    Object p = chain[index].at("payload").as_object();
    change(p);
    // fix_id is passed false where the case needs the receipt_id to stay as the change left it
    // rather than match the new payload.
    chain[index] = qvtest::resign(p, executor_, qvtest::kReceiptId, fix_id);
    return chain;
  };
  auto entry_as = [&](std::size_t index, Value v) {
    Array chain = good;
    chain[index] = std::move(v);
    return chain;
  };
  Value no_payload = good[0];
  no_payload.as_object().erase("payload");
  Value array_payload = good[0];
  array_payload.as_object()["payload"] = Array();

  struct Case {
    const char* name;
    Array chain;
  };
  // "starts in the middle" fails because its first link is not null, "gap" because good[2] links
  // to good[1], and "duplicated" because its second entry reuses both a capability id and a null
  // link.
  std::vector<Case> cases = {
      {"number entry", entry_as(0, 1)},
      {"text entry", entry_as(1, "receipt")},
      {"null entry", entry_as(2, nullptr)},
      {"array entry", entry_as(0, Array{good[0]})},
      {"no payload", entry_as(0, no_payload)},
      {"array payload", entry_as(0, array_payload)},
      {"swapped", Array{good[1], good[0], good[2]}},
      {"swapped tail", Array{good[0], good[2], good[1]}},
      {"duplicated", Array{good[0], good[0]}},
      {"starts in the middle", Array{good[1], good[2]}},
      {"gap", Array{good[0], good[2]}},
      {"same capability twice",
       variant(1, [&](Object& p) { p["capability_id"] = p0.at("capability_id"); })},
      {"signed by another key", Array{good[0], Value(issuer_.sign_envelope(p1))}},
      {"executor not the signer", variant(1, [&](Object& p) { p["executor"] = issuer_.kid(); })},
      {"receipt id stale", variant(
                               1, [](Object& p) { p["result"] = "failed"; }, false)},
      {"first link not null",
       variant(0, [&](Object& p) { p["previous_receipt_hash"] = p1.at("previous_receipt_hash"); })},
      {"link missing", variant(1, [](Object& p) { p.erase("previous_receipt_hash"); })},
      {"version 1.0 without its members", variant(0, [](Object& p) { p["version"] = "1.0"; })},
      {"version 1.0 blank failure reason", variant(0,
                                                   [](Object& p) {
                                                     p["version"] = "1.0";
                                                     p["failure_reason"] = "  ";
                                                   })},
      {"version 1.0 bad obligation results",
       variant(0,
               [](Object& p) {
                 p["version"] = "1.0";
                 p["obligation_results"] =
                     Array{Object{{"obligation", "logAuditEvent"}, {"status", "failed"}}};
               })},
  };
  // Wrong kinds in every member the check reads.
  for (const char* name :
       {"type", "version", "executor", "capability_id", "receipt_id", "previous_receipt_hash"}) {
    for (const Value& wrong : {Value(1), Value(true), Value(Array()), Value(Object())}) {
      cases.push_back(
          {name, variant(
                     name == std::string("previous_receipt_hash") ? 1 : 0,
                     [&](Object& p) { p[name] = wrong; }, name != std::string("receipt_id"))});
    }
    // Each member is also removed outright, at the second entry.
    cases.push_back(
        {name, variant(
                   1, [&](Object& p) { p.erase(name); }, name != std::string("receipt_id"))});
  }
  for (const Value& wrong : {Value(1), Value("x"), Value(Array{1})}) {
    cases.push_back({"obligation_results kind", variant(0, [&](Object& p) {
                       p["version"] = "1.0";
                       p["obligation_results"] = wrong;
                     })});
    cases.push_back({"failure_reason kind", variant(0, [&](Object& p) {
                       p["version"] = "1.0";
                       // A plain string such as "x" would be a valid failure reason, so it is
                       // replaced by an empty array to stay a wrong kind.
                       p["failure_reason"] = wrong.is_string() ? Value(Array()) : wrong;
                     })});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(verify_receipt_chain(c.chain));
    // Each bad chain is also fed to the incremental verifier in both modes, so compact keys refuse
    // everything exact ids refuse.
    for (SeenIds ids : {SeenIds::exact, SeenIds::compact}) {
      ReceiptChainVerifier incremental({}, ids);
      bool all = true;
      // add comes first so every entry is still fed after a failure; the reverse order would
      // short-circuit and skip the later adds.
      for (const Value& e : c.chain) all = incremental.add(e) && all;
      EXPECT_FALSE(all);
      EXPECT_FALSE(incremental.ok());
    }
  }

  // Whole-chain values that are not arrays, and failing trust sets.
  for (const char* json : {"null", "{}", "\"chain\"", "3"}) {
    // Only an array can pass; null, an object, a string and a number are each false.
    EXPECT_FALSE(verify_receipt_chain(parse_json(json))) << json;
  }
  EXPECT_TRUE(verify_receipt_chain(Value(good)));
  // An empty trust set refuses every receipt rather than being treated as absent.
  EXPECT_FALSE(verify_receipt_chain(good, {.trusted_executors = TrustedSet{}}));
  EXPECT_FALSE(verify_receipt_chain(good, {.expected_capability_ids = TrustedSet{}}));

  // A version 1.0 receipt with valid extra members verifies; the checker
  // does not look at result, times or evidence.
  Array extended = variant(2, [](Object& p) {
    // Placed at the last index so only this entry's own checks decide; the odd result and
    // evidence_hash values still pass.
    p["version"] = "1.0";
    p["failure_reason"] = "sensor fault";
    p["result"] = "anything";
    p["evidence_hash"] = 5;
  });
  EXPECT_TRUE(verify_receipt_chain(extended));

  // Incremental checking agrees with the whole-chain check and stays false.
  ReceiptChainVerifier incremental;
  for (const Value& e : good) EXPECT_TRUE(incremental.add(e));
  EXPECT_EQ(incremental.count(), 3u);
  // good[0] repeats an id and a null link, so it fails; from then on every add is false, even the
  // good[2] that follows.
  EXPECT_FALSE(incremental.add(good[0]));
  EXPECT_FALSE(incremental.add(good[2]));

  // Keeping only a digest of each capability id, the verifier still knows
  // every id it passed, and nothing else, and where the chain goes on.
  ReceiptChainVerifier compact({}, SeenIds::compact);
  for (const Value& e : good) EXPECT_TRUE(compact.add(e));
  for (const Value& e : good) {
    EXPECT_TRUE(compact.seen(e.at("payload").at("capability_id").as_string()));
  }
  // The id without its first character was never added, so the compact key tells it apart from the
  // real one.
  EXPECT_FALSE(compact.seen(std::string_view(p0.at("capability_id").as_string()).substr(1)));
  // The digest kept is of the whole last envelope that passed.
  EXPECT_EQ(compact.previous_digest(), digest(good[2]));
}

TEST_F(ReceiptTest, ArgumentChecksReceiptTestAndGeneration) {
  // The argument checks on their own give exactly append's first failure.
  const Object satisfied{{"obligation", "logAuditEvent"}, {"status", "satisfied"}};
  struct Case {
    Value result;
    AppendOptions options;
  };
  const std::vector<Case> cases = {
      {"done", {}},
      {true, {.evidence_hash = 5}},
      {"succeeded", {.evidence_hash = "sha256:abc"}},
      {"succeeded", {.obligation_results = Array()}},
      {"succeeded", {.obligation_results = Array{Object{{"obligation", "fly"}}}}},
      {"failed", {.obligation_results = Array{satisfied}, .failure_reason = " "}},
      {"aborted",
       {.evidence_hash = Value(kEvidence),
        .obligation_results = Array{satisfied},
        .failure_reason = "jammed"}},
  };
  std::uint64_t nonce = 50;
  for (const auto& c : cases) {
    // The same arguments go through check_arguments alone and through a real append with a fresh
    // capability; their outcomes must match, error or no error.
    const std::string alone = outcome([&] { ReceiptLog::check_arguments(c.result, c.options); });
    const std::string appended =
        outcome([&] { log_.append(v01(++nonce), c.result, at_now(c.options)); });
    EXPECT_EQ(alone, appended);
  }
  // A bad result and a bad evidence_hash together report the result, confirming the order of the
  // checks.
  EXPECT_EQ(outcome([&] { ReceiptLog::check_arguments("done", {.evidence_hash = 5}); }),
            "InvalidInput: invalid action result");
  // Only the fully valid "aborted" case got past the checks, so one receipt was appended.
  EXPECT_EQ(log_.size(), 1u);  // only the last case appended

  // The receipt test follows appends and restores; the generation counts
  // restores only.
  const VerifiedCapability vc = v01(60);
  const std::string id(vc["capability_id"].get_string());
  EXPECT_FALSE(log_.has_receipt(id));
  // Appends never move the generation; only restore does.
  EXPECT_EQ(log_.generation(), 0u);
  log_.append(vc, "succeeded", at_now());
  EXPECT_TRUE(log_.has_receipt(id));
  EXPECT_EQ(log_.generation(), 0u);
  const Array saved = log_.entries();
  // Restoring an empty sequence clears the receipted index and bumps the generation to 1.
  log_.restore(Array());
  EXPECT_FALSE(log_.has_receipt(id));
  EXPECT_EQ(log_.generation(), 1u);
  log_.restore(saved);
  EXPECT_TRUE(log_.has_receipt(id));
  EXPECT_FALSE(log_.malformed());
  EXPECT_EQ(log_.generation(), 2u);
  Array broken = saved;
  // A non-object entry makes the log malformed, yet the well-formed entries before it are still
  // indexed, so has_receipt stays true.
  broken.push_back(7);
  log_.restore(broken);
  EXPECT_TRUE(log_.malformed());
  EXPECT_TRUE(log_.has_receipt(id));
  EXPECT_EQ(log_.generation(), 3u);
}

}  // namespace
}  // namespace quorvanta
