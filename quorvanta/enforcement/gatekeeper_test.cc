/*
 * Drives the gatekeeper end to end and checks each call's outcome record against the side effects
 * it leaves. A World wires one Gatekeeper to a counting replay store, a revocation list, an action
 * journal, a receipt log and a sequence policy that forbids an enter after any open. It counts
 * actuator calls, receipts, journal entries and consumptions around every call. A table of rows
 * covers each refusal stage, caller reports and actuator failures. Further tests cover
 * construction, clock reads, exceptions that must escape, outcome validation, six scenarios built
 * through the policy engine and issuer, and a seeded random walk that checks the same invariants
 * at every step.
 */
#include "quorvanta/enforcement/gatekeeper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/gate.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/enforcement/issuer.h"
#include "quorvanta/enforcement/replay_store.h"
#include "quorvanta/policy/engine.h"

namespace quorvanta {
namespace {

using qvtest::kNow;
using qvtest::kSecond;
using qvtest::kT0;
using qvtest::make_request;
using qvtest::reseal;
using qvtest::sign;
using qvtest::v01_payload;
using qvtest::v02_payload;

// A well-formed evidence hash: the prefix followed by 64 lowercase hex characters, the form the
// bad-evidence row's message demands. The obligation-reported row expects it copied into the
// receipt unchanged.
const std::string kEvidence = "sha256:" + std::string(64, 'e');

// A replay store that counts consumptions, can forget (as an in-memory
// store does after a restart) and can fail like a locked database.
class CountingStore final : public ReplayStore {
 public:
  // Throws before touching the set while failing is on, so a storage failure leaves nothing
  // recorded. An id already held returns false without counting; only a first sighting increments
  // consumed.
  bool consume_once(std::string_view id, Instant) override {
    if (failing) throw StorageError("database is locked", 5);
    if (!ids_.emplace(id).second) return false;
    ++consumed;
    return true;
  }
  // The overload with a third instant ignores it and forwards to the two-argument form, so both
  // paths share the failure switch and the counter.
  bool consume_once(std::string_view id, Instant expires_at, Instant) override {
    return consume_once(id, expires_at);
  }
  // holds lets a test ask whether an id was consumed without calling consume_once, which would
  // consume it. forget clears the ids but leaves consumed alone, so a later consumption of the
  // same id counts again.
  bool holds(const std::string& id) const { return ids_.count(id) != 0; }
  void forget() { ids_.clear(); }

  // Counts successful first consumptions only; the tables compare its change per call as the
  // fourth Counts field.
  std::size_t consumed = 0;
  bool failing = false;

 private:
  std::set<std::string, std::less<>> ids_;
};

// An executor key whose signing fails, as a broken backend would.
struct SignerDown : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// An EnvelopeSigner with a real key id but a sign_envelope that always throws SignerDown, so a
// receipt log can be built around it but can never sign a receipt.
class FailingSigner final : public EnvelopeSigner {
 public:
  std::string kid() const override { return key_.kid(); }
  Object sign_envelope(const Object&) const override { throw SignerDown("backend offline"); }

 private:
  Ed25519KeyPair key_ = Ed25519KeyPair::generate();
};

// Function-local statics build each request once and hand out the same object, so the random
// test's pool can keep pointers to them and every row compares against identical requests.
const ActionRequest& open_request() {
  static const ActionRequest r = make_request("req-open");
  return r;
}
const ActionRequest& enter_request() {
  static const ActionRequest r = make_request("req-enter", "urn:quorvanta:agent:robot-1",
                                              "urn:quorvanta:target:door-7", "qv.action.enter");
  return r;
}

// Four counters read from a World: actuator calls, receipts in the log, journal entries and
// replay-store consumptions. Defaulted equality lets rows compare whole deltas at once.
struct Counts {
  std::size_t actuator, receipts, journal, consumed;
  friend bool operator==(const Counts&, const Counts&) = default;
};

// Per-row World setup: revocation_stage decides whether the gatekeeper gets the revocation list at
// all, trusted_executors is passed through as given, and a null executor means a freshly generated
// key pair.
struct WorldOptions {
  bool revocation_stage = true;
  std::optional<TrustedSet> trusted_executors = std::nullopt;
  std::shared_ptr<const EnvelopeSigner> executor = nullptr;
};

// One gatekeeper with everything it touches exposed for counting.
struct World {
  // Members are initialised in declaration order, and the order matters: log needs executor, and
  // keeper needs issuer, store, journal, log and revoked, all declared above it. The single
  // forbidden combination treats an earlier open on any target as forbidding a later enter on any
  // target.
  explicit World(WorldOptions o = {})
      : issuer(Ed25519KeyPair::generate()),
        executor(o.executor ? o.executor
                            : std::make_shared<const Ed25519KeyPair>(Ed25519KeyPair::generate())),
        store(std::make_shared<CountingStore>()),
        revoked(std::make_shared<RevocationList>()),
        journal(std::make_shared<ActionJournal>()),
        log(std::make_shared<ReceiptLog>(executor)),
        keeper(GatekeeperOptions{
            .gate = std::make_shared<const ActionGate>(
                ActionGateOptions{.trusted_issuers = {issuer.kid()}, .replay_store = store}),
            .sequence = std::make_shared<const SequencePolicy>(std::vector<ForbiddenCombination>{
                ForbiddenCombination({.combination_id = "no-enter-after-open",
                                      .patterns = {{"qv.action.open", "*"}},
                                      .trigger = ActionTargetPattern{"qv.action.enter", "*"}})}),
            .journal = journal,
            .receipt_log = log,
            .trusted_executors = std::move(o.trusted_executors),
            .revocation_list = o.revocation_stage ? revoked : nullptr}) {}

  // A signed version "0.1" capability for `request` with the obligations.
  Value capability(Array obligations = Array{"emitActionReceipt"},
                   const ActionRequest& request = open_request(),
                   qvtest::CapabilityShape shape = {}) {
    // Each call takes a fresh nonce, so two capabilities for the same request and obligations
    // still differ; the replay rows and the random pool depend on that.
    shape.nonce = ++nonce;
    Object p = v01_payload(issuer, request, shape);
    p["obligations"] = std::move(obligations);
    // reseal runs after the obligations are replaced and before signing, so the signature is made
    // over the final payload.
    reseal(p);
    return sign(issuer, p);
  }

  // The default actuator. It records the capability id of every capability it is handed, so
  // actuated.size() is the actuator count and its order is the order of actuation.
  Actuator recording() {
    return [this](const VerifiedCapability& vc) {
      actuated.emplace_back(vc["capability_id"].get_string());
    };
  }
  // Records the id first and then throws a copy of failure, so a failing actuator still counts as
  // one actuator call. E may be any copyable type; the tests also throw an int and a std::string
  // this way.
  template <class E>
  Actuator failing(E failure) {
    return [this, failure](const VerifiedCapability& vc) {
      actuated.emplace_back(vc["capability_id"].get_string());
      throw failure;
    };
  }

  // Fills in kNow when the caller gave no time, which keeps the rows' receipt and journal
  // timestamps predictable; a null actuator means recording().
  GatekeeperOutcome run(const Value& cap, const ActionRequest& request = open_request(),
                        ExecuteOptions o = {}, Actuator actuator = nullptr) {
    if (!o.now) o.now = kNow;
    return keeper.execute(cap, request, actuator ? actuator : recording(), o);
  }

  // Payload of the newest receipt. back() needs a non-empty log, so call it only after a receipt
  // was appended.
  const Object& last_receipt() const {
    return log->entries().back().as_object().at("payload").as_object();
  }

  Ed25519KeyPair issuer;
  std::shared_ptr<const EnvelopeSigner> executor;
  std::shared_ptr<CountingStore> store;
  std::shared_ptr<RevocationList> revoked;
  std::shared_ptr<ActionJournal> journal;
  std::shared_ptr<ReceiptLog> log;
  Gatekeeper keeper;
  std::vector<std::string> actuated;
  // Only grows; capability() pre-increments it, so the first capability of a World gets nonce 1.
  std::uint64_t nonce = 0;
  // Counts taken after a row's preparation, when it has one.
  std::optional<Counts> mark;
};

// Reads the capability id from the envelope's payload; the tests revoke and look up consumptions
// by this id.
std::string id_of(const Value& cap) {
  return std::string(cap.at("payload").at("capability_id").get_string());
}

// Snapshots the four counters in Counts order; subtracting two snapshots gives the effect of the
// calls in between.
Counts counts(const World& w) {
  return {w.actuated.size(), w.log->size(), w.journal->size(), w.store->consumed};
}
// Marks the end of a row's preparation.
void mark(World& w) { w.mark = counts(w); }
// Lets gtest print a Counts in failure messages as actuator/receipts/journal/consumed, for example
// 1/1/0/1 after an actuator failure.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << c.actuator << "/" << c.receipts << "/" << c.journal << "/" << c.consumed;
}

// Replaces every occurrence of from. The search resumes just past the inserted text, so a
// replacement that itself contains from is not rescanned; for example "$CAP,$CAP" with to "c1"
// becomes "c1,c1" in two passes.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Outcome JSON templates: $CAP is the row's capability id, $RECEIPT the
// receipt the call appended.
std::string refused(std::string_view stage, std::string_view reason, bool with_cap = false) {
  // Builds the compact JSON of an outcome refused before the actuator: not allowed, no receipt, no
  // compliance verdict, nothing journalled. The reason goes through to_compact_json so its quoting
  // matches the real serialiser. with_cap is set for receipt-stage refusals, which report the
  // capability id; earlier stages report null.
  return std::string(R"({"allowed":false,"stage":")") + std::string(stage) + R"(","reason":)" +
         to_compact_json(Value(reason)) + R"(,"capability_id":)" +
         (with_cap ? R"("$CAP")" : "null") +
         R"(,"receipt_id":null,"obligation_compliant":null,"journal_recorded":false})";
}
std::string after_receipt(std::string_view stage, std::optional<std::string_view> reason,
                          bool compliant) {
  // Builds the outcome of a call that reached the actuator and left a receipt. allowed and
  // journal_recorded are true only for the complete stage, where reason is null;
  // after_receipt("obligation", text, false) yields allowed false, the text, the receipt
  // placeholder and obligation_compliant false.
  const bool complete = stage == "complete";
  return std::string(R"({"allowed":)") + (complete ? "true" : "false") + R"(,"stage":")" +
         std::string(stage) + R"(","reason":)" +
         (reason ? to_compact_json(Value(*reason)) : std::string("null")) +
         R"(,"capability_id":"$CAP","receipt_id":"$RECEIPT","obligation_compliant":)" +
         (compliant ? "true" : "false") + R"(,"journal_recorded":)" +
         (complete ? "true" : "false") + "}";
}

// Each row builds its own World, makes its call, then compares the serialised outcome and the
// counter delta; an optional check inspects receipt or journal details afterwards.
TEST(Gatekeeper, StagesAndMends) {
  struct Row {
    const char* name;
    // Prepares the world and makes the call; returns the capability used.
    std::function<GatekeeperOutcome(World&, Value&)> call;
    std::string expected;
    Counts delta;  // actuator / receipts / journal / consumed
    std::function<void(World&, const Value&)> check = nullptr;
    WorldOptions world = {};
  };
  // Used by two rows whose lambdas capture by reference, which is why those rows use [&] and the
  // others [].
  const Value satisfied_audit =
      Array{Object{{"obligation", "logAuditEvent"}, {"status", "satisfied"}}};
  const std::vector<Row> rows = {
      {"complete",
       [](World& w, Value& cap) { return w.run(cap = w.capability()); },
       after_receipt("complete", std::nullopt, true),
       {1, 1, 1, 1},
       [](World& w, const Value& cap) {
         // The plain path: receipt version 0.1 and result succeeded, started_at equal to the
         // call's time, one actuation of this capability, and a journal entry of the request's
         // action and target at kNow.
         const Object& r = w.last_receipt();
         EXPECT_EQ(r.at("version"), "0.1");
         EXPECT_EQ(r.at("result"), "succeeded");
         EXPECT_EQ(r.at("started_at"), Value(isoformat(kNow)));
         EXPECT_EQ(w.actuated, std::vector<std::string>{id_of(cap)});
         ASSERT_EQ(w.journal->size(), 1u);
         EXPECT_EQ(w.journal->view()[0],
                   JournalEntry("qv.action.open", "urn:quorvanta:target:door-7", kNow));
       }},
      {"replay at the gate",
       [](World& w, Value& cap) {
         // The first run spends the capability; mark makes the delta cover only the second run,
         // which must neither actuate nor consume again.
         w.run(cap = w.capability());
         mark(w);
         return w.run(cap);
       },
       refused("gate", "PermissionDenied: capability replay detected"),
       {0, 0, 0, 0}},
      {"sequence",
       [](World& w, Value& cap) {
         // An open on door-1 is journalled directly. Because the pattern matches any target, the
         // enter on door-7 is refused, and the zero consumed delta shows the sequence stage runs
         // before the gate spends the capability.
         w.journal->record("qv.action.open", "urn:quorvanta:target:door-1", kT0);
         mark(w);
         return w.run(cap = w.capability(Array{"emitActionReceipt"}, enter_request()),
                      enter_request());
       },
       refused("sequence", "forbidden_combination:forbidden_combination"),
       {0, 0, 0, 0}},
      {"revoked id",
       [](World& w, Value& cap) {
         w.revoked->revoke(id_of(cap = w.capability()));
         return w.run(cap);
       },
       refused("revocation", "capability revoked"),
       {0, 0, 0, 0}},
      {"revoked root",
       [](World& w, Value& cap) {
         // A version 0.2 payload whose root_capability_id is revoked: revocation covers the root
         // as well as the capability's own id. The expected reason is the revocation one, not an
         // envelope error, so the envelope still verifies after reseal with false.
         Object p = v02_payload(w.issuer, open_request(), {.nonce = 77});
         p["root_capability_id"] = "urn:quorvanta:root-cap";
         p["obligations"] = Array{"emitActionReceipt"};
         reseal(p, false);
         w.revoked->revoke("urn:quorvanta:root-cap");
         return w.run(cap = sign(w.issuer, p));
       },
       refused("revocation", "capability revoked"),
       {0, 0, 0, 0}},
      {"revocation stage envelope",
       [](World& w, Value& cap) {
         // Changing the target after signing breaks the signature. With a revocation stage the
         // envelope is first examined there, so the refusal names that stage and carries its own
         // prefix.
         cap = w.capability();
         cap.as_object()["payload"].as_object()["target"] = "urn:quorvanta:target:door-8";
         return w.run(cap);
       },
       refused("revocation", "invalid capability envelope: invalid signature"),
       {0, 0, 0, 0}},
      {"gate envelope without a revocation stage",
       [](World& w, Value& cap) {
         // The same tampering without a revocation list: the gate is the first to see the envelope
         // and reports it as InvalidInput.
         cap = w.capability();
         cap.as_object()["payload"].as_object()["target"] = "urn:quorvanta:target:door-8";
         return w.run(cap);
       },
       refused("gate", "InvalidInput: invalid signature"),
       {0, 0, 0, 0},
       nullptr,
       {.revocation_stage = false}},
      {"gate denial",
       [](World& w, Value& cap) {
         // A capability signed by a freshly generated key, whose kid is not in the gate's trusted
         // issuers.
         const Ed25519KeyPair other = Ed25519KeyPair::generate();
         return w.run(cap = sign(other, v01_payload(other, open_request())));
       },
       refused("gate", "PermissionDenied: untrusted capability issuer"),
       {0, 0, 0, 0}},
      {"gate denial for another request",
       [](World& w, Value& cap) { return w.run(cap = w.capability(), enter_request()); },
       refused("gate", "PermissionDenied: capability does not authorize this request"),
       {0, 0, 0, 0}},
      {"scoped capability",
       [](World& w, Value& cap) {
         // A version 0.2 payload with default shape completes normally; its receipt carries the
         // action and approval tier 0.
         Object p = v02_payload(w.issuer, open_request(), {.nonce = 78});
         p["obligations"] = Array{"emitActionReceipt"};
         reseal(p);
         return w.run(cap = sign(w.issuer, p));
       },
       after_receipt("complete", std::nullopt, true),
       {1, 1, 1, 1},
       [](World& w, const Value&) {
         EXPECT_EQ(w.last_receipt().at("action"), "qv.action.open");
         EXPECT_EQ(w.last_receipt().at("approval_tier"), 0);
       }},
      {"parent passed to the gate",
       [](World& w, Value& cap) {
         // A version 1.0 capability presented as its own parent; the gate refuses a parent for
         // anything but v0.2 and, per the delta, consumes nothing.
         Object p = v02_payload(w.issuer, open_request(), {.nonce = 79}, "1.0");
         reseal(p);
         const Value parent = sign(w.issuer, p);
         return w.run(cap = parent, open_request(), {.parent_capability = &parent});
       },
       refused("gate", "PermissionDenied: only v0.2 capabilities can present a parent"),
       {0, 0, 0, 0}},
      {"obligation unmet",
       [](World& w, Value& cap) { return w.run(cap = w.capability(Array{"logAuditEvent"})); },
       after_receipt("obligation", "audit-log commitment missing from receipt", false),
       {1, 1, 0, 1}},
      {"obligation reported",
       [&](World& w, Value& cap) {
         // logAuditEvent met by a caller report plus evidence: the results and hash are copied
         // into the receipt, and its version becomes 1.0 where the plain row got 0.1.
         return w.run(cap = w.capability(Array{"logAuditEvent"}), open_request(),
                      {.evidence_hash = Value(kEvidence), .obligation_results = satisfied_audit});
       },
       after_receipt("complete", std::nullopt, true),
       {1, 1, 1, 1},
       [&](World& w, const Value&) {
         EXPECT_EQ(w.last_receipt().at("obligation_results"), satisfied_audit);
         EXPECT_EQ(w.last_receipt().at("evidence_hash"), Value(kEvidence));
         EXPECT_EQ(w.last_receipt().at("version"), "1.0");
       }},
      {"actuator failure",
       [](World& w, Value& cap) {
         // A std::runtime_error from the actuator becomes an actuator-stage outcome with a failed
         // receipt of version 1.0; the message gains the prefix Error:, the capability stays spent
         // and nothing is journalled.
         return w.run(cap = w.capability(), open_request(), {},
                      w.failing(std::runtime_error("jammed")));
       },
       after_receipt("actuator", "actuator failure: Error: jammed", true),
       {1, 1, 0, 1},
       [](World& w, const Value&) {
         const Object& r = w.last_receipt();
         EXPECT_EQ(r.at("result"), "failed");
         EXPECT_EQ(r.at("version"), "1.0");
         EXPECT_EQ(r.at("failure_reason"), "actuator failure: Error: jammed");
       }},
      {"actuator failure of a system kind, results dropped",
       [&](World& w, Value& cap) {
         // PermissionDenied from the actuator keeps its own kind name in the reason. The caller's
         // obligation results are left out of that receipt, so the audit obligation counts as
         // unmet.
         return w.run(cap = w.capability(Array{"logAuditEvent"}), open_request(),
                      {.obligation_results = satisfied_audit},
                      w.failing(PermissionDenied("interlock open")));
       },
       after_receipt("actuator", "actuator failure: PermissionDenied: interlock open", false),
       {1, 1, 0, 1},
       [](World& w, const Value&) {
         EXPECT_FALSE(w.last_receipt().contains("obligation_results"));
       }},
      {"actuator failure of a foreign type",
       [](World& w, Value& cap) {
         // An int is not an exception class; the reason falls back to the unknown-type text.
         return w.run(cap = w.capability(), open_request(), {}, w.failing(42));
       },
       after_receipt("actuator", "actuator failure: Error: exception of unknown type", true),
       {1, 1, 0, 1}},
      {"actuator failure with the caller's reason",
       [](World& w, Value& cap) {
         // When the actuator fails, a failure_reason the caller supplied replaces the actuator's
         // own message in both outcome and receipt.
         return w.run(cap = w.capability(), open_request(), {.failure_reason = "operator stop"},
                      w.failing(std::runtime_error("jammed")));
       },
       after_receipt("actuator", "operator stop", true),
       {1, 1, 0, 1},
       [](World& w, const Value&) {
         EXPECT_EQ(w.last_receipt().at("failure_reason"), "operator stop");
       }},
      // A result the caller reports for an action the actuator carried out
      // is recorded; the action still happened, so it is complete and counts
      // towards forbidden combinations.
      {"caller reports failed",
       [](World& w, Value& cap) {
         // The caller's result is recorded as given, yet the stage is complete and the journal
         // gains an entry; the receipt stays at version 0.1.
         return w.run(cap = w.capability(), open_request(), {.result = "failed"});
       },
       after_receipt("complete", std::nullopt, true),
       {1, 1, 1, 1},
       [](World& w, const Value&) {
         EXPECT_EQ(w.last_receipt().at("result"), "failed");
         EXPECT_EQ(w.last_receipt().at("version"), "0.1");
       }},
      {"caller reports aborted with a reason",
       [](World& w, Value& cap) {
         return w.run(cap = w.capability(), open_request(),
                      {.result = "aborted", .failure_reason = "operator abort"});
       },
       after_receipt("complete", std::nullopt, true),
       {1, 1, 1, 1},
       [](World& w, const Value&) {
         // With a successful actuator the caller's failure_reason is not written into the receipt,
         // even beside an aborted result.
         EXPECT_EQ(w.last_receipt().at("result"), "aborted");
         EXPECT_FALSE(w.last_receipt().contains("failure_reason"));
       }},
      {"a reported failed open still forbids a later enter",
       [](World& w, Value& cap) {
         // This open is journalled although reported failed, so the following enter meets the
         // forbidden combination.
         w.run(w.capability(), open_request(), {.result = "failed"});
         mark(w);
         return w.run(cap = w.capability(Array{"emitActionReceipt"}, enter_request()),
                      enter_request());
       },
       refused("sequence", "forbidden_combination:forbidden_combination"),
       {0, 0, 0, 0}},
      // The caller's report is checked after the gate and before the
      // actuator: the capability is spent, the machine does not move.
      {"bad result",
       [](World& w, Value& cap) {
         // An unknown result string passes revocation, sequence and gate, which spends the
         // capability (consumed 1), then is refused at the receipt stage before the actuator:
         // nothing moves and no receipt is appended.
         return w.run(cap = w.capability(), open_request(), {.result = "done"});
       },
       refused("receipt", "InvalidInput: invalid action result", true),
       {0, 0, 0, 1}},
      {"bad result kind",
       [](World& w, Value& cap) {
         // A result that is not a string gets the same refusal as an unknown string.
         return w.run(cap = w.capability(), open_request(), {.result = true});
       },
       refused("receipt", "InvalidInput: invalid action result", true),
       {0, 0, 0, 1}},
      {"bad evidence",
       [](World& w, Value& cap) {
         // Uppercase hex and a short digest both break the required evidence format.
         return w.run(cap = w.capability(), open_request(), {.evidence_hash = "sha256:ABC"});
       },
       refused("receipt",
               "InvalidInput: evidence_hash must be sha256 followed by 64 lowercase hex characters",
               true),
       {0, 0, 0, 1}},
      {"bad obligation results",
       [](World& w, Value& cap) {
         // An obligation name outside the known set is refused, quoted in the message.
         return w.run(
             cap = w.capability(), open_request(),
             {.obligation_results = Array{Object{{"obligation", "fly"}, {"status", "satisfied"}}}});
       },
       refused("receipt", "InvalidInput: unknown obligation in result: 'fly'", true),
       {0, 0, 0, 1}},
      // Refusals of the earlier stages come first.
      {"bad result with a sequence refusal",
       [](World& w, Value& cap) {
         // A bad result alongside a sequence refusal reports the sequence stage and consumes
         // nothing, so report validation is never reached.
         w.journal->record("qv.action.open", "urn:quorvanta:target:door-1", kT0);
         mark(w);
         return w.run(cap = w.capability(Array{"emitActionReceipt"}, enter_request()),
                      enter_request(), {.result = "done"});
       },
       refused("sequence", "forbidden_combination:forbidden_combination"),
       {0, 0, 0, 0}},
      {"bad result with a revoked capability",
       [](World& w, Value& cap) {
         w.revoked->revoke(id_of(cap = w.capability()));
         return w.run(cap, open_request(), {.result = "done"});
       },
       refused("revocation", "capability revoked"),
       {0, 0, 0, 0}},
      {"bad evidence with a gate denial",
       [](World& w, Value& cap) {
         return w.run(cap = w.capability(), enter_request(), {.evidence_hash = "sha256:ABC"});
       },
       refused("gate", "PermissionDenied: capability does not authorize this request"),
       {0, 0, 0, 0}},
      // The receipt log never sees a failure reason that is not a non-blank
      // text, so none is refused.
      {"blank failure reason",
       [](World& w, Value& cap) {
         // A whitespace-only reason with a successful actuator is accepted and simply left out.
         return w.run(cap = w.capability(), open_request(), {.failure_reason = " "});
       },
       after_receipt("complete", std::nullopt, true),
       {1, 1, 1, 1}},
      {"null failure reason",
       [](World& w, Value& cap) {
         return w.run(cap = w.capability(), open_request(), {.failure_reason = Value(nullptr)});
       },
       after_receipt("complete", std::nullopt, true),
       {1, 1, 1, 1}},
      {"blank failure reason and a failing actuator",
       [](World& w, Value& cap) {
         // U+3000 counts as blank as well; with a failing actuator the reason falls back to the
         // actuator's message.
         return w.run(cap = w.capability(), open_request(), {.failure_reason = "\u3000"},
                      w.failing(std::runtime_error("jammed")));
       },
       after_receipt("actuator", "actuator failure: Error: jammed", true),
       {1, 1, 0, 1},
       [](World& w, const Value&) {
         EXPECT_EQ(w.last_receipt().at("failure_reason"), "actuator failure: Error: jammed");
       }},
      {"malformed log",
       [](World& w, Value& cap) {
         // A log restored from an entry that is not a receipt. The gate has already consumed the
         // capability when the receipt stage refuses, before the actuator.
         w.log->restore(Array{7});
         mark(w);
         return w.run(cap = w.capability());
       },
       refused("receipt", "InvalidInput: receipt log holds a malformed entry", true),
       {0, 0, 0, 1}},
      {"forgetful store, receipt on file",
       [](World& w, Value& cap) {
         // After the first run the store forgets, as an in-memory store would after a restart, and
         // the log is reloaded from its own entries. The gate consumes the id anew (consumed delta
         // 1), but the terminal receipt already on file stops a second actuation.
         w.run(cap = w.capability());
         w.store->forget();
         w.log->restore(Array(w.log->entries()));
         mark(w);
         return w.run(cap);
       },
       refused("receipt", "InvalidInput: a terminal receipt already exists for this capability",
               true),
       {0, 0, 0, 1}},
      {"untrusted executor chain",
       [](World& w, Value& cap) { return w.run(cap = w.capability()); },
       after_receipt("obligation", "receipt chain is invalid", false),
       {1, 1, 0, 1},
       nullptr,
       {.trusted_executors = TrustedSet{"quorvanta:key:ed25519:someone-else"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    World w(row.world);
    Value cap;
    const Counts start = counts(w);
    const GatekeeperOutcome out = row.call(w, cap);
    // Rows without preparation are measured from construction; a row that called mark is measured
    // from there.
    const Counts before = w.mark.value_or(start);
    const Counts after = counts(w);
    // The row filled cap through its reference, so the template is completed with the id of the
    // capability actually used.
    std::string expected = replace_all(row.expected, "$CAP", id_of(cap));
    // Only outcomes that name a receipt have $RECEIPT substituted; refused templates carry null
    // there.
    if (out.receipt_id()) {
      expected = replace_all(expected, "$RECEIPT",
                             std::string(w.last_receipt().at("receipt_id").get_string()));
    }
    EXPECT_EQ(to_compact_json(Value(out.to_dict())), expected);
    const Counts delta{after.actuator - before.actuator, after.receipts - before.receipts,
                       after.journal - before.journal, after.consumed - before.consumed};
    EXPECT_EQ(delta, row.delta);
    // The malformed-log row put a non-receipt into the log, so its chain is not verified. Every
    // other row's chain must verify under the World's own executor kid, including the
    // untrusted-executor row, whose outcome reports the chain invalid only against its narrower
    // trusted set.
    if (std::string_view(row.name) != "malformed log") {
      EXPECT_TRUE(verify_receipt_chain(w.log->entries(),
                                       {.trusted_executors = TrustedSet{w.executor->kid()}}));
    }
    // Details are checked only when the counts matched, so a check that reads last_receipt never
    // runs against a log lacking the expected receipt.
    if (row.check && delta == row.delta) row.check(w, cap);
  }
}

TEST(Gatekeeper, RefusedCapabilitiesStayUsable) {
  // Nothing before the gate consumes: a revoked capability and one the
  // sequence refuses stay unconsumed, whatever the caller reports.
  World w;
  const Value revoked = w.capability();
  w.revoked->revoke(id_of(revoked));
  // A revocation refusal comes before any look at the bad result report.
  EXPECT_EQ(w.run(revoked, open_request(), {.result = "done"}).stage(), "revocation");
  const Value open = w.capability();
  // This allowed open journals the action, so the enter below is refused at the sequence stage.
  EXPECT_TRUE(w.run(open).allowed());
  const Value enter = w.capability(Array{"emitActionReceipt"}, enter_request());
  EXPECT_EQ(w.run(enter, enter_request(), {.result = "done"}).stage(), "sequence");
  // Only the capability that got past the gate was consumed; the two refused earlier remain
  // unconsumed.
  EXPECT_FALSE(w.store->holds(id_of(revoked)));
  EXPECT_FALSE(w.store->holds(id_of(enter)));
  EXPECT_TRUE(w.store->holds(id_of(open)));
  EXPECT_EQ(w.actuated.size(), 1u);
}

TEST(Gatekeeper, DefaultsAndConstruction) {
  World plain;
  // With no trusted executor set, and with an empty one, the gatekeeper falls back to the kid of
  // the receipt log's signer; a non-empty set is kept as given.
  EXPECT_EQ(plain.keeper.trusted_executors(), TrustedSet{plain.executor->kid()});
  World empty({.trusted_executors = TrustedSet{}});
  EXPECT_EQ(empty.keeper.trusted_executors(), TrustedSet{empty.executor->kid()});
  World both({.trusted_executors = TrustedSet{"a", "b"}});
  EXPECT_EQ(both.keeper.trusted_executors(), (TrustedSet{"a", "b"}));
  // The revocation list handed in is the one exposed, compared as the same shared pointer.
  EXPECT_EQ(plain.keeper.revocation_list(), plain.revoked);

  auto gate = std::make_shared<const ActionGate>();
  auto sequence = std::make_shared<const SequencePolicy>();
  auto journal = std::make_shared<ActionJournal>();
  auto log = std::make_shared<ReceiptLog>(Ed25519KeyPair::generate());
  // Each required dependency is checked at construction; each case leaves out exactly one of gate,
  // sequence, journal and receipt log.
  EXPECT_RAISES(InvalidInput,
                Gatekeeper({.sequence = sequence, .journal = journal, .receipt_log = log}),
                "gatekeeper requires an action gate");
  EXPECT_RAISES(InvalidInput, Gatekeeper({.gate = gate, .journal = journal, .receipt_log = log}),
                "gatekeeper requires a sequence policy");
  EXPECT_RAISES(InvalidInput, Gatekeeper({.gate = gate, .sequence = sequence, .receipt_log = log}),
                "gatekeeper requires an action journal");
  EXPECT_RAISES(InvalidInput, Gatekeeper({.gate = gate, .sequence = sequence, .journal = journal}),
                "gatekeeper requires a receipt log");

  // An empty actuator is refused before anything happens.
  EXPECT_RAISES(InvalidInput, plain.keeper.execute(plain.capability(), open_request(), Actuator()),
                "actuator must be callable");
  EXPECT_EQ(plain.store->consumed, 0u);

  // Without `now` the clock is read once and used throughout.
  int reads = 0;
  World clocked;
  // A second gatekeeper over the clocked World's store, journal and log, with an empty sequence
  // policy and a counting clock. Journal time and started_at must both equal the single reading,
  // kNow plus 7 microseconds.
  Gatekeeper keeper({.gate = std::make_shared<const ActionGate>(ActionGateOptions{
                         .trusted_issuers = {clocked.issuer.kid()}, .replay_store = clocked.store}),
                     .sequence = sequence,
                     .journal = clocked.journal,
                     .receipt_log = clocked.log,
                     .clock = [&] {
                       ++reads;
                       return kNow.plus_micros(7);
                     }});
  EXPECT_TRUE(keeper.execute(clocked.capability(), open_request(), clocked.recording()).allowed());
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(clocked.journal->view().at(0).at(), kNow.plus_micros(7));
  EXPECT_EQ(clocked.last_receipt().at("started_at"), Value(isoformat(kNow.plus_micros(7))));
}

TEST(Gatekeeper, AnActionThatRunsPastExpiryKeepsItsReceipt) {
  // A 20 ms capability used at its first instant by an actuator that takes
  // longer: the receipt starts at the call's time and finishes after the
  // expiry.
  World w;
  // ttl_micros of 20'000 is 20 ms from kT0, so with now = kT0 the gate sees the capability at its
  // first instant and the 30 ms sleep ends past expiry.
  const Value cap = w.capability(Array{"emitActionReceipt"}, open_request(),
                                 {.issued_at = kT0, .ttl_micros = 20'000});
  const GatekeeperOutcome out = w.keeper.execute(
      cap, open_request(),
      [](const VerifiedCapability&) { std::this_thread::sleep_for(std::chrono::milliseconds(30)); },
      {.now = kT0});
  EXPECT_EQ(out.stage(), "complete");
  const Object& r = w.last_receipt();
  EXPECT_EQ(r.at("started_at"), Value(isoformat(kT0)));
  const Instant finished = parse_time(r.at("finished_at"));
  // finished_at must be at least the 30 ms sleep, 30'000 microseconds, after kT0; the 5 s bound
  // rejects a finish time unrelated to the call.
  EXPECT_GE(finished.micros() - kT0.micros(), 30'000);
  EXPECT_LT(finished.micros() - kT0.micros(), 5 * kSecond);
}

TEST(Gatekeeper, NonRefusalsEscapeUnchanged) {
  // A storage error of the replay store: nothing consumed, no actuator.
  {
    World w;
    // consume_once throws, so the StorageError escapes from the gate instead of turning into a
    // refusal.
    w.store->failing = true;
    const Value cap = w.capability();
    EXPECT_RAISES(StorageError, w.run(cap), "database is locked");
    EXPECT_TRUE(w.actuated.empty());
  }
  // A capability that is not an object, without a revocation stage, is a
  // wrongly typed input for the gate; with the stage it is an envelope
  // refusal there.
  {
    World w({.revocation_stage = false});
    const Value not_an_object = Array();
    // The expected text comes from verify_envelope itself. Stripping the 11 characters of
    // "WrongType: " leaves the bare message, which the escaping WrongType must carry and which the
    // revocation stage wraps in its own prefix.
    const std::string message = qvtest::written([&] { verify_envelope(not_an_object); });
    ASSERT_EQ(message.rfind("WrongType: ", 0), 0u) << message;
    EXPECT_RAISES(WrongType, w.run(Value(Array())), message.substr(11));
    World staged;
    const GatekeeperOutcome out = staged.run(Value(Array()));
    EXPECT_EQ(out.stage(), "revocation");
    EXPECT_EQ(*out.reason(), "invalid capability envelope: " + message.substr(11));
  }
  // A signer failure after the actuator ran.
  {
    // SignerDown escapes after the actuator ran once, and the log stays empty because no receipt
    // could be signed.
    World w({.executor = std::make_shared<const FailingSigner>()});
    EXPECT_RAISES(SignerDown, w.run(w.capability()), "backend offline");
    EXPECT_EQ(w.actuated.size(), 1u);
    EXPECT_EQ(w.log->size(), 0u);
  }
  // No actuator failure ever escapes, whatever it throws.
  {
    World w;
    // Four different throws, among them a storage error, a signer error and a plain std::string;
    // each becomes an actuator-stage outcome with its own receipt instead of escaping.
    for (int i = 0; i < 4; ++i) {
      Actuator actuator;
      switch (i) {
        case 0:
          actuator = w.failing(StorageError("disk", 1));
          break;
        case 1:
          actuator = w.failing(SignerDown("x"));
          break;
        case 2:
          actuator = w.failing(std::string("text"));
          break;
        default:
          actuator = w.failing(WrongType("bad type"));
          break;
      }
      EXPECT_EQ(w.run(w.capability(), open_request(), {}, actuator).stage(), "actuator");
    }
    EXPECT_EQ(w.log->size(), 4u);
    // The last failure shows a WrongType thrown by the actuator keeps its kind name as prefix.
    EXPECT_EQ(w.last_receipt().at("failure_reason"), "actuator failure: WrongType: bad type");
  }
}

// GatekeeperOutcome validates itself: the stage must be known, allowed goes with complete and only
// with it, a reason is required exactly when not complete, and only a complete outcome may be
// journal_recorded.
TEST(Gatekeeper, OutcomeRecordValidates) {
  EXPECT_RAISES(InvalidInput, GatekeeperOutcome({.stage = "later", .reason = "x"}),
                "unknown gatekeeper stage: 'later'");
  EXPECT_RAISES(InvalidInput, GatekeeperOutcome({.allowed = true, .stage = "gate", .reason = "x"}),
                "only a complete outcome is allowed");
  EXPECT_RAISES(InvalidInput, GatekeeperOutcome({.stage = "complete"}),
                "only a complete outcome is allowed");
  EXPECT_RAISES(InvalidInput,
                GatekeeperOutcome({.allowed = true, .stage = "complete", .reason = "x"}),
                "a complete outcome has no reason");
  EXPECT_RAISES(InvalidInput, GatekeeperOutcome({.stage = "gate"}),
                "a refused outcome requires a reason");
  EXPECT_RAISES(InvalidInput,
                GatekeeperOutcome({.stage = "obligation", .reason = "x", .journal_recorded = true}),
                "only a complete outcome is recorded in the journal");
}

// ---------------------------------------------------------------------------
// The six boundary scenarios, built the way a deployment builds them.

struct BoundaryFixture {
  // Builds capabilities as a deployment would: a policy rule allowing the modelcheck agent on any
  // modelcheck target, evaluated by a PolicyEngine and issued as 30-second capabilities signed by
  // authority. The gate trusts authority and the sequence policy forbids enter after open on those
  // targets. Declaration order puts authority and executor before the members that use them.
  explicit BoundaryFixture(std::vector<std::string> obligations = {"emitActionReceipt"},
                           std::vector<std::string> actions = {"open", "enter"})
      : authority(Ed25519KeyPair::generate()),
        executor(Ed25519KeyPair::generate()),
        open(request("open")),
        enter(request("enter")),
        journal(std::make_shared<ActionJournal>()),
        log(std::make_shared<ReceiptLog>(executor)),
        keeper({.gate = std::make_shared<const ActionGate>(
                    ActionGateOptions{.trusted_issuers = {authority.kid()}}),
                .sequence = std::make_shared<const SequencePolicy>(
                    std::vector<ForbiddenCombination>{ForbiddenCombination(
                        {.combination_id = "modelcheck-open-enter",
                         .patterns = {{"open", "urn:quorvanta:modelcheck:target:*"}},
                         .trigger =
                             ActionTargetPattern{"enter", "urn:quorvanta:modelcheck:target:*"}})}),
                .journal = journal,
                .receipt_log = log}) {
    PolicyEngine engine({PolicyRule({.policy_id = "urn:quorvanta:modelcheck:policy",
                                     .issuer = authority.kid(),
                                     .target = "urn:quorvanta:modelcheck:target:*",
                                     .effect = "allow",
                                     .actions = actions,
                                     .subjects = {"urn:quorvanta:modelcheck:agent:*"},
                                     .purposes = {"permission-test"},
                                     .obligations = obligations})},
                        {.trusted_policy_issuers = {authority.kid()}});
    CapabilityIssuer issuer(authority);
    // Issued in the constructor body because they need the engine and issuer, which exist only
    // here.
    open_cap = Value(issuer.issue(open, engine.evaluate(open), {.ttl_seconds = 30}));
    enter_cap = Value(issuer.issue(enter, engine.evaluate(enter), {.ttl_seconds = 30}));
  }
  static ActionRequest request(const std::string& action) {
    return ActionRequest({.request_id = "urn:quorvanta:modelcheck:request:" + action,
                          .agent = "urn:quorvanta:modelcheck:agent:1",
                          .target = "urn:quorvanta:modelcheck:target:1",
                          .action = action,
                          .purpose = "permission-test"});
  }

  Ed25519KeyPair authority, executor;
  ActionRequest open, enter;
  std::shared_ptr<ActionJournal> journal;
  std::shared_ptr<ReceiptLog> log;
  Gatekeeper keeper;
  Value open_cap, enter_cap;
  std::vector<std::string> actuated;
};

// Six scenarios over four fixtures; each records its outcome with counters before and after, and
// the expected table lists them in run order.
TEST(Gatekeeper, BoundaryScenarios) {
  struct Seen {
    std::string name;
    GatekeeperOutcome outcome;
    Counts before, after;  // consumed unused here
  };
  std::vector<Seen> seen;
  auto run = [&](const std::string& name, Gatekeeper& keeper, const ActionJournal& journal,
                 const ReceiptLog& log, std::vector<std::string>& record, const Value& cap,
                 const ActionRequest& request, bool fail = false) {
    // consumed stays 0 because these gatekeepers' replay stores are not reachable from the test.
    auto snapshot = [&] { return Counts{record.size(), log.size(), journal.size(), 0}; };
    const Counts before = snapshot();
    GatekeeperOutcome out = keeper.execute(cap, request, [&](const VerifiedCapability& vc) {
      record.emplace_back(vc["capability_id"].get_string());
      if (fail) throw std::runtime_error("modelcheck actuator failure");
    });
    seen.push_back({name, out, before, snapshot()});
  };

  BoundaryFixture a;
  // The three runs on fixture a share state: the allowed open journals an action, so enter is
  // refused at the sequence stage, and reusing open_cap is then refused as a replay at the gate.
  run("allow", a.keeper, *a.journal, *a.log, a.actuated, a.open_cap, a.open);
  run("sequence_deny", a.keeper, *a.journal, *a.log, a.actuated, a.enter_cap, a.enter);
  run("gate_replay_deny", a.keeper, *a.journal, *a.log, a.actuated, a.open_cap, a.open);

  BoundaryFixture b;
  auto revoked = std::make_shared<RevocationList>();
  revoked->revoke(id_of(b.open_cap));
  auto b_journal = std::make_shared<ActionJournal>();
  auto b_log = std::make_shared<ReceiptLog>(Ed25519KeyPair::generate());
  // A separate gatekeeper for b with an empty sequence policy and a revocation list holding b's
  // open capability. Its gate trusts the issuer named in that payload, and its log has its own
  // fresh key.
  Gatekeeper b_keeper(
      {.gate = std::make_shared<const ActionGate>(ActionGateOptions{
           .trusted_issuers = {std::string(b.open_cap.at("payload").at("issuer").get_string())}}),
       .sequence = std::make_shared<const SequencePolicy>(),
       .journal = b_journal,
       .receipt_log = b_log,
       .revocation_list = revoked});
  run("revocation_deny", b_keeper, *b_journal, *b_log, b.actuated, b.open_cap, b.open);

  // The rule obliges logAuditEvent and the caller reports nothing: the action runs and gets a
  // receipt, but the outcome is refused at the obligation stage.
  BoundaryFixture c({"logAuditEvent"});
  run("obligation_deny", c.keeper, *c.journal, *c.log, c.actuated, c.open_cap, c.open);

  BoundaryFixture d;
  std::vector<std::string> failing_record;
  // The failing actuator records into its own vector, leaving d.actuated untouched.
  run("actuator_failure", d.keeper, *d.journal, *d.log, failing_record, d.open_cap, d.open, true);

  struct Expect {
    std::string stage;
    std::optional<std::string> reason;
    std::optional<bool> compliant;
    Counts before, after;
  };
  // The sequence and gate rows start from 1/1/1 because they follow the allowed run on the same
  // fixture.
  const std::vector<Expect> expected = {
      {"complete", std::nullopt, true, {0, 0, 0, 0}, {1, 1, 1, 0}},
      {"sequence",
       "forbidden_combination:forbidden_combination",
       std::nullopt,
       {1, 1, 1, 0},
       {1, 1, 1, 0}},
      {"gate",
       "PermissionDenied: capability replay detected",
       std::nullopt,
       {1, 1, 1, 0},
       {1, 1, 1, 0}},
      {"revocation", "capability revoked", std::nullopt, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"obligation",
       "audit-log commitment missing from receipt",
       false,
       {0, 0, 0, 0},
       {1, 1, 0, 0}},
      {"actuator",
       "actuator failure: Error: modelcheck actuator failure",
       true,
       {0, 0, 0, 0},
       {1, 1, 0, 0}},
  };
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(seen[i].name);
    const GatekeeperOutcome& out = seen[i].outcome;
    EXPECT_EQ(out.stage(), expected[i].stage);
    EXPECT_EQ(out.allowed(), expected[i].stage == "complete");
    EXPECT_EQ(out.journal_recorded(), expected[i].stage == "complete");
    EXPECT_EQ(out.reason(), expected[i].reason);
    EXPECT_EQ(out.obligation_compliant(), expected[i].compliant);
    // A receipt id is present exactly when an obligation verdict is, which is when the actuator
    // ran.
    EXPECT_EQ(out.receipt_id().has_value(), expected[i].compliant.has_value());
    EXPECT_EQ(seen[i].before, expected[i].before);
    EXPECT_EQ(seen[i].after, expected[i].after);
  }
  // The failed actuation still left a receipt, marked failed.
  EXPECT_EQ(d.log->entries().back().at("payload").at("result"), "failed");
}

// ---------------------------------------------------------------------------
// Random sequences of calls against one boundary.

TEST(Gatekeeper, RandomSequencesKeepTheBoundary) {
  // A constant seed makes the walk repeatable; the stage-coverage and threshold checks at the end
  // are met by this seed's sequence.
  std::mt19937_64 rng(20261215);
  // Returns a value in [0, n) taken from the generator.
  auto draw = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  World w;
  const Ed25519KeyPair stranger = Ed25519KeyPair::generate();
  const TrustedSet executors{w.executor->kid()};
  const Value satisfied_all =
      Array{Object{{"obligation", "logAuditEvent"}, {"status", "satisfied"}},
            Object{{"obligation", "emitActionReceipt"}, {"status", "satisfied"}}};
  struct Issued {
    Value cap;
    const ActionRequest* request;
  };
  std::vector<Issued> pool;
  const std::vector<Array> duties = {Array{"emitActionReceipt"}, Array{"logAuditEvent"},
                                     Array{"emitActionReceipt", "logAuditEvent"}, Array()};
  // 24 capabilities: i % 5 == 4 picks enter for i = 4, 9, 14 and 19, giving 4 enter and 20 open
  // capabilities, each with one of four obligation lists, one of them empty.
  for (int i = 0; i < 24; ++i) {
    const ActionRequest& request = i % 5 == 4 ? enter_request() : open_request();
    pool.push_back({w.capability(duties[static_cast<std::size_t>(draw(4))], request), &request});
  }
  std::map<std::string, int> actuations;
  std::set<std::string> stages;
  std::size_t calls_at_actuator = 0;
  for (int step = 0; step < 160; ++step) {
    SCOPED_TRACE(step);
    // Roughly one step in 12 revokes a random pool capability, one in 15 makes the store forget,
    // and one in 20 reloads the log from its own entries.
    if (draw(12) == 0) w.revoked->revoke(id_of(pool[static_cast<std::size_t>(draw(24))].cap));
    if (draw(15) == 0) w.store->forget();
    if (draw(20) == 0) w.log->restore(Array(w.log->entries()));
    const Issued& pick = pool[static_cast<std::size_t>(draw(24))];
    ExecuteOptions o;
    // Caller reports: an invalid result, an obligation result without a name, a report satisfying
    // both obligations, an aborted result, or, for four of the eight draws, nothing.
    switch (draw(8)) {
      case 0:
        o.result = "nonsense";
        break;
      case 1:
        o.obligation_results = Array{Object{{"status", "failed"}}};
        break;
      case 2:
        o.obligation_results = satisfied_all;
        break;
      case 3:
        o.result = "aborted";
        break;
      default:
        break;
    }
    const bool fails = draw(5) == 0;
    const Counts before = counts(w);
    // One call in 20 re-signs the payload with an untrusted key, and one in five uses a failing
    // actuator.
    const GatekeeperOutcome out = w.run(
        draw(20) == 0 ? sign(stranger, pick.cap.at("payload").as_object()) : pick.cap,
        *pick.request, o, fails ? w.failing(std::runtime_error("random failure")) : w.recording());
    const Counts after = counts(w);
    stages.insert(out.stage());
    // A call may add at most one actuation.
    const bool actuated = after.actuator == before.actuator + 1;
    ASSERT_TRUE(actuated || after.actuator == before.actuator);
    if (actuated) {
      ++calls_at_actuator;
      // The walk demands that no capability id be actuated twice, forgetting store included.
      EXPECT_EQ(++actuations[w.actuated.back()], 1) << "actuated twice";
    }
    // Receipts follow actuator calls one for one; the journal only a
    // complete outcome; the chain always verifies.
    EXPECT_EQ(after.receipts - before.receipts, actuated ? 1u : 0u);
    EXPECT_EQ(after.journal - before.journal, out.allowed() ? 1u : 0u);
    EXPECT_EQ(out.allowed(), out.stage() == "complete");
    EXPECT_EQ(out.receipt_id().has_value(), actuated);
    EXPECT_TRUE(verify_receipt_chain(w.log->entries(), {.trusted_executors = executors}));
  }
  // Over the whole run, one receipt for each actuation.
  EXPECT_EQ(w.log->size(), w.actuated.size());
  // The run reached every stage.
  EXPECT_EQ(stages, (std::set<std::string>{"actuator", "complete", "gate", "obligation", "receipt",
                                           "revocation", "sequence"}));
  // Lower bounds showing the walk really exercised the actuator and the journal rather than
  // refusing everything.
  EXPECT_GT(calls_at_actuator, 10u);
  EXPECT_GT(w.journal->size(), 3u);
}

}  // namespace
}  // namespace quorvanta
