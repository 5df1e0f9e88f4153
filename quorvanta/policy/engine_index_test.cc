// The rule index against the walk over every rule: random policies and
// requests must give the same decision, or the same error, both ways.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/testkit/policy.h"
#include "quorvanta/policy/engine.h"
#include "quorvanta/policy/engine_internal.h"

namespace quorvanta {
namespace {

using namespace qvtest::policy;

// A decision, or the written failure that replaced it.
struct Outcome {
  // Set only when the call returned; when it threw, decision stays empty and failure holds
  // written_failure's text for the exception.
  std::optional<Decision> decision;
  std::string failure;
  // The defaulted comparison checks both members, so the indexed and linear runs agree only when
  // they give equal Decisions or fail with the same written text; a throw on one path and a
  // decision on the other is a mismatch.
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Folds any std::exception into an Outcome instead of letting it end the test, so both paths can
// still be compared when a broken constraint makes them throw.
template <class F>
Outcome outcome_of(F&& f) {
  try {
    return {f(), ""};
  } catch (const std::exception& e) {
    return {std::nullopt, written_failure(e)};
  }
}

// Renders an Outcome for the failure report: the failure text as is, or the reason followed by the
// matched ids in brackets, each id trailed by a space, e.g. "explicit_deny [r3 r7 ]".
std::string describe(const Outcome& o) {
  if (!o.decision) return o.failure;
  std::string s = o.decision->reason + " [";
  for (const auto& id : o.decision->matched_policy_ids) s += id + " ";
  return s + "]";
}

// Every draw comes from one seeded std::mt19937, so with the same seed and standard library the
// same engines and requests come out and a reported engine number can be rerun.
class Generator {
 public:
  // Ten texts from text() plus two fixed URN-like ones make up the twelve-entry pool that both
  // pattern() and request() draw from.
  explicit Generator(std::uint32_t seed) : rng_(seed) {
    // Small pools, so that literal patterns and prefixes often hit.
    for (int i = 0; i < 10; ++i) texts_.push_back(text());
    texts_.push_back("urn:space:door-7");
    texts_.push_back("qv.action.open");
  }

  // Uniform in [0, n - 1]; n must be at least 1, which every caller keeps because the pool and
  // every pooled text are non-empty.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // chance(80) holds when below(100) returns 0 through 79.
  bool chance(int percent) { return below(100) < percent; }

  // A text of tokens that includes non-ASCII characters and the
  // metacharacters themselves (which a request may carry literally).
  std::string text() {
    // The first thirteen tokens are ordinary characters, ASCII and two- to four-byte UTF-8; the
    // last six are the glob metacharacters, `!` and a space, reached only when the 20 percent
    // branch below widens the range to all nineteen.
    static const std::vector<std::string> tokens = {"a",
                                                    "b",
                                                    "c",
                                                    "ab",
                                                    ":",
                                                    "/",
                                                    "-",
                                                    "1",
                                                    "A",
                                                    "\xC3\xA9" /* é */,
                                                    "\xC3\xBC" /* ü */,
                                                    "\xE2\x88\x91" /* ∑ */,
                                                    "\xF0\x9F\x99\x82" /* 🙂 */,
                                                    "*",
                                                    "?",
                                                    "[",
                                                    "]",
                                                    "!",
                                                    " "};
    std::string s;
    const int n = below(6);
    for (int i = 0; i < n; ++i) s += tokens[static_cast<std::size_t>(below(chance(80) ? 13 : 19))];
    // Patches "" to "a" and " " to " a", so every text has at least one byte, which pattern() case
    // 2 needs to pick a byte to replace; longer all-space texts such as two spaces still pass.
    if (s.empty() || s == " ") s += "a";
    return s;
  }

  std::string pooled() {
    return texts_[static_cast<std::size_t>(below(static_cast<int>(texts_.size())))];
  }

  // Six shapes, one in six each, except the mixed pieces of the default branch, which cover cases
  // 4 and 5 and so a third of draws.
  std::string pattern() {
    // Besides well-formed classes these include malformed bracket forms such as `[`, `]` and `[!`,
    // and classes holding `]` or metacharacters, so both paths must read them alike.
    static const std::vector<std::string> pieces = {"*",
                                                    "?",
                                                    "[a-c]",
                                                    "[!a]",
                                                    "[]a]",
                                                    "[!]b]",
                                                    "[",
                                                    "]",
                                                    "[!",
                                                    "**",
                                                    "!",
                                                    "a",
                                                    "b",
                                                    ":",
                                                    "-",
                                                    "\xC3\xA9",
                                                    "[\xC3\xA9-\xC3\xBC]",
                                                    "[!\xF0\x9F\x99\x82]",
                                                    "[*]",
                                                    "[?]",
                                                    "[[]",
                                                    "a-"};
    static const std::vector<std::string> whole = {"*", "?", "*?*", "[*]", "**", "[!a]*", "?*"};
    switch (below(6)) {
      case 0:
        return pooled();  // literal
      case 1: {           // a literal prefix, then a wildcard
        std::string p = pooled();
        // Random length from 0 to the full size; the cut may land inside a multi-byte character.
        p.resize(static_cast<std::size_t>(below(static_cast<int>(p.size()) + 1)));
        // Cut on a character boundary, so non-ASCII stays whole.
        while (!p.empty() && (static_cast<unsigned char>(p.back()) & 0xC0) == 0x80) p.pop_back();
        // A lead byte (0xC0 and up) left at the end would begin an incomplete character, so it
        // goes too. Example: "aé" is 61 C3 A9; kept whole, A9 is popped above and C3 here, leaving
        // "a"; cut to two bytes, only C3 remains to pop, also giving "a".
        if (!p.empty() && static_cast<unsigned char>(p.back()) >= 0xC0) p.pop_back();
        // Suffix odds: "*" one half, "?*" one quarter, "[a-z]*" one quarter.
        return p + (chance(50) ? "*" : chance(50) ? "?*" : "[a-z]*");
      }
      case 2: {  // a pooled text with one character replaced by a wildcard
        std::string p = pooled();
        const std::size_t at = static_cast<std::size_t>(below(static_cast<int>(p.size())));
        // Only an ASCII byte is replaced, so UTF-8 sequences stay whole; when the drawn byte is
        // non-ASCII the text comes back unchanged and acts as a literal.
        if ((static_cast<unsigned char>(p[at]) & 0x80) == 0) p[at] = chance(50) ? '?' : '*';
        return p;
      }
      case 3:
        // All of these start with a wildcard, leaving no literal text or prefix in this dimension
        // to file under.
        return whole[static_cast<std::size_t>(below(static_cast<int>(whole.size())))];
      default: {
        std::string p;
        const int n = 1 + below(4);
        for (int i = 0; i < n; ++i)
          p += pieces[static_cast<std::size_t>(below(static_cast<int>(pieces.size())))];
        return p;
      }
    }
  }

  std::vector<std::string> patterns() {
    std::vector<std::string> out;
    // With 70 percent n is 1 + below(1) = 1; otherwise one to three patterns.
    const int n = 1 + below(chance(70) ? 1 : 3);
    for (int i = 0; i < n; ++i) out.push_back(pattern());
    return out;
  }

  Object constraints() {
    static const std::vector<std::string> choices = {
        R"({"max_force_newtons": 50})",
        R"({"allowed_zones": ["bay-*"]})",
        R"({"min_approval_tier": 2})",
        R"({"min_approval_tier": 1, "max_velocity_mps": 2.5})",
        R"({"required_context": {"mode": ["a", "b"]}})",
        R"({"requires_human_present": true})",
        R"({"max_risk_tier": 1})",
        R"({"not_before": "2025-06-01T12:00:00Z"})",
        R"({"not_after": "2025-06-01T11:00:00Z"})",
        // Broken values: the evaluation raises once a request reaches them.
        R"({"not_after": null})",
        R"({"max_risk_tier": "x"})",
    };
    if (chance(60)) return {};
    // Nine choices normally; the two broken ones at the end are in range only in the 10 percent
    // branch, so some evaluations throw while most rules stay readable.
    const std::size_t n = choices.size() - (chance(90) ? 2 : 0);
    return obj(choices[static_cast<std::size_t>(below(static_cast<int>(n)))]);
  }

  PolicyRule rule(int id) {
    // One issuer in five is untrusted, giving allow rules that never count and deny rules that
    // still do; priority is 0, 1 or 2.
    PolicyRuleInit init{.policy_id = "r" + std::to_string(id),
                        .issuer = chance(80) ? kTrusted : "urn:issuer:other",
                        .target = pattern(),
                        .effect = chance(70) ? "allow" : "deny",
                        .actions = patterns(),
                        .constraints = constraints(),
                        .priority = below(3)};
    // Subjects and purposes are set only some of the time; otherwise PolicyRuleInit's own values
    // stand.
    if (chance(60)) init.subjects = patterns();
    if (chance(50)) init.purposes = patterns();
    if (chance(40)) init.obligations = {chance(50) ? "emitActionReceipt" : "logAuditEvent"};
    return PolicyRule(std::move(init));
  }

  // issued_at equals the kNow the test evaluates at, so freshness always passes and decisions turn
  // on the rules; the four contexts meet or break the constraint choices above.
  ActionRequest request(int i) {
    static const std::vector<std::string> contexts = {
        "{}", R"({"force_newtons": 60, "zone": "bay-1", "mode": "a"})",
        R"({"force_newtons": 20, "velocity_mps": 1, "zone": "dock", "human_present": true})",
        R"({"risk_tier": 1, "mode": "b", "zone": "bay-7"})"};
    // Three quarters of the fields are pooled, so they can meet pooled literals and prefixes
    // exactly; the rest are fresh texts that may carry metacharacters.
    auto pick = [&] { return chance(75) ? pooled() : text(); };
    return ActionRequest(
        ActionRequestInit{.request_id = "urn:req:" + std::to_string(i),
                          .agent = pick(),
                          .target = pick(),
                          .action = pick(),
                          .purpose = pick(),
                          .issued_at = kNow,
                          .context = parse_json(contexts[static_cast<std::size_t>(below(4))])});
  }

 private:
  std::mt19937 rng_;
  std::vector<std::string> texts_;
};

TEST(PolicyRuleIndex, AgreesWithTheWalkOverEveryRule) {
  Generator g(20250601);
  std::vector<ActionRequest> requests;
  // Two hundred requests drawn before any rule and shared by every engine.
  for (int i = 0; i < 200; ++i) requests.push_back(g.request(i));

  int allows = 0, denies = 0, failures = 0;
  for (int e = 0; e < 2000; ++e) {
    // Mostly small engines; now and then a large one, whose requests meet
    // hundreds of candidates.
    const int n = e % 250 == 249 ? 300 + g.below(300) : 1 + g.below(12);
    std::vector<PolicyRule> rules;
    for (int i = 0; i < n; ++i) rules.push_back(g.rule(i));
    // Some engines get part of their rules through add().
    const std::size_t later = g.chance(20) ? static_cast<std::size_t>(g.below(n)) : 0;
    std::vector<PolicyRule> added(rules.end() - static_cast<std::ptrdiff_t>(later), rules.end());
    rules.erase(rules.end() - static_cast<std::ptrdiff_t>(later), rules.end());
    PolicyEngine engine(rules, {.trusted_policy_issuers = {kTrusted}});
    if (!added.empty()) engine.add(added);

    // Forty requests per large engine, ten per small one: 1992 × 10 + 8 × 40 = 20240 comparisons
    // in all.
    for (int q = 0; q < (n > 100 ? 40 : 10); ++q) {
      const ActionRequest& request =
          requests[static_cast<std::size_t>(g.below(static_cast<int>(requests.size())))];
      const Outcome indexed = outcome_of([&] { return engine.evaluate(request, kNow); });
      const Outcome linear =
          outcome_of([&] { return PolicyEngineInternals::evaluate_linear(engine, request, kNow); });
      // The whole snapshot and the request are printed as compact JSON so the failing case can be
      // rebuilt.
      if (!(indexed == linear)) {
        std::string rules_text;
        for (const auto& r : engine.rules()) rules_text += to_compact_json(r.to_dict()) + "\n";
        FAIL() << "engine " << e << ": indexed " << describe(indexed) << ", linear "
               << describe(linear) << "\nrequest " << to_compact_json(request.to_dict())
               << "\nrules\n"
               << rules_text;
      }
      // Tallies come from the indexed side, equal to the linear one once past the check; a denial
      // without matched ids is a default deny and is counted nowhere.
      if (!indexed.decision) {
        ++failures;
      } else if (indexed.decision->allowed) {
        ++allows;
      } else if (!indexed.decision->matched_policy_ids.empty()) {
        ++denies;
      }
    }
  }
  // The generator must reach every kind of outcome, or the comparison
  // proves little.
  EXPECT_GT(allows, 800);
  EXPECT_GT(denies, 800);
  // More than ten failures shows the broken not_after and max_risk_tier choices were actually
  // reached.
  EXPECT_GT(failures, 10);
}

// Where rules are filed decides how far an evaluation is narrowed.
TEST(PolicyRuleIndex, FilesEachRuleUnderTheDimensionThatNarrowsBest) {
  std::vector<PolicyRule> rules;
  for (int i = 0; i < 20; ++i) {
    // Distinct target prefixes, shared actions: filed by target.
    PolicyRuleInit init = rule_init("t" + std::to_string(i), "allow");
    // Each t rule's target prefix "urn:space:site-i:" belongs to it alone, while its literal
    // actions are shared by all twenty t rules.
    init.target = "urn:space:site-" + std::to_string(i) + ":*";
    init.actions = {"qv.action.open", "qv.action.move"};
    rules.emplace_back(std::move(init));
    // Every target, distinct action prefixes: filed by action.
    PolicyRuleInit wide = rule_init("a" + std::to_string(i), "allow");
    // The text before `*` is "qv.action.m" in all twenty; the expected counts below file all of
    // them under action.
    wide.actions = {"qv.action.m*" + std::to_string(i)};
    rules.emplace_back(std::move(wide));
  }
  rules.push_back(rule("everything", "deny"));  // wildcards only: residual
  PolicyRuleInit untrusted = rule_init("untrusted", "allow");
  untrusted.issuer = "urn:issuer:other";
  rules.emplace_back(std::move(untrusted));  // never counts: not filed at all
  PolicyEngine engine(rules, {.trusted_policy_issuers = {kTrusted}});

  const PolicyRuleIndex& index = PolicyEngineInternals::index(engine);
  // Dimensions in order target, action, subject, purpose; the untrusted allow appears in neither
  // these totals nor the residual.
  EXPECT_EQ(index.filed(), (std::array<std::size_t, kPolicyDimensions>{20, 20, 0, 0}));
  EXPECT_EQ(index.residual(), 1u);

  RequestSpec shape;
  // Only t7's target prefix is a prefix of this text; the expected list holds no a rule, so the
  // request's action does not start with qv.action.m.
  shape.target = "urn:space:site-7:door-1";
  // The returned span may point into scratch, so scratch must stay alive and untouched while the
  // span is read.
  std::vector<std::uint32_t> scratch;
  std::vector<std::uint32_t> got;
  for (std::uint32_t i : index.candidates(request(shape), scratch)) got.push_back(i);
  // t7 (rule 14) by its target prefix, then the residual deny (rule 40).
  EXPECT_EQ(got, (std::vector<std::uint32_t>{14, 40}));

  // A copy shares the index and decides alike.
  PolicyEngine copy = engine;
  // The copy holds the same shared index, so this also checks the index through the copy.
  EXPECT_EQ(copy.evaluate(request(shape), kNow), engine.evaluate(request(shape), kNow));
}

}  // namespace
}  // namespace quorvanta
