// Randomised, seeded differential test of the decision point against a small
// independent model of rules, contexts and glob patterns.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quorvanta/core/testkit/policy.h"
#include "quorvanta/policy/engine.h"
#include "quorvanta/policy/invariants.h"

namespace quorvanta {
namespace {

using namespace qvtest::policy;

// A naive glob matcher over ASCII, enough for the generated patterns.
bool naive_glob(std::string_view p, std::string_view t) {
  // An empty pattern matches only empty text.
  if (p.empty()) return t.empty();
  if (p[0] == '*') {
    // A star tries every split of the remaining text, including the empty one, because i reaches
    // t.size().
    for (std::size_t i = 0; i <= t.size(); ++i) {
      if (naive_glob(p.substr(1), t.substr(i))) return true;
    }
    return false;
  }
  if (t.empty()) return false;
  if (p[0] == '?') return naive_glob(p.substr(1), t.substr(1));
  // The generated patterns always close their brackets. The text between the brackets is the set,
  // and a leading '!' negates it, so "urn:t:[!a]" matches "urn:t:b" but not "urn:t:a".
  if (p[0] == '[') {
    std::size_t close = p.find(']', 1);
    std::string_view set = p.substr(1, close - 1);
    bool neg = !set.empty() && set[0] == '!';
    if (neg) set.remove_prefix(1);
    bool in = set.find(t[0]) != std::string_view::npos;
    // Membership XOR negation decides this character, and the rest must then match recursively.
    return in != neg && naive_glob(p.substr(close + 1), t.substr(1));
  }
  return p[0] == t[0] && naive_glob(p.substr(1), t.substr(1));
}

// True when any pattern in the list matches, which is how the model treats a list of actions,
// subjects or purposes.
bool any_glob(const std::vector<std::string>& ps, std::string_view t) {
  return std::any_of(ps.begin(), ps.end(), [&](const std::string& p) { return naive_glob(p, t); });
}

// One generated rule in plain fields, so the model can judge it without reading the engine's
// PolicyRule. to_rule turns it into the real rule.
struct GenRule {
  std::string id;
  bool allow;
  bool trusted;
  std::string target;
  std::vector<std::string> actions, subjects, purposes;
  std::int64_t priority;
  std::vector<std::string> obligations;
  std::optional<int> force_limit;
  std::optional<std::vector<std::string>> zones;
  std::optional<std::string> mode_equals;
  bool mode_in_ab = false;
  bool human = false;
  std::optional<int> max_risk;
  std::optional<int> min_tier;
  std::optional<int> not_before_s, not_after_s;  // relative to the evaluation time
};

// A generated request context. Force can be absent, an integer, or the same number as text. Human
// presence can be absent, true, or the integer 1, and the model counts only true.
struct GenContext {
  enum class Force { kAbsent, kInt, kText } force_kind = Force::kAbsent;
  int force = 0;
  std::optional<std::string> zone, mode;
  enum class Human { kAbsent, kTrue, kOne } human = Human::kAbsent;
  std::optional<int> risk;
};

// Uniform choice from v, which must not be empty.
template <class T>
const T& pick(std::mt19937_64& rng, const std::vector<T>& v) {
  return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
}
bool coin(std::mt19937_64& rng, double p) { return std::bernoulli_distribution(p)(rng); }

// One or two picks with repetition, so a list may hold the same pattern twice.
std::vector<std::string> some(std::mt19937_64& rng, const std::vector<std::string>& pool) {
  std::vector<std::string> out;
  int n = std::uniform_int_distribution<int>(1, 2)(rng);
  for (int i = 0; i < n; ++i) out.push_back(pick(rng, pool));
  return out;
}

// The random part and the index can still collide. For example, 5 with index 11 and 51 with index
// 1 both give "rule-5-11". The test therefore drops duplicate ids. Ties in priority are broken by
// the id string, not by the index.
GenRule gen_rule(std::mt19937_64& rng, int index) {
  GenRule r;
  r.id = "rule-" + std::to_string(std::uniform_int_distribution<int>(0, 99)(rng)) + "-" +
         std::to_string(index);
  r.allow = coin(rng, 0.65);
  r.trusted = coin(rng, 0.75);
  r.target = pick(rng, std::vector<std::string>{"urn:t:a", "urn:t:b", "urn:t:*", "*", "urn:t:[ab]",
                                                "urn:t:?", "urn:t:[!a]"});
  r.actions = some(rng, {"open", "move", "o*", "*", "[mo]ove"});
  r.subjects = some(rng, {"r1", "r?", "*", "r2"});
  r.purposes = some(rng, {"p", "*", "q"});
  // Priorities from -2 to 2, so ties are common and the id tie-break gets exercised.
  r.priority = std::uniform_int_distribution<int>(-2, 2)(rng);
  if (coin(rng, 0.3))
    r.obligations = some(rng, {"logAuditEvent", "emitActionReceipt", "preserveEvidence"});
  if (coin(rng, 0.25)) r.force_limit = std::uniform_int_distribution<int>(0, 60)(rng);
  if (coin(rng, 0.2)) r.zones = some(rng, {"z1", "z*", "y?"});
  // mode_equals and mode_in_ab are never both set, because the second is only tried when the first
  // is not.
  if (coin(rng, 0.15)) {
    r.mode_equals = pick(rng, std::vector<std::string>{"a", "b"});
  } else if (coin(rng, 0.1)) {
    r.mode_in_ab = true;
  }
  r.human = coin(rng, 0.1);
  if (coin(rng, 0.15)) r.max_risk = std::uniform_int_distribution<int>(0, 3)(rng);
  // Only allow rules get an approval tier, and that tier feeds required_approval_tier.
  if (r.allow && coin(rng, 0.3)) r.min_tier = std::uniform_int_distribution<int>(0, 2)(rng);
  if (coin(rng, 0.1)) r.not_before_s = std::uniform_int_distribution<int>(-2, 2)(rng);
  if (coin(rng, 0.1)) r.not_after_s = std::uniform_int_distribution<int>(-2, 2)(rng);
  return r;
}

// Maps generated fields onto the engine's constraint names. Relative window offsets in seconds
// become absolute ISO times around kNow, so -2 becomes kNow minus 2,000,000 microseconds.
PolicyRule to_rule(const GenRule& g) {
  Object c;
  if (g.force_limit) c["max_force_newtons"] = *g.force_limit;
  if (g.zones) {
    Array z;
    for (const auto& s : *g.zones) z.emplace_back(s);
    c["allowed_zones"] = z;
  }
  if (g.mode_equals) c["required_context"] = Object{{"mode", *g.mode_equals}};
  if (g.mode_in_ab) c["required_context"] = Object{{"mode", Array{"a", "b"}}};
  if (g.human) c["requires_human_present"] = true;
  if (g.max_risk) c["max_risk_tier"] = *g.max_risk;
  if (g.min_tier) c["min_approval_tier"] = *g.min_tier;
  if (g.not_before_s) c["not_before"] = isoformat(kNow.plus_micros(*g.not_before_s * 1000000LL));
  if (g.not_after_s) c["not_after"] = isoformat(kNow.plus_micros(*g.not_after_s * 1000000LL));
  return PolicyRule(PolicyRuleInit{.policy_id = g.id,
                                   .issuer = g.trusted ? kTrusted : "urn:issuer:other",
                                   .target = g.target,
                                   .effect = g.allow ? "allow" : "deny",
                                   .actions = g.actions,
                                   .subjects = g.subjects,
                                   .purposes = g.purposes,
                                   .constraints = c,
                                   .obligations = g.obligations,
                                   .priority = g.priority});
}

GenContext gen_context(std::mt19937_64& rng) {
  GenContext c;
  // kInt appears twice, so an integer force is picked half the time.
  c.force_kind =
      pick(rng, std::vector<GenContext::Force>{GenContext::Force::kAbsent, GenContext::Force::kInt,
                                               GenContext::Force::kInt, GenContext::Force::kText});
  // Force is always drawn but is written only for the integer and text kinds.
  c.force = std::uniform_int_distribution<int>(0, 70)(rng);
  if (coin(rng, 0.6)) c.zone = pick(rng, std::vector<std::string>{"z1", "z2", "y1", "x"});
  if (coin(rng, 0.6)) c.mode = pick(rng, std::vector<std::string>{"a", "b", "c"});
  c.human =
      pick(rng, std::vector<GenContext::Human>{GenContext::Human::kAbsent, GenContext::Human::kTrue,
                                               GenContext::Human::kOne});
  if (coin(rng, 0.6)) c.risk = std::uniform_int_distribution<int>(0, 4)(rng);
  return c;
}

std::string context_json(const GenContext& c) {
  Object o;
  if (c.force_kind == GenContext::Force::kInt) o["force_newtons"] = c.force;
  if (c.force_kind == GenContext::Force::kText) o["force_newtons"] = std::to_string(c.force);
  if (c.zone) o["zone"] = *c.zone;
  if (c.mode) o["mode"] = *c.mode;
  if (c.human == GenContext::Human::kTrue) o["human_present"] = true;
  if (c.human == GenContext::Human::kOne) o["human_present"] = 1;
  if (c.risk) o["risk_tier"] = *c.risk;
  return json::serialize(o);
}

// Decides whether a rule applies in the given context, separately from scope. A window excludes
// the rule when not_before lies after now or not_after lies at or before now, so offset 0 admits
// for not_before and excludes for not_after. Mode, human and risk checks exclude both effects. A
// force violation (absent, text, or over the limit) makes a deny apply and an allow fail. For
// zones, an allow needs an inside zone, while a deny applies when the zone is inside. A deny with
// physical constraints that were all satisfied does not apply; with none, it does.
bool model_constraints_hold(const GenRule& r, const GenContext& c) {
  if (r.not_before_s && *r.not_before_s > 0) return false;
  if (r.not_after_s && *r.not_after_s <= 0) return false;
  if (r.mode_equals && c.mode != r.mode_equals) return false;
  if (r.mode_in_ab && !(c.mode == "a" || c.mode == "b")) return false;
  if (r.human && c.human != GenContext::Human::kTrue) return false;
  if (r.max_risk && !(c.risk && *c.risk <= *r.max_risk)) return false;
  bool physical = false;
  if (r.force_limit) {
    physical = true;
    bool violated = c.force_kind != GenContext::Force::kInt || c.force > *r.force_limit;
    if (violated) return !r.allow;
  }
  if (r.zones) {
    physical = true;
    bool inside = c.zone && any_glob(*r.zones, *c.zone);
    if (r.allow && !inside) return false;
    if (!r.allow && inside) return true;
  }
  return r.allow || !physical;
}

// 250 rounds of 0 to 10 rules with 20 requests each, with the engine's decision checked against
// the model every time.
TEST(PolicyEngineProperty, MatchesIndependentModel) {
  std::mt19937_64 rng(0x5eed'0f'a11ce);
  int allows = 0, explicit_denies = 0, default_denies = 0;
  for (int round = 0; round < 250; ++round) {
    std::vector<GenRule> gen;
    std::vector<PolicyRule> rules;
    std::set<std::string> ids;
    int n = std::uniform_int_distribution<int>(0, 10)(rng);
    for (int i = 0; i < n; ++i) {
      GenRule g = gen_rule(rng, i);
      // Skips a generated rule whose id was already used, which keeps gen and rules parallel and
      // ids unique.
      if (!ids.insert(g.id).second) continue;
      rules.push_back(to_rule(g));
      gen.push_back(g);
    }
    PolicyEngine engine(rules, {.trusted_policy_issuers = {kTrusted}});

    for (int q = 0; q < 20; ++q) {
      GenContext ctx = gen_context(rng);
      RequestSpec shape{
          .agent = pick(rng, std::vector<std::string>{"r1", "r2", "x1"}),
          .target = pick(rng, std::vector<std::string>{"urn:t:a", "urn:t:b", "urn:t:c"}),
          .action = pick(rng, std::vector<std::string>{"open", "move", "grasp"}),
          .purpose = pick(rng, std::vector<std::string>{"p", "q"}),
          .context = context_json(ctx)};
      const bool stale = coin(rng, 0.05);
      // A stale request was issued 301 s before kNow and a fresh one 1 s before. The test expects
      // only the former to be refused as stale.
      shape.issued_at = kNow.plus_micros(stale ? -301'000'000 : -1'000'000);
      ActionRequest req = request(shape);
      Decision d = engine.evaluate(req, kNow);
      SCOPED_TRACE("round " + std::to_string(round) + " request " + shape.target + " " +
                   shape.action + " " + shape.agent + " " + shape.purpose + " " + shape.context);

      // The model's decision.
      std::vector<const GenRule*> applicable;
      // Untrusted allows are dropped, but untrusted denies are kept and can still deny.
      for (const auto& g : gen) {
        if (g.allow && !g.trusted) continue;
        if (!naive_glob(g.target, shape.target) || !any_glob(g.actions, shape.action) ||
            !any_glob(g.subjects, shape.agent) || !any_glob(g.purposes, shape.purpose)) {
          continue;
        }
        if (model_constraints_hold(g, ctx)) applicable.push_back(&g);
      }
      // Expected matched ids are ordered by descending priority, then by ascending id.
      std::sort(applicable.begin(), applicable.end(), [](const GenRule* a, const GenRule* b) {
        return a->priority != b->priority ? a->priority > b->priority : a->id < b->id;
      });
      const bool any_deny =
          std::any_of(applicable.begin(), applicable.end(), [](auto* g) { return !g->allow; });

      // Stale requests are checked for refusal only and are counted in none of the tallies.
      if (stale) {
        EXPECT_EQ(d.reason, "stale_request");
        EXPECT_FALSE(d.allowed);
        continue;
      }
      std::vector<std::string> expected_ids;
      for (auto* g : applicable) expected_ids.push_back(g->id);
      // Any applicable deny decides the outcome, and the matched ids then still list every
      // applicable rule, allows included.
      if (any_deny) {
        ++explicit_denies;
        EXPECT_FALSE(d.allowed);
        EXPECT_EQ(d.reason, "explicit_deny");
        EXPECT_EQ(d.matched_policy_ids, expected_ids);
      } else if (applicable.empty()) {
        ++default_denies;
        EXPECT_FALSE(d.allowed);
        EXPECT_EQ(d.reason, "default_deny");
        EXPECT_TRUE(d.matched_policy_ids.empty());
      } else {
        ++allows;
        EXPECT_TRUE(d.allowed);
        EXPECT_EQ(d.matched_policy_ids, expected_ids);
        // Obligations are the sorted union over the applicable allows. The tier is their highest
        // min_tier, with a floor of 0.
        std::set<std::string> obligations;
        std::int64_t tier = 0;
        for (auto* g : applicable) {
          obligations.insert(g->obligations.begin(), g->obligations.end());
          tier = std::max<std::int64_t>(tier, g->min_tier.value_or(0));
        }
        EXPECT_EQ(d.obligations, std::vector<std::string>(obligations.begin(), obligations.end()));
        EXPECT_EQ(d.required_approval_tier, tier);
        // No allow ever rests on an untrusted issuer or a deny.
        for (const auto& id : d.matched_policy_ids) {
          // Looks up the generated rule behind each matched id to check its effect and issuer.
          auto it = std::find_if(gen.begin(), gen.end(), [&](auto& g) { return g.id == id; });
          ASSERT_NE(it, gen.end());
          EXPECT_TRUE(it->allow && it->trusted);
        }
      }
      // Every decision carries the engine's own digest.
      EXPECT_EQ(d.policy_digest, engine.policy_digest());

      // The explanation's applicable rules are the decision's matched ids.
      Object ex = explain_decision(engine, req, {.now = kNow});
      // Compared as sets, so only membership is checked here, while the full decision JSON is
      // compared next.
      std::set<std::string> explained;
      for (const auto& a : ex["applicable_rules"].as_array()) {
        explained.insert(std::string(a.as_object().at("policy_id").as_string()));
      }
      EXPECT_EQ(explained,
                std::set<std::string>(d.matched_policy_ids.begin(), d.matched_policy_ids.end()));
      EXPECT_EQ(ex["decision"], d.to_dict());
    }
  }
  // The generator must exercise every outcome.
  EXPECT_GT(allows, 100);
  // There are at most 5000 requests, and each outcome kind must occur more than 100 times for the
  // comparison to mean something.
  EXPECT_GT(explicit_denies, 100);
  EXPECT_GT(default_denies, 100);
}

}  // namespace
}  // namespace quorvanta
