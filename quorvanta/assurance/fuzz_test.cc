/*
 * Tests the fuzz harnesses layer by layer: the order of the mutation's draws, the seeded
 * generator, the adapters' seed documents and call classification, the report shapes, and finally
 * the command and its built program. ScriptedRandom replays a fixed list of draws and throws
 * std::logic_error on an unscripted draw, a draw of the wrong kind or a wrong range. Each mutate
 * call therefore pins both the exact sequence and the bounds of the draws mutate_fuzz_value makes,
 * and mutate also requires the script to be used up. The harness tests run real seeds and rely on
 * equal seeds giving equal reports that read "PASS".
 */
#include "quorvanta/assurance/fuzz.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <variant>

#include "quorvanta/adapters/myterms.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/testkit.h"

namespace quorvanta {
namespace {

using qvtest::member_names;

// A generator that replays a script of draws and checks each draw's range.
class ScriptedRandom final : public FuzzRandom {
 public:
  // One scripted integer draw: the value to return and the exact lo and hi the caller must ask
  // for.
  struct Int_ {
    std::int64_t value, lo, hi;
  };
  using Draw = std::variant<Int_, double>;
  explicit ScriptedRandom(std::vector<Draw> script) : script_(script.begin(), script.end()) {}

  // Returns the front draw only when it is an integer draw with exactly the requested range. The
  // range check is what lets the tests confirm, for example, that the choice is always drawn over
  // 0..5.
  std::int64_t integer(std::int64_t lo, std::int64_t hi) override {
    if (script_.empty()) throw std::logic_error("unscripted integer draw");
    const auto* d = std::get_if<Int_>(&script_.front());
    if (d == nullptr) throw std::logic_error("integer drawn where a unit draw was scripted");
    // For example, a mutation asking integer(0, 5) where pick(1, 0, 4) is scripted throws "integer
    // range 0..5".
    if (d->lo != lo || d->hi != hi)
      throw std::logic_error("integer range " + std::to_string(lo) + ".." + std::to_string(hi));
    const std::int64_t v = d->value;
    script_.pop_front();
    return v;
  }
  double unit() override {
    if (script_.empty()) throw std::logic_error("unscripted unit draw");
    const auto* d = std::get_if<double>(&script_.front());
    if (d == nullptr) throw std::logic_error("unit drawn where an integer was scripted");
    const double v = *d;
    script_.pop_front();
    return v;
  }
  // True once every scripted draw has been consumed. mutate uses it to catch a script longer than
  // the mutation's actual draws.
  bool done() const { return script_.empty(); }

 private:
  std::deque<Draw> script_;
};

using Draw = ScriptedRandom::Draw;
Draw choice(std::int64_t c) { return ScriptedRandom::Int_{c, 0, 5}; }
// Text index 0..4, integer value -5..199, or a removal position 0..size-1.
Draw pick(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  return ScriptedRandom::Int_{v, lo, hi};
}
// The k of "extra_<k>", always drawn from 0 to 999.
Draw key(std::int64_t k) { return ScriptedRandom::Int_{k, 0, 999}; }

// A missing draw throws std::logic_error out of the test; leftover draws fail it through done().
Value mutate(const Value& v, std::vector<Draw> script, int depth = 0) {
  ScriptedRandom random(std::move(script));
  Value out = mutate_fuzz_value(v, random, depth);
  EXPECT_TRUE(random.done()) << "draws left over";
  return out;
}

// The choice maps as follows: 0 gives null, 1 gives one of five fixed texts by index, and 2 gives
// an integer from -5 to 199. Choices 3 to 5 touch only objects and arrays.
TEST(FuzzMutation, ScalarsAndDepthLimit) {
  const Value doc = parse_json(R"({"a":1,"b":[2],"c":"t"})");
  EXPECT_TRUE(mutate(doc, {choice(0)}).is_null());
  EXPECT_EQ(mutate(doc, {choice(1), pick(0, 0, 4)}), Value(""));
  EXPECT_EQ(mutate(doc, {choice(1), pick(1, 0, 4)}), Value("*"));
  EXPECT_EQ(mutate(doc, {choice(1), pick(2, 0, 4)}), Value("open"));
  EXPECT_EQ(mutate(doc, {choice(1), pick(3, 0, 4)}), Value("urn:quorvanta:fuzz:target:1"));
  EXPECT_EQ(mutate(doc, {choice(1), pick(4, 0, 4)}), Value(std::string(200, 'x')));
  EXPECT_EQ(mutate(doc, {choice(2), pick(-5, -5, 199)}), Value(-5));
  // Neither an object nor an array: unchanged for 3, 4 and 5.
  for (int c = 3; c <= 5; ++c) EXPECT_EQ(mutate(Value("t"), {choice(c)}), Value("t"));
  // Deeper than 4: unchanged, nothing drawn.
  EXPECT_EQ(mutate(doc, {}, 5), doc);
  // At depth 4 the recursion on the object itself returns it unchanged.
  const Value at4 = mutate(doc, {choice(3), 0.9, key(9)}, 4);
  // At depth 4 the inner mutation runs at depth 5, which draws nothing and returns the whole
  // document. The added member is therefore an exact copy of it.
  EXPECT_EQ(at4.at("extra_9"), doc);
  // New members are appended after the existing ones.
  EXPECT_EQ(member_names(at4), (std::vector<std::string>{"a", "b", "c", "extra_9"}));
}

// With choice 4, u = 0.39 removes a member while u = 0.4 adds one, so the boundary lies between
// those two values. Index 1 of four members drops "b" and leaves a, c, d in their order.
TEST(FuzzMutation, ObjectRemovalKeepsOrderAndNeverTouchesTheInput) {
  const Value doc = parse_json(R"({"a":1,"b":2,"c":3,"d":4})");
  const Value before = doc;
  const Value out = mutate(doc, {choice(4), 0.39, pick(1, 0, 3)});
  EXPECT_EQ(member_names(out), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(doc, before);
  // u at 0.4 is not a removal.
  const Value added = mutate(doc, {choice(5), 0.4, choice(0), key(0)});
  EXPECT_EQ(member_names(added), (std::vector<std::string>{"a", "b", "c", "d", "extra_0"}));
  EXPECT_TRUE(added.at("extra_0").is_null());
}

TEST(FuzzMutation, ExtraMemberIsAMutationOfTheObjectItselfDrawnBeforeItsName) {
  const Value doc = parse_json(R"({"a":1,"b":2})");
  // Outer: c, u; then the whole inner mutation (c, u, its c, its k); then
  // the outer k. The inner one works on the document, not on the copy.
  const Value out = mutate(doc, {choice(3), 0.9, choice(3), 0.9, choice(0), key(1), key(2)});
  EXPECT_EQ(member_names(out), (std::vector<std::string>{"a", "b", "extra_2"}));
  EXPECT_EQ(member_names(out.at("extra_2")), (std::vector<std::string>{"a", "b", "extra_1"}));
  EXPECT_TRUE(out.at("extra_2").at("extra_1").is_null());
  // An inner removal works on the document too.
  const Value removed = mutate(doc, {choice(3), 0.9, choice(3), 0.1, pick(0, 0, 1), key(7)});
  EXPECT_EQ(removed.at("extra_7"), parse_json(R"({"b":2})"));
  // A member of the same name is replaced in place.
  const Value named = parse_json(R"({"extra_5":1,"z":2})");
  // k = 5 names an existing member, so its value becomes the drawn 42 and it keeps its first
  // position.
  const Value replaced = mutate(named, {choice(3), 0.9, choice(2), pick(42, -5, 199), key(5)});
  EXPECT_EQ(member_names(replaced), (std::vector<std::string>{"extra_5", "z"}));
  EXPECT_EQ(replaced.at("extra_5"), Value(42));
  // An empty object cannot lose a member: it gains one.
  const Value empty = mutate(Value(Object()), {choice(3), 0.1, choice(0), key(3)});
  EXPECT_EQ(member_names(empty), (std::vector<std::string>{"extra_3"}));
}

TEST(FuzzMutation, Arrays) {
  const Value arr = parse_json(R"([10,20,30])");
  // For arrays the boundary lies between u = 0.49, which removes at the drawn position, and u =
  // 0.5, which appends.
  EXPECT_EQ(mutate(arr, {choice(3), 0.49, pick(1, 0, 2)}), parse_json("[10,30]"));
  // u at 0.5 appends the mutation of the first element.
  EXPECT_EQ(mutate(arr, {choice(4), 0.5, choice(2), pick(7, -5, 199)}), parse_json("[10,20,30,7]"));
  // The first element is an integer: its mutation with 3 leaves it as is.
  EXPECT_EQ(mutate(arr, {choice(5), 0.9, choice(3)}), parse_json("[10,20,30,10]"));
  // Empty: the mutation of an empty object is appended.
  EXPECT_EQ(mutate(parse_json("[]"), {choice(3), 0.1, choice(3), 0.1, choice(0), key(3)}),
            parse_json(R"([{"extra_3":null}])"));
}

TEST(FuzzRandomTest, SeededDrawsAreDeterministicAndInRange) {
  // n checks that a negative seed is accepted.
  SeededFuzzRandom a(1), b(1), c(2), n(-1);
  bool differs = false;
  for (int i = 0; i < 2000; ++i) {
    const auto x = a.integer(-5, 199);
    EXPECT_EQ(x, b.integer(-5, 199));
    EXPECT_GE(x, -5);
    EXPECT_LE(x, 199);
    // c also makes its unit draw each round, staying in step with a, so the two sequences differ
    // by seed alone.
    differs = differs || x != c.integer(-5, 199);
    const double u = a.unit();
    EXPECT_EQ(u, b.unit());
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
    (void)c.unit();
    // A one-value range must return that value.
    EXPECT_EQ(n.integer(3, 3), 3);
  }
  EXPECT_TRUE(differs);
  // The full 64-bit range is one draw.
  EXPECT_NO_THROW((void)a.integer(INT64_MIN, INT64_MAX));
}

TEST(FuzzSeeds, EverySeedIsAcceptedAndMembersAreInTheirOrder) {
  // Each seed document passes its own adapter unmodified. Member order matters below, because a
  // removal picks a member by its position.
  for (const auto adapter : kFuzzAdapters) {
    EXPECT_EQ(run_fuzzed_adapter(adapter, fuzz_seed_document(adapter)).outcome, "accepted")
        << adapter;
  }
  EXPECT_EQ(
      member_names(fuzz_seed_document("odrl")),
      (std::vector<std::string>{"@context", "@type", "uid", "profile", "assigner", "permission"}));
  EXPECT_EQ(member_names(fuzz_seed_document("odrl-sequence")),
            (std::vector<std::string>{"@context", "@type", "uid", "profile", "assigner",
                                      "qv:prohibitedCombination"}));
  EXPECT_EQ(member_names(fuzz_seed_document("ieee7012")),
            (std::vector<std::string>{"id", "subject", "issuer", "target", "terms"}));
  EXPECT_EQ(member_names(fuzz_seed_document("wot")), (std::vector<std::string>{"id", "actions"}));
  EXPECT_EQ(fuzz_seed_document("odrl").at("profile"), Value("http://www.w3.org/ns/odrl/2/"));
  EXPECT_EQ(member_names(fuzz_seed_document("odrl-sequence").at("qv:prohibitedCombination").at(0)),
            (std::vector<std::string>{"uid", "patterns", "windowSeconds", "trigger"}));
  EXPECT_EQ(member_names(fuzz_seed_document("wot").at("actions")),
            (std::vector<std::string>{"open", "close"}));
  EXPECT_RAISES(InvalidInput, fuzz_seed_document("matter"), "unknown fuzzed adapter: matter");
}

TEST(FuzzClassification, HandMadeDocuments) {
  // Replaced by a scalar: WrongType from every adapter.
  for (const auto adapter : kFuzzAdapters) {
    // Replacing the whole document with null, a text or an integer gives a clean WrongType refusal
    // from all four adapters.
    for (const Value& v : {Value(nullptr), Value("open"), Value(7)}) {
      const FuzzOutcome o = run_fuzzed_adapter(adapter, v);
      EXPECT_EQ(o.outcome, "rejected:WrongType") << adapter << " " << to_compact_json(v);
      EXPECT_TRUE(o.clean);
    }
  }
  // An added "extra_" member.
  const std::pair<std::string_view, std::string_view> extra[] = {
      {"odrl", "rejected:InvalidInput"},
      {"ieee7012", "rejected:InvalidInput"},
      {"wot", "accepted"}};
  // ODRL and IEEE 7012 refuse an unknown member, while WoT accepts it; the sequence adapter is not
  // pinned here.
  for (const auto& [adapter, expected] : extra) {
    Value doc = fuzz_seed_document(adapter);
    doc.as_object()["extra_12"] = nullptr;
    EXPECT_EQ(run_fuzzed_adapter(adapter, doc).outcome, expected) << adapter;
  }
  // Each removed member: the cases the behaviour is known for, and every
  // other removal is at least a clean outcome.
  const std::map<std::pair<std::string, std::string>, std::string> removed = {
      {{"odrl", "permission"}, "accepted"},
      {{"odrl-sequence", "profile"}, "rejected:InvalidInput"},
      {{"ieee7012", "subject"}, "rejected:MissingField"},
      {{"ieee7012", "target"}, "rejected:InvalidInput"},
      {{"wot", "id"}, "rejected:InvalidInput"},
      {{"wot", "actions"}, "accepted"},
  };
  // Counts the table entries actually reached, so a seed member that disappears cannot silently
  // skip its expectation.
  std::size_t checked = 0;
  for (const auto adapter : kFuzzAdapters) {
    const Value seed = fuzz_seed_document(adapter);
    for (const auto& name : member_names(seed)) {
      Value doc = seed;
      doc.as_object().erase(name);
      const FuzzOutcome o = run_fuzzed_adapter(adapter, doc);
      EXPECT_TRUE(o.clean) << adapter << " without " << name << ": " << o.outcome;
      const auto it = removed.find({std::string(adapter), name});
      if (it != removed.end()) {
        EXPECT_EQ(o.outcome, it->second) << adapter << " without " << name;
        ++checked;
      }
    }
  }
  // Every table entry must have been reached.
  EXPECT_EQ(checked, removed.size());
  // The ieee7012 refusal without a target is the explicit-target rule.
  Value no_target = fuzz_seed_document("ieee7012");
  no_target.as_object().erase("target");
  // Pins the message, so the refusal is known to come from the explicit-target rule rather than
  // from another check.
  EXPECT_EQ(qvtest::written([&] { (void)myterms::myterms_to_rules(no_target); }),
            "InvalidInput: allow term target must be explicit");
}

TEST(FuzzClassification, CrashesAndTheirTypeNames) {
  struct Case {
    std::function<void()> call;
    std::string adapter_outcome;
    std::string gate_outcome;
  };
  // The rows differ between the two classifications on a return (accepted vs ACCEPTED) and on
  // PermissionDenied, a crash for adapters but clean for the gate. A thrown int is "unknown" with
  // an empty message.
  const Case cases[] = {
      {[] {}, "accepted", "ACCEPTED"},
      {[] { throw InvalidInput("bad"); }, "rejected:InvalidInput", "rejected:InvalidInput"},
      {[] { throw WrongType("t"); }, "rejected:WrongType", "rejected:WrongType"},
      {[] { throw MissingField("m"); }, "rejected:MissingField", "rejected:MissingField"},
      {[] { throw PermissionDenied("no"); }, "crash:PermissionDenied:no",
       "rejected:PermissionDenied"},
      {[] { throw NotFound("gone"); }, "crash:NotFound:gone", "crash:NotFound:gone"},
      {[] { throw std::out_of_range("idx"); }, "crash:std::out_of_range:idx",
       "crash:std::out_of_range:idx"},
      {[] { throw 42; }, "crash:unknown:", "crash:unknown:"},
  };
  for (const auto& c : cases) {
    const FuzzOutcome a = classify_adapter_call(c.call);
    EXPECT_EQ(a.outcome, c.adapter_outcome);
    // An adapter outcome is clean when accepted or rejected; a gate outcome is clean only when
    // rejected.
    EXPECT_EQ(a.clean, a.outcome.starts_with("accepted") || a.outcome.starts_with("rejected:"));
    const FuzzOutcome g = classify_gate_call(c.call);
    EXPECT_EQ(g.outcome, c.gate_outcome);
    EXPECT_EQ(g.clean, g.outcome.starts_with("rejected:"));
  }
}

TEST(FuzzCaseDocument, SortedOneLineAndCutAt200Characters) {
  // Keys are sorted, the separators are ", " and ": ", and é is written as itself rather than
  // escaped.
  EXPECT_EQ(fuzz_case_document(parse_json(R"({"b":[1,{}],"a":"\u00e9"})")),
            "{\"a\": \"\u00e9\", \"b\": [1, {}]}");
  const std::string cut = fuzz_case_document(Value(std::string(200, 'x')));
  // The full text would be a quote, 200 x and a quote, 202 characters in all. Cutting at 200
  // leaves the opening quote and 199 x.
  EXPECT_EQ(cut, "\"" + std::string(199, 'x'));
  // In a run: every document of the 200-letter text lacks its closing quote.
  const AdapterFuzzReport report = AdapterFuzzHarness({.seed = 1, .iterations = 30}).run();
  bool seen = false;
  for (const auto& c : report.cases()) {
    EXPECT_LE(c.document.size(), 200u);
    if (c.document.starts_with("\"xxx")) {
      seen = true;
      EXPECT_EQ(c.document, cut);
    }
  }
  // This depends on seed 1 drawing text index 4 somewhere in its 120 mutations.
  EXPECT_TRUE(seen) << "seed 1 makes no 200-letter document; choose another seed";
}

TEST(AdapterFuzzHarnessTest, OneIterationGivesFourCases) {
  const Object r = AdapterFuzzHarness({.seed = 3, .iterations = 1}).run().to_dict();
  EXPECT_EQ(member_names(Value(r)),
            (std::vector<std::string>{"type", "schema_version", "seed", "iterations_per_adapter",
                                      "overall_result", "summary", "cases"}));
  EXPECT_EQ(r.at("type"), Value("quorvanta:AdapterFuzzReport"));
  EXPECT_EQ(r.at("schema_version"), Value("0.1"));
  EXPECT_EQ(r.at("seed"), Value(3));
  EXPECT_EQ(r.at("iterations_per_adapter"), Value(1));
  // One iteration gives one case per adapter: 4 cases, all clean.
  EXPECT_EQ(r.at("summary"), parse_json(R"({"total":4,"clean":4,"failed":0})"));
  EXPECT_EQ(member_names(r.at("summary")), (std::vector<std::string>{"total", "clean", "failed"}));
  const Array& cases = r.at("cases").as_array();
  ASSERT_EQ(cases.size(), 4u);
  // Cases follow kFuzzAdapters order, each at iteration 0.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(cases[i].at("adapter"), Value(kFuzzAdapters[i]));
    EXPECT_EQ(cases[i].at("iteration"), Value(0));
    EXPECT_EQ(member_names(cases[i]),
              (std::vector<std::string>{"adapter", "iteration", "outcome", "clean", "document"}));
  }
}

TEST(AdapterFuzzHarnessTest, DeterministicCleanAndRefusesBadCounts) {
  const Object a = AdapterFuzzHarness({.seed = 11, .iterations = 25}).run().to_dict();
  const Object b = AdapterFuzzHarness({.seed = 11, .iterations = 25}).run().to_dict();
  // Equal seeds give equal whole reports, while seed 12 gives different cases.
  EXPECT_EQ(a, b);
  EXPECT_NE(a.at("cases"),
            AdapterFuzzHarness({.seed = 12, .iterations = 25}).run().to_dict().at("cases"));
  EXPECT_EQ(a.at("overall_result"), Value("PASS")) << to_line_json(Value(a), false);
  // Defaults: seed 1 and 30 iterations; negative seeds are fine.
  const AdapterFuzzReport d = AdapterFuzzHarness().run();
  EXPECT_EQ(d.seed(), 1);
  EXPECT_EQ(d.iterations_per_adapter(), 30);
  // The defaults give 30 iterations for each of the 4 adapters, 120 cases in all.
  EXPECT_EQ(d.cases().size(), 120u);
  EXPECT_EQ(d.overall_result(), "PASS");
  EXPECT_EQ(AdapterFuzzHarness({.seed = -9, .iterations = 5}).run().overall_result(), "PASS");
  // Both harness constructors refuse zero and negative counts.
  for (const std::int64_t n : {0, -1}) {
    EXPECT_RAISES(InvalidInput, AdapterFuzzHarness({.iterations = n}),
                  "iterations must be a positive integer");
    EXPECT_RAISES(InvalidInput, CoreFuzzHarness({.iterations = n}),
                  "iterations must be a positive integer");
  }
}

TEST(CoreFuzzHarnessTest, EveryMutatedPairIsRefusedWithTheExpectedKind) {
  // In 16 iterations of seed 1 both modes occur. Payload mutations fail verification with
  // InvalidInput, while request mutations touch agent, target, action or purpose and are denied.
  const CoreFuzzReport report = CoreFuzzHarness({.seed = 1, .iterations = 16}).run();
  EXPECT_EQ(report.overall_result(), "PASS");
  bool payload = false, request = false;
  for (const auto& c : report.cases()) {
    if (c.mode == "payload") {
      payload = true;
      EXPECT_EQ(c.detail, "mutated signed payload");
      EXPECT_EQ(c.outcome, "rejected:InvalidInput");
    } else {
      request = true;
      EXPECT_EQ(c.mode, "request");
      EXPECT_TRUE(c.detail == "mutated request.agent" || c.detail == "mutated request.target" ||
                  c.detail == "mutated request.action" || c.detail == "mutated request.purpose")
          << c.detail;
      EXPECT_EQ(c.outcome, "rejected:PermissionDenied");
    }
    EXPECT_TRUE(c.clean);
  }
  EXPECT_TRUE(payload && request);
  const Object r = report.to_dict();
  EXPECT_EQ(member_names(Value(r)),
            (std::vector<std::string>{"type", "schema_version", "seed", "iterations",
                                      "overall_result", "summary", "cases"}));
  EXPECT_EQ(r.at("type"), Value("quorvanta:CoreFuzzReport"));
  EXPECT_EQ(member_names(r.at("cases").at(0)),
            (std::vector<std::string>{"iteration", "mode", "detail", "outcome", "clean"}));
  // The same seed gives the same cases.
  EXPECT_EQ(r.at("cases"),
            CoreFuzzHarness({.seed = 1, .iterations = 16}).run().to_dict().at("cases"));
  // The defaults are seed 1 and 50 iterations, one case per iteration.
  const CoreFuzzReport defaults = CoreFuzzHarness().run();
  EXPECT_EQ(defaults.seed(), 1);
  EXPECT_EQ(defaults.iterations(), 50);
  EXPECT_EQ(defaults.cases().size(), 50u);
  EXPECT_EQ(defaults.overall_result(), "PASS");
}

// A gate that honours one mutated pair.
void accept_first(const ActionGate& gate, const Value& capability, const ActionRequest& request,
                  std::int64_t iteration) {
  // At iteration 0 the gate is never asked, so the harness sees a return and records it as an
  // acceptance.
  if (iteration == 0) return;
  (void)gate.authorize(capability, request);
}

TEST(CoreFuzzHarnessTest, AnAcceptedPairFailsTheReport) {
  const CoreFuzzReport report =
      CoreFuzzHarness({.seed = 1, .iterations = 3, .authorize = accept_first}).run();
  EXPECT_EQ(report.overall_result(), "FAIL");
  EXPECT_EQ(report.cases()[0].outcome, "ACCEPTED");
  EXPECT_FALSE(report.cases()[0].clean);
  // One accepted pair of three: 2 clean and 1 failed, and the report reads FAIL.
  EXPECT_EQ(report.to_dict().at("summary"), parse_json(R"({"total":3,"clean":2,"failed":1})"));
  const Object combined =
      fuzz_report(1, AdapterFuzzHarness({.seed = 1, .iterations = 1}).run(), report);
  EXPECT_EQ(combined.at("overall_result"), Value("FAIL"));
  // A failing adapter report alone fails the combined one too.
  const AdapterFuzzReport bad(1, 1,
                              {{.adapter = "odrl",
                                .iteration = 0,
                                .outcome = "crash:x:y",
                                .clean = false,
                                .document = "null"}});
  EXPECT_EQ(bad.overall_result(), "FAIL");
  EXPECT_EQ(fuzz_report(1, bad, CoreFuzzHarness({.iterations = 1}).run()).at("overall_result"),
            Value("FAIL"));

  std::ostringstream out, err;
  // The seam passes through the command: a FAIL exits with 1, yet the report is still written to
  // out.
  EXPECT_EQ(run_fuzz_command({"--iterations", "2"}, out, err, {.authorize = accept_first}), 1);
  EXPECT_EQ(parse_json(out.str()).at("overall_result"), Value("FAIL"));
}

TEST(FuzzCommand, ReportAndExitStatus) {
  std::ostringstream out, err;
  ASSERT_EQ(run_fuzz_command({"--seed", "4", "--iterations", "2"}, out, err), 0) << err.str();
  const std::string text = out.str();
  const Value report = parse_json(text);
  // The written report sorts its keys, unlike the member order of fuzz_report.
  EXPECT_EQ(member_names(report), (std::vector<std::string>{"adapter", "core", "overall_result",
                                                            "schema_version", "seed", "type"}));
  EXPECT_EQ(report.at("type"), Value("quorvanta:FuzzReport"));
  EXPECT_EQ(report.at("seed"), Value(4));
  EXPECT_EQ(report.at("overall_result"), Value("PASS"));
  // 2 iterations for each of the 4 adapters gives 8 cases.
  EXPECT_EQ(report.at("adapter").at("summary").at("total"), Value(8));
  EXPECT_EQ(report.at("core").at("iterations"), Value(2));
  EXPECT_TRUE(text.starts_with(
      "{\n  \"adapter\": {\n    \"cases\": [\n      {\n        \"adapter\": \"odrl\",\n"));
  EXPECT_TRUE(text.ends_with("\n}\n"));
  EXPECT_EQ(text, to_report_json(report, ReportJsonOptions{.ascii = false}));

  struct Bad {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Zero and negative counts parse but are refused by the harness, giving status 1 with the error
  // line. A non-number, a fraction, a value beyond 64 bits, an unknown option or a positional
  // argument is a usage error with status 2.
  const Bad bad[] = {
      {{"--iterations", "0"},
       1,
       "quorvanta-fuzz: InvalidInput: iterations must be a positive integer\n"},
      {{"--iterations=-3"},
       1,
       "quorvanta-fuzz: InvalidInput: iterations must be a positive integer\n"},
      {{"--bogus"}, 2, ""},
      {{"--seed", "x"}, 2, ""},
      {{"--iterations", "1.5"}, 2, ""},
      {{"--seed", "18446744073709551616"}, 2, ""},
      {{"--iterations", "99999999999999999999"}, 2, ""},
      {{"extra"}, 2, ""},
  };
  // No failing call writes to out. A usage error prints the usage line on err.
  for (const auto& b : bad) {
    std::ostringstream o, e;
    EXPECT_EQ(run_fuzz_command(b.args, o, e), b.status) << b.args[0];
    EXPECT_EQ(o.str(), "") << b.args[0];
    if (b.status == 1)
      EXPECT_EQ(e.str(), b.err);
    else
      EXPECT_TRUE(e.str().starts_with("usage: quorvanta-fuzz")) << e.str();
  }
  std::ostringstream help, none;
  // --help exits 0 with the help text on out.
  EXPECT_EQ(run_fuzz_command({"--help"}, help, none), 0);
  EXPECT_NE(help.str().find("Deterministic fail-closed fuzzing for the external adapters"),
            std::string::npos);
}

TEST(FuzzProgram, ExitCodesAndDeterminism) {
  // Runs the built program itself, so the exit statuses are checked as the shell sees them.
  const auto program = qvtest::binary_dir() / "quorvanta" / "assurance" / "quorvanta-fuzz";
  const auto usage = qvtest::run_program(program, {"--nope"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_TRUE(
      usage.err.starts_with("usage: quorvanta-fuzz [-h] [--seed SEED] [--iterations ITERATIONS]\n"))
      << usage.err;
  const auto zero = qvtest::run_program(program, {"--iterations", "0"});
  EXPECT_EQ(zero.status, 1);
  EXPECT_EQ(zero.err, "quorvanta-fuzz: InvalidInput: iterations must be a positive integer\n");
  EXPECT_EQ(zero.out, "");
  const auto a = qvtest::run_program(program, {"--seed", "5", "--iterations", "3"});
  const auto b = qvtest::run_program(program, {"--seed", "5", "--iterations", "3"});
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.status, 0);
  // Nothing of the fresh keys or times reaches the report.
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(parse_json(a.out).at("overall_result"), Value("PASS"));
}

}  // namespace
}  // namespace quorvanta
