/*
 * Exercises revocation distribution from the list primitives up to the gate: RevocationList's
 * add_if_absent and named batches, RevocationDistributor::distribute over maps of shared gate
 * lists, verify_distribution_report against a freshly made report, and the self-test.
 * DistributionTest signs bundles with a per-test authority key and hands out distributors that
 * trust only that key. The tests keep the gate lists as shared pointers, so they can read back
 * exactly what the distributor wrote. Refusal tests take list digests before and after a call, and
 * treat equal snapshots as proof that no gate changed. ReportTest builds one passing report in its
 * constructor. Each case edits a copy of it in one place, or in two places when the case checks
 * which test fires first.
 */
#include "quorvanta/enforcement/revocation_distribution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/records.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/core/time.h"
#include "quorvanta/enforcement/gate.h"
#include "quorvanta/enforcement/issuer.h"
#include "quorvanta/enforcement/revocation.h"
#include "quorvanta/enforcement/revocation_bundle.h"

namespace quorvanta {
namespace {

// One fixed instant serves as the issue time and as the base for entry times. RevocationEntry
// comparisons and repeated bundle builds then give the same values on every run.
const Instant kT0 = Instant::from_utc(2026, 6, 1, 9, 0, 0);

// Builds the capability-id prefix plus 64 copies of `c`. Different characters give different ids,
// so cap('1') and cap('2') never collide.
std::string cap(char c) { return "quorvanta:cap:" + std::string(64, c); }

using qvtest::json_of;

// Returns the shared_ptr form that GateRevocationLists holds. With no argument the list starts
// empty.
std::shared_ptr<RevocationList> list_of(std::vector<RevocationEntry> entries = {}) {
  return std::make_shared<RevocationList>(entries);
}

// Keeps only the ids and drops order, reasons and times. Tests that ask which ids reached a gate
// then pass whatever the order of insertion.
std::set<std::string> ids_of(const RevocationList& list) {
  std::set<std::string> ids;
  for (const auto& e : list.entries()) ids.insert(e.capability_id());
  return ids;
}

// Takes a per-gate snapshot of digest(), keyed by gate id. The refusal tests compare one snapshot
// taken before a call with one taken after.
std::map<std::string, std::string> digests_of(const GateRevocationLists& gates) {
  std::map<std::string, std::string> out;
  for (const auto& [id, list] : gates) out[id] = list->digest();
  return out;
}

// A fixture with a trusted authority, an untrusted second key and two entries whose times differ.
// Each comparison then also checks that an entry's reason and time came from the expected source.
class DistributionTest : public ::testing::Test {
 protected:
  // A signed bundle of `entries` from `key` (the authority by default).
  Value bundle(const std::vector<RevocationEntry>& entries, RevocationBundleOptions options = {},
               const EnvelopeSigner* key = nullptr) const {
    // A null `key` falls back to the trusted authority. Passing `other_` makes a correctly signed
    // bundle that the distributor does not trust.
    const EnvelopeSigner& signer = key ? *key : authority_;
    // Fixing issued_at when the caller leaves it unset makes the bundle depend only on the entries
    // and options. ReportTest gets a different bundle id from the same entries by moving issued_at
    // by one microsecond.
    if (!options.issued_at) options.issued_at = kT0;
    return Value(sign_revocation_bundle(
        build_revocation_bundle(RevocationList(entries), signer.kid(), options), signer));
  }
  // Each call builds a new distributor whose trusted set holds only authority_'s kid. Bundles
  // signed by other_ are therefore refused with "untrusted revocation authority".
  RevocationDistributor distributor() const {
    return RevocationDistributor({.trusted_authorities = {authority_.kid()}});
  }

  Ed25519KeyPair authority_ = Ed25519KeyPair::generate();
  Ed25519KeyPair other_ = Ed25519KeyPair::generate();
  // e1_ has a reason and is revoked two seconds before kT0. e2_ has no reason and is revoked one
  // second before. Tests can therefore tell a bundle entry apart from a gate's own entry for the
  // same id.
  const RevocationEntry e1_{cap('1'), "lost", kT0.plus_micros(-2'000'000)};
  const RevocationEntry e2_{cap('2'), std::nullopt, kT0.plus_micros(-1'000'000)};
};

// The first entry for an id wins. The second add of cap('1') returns false and leaves the reason
// "first" and the time kT0 in place.
TEST(RevocationListAddIfAbsent, AddsOnlyNewIds) {
  RevocationList list;
  EXPECT_TRUE(list.add_if_absent(RevocationEntry(cap('1'), "first", kT0)));
  EXPECT_FALSE(list.add_if_absent(RevocationEntry(cap('1'), "second", kT0.plus_micros(5))));
  EXPECT_TRUE(list.add_if_absent(RevocationEntry(cap('2'), std::nullopt, kT0)));
  const auto entries = list.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], RevocationEntry(cap('1'), "first", kT0));
  EXPECT_EQ(entries[1].capability_id(), cap('2'));
}

// The input holds cap('1') twice. The list built by moving the vector must keep the same entries
// and digest as the list built by copying it, so duplicates collapse the same way on both paths.
TEST(RevocationListBatches, MovingConstructorCollapsesLikeTheCopyingOne) {
  const std::vector<RevocationEntry> entries = {RevocationEntry(cap('1'), "a", kT0),
                                                RevocationEntry(cap('2'), std::nullopt, kT0),
                                                RevocationEntry(cap('1'), "b", kT0.plus_micros(1))};
  std::vector<RevocationEntry> moved = entries;
  const RevocationList taken(std::move(moved));
  EXPECT_EQ(taken.entries(), RevocationList(entries).entries());
  EXPECT_EQ(taken.digest(), RevocationList(entries).digest());
  EXPECT_TRUE(taken.is_revoked(cap('2')));
}

// The list already holds cap('2') under "own", so batch b1 adds only cap('1') and returns 1.
// Sending b1 again returns 0 and the size stays 2. Batch b2 has the same entries under a new name,
// so each id is looked up and both are found: 0. Batch b3 brings the new cap('3'): 1.
TEST(RevocationListBatches, NamedBatchIsTakenInOnce) {
  const std::vector<RevocationEntry> batch = {RevocationEntry(cap('1'), "bundle", kT0),
                                              RevocationEntry(cap('2'), "bundle", kT0)};
  // The gate's own entry sorts first, and it must still read "own" after the batch is applied.
  RevocationList list({RevocationEntry(cap('2'), "own", kT0)});
  EXPECT_FALSE(list.holds_batch("b1"));
  EXPECT_EQ(list.add_batch_if_absent("b1", batch), 1u);
  EXPECT_TRUE(list.holds_batch("b1"));
  EXPECT_EQ(list.entries()[0].reason(), "own");
  EXPECT_EQ(list.add_batch_if_absent("b1", batch), 0u);
  EXPECT_EQ(list.size(), 2u);
  // Another name is looked up id by id.
  EXPECT_EQ(list.add_batch_if_absent("b2", batch), 0u);
  const std::vector<RevocationEntry> more = {RevocationEntry(cap('3'), std::nullopt, kT0)};
  EXPECT_EQ(list.add_batch_if_absent("b3", more), 1u);

  // Copies carry the names with the entries; assignment replaces both, so
  // a list given other contents takes the batch in again.
  RevocationList copy(list);
  // The copy already holds b1's name, so sending b1 again adds nothing even though `batch` is
  // passed once more.
  EXPECT_EQ(copy.add_batch_if_absent("b1", batch), 0u);
  EXPECT_TRUE(copy.holds_batch("b1"));
  // Assigning an empty list drops the entries and the batch names together. Sending b1 again then
  // adds both ids: 2.
  copy = RevocationList();
  EXPECT_FALSE(copy.holds_batch("b1"));
  EXPECT_EQ(copy.add_batch_if_absent("b1", batch), 2u);
  RevocationList assigned;
  assigned = list;
  EXPECT_EQ(assigned.add_batch_if_absent("b3", more), 0u);
  EXPECT_EQ(assigned.entries(), list.entries());
}

// The owner revokes an id while a distribution delivers the same id: the
// owner's reason always survives and every ack adds up, which a
// test-then-add outside the list's lock cannot promise.
TEST(RevocationListAddIfAbsent, NeverOverwritesAConcurrentRevoke) {
  // Uses a separate key and distributor so the test needs no fixture. The bundle revokes all 16
  // hex-digit ids with the reason "bundle".
  const Ed25519KeyPair key = Ed25519KeyPair::generate();
  const RevocationDistributor distributor({.trusted_authorities = {key.kid()}});
  RevocationList revocations;
  for (char c : std::string("0123456789abcdef")) revocations.revoke(cap(c), {.reason = "bundle"});
  const Value envelope(
      sign_revocation_bundle(build_revocation_bundle(revocations, key.kid()), key));
  // Sixty rounds, each with a fresh empty list, give the thread interleaving many chances to
  // differ. A single round could easily miss the overlap.
  for (int round = 0; round < 60; ++round) {
    auto list = list_of();
    // The owner thread spins until `go` is set, so its revokes start close to the moment
    // distribute begins. It walks the ids in reverse order, so the two sides tend to meet in the
    // middle.
    std::atomic<bool> go{false};
    std::thread owner([&] {
      while (!go.load()) {
      }
      for (char c : std::string("fedcba9876543210")) list->revoke(cap(c), {.reason = "owner"});
    });
    go.store(true);
    const auto report = distributor.distribute(envelope, {{"gate", list}});
    owner.join();
    ASSERT_EQ(report.acks().size(), 1u);
    // The owner may get to any share of the ids first. Every distributed id is still counted
    // exactly once, as added or as already present, so the sum is always the bundle's 16.
    EXPECT_EQ(report.acks()[0].added_count() + report.acks()[0].already_present(), 16);
    // The owner revokes all 16 ids, so each final entry must carry "owner". Any entry still
    // reading "bundle" fails the round and prints its id.
    for (const auto& e : list->entries()) ASSERT_EQ(e.reason(), "owner") << e.capability_id();
  }
}

// Two gates, two entries, version 3. Every key, the summary and each ack are pinned to exact
// compact JSON, so any change of layout or key order fails here.
TEST_F(DistributionTest, ReportLayoutAndRedelivery) {
  const Value b = bundle({e1_, e2_}, {.version = 3});
  // gate-b is written first, but the map orders it after gate-a. The expected acks follow the
  // map's order, not the order the gates were written in.
  const GateRevocationLists gates = {{"gate-b", list_of()}, {"gate-a", list_of()}};
  const auto report = distributor().distribute(b, gates);
  const Object r = report.to_dict();

  std::vector<std::string> names;
  // Collects the keys in the order to_dict placed them. The expected list is the exact emplace
  // order.
  for (const auto& kv : r) names.emplace_back(kv.key());
  EXPECT_EQ(names,
            (std::vector<std::string>{"type", "schema_version", "bundle_id", "bundle_version",
                                      "overall_result", "summary", "acks"}));
  const Value& bundle_id = b.at("payload").at("bundle_id");
  EXPECT_EQ(r.at("type"), "quorvanta:RevocationDistributionReport");
  EXPECT_EQ(r.at("schema_version"), "0.1");
  EXPECT_EQ(r.at("bundle_id"), bundle_id);
  EXPECT_EQ(r.at("bundle_version"), 3);
  EXPECT_EQ(r.at("overall_result"), "PASS");
  EXPECT_EQ(to_compact_json(r.at("summary")),
            R"({"gates":2,"added_total":4,"already_present_total":0})");
  const std::string id(bundle_id.as_string());
  EXPECT_EQ(to_compact_json(r.at("acks")),
            R"([{"gate_id":"gate-a","bundle_id":")" + id +
                R"(","applied":true,"added_count":2,"already_present":0,"detail":null},)" +
                R"({"gate_id":"gate-b","bundle_id":")" + id +
                R"(","applied":true,"added_count":2,"already_present":0,"detail":null}])");
  // Each gate holds the bundle's own entries, with e1_'s reason and both original times.
  for (const auto& [gate, list] : gates) {
    EXPECT_EQ(list->entries(), (std::vector<RevocationEntry>{e1_, e2_})) << gate;
  }

  // Again: nothing added, every revocation already present everywhere.
  const auto again = distributor().distribute(b, gates);
  EXPECT_EQ(again.added_total(), 0);
  EXPECT_EQ(again.already_present_total(), 4);
  for (const auto& ack : again.acks()) EXPECT_EQ(ack.already_present(), 2);
  EXPECT_EQ(gates.at("gate-a")->size(), 2u);

  // No gates: an empty report.
  EXPECT_EQ(to_compact_json(distributor().distribute(b, {}).to_dict().at("summary")),
            R"({"gates":0,"added_total":0,"already_present_total":0})");
}

// gate-a holds cap('1') under its own reason and an earlier time. After distribution it keeps that
// entry and gains only e2_, while gate-b takes both bundle entries. Totals: 1 + 2 = 3 added, 1
// already present.
TEST_F(DistributionTest, HeldIdKeepsTheGatesOwnEntry) {
  const RevocationEntry own(cap('1'), "gate's own reason", kT0.plus_micros(-9'000'000));
  const GateRevocationLists gates = {{"gate-a", list_of({own})}, {"gate-b", list_of()}};
  const auto report = distributor().distribute(bundle({e1_, e2_}), gates);
  EXPECT_EQ(gates.at("gate-a")->entries(), (std::vector<RevocationEntry>{own, e2_}));
  EXPECT_EQ(gates.at("gate-b")->entries(), (std::vector<RevocationEntry>{e1_, e2_}));
  // acks[0] is gate-a, because acks come in the map's id order.
  EXPECT_EQ(report.acks()[0].added_count(), 1);
  EXPECT_EQ(report.acks()[0].already_present(), 1);
  EXPECT_EQ(report.acks()[1].added_count(), 2);
  EXPECT_EQ(report.added_total(), 3);
  EXPECT_EQ(report.already_present_total(), 1);
}

// The body is built by hand with three revocations, two of them for cap('1'). The bundle id is
// computed over the body without its bundle_id member and then set, and the result is signed.
TEST_F(DistributionTest, DuplicateIdsCountOnceWithTheVerifiedEntry) {
  const RevocationEntry later(cap('1'), "superseded", kT0);
  Object body = build_revocation_bundle(RevocationList(), authority_.kid(), {.issued_at = kT0});
  body["revocations"] = Array{e1_.to_dict(), e2_.to_dict(), later.to_dict()};
  body.erase("bundle_id");
  std::string id = content_id(kRevocationBundleIdPrefix, Value(body));
  body["bundle_id"] = id;
  const Value b(sign_revocation_bundle(body, authority_));
  // "held" sorts before "new", so acks[0] belongs to the gate that already holds e2_. There it
  // adds cap('1') only: 1 added, 1 present, still 2 in all.
  const GateRevocationLists gates = {{"held", list_of({e2_})}, {"new", list_of()}};
  const auto report = distributor().distribute(b, gates);
  for (const auto& ack : report.acks()) {
    EXPECT_EQ(ack.added_count() + ack.already_present(), 2) << ack.gate_id();
  }
  EXPECT_EQ(report.acks()[0].added_count(), 1);
  EXPECT_EQ(report.acks()[0].already_present(), 1);
  // The reason and time of the verified list: the last element's.
  EXPECT_EQ(gates.at("new")->entries(), (std::vector<RevocationEntry>{later, e2_}));
}

// Each case makes the distributor refuse the bundle. The test checks the exact error text, and
// checks that both gate lists keep the digests recorded before the call.
TEST_F(DistributionTest, RefusalsTouchNoGate) {
  const GateRevocationLists gates = {{"gate-a", list_of({e1_})}, {"gate-b", list_of()}};
  const auto before = digests_of(gates);
  const Value b = bundle({e1_, e2_});
  // `linked` names a previous bundle digest of 64 'b's, while `wanted` asks for 64 'a's. This
  // gives one mismatch against a bundle with no link and one against a bundle with a different
  // link.
  const Value linked = bundle({e2_}, {.previous_bundle_digest = "sha256:" + std::string(64, 'b')});
  const std::string wanted = "sha256:" + std::string(64, 'a');
  struct Case {
    const char* name;
    RevocationDistributorOptions options;
    const Value* envelope;
    std::string expected;
  };
  // An empty trusted set refuses even the real authority. A chain demand is checked against
  // bundles that are otherwise valid and trusted.
  const std::vector<Case> cases = {
      {"no authorities", {}, &b, "InvalidInput: untrusted revocation authority"},
      {"another authority",
       {.trusted_authorities = {other_.kid()}},
       &b,
       "InvalidInput: untrusted revocation authority"},
      {"expected against null",
       {.trusted_authorities = {authority_.kid()}, .expected_previous_digest = wanted},
       &b,
       "InvalidInput: previous bundle digest does not match the expected chain"},
      {"expected against another",
       {.trusted_authorities = {authority_.kid()}, .expected_previous_digest = wanted},
       &linked,
       "InvalidInput: previous bundle digest does not match the expected chain"},
  };
  for (const auto& c : cases) {
    const RevocationDistributor d(c.options);
    EXPECT_EQ(qvtest::written([&] { d.distribute(*c.envelope, gates); }), c.expected) << c.name;
    EXPECT_EQ(digests_of(gates), before) << c.name;
  }

  // A missing list is refused before any other gate is touched.
  GateRevocationLists with_null = gates;
  with_null["gate-c"] = nullptr;
  EXPECT_EQ(qvtest::written([&] { distributor().distribute(b, with_null); }),
            "InvalidInput: gate 'gate-c' has no revocation list");
  EXPECT_EQ(digests_of(gates), before);

  // The matching link is accepted.
  const RevocationDistributor chained(
      {.trusted_authorities = {authority_.kid()},
       .expected_previous_digest = "sha256:" + std::string(64, 'b')});
  EXPECT_EQ(chained.distribute(linked, gates).added_total(), 2);
}

// The expected order follows UTF-8 bytes. "gate-10" comes before "gate-2" because '1' < '2', and
// 'Z' (0x5A) before 'a' (0x61). U+00E9 starts with byte C3 and sorts after all ASCII, and U+FF5E
// (EF ...) comes before U+1F600 (F0 ...).
TEST_F(DistributionTest, AcksInCodePointOrderOfGateIds) {
  // Byte order of UTF-8 is code-point order; UTF-16 order would put the
  // astral U+1F600 before U+FF5E.
  const std::vector<std::string> ids = {"gate-\U0001F600", "gate-\uFF5E", "gate-\u00E9", "gate-a",
                                        "gate-Z",          "gate-10",     "gate-2"};
  GateRevocationLists gates;
  for (const auto& id : ids) gates[id] = list_of();
  const auto report = distributor().distribute(bundle({e1_}), gates);
  std::vector<std::string> order;
  for (const auto& ack : report.acks()) order.push_back(ack.gate_id());
  EXPECT_EQ(order, (std::vector<std::string>{"gate-10", "gate-2", "gate-Z", "gate-a", "gate-\u00E9",
                                             "gate-\uFF5E", "gate-\U0001F600"}));
}

// Three overlapping bundles of versions 1 to 3 are applied in all six orders, once or twice each,
// to an empty gate and to a gate already holding e4.
TEST_F(DistributionTest, AnyOrderAnyRepetitionGivesTheSameIds) {
  const RevocationEntry e3(cap('3'), "stolen", kT0);
  const RevocationEntry e4(cap('4'), std::nullopt, kT0);
  const std::vector<Value> bundles = {bundle({e1_, e2_}), bundle({e2_, e3}, {.version = 2}),
                                      bundle({e4, e1_, e3}, {.version = 3})};
  const std::set<std::string> all = {cap('1'), cap('2'), cap('3'), cap('4')};
  // next_permutation starts from the sorted order {0,1,2}, so the do-while visits all six orders
  // before it returns false.
  std::vector<int> order = {0, 1, 2};
  do {
    for (int repeat = 1; repeat <= 2; ++repeat) {
      // Fresh lists for each order and repeat count, so runs never share state.
      const GateRevocationLists gates = {{"g1", list_of()}, {"g2", list_of({e4})}};
      std::int64_t added = 0;
      for (int r = 0; r < repeat; ++r) {
        for (int i : order) added += distributor().distribute(bundles[i], gates).added_total();
      }
      // Each gate gains exactly the ids it lacked, once.
      EXPECT_EQ(added, 4 + 3);
      for (const auto& [gate, list] : gates) EXPECT_EQ(ids_of(*list), all) << gate;
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

// Every single-member change of a valid body, signed again by the trusted
// authority, by another key or not at all, is refused with a system error
// and leaves every gate list as it was.
TEST_F(DistributionTest, EverySingleMemberChangeIsRefused) {
  // The valid body holds e1_ and e2_. gate-a already holds e1_, so the final acceptance adds 1 + 2
  // = 3.
  const Object body =
      build_revocation_bundle(RevocationList({e1_, e2_}), authority_.kid(), {.issued_at = kT0});
  const Value valid(sign_revocation_bundle(body, authority_));
  const GateRevocationLists gates = {{"gate-a", list_of({e1_})}, {"gate-b", list_of()}};
  const auto before = digests_of(gates);

  // Changes of the same kind, per member.
  Array more = body.at("revocations").as_array();
  more.push_back(RevocationEntry(cap('9'), "x", kT0).to_dict());
  Array changed_entry = body.at("revocations").as_array();
  changed_entry[0].as_object()["reason"] = "other";
  // Same-type replacements for each body member. at() below throws for a member missing from this
  // table, so a member added to the body also needs entries here.
  const std::map<std::string, std::vector<Value>> same_kind = {
      {"type", {json_of("quorvanta:RevocationList"), json_of("quorvanta:RevocationBundle ")}},
      {"schema_version", {json_of("0.2"), json_of("")}},
      {"issuer", {json_of(other_.kid()), json_of(authority_.kid() + "x")}},
      {"version", {Value(2), Value(0), Value(-1)}},
      {"previous_bundle_digest", {json_of("sha256:" + std::string(64, 'c'))}},
      {"issued_at", {json_of("2026-06-01T09:00:01Z"), json_of("not a time")}},
      {"revocations", {Value(more), Value(changed_entry), Value(Array{})}},
      {"bundle_id", {json_of("quorvanta:revocation-bundle:" + std::string(64, '0')), json_of("")}},
  };
  // One value of every kind, for retyping.
  const std::vector<Value> kinds = {Value(nullptr), Value(true),    Value(false),
                                    Value(1),       Value(1.0),     Value(1.5),
                                    json_of("x"),   Value(Array{}), Value(Object{{"a", 1}})};

  int checked = 0;
  // Turns any outcome into a string. No exception at all, or an exception that is not a system
  // Error, produces a text that fails the prefix check. Every call also compares gate digests with
  // the snapshot.
  const auto expect_refused = [&](const Value& envelope, const std::string& what) {
    std::string outcome = "no error";
    try {
      distributor().distribute(envelope, gates);
    } catch (const Error& e) {
      outcome = e.written();
    } catch (const std::exception& e) {
      outcome = std::string("not a system error: ") + e.what();
    }
    ++checked;
    EXPECT_TRUE(outcome.rfind("InvalidInput: ", 0) == 0 || outcome.rfind("WrongType: ", 0) == 0 ||
                outcome.rfind("MissingField: ", 0) == 0)
        << what << " -> " << outcome;
    EXPECT_EQ(digests_of(gates), before) << what;
  };
  for (const auto& kv : body) {
    const std::string name(kv.key());
    // std::nullopt stands for removing the member. Every other element replaces its value.
    std::vector<std::optional<Value>> changes = {std::nullopt};  // removed
    for (const Value& v : same_kind.at(name)) changes.emplace_back(v);
    // Skips values of the member's own kind, so each retyping really changes the type.
    for (const Value& v : kinds) {
      if (v.kind() != kv.value().kind()) changes.emplace_back(v);
    }
    for (const auto& change : changes) {
      Object mutated = body;
      if (change) {
        mutated[name] = *change;
      } else {
        mutated.erase(name);
      }
      const std::string what = name + " " + (change ? to_compact_json(*change) : "removed");
      // Each change is tried three ways: signed by the trusted authority, signed by the untrusted
      // key, and placed under the original signature.
      expect_refused(Value(sign_revocation_bundle(mutated, authority_)), what + ", re-signed");
      expect_refused(Value(sign_revocation_bundle(mutated, other_)), what + ", other key");
      // Keeps the valid envelope and signature and swaps in the changed payload, so the signature
      // no longer matches the contents it covers.
      Value unsigned_change = valid;
      unsigned_change.as_object()["payload"] = mutated;
      expect_refused(unsigned_change, what + ", not re-signed");
    }
  }
  // A lower bound on the number of checked envelopes. A loop that skipped members or variants
  // would fall short of it.
  EXPECT_GT(checked, 8 * 3 * 8);
  // The valid bundle itself is accepted.
  EXPECT_EQ(distributor().distribute(valid, gates).added_total(), 3);
}

// A bundle distributed to a gate's own list refuses, at that gate, the
// revoked capability and a delegated child of a revoked root.
TEST_F(DistributionTest, DistributedRevocationIsRefusedAtTheGate) {
  // An issuer signs the capabilities that a gate later checks. The bundle revokes a plain
  // capability and a delegation root, but not an unrelated capability from the same principal.
  const Ed25519KeyPair issuer_key = Ed25519KeyPair::generate();
  const CapabilityIssuer issuer(issuer_key);
  const std::string principal = "urn:quorvanta:agent:robot-1";
  const std::string delegate = "urn:quorvanta:agent:robot-2";
  const std::string door = "urn:quorvanta:target:site-1:door-7";
  const auto request_for = [&](const std::string& agent, const std::string& id) {
    return ActionRequest({.request_id = id,
                          .agent = agent,
                          .target = door,
                          .action = "qv.action.open",
                          .purpose = "delivery",
                          .issued_at = kT0});
  };
  const auto allow = [](const ActionRequest& r) {
    return Decision{.allowed = true,
                    .reason = "allowed",
                    .request_digest = r.digest(),
                    .policy_digest = "sha256:" + std::string(64, 'c'),
                    .matched_policy_ids = {"rule-1"},
                    .obligations = {"logAuditEvent"}};
  };
  const ActionRequest request = request_for(principal, "req-1");
  const ActionRequest other_request = request_for(principal, "req-2");
  const ActionRequest delegate_request = request_for(delegate, "req-3");

  const Value c(issuer.issue_scoped(request, allow(request), {.ttl_seconds = 120, .now = kT0}));
  const Value unrelated(
      issuer.issue_scoped(other_request, allow(other_request), {.ttl_seconds = 120, .now = kT0}));
  // The root covers every target under site-1 and allows delegation one level deep. The child
  // narrows it to the single door for the delegate.
  const Value root(issuer.issue_scoped(request, allow(request),
                                       {.ttl_seconds = 120,
                                        .target = "urn:quorvanta:target:site-1:*",
                                        .delegation_allowed = true,
                                        .max_delegation_depth = 1,
                                        .now = kT0}));
  const Value child(issuer.issue_attenuated(root, {.target = door,
                                                   .delegate_agent = delegate,
                                                   .delegate_request = delegate_request,
                                                   .now = kT0.plus_micros(1'000'000)}));
  const auto id_of = [](const Value& envelope) {
    return std::string(envelope.at("payload").at("capability_id").as_string());
  };
  // The child names the root as its root capability. This link is what lets revoking the root
  // refuse the child.
  ASSERT_EQ(child.at("payload").at("root_capability_id"), Value(id_of(root)));

  // Five seconds after issue, well inside the 120-second lifetime, so expiry plays no part in the
  // outcome.
  const Instant now = kT0.plus_micros(5'000'000);
  const auto authorize = [&](const ActionGate& gate, const Value& capability,
                             const ActionRequest& r, const Value* parent = nullptr) {
    return qvtest::written(
        [&] { gate.authorize(capability, r, {.now = now, .parent_capability = parent}); });
  };
  // The same capabilities pass a gate that has no revocations.
  const ActionGate control({.trusted_issuers = {issuer.kid()}});
  ASSERT_EQ(authorize(control, c, request), "no error");
  ASSERT_EQ(authorize(control, child, delegate_request, &root), "no error");

  const auto list = list_of();
  // The gate reads the same list object that is handed to the distributor, so the distribution
  // takes effect at the gate with no further step.
  const ActionGate gate({.trusted_issuers = {issuer.kid()}, .revocation_list = list});
  const auto report =
      distributor().distribute(bundle({RevocationEntry(id_of(c), "key compromised", kT0),
                                       RevocationEntry(id_of(root), "robot decommissioned", kT0)}),
                               {{"gate-1", list}});
  EXPECT_EQ(report.added_total(), 2);
  EXPECT_EQ(authorize(gate, c, request), "PermissionDenied: capability revoked");
  EXPECT_EQ(authorize(gate, child, delegate_request, &root),
            "PermissionDenied: capability revoked");
  // Only the revoked ids are refused; the unrelated capability still passes the same gate.
  EXPECT_EQ(authorize(gate, unrelated, other_request), "no error");
}

// ---- verify_distribution_report ----

class ReportTest : public DistributionTest {
 protected:
  // Bundle version 2 with e1_ and e2_, sent to a gate holding e1_ and an empty gate. The report
  // therefore has gates 2, added_total 3 and already_present_total 1, the values the cases below
  // change.
  ReportTest() {
    bundle_ = bundle({e1_, e2_}, {.version = 2});
    report_ = Value(distributor()
                        .distribute(bundle_, {{"gate-a", list_of({e1_})}, {"gate-b", list_of()}})
                        .to_dict());
  }
  // The report with `edit` applied.
  Value edited(const std::function<void(Object&)>& edit) const {
    // Edits a copy, so report_ stays valid for every later case.
    Value r = report_;
    edit(r.as_object());
    return r;
  }
  Value bundle_;
  Value report_;
};

// Cases follow the order of the checks. The "both" cases break two fields at once and expect the
// error of the earlier check, which pins that order.
TEST_F(ReportTest, TestsInOrder) {
  const std::string b_id(bundle_.at("payload").at("bundle_id").as_string());
  const auto set = [](std::string name, Value v) { return [name, v](Object& r) { r[name] = v; }; };
  const auto erase = [](std::string name) { return [name](Object& r) { r.erase(name); }; };
  const auto ack = [](std::size_t i, std::string name, std::optional<Value> v) {
    return [=](Object& r) {
      Object& a = r["acks"].as_array()[i].as_object();
      if (v) {
        a[name] = *v;
      } else {
        a.erase(name);
      }
    };
  };
  const auto summary = [](std::string name, std::optional<Value> v) {
    return [=](Object& r) {
      Object& s = r["summary"].as_object();
      if (v) {
        s[name] = *v;
      } else {
        s.erase(name);
      }
    };
  };
  // Applies f and then g to the same report, which the ordering cases need.
  const auto both = [](std::function<void(Object&)> f, std::function<void(Object&)> g) {
    return [=](Object& r) {
      f(r);
      g(r);
    };
  };
  // The version is changed after signing, so the bundle's own verification fails its signature.
  Value tampered_bundle = bundle_;
  tampered_bundle.as_object()["payload"].as_object()["version"] = 3;
  // Same entries and version, but an issue time one microsecond later, so it is a valid bundle
  // with a different bundle_id.
  const Value other_bundle = bundle({e1_, e2_}, {.version = 2, .issued_at = kT0.plus_micros(1)});
  // Signed by the untrusted key. With no trusted set given there is no authority test, so it fails
  // only on the bundle_id comparison.
  const Value b_bundle = bundle({e1_, e2_}, {.version = 2}, &other_);

  struct Case {
    const char* name;
    Value report;
    const Value* bundle;
    VerifyDistributionReportOptions options;
    std::string expected;
  };
  // The text qvtest::written gives when no error is thrown.
  const std::string ok(qvtest::kNoError);
  const std::vector<Case> cases = {
      {"valid", report_, &bundle_, {}, ok},
      {"valid, trusted",
       report_,
       &bundle_,
       {.trusted_authorities = TrustedSet{authority_.kid()}},
       ok},
      // 1-4.
      {"an array",
       Value(Array{}),
       &bundle_,
       {},
       "InvalidInput: distribution report must be an object"},
      {"a text",
       json_of("report"),
       &bundle_,
       {},
       "InvalidInput: distribution report must be an object"},
      {"wrong type",
       edited(set("type", json_of("quorvanta:DistributionReport"))),
       &bundle_,
       {},
       "InvalidInput: wrong distribution report type"},
      {"type absent",
       edited(erase("type")),
       &bundle_,
       {},
       "InvalidInput: wrong distribution report type"},
      {"schema 0.2",
       edited(set("schema_version", json_of("0.2"))),
       &bundle_,
       {},
       "InvalidInput: unsupported distribution report version"},
      {"FAIL",
       edited(set("overall_result", json_of("FAIL"))),
       &bundle_,
       {},
       "InvalidInput: distribution report is not PASS"},
      {"result true",
       edited(set("overall_result", Value(true))),
       &bundle_,
       {},
       "InvalidInput: distribution report is not PASS"},
      {"type before result",
       edited(both(set("type", Value(1)), set("overall_result", Value(1)))),
       &bundle_,
       {},
       "InvalidInput: wrong distribution report type"},
      // 5. The bundle.
      {"bundle tampered", report_, &tampered_bundle, {}, "InvalidInput: invalid signature"},
      {"bundle not PASS first",
       edited(set("overall_result", json_of("FAIL"))),
       &tampered_bundle,
       {},
       "InvalidInput: distribution report is not PASS"},
      {"authority not trusted",
       report_,
       &bundle_,
       {.trusted_authorities = TrustedSet{other_.kid()}},
       "InvalidInput: untrusted revocation authority"},
      {"empty trusted set",
       report_,
       &bundle_,
       {.trusted_authorities = TrustedSet{}},
       "InvalidInput: untrusted revocation authority"},
      // 6, 7.
      {"another bundle",
       report_,
       &other_bundle,
       {},
       "InvalidInput: distribution report references a different bundle"},
      {"another authority's bundle",
       report_,
       &b_bundle,
       {},
       "InvalidInput: distribution report references a different bundle"},
      {"bundle_id absent",
       edited(erase("bundle_id")),
       &bundle_,
       {},
       "InvalidInput: distribution report references a different bundle"},
      {"version 3",
       edited(set("bundle_version", Value(3))),
       &bundle_,
       {},
       "InvalidInput: distribution report references a different bundle version"},
      {"version 2.0", edited(set("bundle_version", Value(2.0))), &bundle_, {}, ok},
      {"version 2.5",
       edited(set("bundle_version", Value(2.5))),
       &bundle_,
       {},
       "InvalidInput: distribution report references a different bundle version"},
      {"version \"2\"",
       edited(set("bundle_version", json_of("2"))),
       &bundle_,
       {},
       "InvalidInput: distribution report references a different bundle version"},
      {"version absent",
       edited(erase("bundle_version")),
       &bundle_,
       {},
       "InvalidInput: distribution report references a different bundle version"},
      // 8, 9.
      {"acks an object",
       edited(set("acks", Value(Object{}))),
       &bundle_,
       {},
       "InvalidInput: distribution report acks must be an array"},
      {"acks absent",
       edited(erase("acks")),
       &bundle_,
       {},
       "InvalidInput: distribution report acks must be an array"},
      {"ack a text",
       edited([](Object& r) { r["acks"].as_array()[1] = "ack"; }),
       &bundle_,
       {},
       "InvalidInput: distribution report acks must be objects"},
      {"ack another bundle",
       edited(ack(1, "bundle_id", json_of(b_id + "0"))),
       &bundle_,
       {},
       "InvalidInput: distribution ack references a different bundle"},
      {"ack bundle_id absent",
       edited(ack(0, "bundle_id", std::nullopt)),
       &bundle_,
       {},
       "InvalidInput: distribution ack references a different bundle"},
      {"applied false",
       edited(ack(0, "applied", Value(false))),
       &bundle_,
       {},
       "InvalidInput: distribution ack is not applied"},
      {"applied 1",
       edited(ack(0, "applied", Value(1))),
       &bundle_,
       {},
       "InvalidInput: distribution ack is not applied"},
      {"applied absent",
       edited(ack(1, "applied", std::nullopt)),
       &bundle_,
       {},
       "InvalidInput: distribution ack is not applied"},
      {"added_count 1.0",
       edited(ack(0, "added_count", Value(1.0))),
       &bundle_,
       {},
       "InvalidInput: distribution ack added_count must be an integer"},
      {"added_count true",
       edited(ack(0, "added_count", Value(true))),
       &bundle_,
       {},
       "InvalidInput: distribution ack added_count must be an integer"},
      {"added_count absent",
       edited(ack(0, "added_count", std::nullopt)),
       &bundle_,
       {},
       "InvalidInput: distribution ack added_count must be an integer"},
      {"already_present \"1\"",
       edited(ack(0, "already_present", json_of("1"))),
       &bundle_,
       {},
       "InvalidInput: distribution ack already_present must be an integer"},
      {"already_present false",
       edited(ack(1, "already_present", Value(false))),
       &bundle_,
       {},
       "InvalidInput: distribution ack already_present must be an integer"},
      {"ack before summary",
       edited(both(ack(0, "applied", Value(false)), set("summary", Value(Array{})))),
       &bundle_,
       {},
       "InvalidInput: distribution ack is not applied"},
      // Gate ids and details are not examined.
      {"gate_id a number, detail set",
       edited(both(ack(0, "gate_id", Value(5)), ack(1, "detail", json_of("late")))),
       &bundle_,
       {},
       ok},
      {"gate_id absent", edited(ack(0, "gate_id", std::nullopt)), &bundle_, {}, ok},
      // 10, 11.
      {"summary an array",
       edited(set("summary", Value(Array{}))),
       &bundle_,
       {},
       "InvalidInput: distribution report summary must be an object"},
      {"summary absent",
       edited(erase("summary")),
       &bundle_,
       {},
       "InvalidInput: distribution report summary must be an object"},
      {"one gate more",
       edited(summary("gates", Value(3))),
       &bundle_,
       {},
       "InvalidInput: distribution report gate count is inconsistent"},
      {"gates 2.0", edited(summary("gates", Value(2.0))), &bundle_, {}, ok},
      {"gates absent",
       edited(summary("gates", std::nullopt)),
       &bundle_,
       {},
       "InvalidInput: distribution report gate count is inconsistent"},
      {"added_total off",
       edited(summary("added_total", Value(4))),
       &bundle_,
       {},
       "InvalidInput: distribution report added_total is inconsistent"},
      {"added_total 3.0", edited(summary("added_total", Value(3.0))), &bundle_, {}, ok},
      {"added_total \"3\"",
       edited(summary("added_total", json_of("3"))),
       &bundle_,
       {},
       "InvalidInput: distribution report added_total is inconsistent"},
      {"already_present_total off",
       edited(summary("already_present_total", Value(0))),
       &bundle_,
       {},
       "InvalidInput: distribution report already_present_total is inconsistent"},
      {"already_present_total true",
       edited(summary("already_present_total", Value(true))),
       &bundle_,
       {},
       "InvalidInput: distribution report already_present_total is inconsistent"},
      {"gate count before totals",
       edited(both(summary("gates", Value(0)), summary("added_total", Value(0)))),
       &bundle_,
       {},
       "InvalidInput: distribution report gate count is inconsistent"},
  };
  // Each case runs the verifier and compares the written outcome, naming the case on failure.
  for (const auto& c : cases) {
    EXPECT_EQ(qvtest::written([&] { verify_distribution_report(c.report, *c.bundle, c.options); }),
              c.expected)
        << c.name;
  }
  // A copy of the report is returned.
  EXPECT_EQ(Value(verify_distribution_report(report_, bundle_)), report_);
}

// Checks how counts and totals compare as numbers. Acks and summary are replaced wholesale, with
// all other fields kept valid.
TEST_F(ReportTest, NumberRules) {
  // Fills each ack with the report's bundle_id and applied true, so only the counts and the
  // summary decide the outcome.
  const auto with_acks = [&](Array acks, Value gates, Value added, Value present) {
    Value r = report_;
    Object& o = r.as_object();
    const Value id = o.at("bundle_id");
    for (auto& a : acks) {
      a.as_object()["bundle_id"] = id;
      a.as_object()["applied"] = true;
    }
    o["acks"] = std::move(acks);
    o["summary"] =
        Object{{"gates", gates}, {"added_total", added}, {"already_present_total", present}};
    return r;
  };
  const auto counts = [](Value added, Value present) {
    return Value(Object{{"added_count", added}, {"already_present", present}});
  };
  constexpr std::int64_t k62 = std::int64_t{1} << 62;
  constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
  constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t k53 = std::int64_t{1} << 53;
  const std::string added_bad = "InvalidInput: distribution report added_total is inconsistent";
  const std::string present_bad =
      "InvalidInput: distribution report already_present_total is inconsistent";
  const std::string gates_bad = "InvalidInput: distribution report gate count is inconsistent";
  struct Case {
    const char* name;
    Value report;
    std::string expected;
  };
  // Counts are not checked for sign or against the bundle; only the sums must match. Negative
  // counts give -5 + 1 = -4 added and 2 - 7 = -5 present.
  const std::vector<Case> cases = {
      {"empty acks, zero totals", with_acks(Array{}, Value(0), Value(0), Value(0)), "no error"},
      {"empty acks, 0.0 totals", with_acks(Array{}, Value(0.0), Value(-0.0), Value(0.0)),
       "no error"},
      {"empty acks, false gates", with_acks(Array{}, Value(false), Value(0), Value(0)), gates_bad},
      {"negative counts",
       with_acks(Array{counts(Value(-5), Value(2)), counts(Value(1), Value(-7))}, Value(2),
                 Value(-4), Value(-5)),
       "no error"},
      // Two counts of 2^62 sum to 2^63, past int64: no wrap to -2^63.
      {"2^62 + 2^62 exact",
       with_acks(Array{counts(Value(k62), Value(0)), counts(Value(k62), Value(0))}, Value(2),
                 Value(std::uint64_t{1} << 63), Value(0)),
       "no error"},
      {"2^62 + 2^62 wrapped",
       with_acks(Array{counts(Value(k62), Value(0)), counts(Value(k62), Value(0))}, Value(2),
                 Value(kMin64), Value(0)),
       added_bad},
      {"2^62 + 2^62 as a double 2^63",
       with_acks(Array{counts(Value(k62), Value(0)), counts(Value(k62), Value(0))}, Value(2),
                 Value(9223372036854775808.0), Value(0)),
       "no error"},
      // Beyond 64 bits only a double can state the total, and only an
      // exact one counts: 2 * (2^64 - 1) is not 2^65.
      {"max + max against 2^65",
       with_acks(Array{counts(Value(0), Value(kMax64)), counts(Value(0), Value(kMax64))}, Value(2),
                 Value(0), Value(36893488147419103232.0)),
       present_bad},
      {"max + 1 as the double 2^64",
       with_acks(Array{counts(Value(0), Value(kMax64)), counts(Value(0), Value(1))}, Value(2),
                 Value(0), Value(18446744073709551616.0)),
       "no error"},
      {"min + min as the double -2^64",
       with_acks(Array{counts(Value(kMin64), Value(0)), counts(Value(kMin64), Value(0))}, Value(2),
                 Value(-18446744073709551616.0), Value(0)),
       "no error"},
      // No rounding through a double above 2^53.
      {"2^53 + 1 against the double 2^53",
       with_acks(Array{counts(Value(k53), Value(0)), counts(Value(1), Value(0))}, Value(2),
                 Value(9007199254740992.0), Value(0)),
       added_bad},
      {"2^53 + 1 as an integer",
       with_acks(Array{counts(Value(k53), Value(0)), counts(Value(1), Value(0))}, Value(2),
                 Value(k53 + 1), Value(0)),
       "no error"},
      {"huge double total", with_acks(Array{}, Value(0), Value(1e300), Value(0)), added_bad},
      {"gates 1 against a boolean",
       with_acks(Array{counts(Value(0), Value(0))}, Value(true), Value(0), Value(0)), gates_bad},
      {"gates 1.5", with_acks(Array{counts(Value(0), Value(0))}, Value(1.5), Value(0), Value(0)),
       gates_bad},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qvtest::written([&] { verify_distribution_report(c.report, bundle_); }), c.expected)
        << c.name;
  }

  // bundle_version: a boolean never equals 1.
  const Value one = bundle({e1_}, {.version = 1});
  Value r1(distributor().distribute(one, {{"g", list_of()}}).to_dict());
  EXPECT_EQ(qvtest::written([&] { verify_distribution_report(r1, one); }), "no error");
  r1.as_object()["bundle_version"] = true;
  EXPECT_EQ(qvtest::written([&] { verify_distribution_report(r1, one); }),
            "InvalidInput: distribution report references a different bundle version");
}

// One revocation sent to two empty gates: each adds 1, so the total is 2 and nothing was already
// present. The acks come in id order, gate-1 then gate-2.
TEST(RevocationDistributionSelfTest, TwoGatesOneRevocation) {
  const auto report = run_revocation_distribution_self_test();
  EXPECT_EQ(report.overall_result(), "PASS");
  EXPECT_EQ(report.bundle_version(), 1);
  ASSERT_EQ(report.acks().size(), 2u);
  EXPECT_EQ(report.acks()[0].gate_id(), "gate-1");
  EXPECT_EQ(report.acks()[1].gate_id(), "gate-2");
  EXPECT_EQ(report.added_total(), 2);
  EXPECT_EQ(report.already_present_total(), 0);
}

}  // namespace
}  // namespace quorvanta
