/*
 * Evaluates action requests against a set of policy rules. PolicyEngine validates the rules,
 * requires unique policy ids and stores freshness limits in microseconds; it then builds a
 * PolicyRuleIndex over the rules that can apply, and a digest of the snapshot. `decide` first
 * denies unknown actions and requests issued too far in the future or too long ago. It then
 * gathers the rules whose four patterns match and whose constraints hold, either by scanning every
 * rule or from the index's candidates, and orders them by priority. Any applicable deny denies,
 * otherwise an applicable allow allows, with merged obligations and the highest approval tier, and
 * with none the request is denied by default. The index files each rule under the literal or
 * prefix keys of the one dimension (target, action, agent, purpose) that the fewest other rules
 * share, and returns candidates in rule order.
 */
#include "quorvanta/policy/engine.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <set>
#include <span>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/document.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/text.h"
#include "quorvanta/core/vocabulary.h"
#include "quorvanta/policy/engine_internal.h"

namespace quorvanta {
namespace {

using i128 = __int128;

// Member names read from a rule's constraints object.
constexpr std::string_view kNotAfter = "not_after";
constexpr std::string_view kNotBefore = "not_before";
constexpr std::string_view kAllowedZones = "allowed_zones";
constexpr std::string_view kMaxRiskTier = "max_risk_tier";
constexpr std::string_view kMaxVelocity = "max_velocity_mps";
constexpr std::string_view kRequiredContext = "required_context";
constexpr std::string_view kMaxForce = "max_force_newtons";
constexpr std::string_view kMinApprovalTier = "min_approval_tier";
constexpr std::string_view kRequiresHuman = "requires_human_present";

// A constraint that is present and not null.
const Value* present(const Object& constraints, std::string_view name) {
  auto it = constraints.find(name);
  // Callers that use this treat a null member exactly like a missing one.
  if (it == constraints.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

// A numeric view of a JSON number or boolean, for exact comparison.
struct Num {
  // True when `i` holds the value (booleans as 1 and 0, uint64 widened into the 128-bit integer
  // without loss); otherwise `d` holds it.
  bool integral;
  i128 i;
  double d;
};

// Anything that is not a boolean or an integer is read as a double, so callers pass only numbers
// or booleans.
Num to_num(const Value& v) {
  if (v.is_bool()) return {true, v.get_bool() ? 1 : 0, 0.0};
  if (v.is_int64()) return {true, v.get_int64(), 0.0};
  if (v.is_uint64()) return {true, static_cast<i128>(v.get_uint64()), 0.0};
  return {false, 0, v.get_double()};
}

// A fourth result, apart from −1, 0 and 1, that every caller has to test for.
constexpr int kUnordered = 2;

// Exact comparison of an integer with a double (no rounding of the integer).
int compare_int_double(i128 i, double d) {
  // The integer side comes from an int64 or uint64, so its magnitude is below 2^64: any double at
  // or beyond ±2^64, infinities included, is decided by sign, which also keeps the cast of
  // trunc(d) within range. The whole parts are compared next, then the fraction: i=3 against d=3.5
  // gives t=3, frac 0.5, so −1; i=−3 against d=−3.5 gives t=−3, frac −0.5, so 1.
  if (std::isnan(d)) return kUnordered;
  constexpr double kTwo64 = 18446744073709551616.0;
  if (d >= kTwo64) return -1;
  if (d < -kTwo64) return 1;
  double t = std::trunc(d);
  i128 ti = static_cast<i128>(t);
  if (i < ti) return -1;
  if (i > ti) return 1;
  double frac = d - t;
  if (frac > 0) return -1;
  if (frac < 0) return 1;
  return 0;
}

// -1, 0, 1, or kUnordered (a NaN on either side).
int compare_numbers(const Num& a, const Num& b) {
  // Two integers, including uint64 values above INT64_MAX, compare exactly in 128 bits.
  if (a.integral && b.integral) return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
  if (!a.integral && !b.integral) {
    if (std::isnan(a.d) || std::isnan(b.d)) return kUnordered;
    return a.d < b.d ? -1 : (a.d > b.d ? 1 : 0);
  }
  // With the double on the left, the comparison is made the other way round and its sign flipped;
  // kUnordered is passed through as it is.
  if (a.integral) return compare_int_double(a.i, b.d);
  int c = compare_int_double(b.i, a.d);
  return c == kUnordered ? c : -c;
}

bool is_numeric_or_bool(const Value& v) { return v.is_bool() || is_number(v); }

// A null pointer stands for a missing context member; a NaN double is refused here, so the
// declared side of a comparison is never NaN.
bool is_valid_declared(const Value* v) {
  // A declared physical value: an integer or a double (never a boolean).
  if (v == nullptr || !is_number(*v)) return false;
  return !(v->is_double() && std::isnan(v->get_double()));
}

// The constraint "max_risk_tier" taken as an integer: integers as they are,
// doubles cut toward zero, booleans as 1 and 0. Anything else is refused.
i128 risk_limit(const Value& v) {
  if (v.is_bool()) return v.get_bool() ? 1 : 0;
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return static_cast<i128>(v.get_uint64());
  if (v.is_double()) {
    double d = v.get_double();
    if (!std::isfinite(d)) throw InvalidInput("max_risk_tier must be an integer");
    // Far beyond any declared tier: clamping keeps every comparison exact.
    constexpr double kBound = 36893488147419103232.0;  // 2^65
    if (d >= kBound) return static_cast<i128>(kBound);
    if (d <= -kBound) return -static_cast<i128>(kBound);
    return static_cast<i128>(std::trunc(d));
  }
  throw WrongType("max_risk_tier must be an integer");
}

// A missing member reads as a shared null, so callers compare it like any other value: a
// required_context entry of null is met by an absent member, because two nulls are equal.
const Value& context_member(const Object& context, std::string_view name) {
  static const Value kNull;
  auto it = context.find(name);
  return it == context.end() ? kNull : it->value();
}

// The physical limit check: true when the declared value is missing,
// invalid or above the limit.
bool limit_violated(const Value& limit, const Value* declared) {
  // A limit that is not a number (a rule that skipped validation) is never
  // met and always triggers.
  if (!is_number(limit)) return true;
  if (!is_valid_declared(declared)) return true;
  // A declared 5 against a limit of 5.0 compares 0 and passes; 5.5 compares 1 and is violated.
  // kUnordered can come only from a NaN limit, and counts as violated.
  int c = compare_numbers(to_num(*declared), to_num(limit));
  return c == 1 || c == kUnordered;
}

// Computed in long double and clamped to [0, 2^62], so the result always fits in int64 and a
// negative input gives 0; 1.5 s becomes 1,500,000 µs. The constructor passes only values it has
// already checked.
std::int64_t seconds_to_micros(double s) {
  long double us = static_cast<long double>(s) * 1000000.0L;
  constexpr long double kMax = 4611686018427387904.0L;  // 2^62
  if (us > kMax) us = kMax;
  if (us < 0) us = 0;
  return static_cast<std::int64_t>(std::nearbyint(us));
}

[[noreturn]] void duplicate_ids() {
  throw InvalidInput("policy_id values must be unique within a policy snapshot");
}

// A denial carries no matched ids, obligations or approval tier, only the reason and both digests.
Decision denial(std::string_view reason, std::string request_digest,
                const std::string& policy_digest) {
  Decision d;
  d.allowed = false;
  d.reason = std::string(reason);
  d.request_digest = std::move(request_digest);
  d.policy_digest = policy_digest;
  return d;
}

// --- rule index -------------------------------------------------------------

constexpr std::uint64_t kFnvOffset = 14695981039346656037ULL;
// The 64-bit FNV-1a constants; fnv_step folds in one byte, which lets `candidates` hash every
// prefix of a text in a single pass.
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

inline std::uint64_t fnv_step(std::uint64_t h, char c) {
  return (h ^ static_cast<unsigned char>(c)) * kFnvPrime;
}

// The slot hash of a key: the running FNV-1a hash of its bytes, mixed with
// its tag, so that equal texts of different dimensions or kinds differ.
inline std::uint64_t slot_hash(std::uint64_t fnv, std::uint8_t tag) {
  // The tag is offset by one so that tag 0 still changes the hash; the xor-shift and multiply
  // rounds then spread every input bit into the low bits, which pick the slot.
  std::uint64_t h = fnv ^ ((static_cast<std::uint64_t>(tag) + 1) * 0x9E3779B97F4A7C15ULL);
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 33;
  return h;
}

std::uint64_t fnv_of(std::string_view s) {
  std::uint64_t h = kFnvOffset;
  for (char c : s) h = fnv_step(h, c);
  return h;
}

constexpr std::uint8_t kLiteral = 0;
constexpr std::uint8_t kPrefix = 1;

// A key a rule is filed under: its tag (dimension * 2 + kind) and text.
struct IndexKey {
  std::uint8_t tag;
  std::string_view text;
  friend bool operator==(const IndexKey&, const IndexKey&) = default;
  friend auto operator<=>(const IndexKey&, const IndexKey&) = default;
};

// Dimensions in the order target, actions, subjects, purposes; the single target pattern is seen
// as a list of one, and any d from 3 upward gives purposes.
std::span<const std::string> dimension_patterns(const PolicyRule& r, std::size_t d) {
  switch (d) {
    case 0:
      return {&r.target(), 1};
    case 1:
      return r.actions();
    case 2:
      return r.subjects();
    default:
      return r.purposes();
  }
}

// Same dimension order as dimension_patterns, so a rule's subjects are matched against the
// request's agent.
std::string_view dimension_text(const ActionRequest& request, std::size_t d) {
  switch (d) {
    case 0:
      return request.target();
    case 1:
      return request.action();
    case 2:
      return request.agent();
    default:
      return request.purpose();
  }
}

// The distinct keys of one rule in one dimension, sorted. False when some
// pattern starts with a wildcard (the dimension cannot narrow this rule).
bool dimension_keys(const PolicyRule& r, std::size_t d, std::vector<IndexKey>& out) {
  out.clear();
  for (const std::string& p : dimension_patterns(r, d)) {
    const std::size_t meta = p.find_first_of("*?[");
    if (meta == 0) return false;
    const auto tag =
        static_cast<std::uint8_t>(d * 2 + (meta == std::string::npos ? kLiteral : kPrefix));
    out.push_back({tag, std::string_view(p).substr(0, meta)});
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return true;
}

// Indexes, offsets and counts in the index are stored as uint32, so every size is checked here
// before it is narrowed.
std::uint32_t checked_u32(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("policy rule index too large");
  }
  return static_cast<std::uint32_t>(n);
}

std::shared_ptr<const PolicyRuleIndex> build_index(const std::vector<PolicyRule>& rules,
                                                   const PolicyEngine& engine) {
  // Deny rules always count, but allow rules only from trusted issuers, the same rules the linear
  // walk in `decide` considers; the predicate is called only while the index is being built.
  return std::make_shared<const PolicyRuleIndex>(rules, [&](std::size_t i) {
    return !rules[i].is_allow() || engine.trusts(rules[i].issuer());
  });
}

}  // namespace

void validate_policy_rule(const PolicyRule& rule, bool require_known_actions) {
  const Object& c = rule.constraints();

  // Any member not listed in kSupportedPolicyConstraints is refused, so the checks below see only
  // known names.
  doc::refuse_unknown_members(c, kSupportedPolicyConstraints, "unsupported policy constraints: ");

  // Tested with find rather than present, so an explicit null is refused as well.
  if (auto it = c.find(kRequiredContext); it != c.end() && !it->value().is_object()) {
    throw InvalidInput("required_context must be an object");
  }

  for (std::string_view name : {kMaxForce, kMaxVelocity}) {
    if (const Value* v = present(c, name)) {
      // uint64 values are never negative; for doubles `>= 0` refuses negatives and NaN in one
      // test.
      bool ok = is_number(*v) && !(v->is_int64() && v->get_int64() < 0) &&
                !(v->is_double() && !(v->get_double() >= 0));
      if (!ok) throw InvalidInput(std::string(name) + " must be a non-negative number");
    }
  }

  if (const Value* v = present(c, kAllowedZones)) {
    bool ok = v->is_array() && !v->get_array().empty();
    if (ok) {
      for (const auto& z : v->get_array()) {
        if (!is_non_blank_text(z)) {
          ok = false;
          break;
        }
      }
    }
    if (!ok) throw InvalidInput("allowed_zones must be a non-empty list of non-empty strings");
  }

  if (const Value* v = present(c, kMinApprovalTier)) {
    // Checked as an int64 in 0..2, which is what `decide` later reads back through as_int64 for
    // the highest tier.
    auto n = is_integer(*v) ? as_int64(*v) : std::nullopt;
    if (!n || *n < 0 || *n > 2) {
      throw InvalidInput("min_approval_tier must be an integer between 0 and 2");
    }
  }

  if (require_known_actions) {
    validate_actions(rule.actions(), "actions in policy rule " + rule.policy_id());
  }
}

// Numbers and booleans compare by value across kinds, so true equals 1 and 1 equals 1.0, but true
// never equals "true". Objects compare member by member whatever their order, and arrays element
// by element in order.
bool policy_json_equal(const Value& a, const Value& b) {
  if (is_numeric_or_bool(a) || is_numeric_or_bool(b)) {
    if (!is_numeric_or_bool(a) || !is_numeric_or_bool(b)) return false;
    return compare_numbers(to_num(a), to_num(b)) == 0;
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::kind::null:
      return true;
    case json::kind::string:
      return a.get_string() == b.get_string();
    case json::kind::array: {
      const Array& x = a.get_array();
      const Array& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!policy_json_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case json::kind::object: {
      const Object& x = a.get_object();
      const Object& y = b.get_object();
      if (x.size() != y.size()) return false;
      for (const auto& kv : x) {
        auto it = y.find(kv.key());
        if (it == y.end() || !policy_json_equal(kv.value(), it->value())) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// All four dimensions must match; the index relies on a rule with an empty pattern list in any
// dimension never passing here.
bool policy_patterns_match(const PolicyRule& rule, const ActionRequest& request) {
  return glob_match(rule.target(), request.target()) &&
         matches_any(rule.actions(), request.action()) &&
         matches_any(rule.subjects(), request.agent()) &&
         matches_any(rule.purposes(), request.purpose());
}

// True means the rule applies. Every non-physical constraint must hold for either effect, but the
// physical ones act in opposite ways: an allow with max_force_newtons 100 applies to a declared 50
// and not to 150, while a deny with the same limit applies to 150 and not to 50. A deny with no
// physical constraints applies whenever the rest hold.
bool policy_constraints_hold(const PolicyRule& rule, const ActionRequest& request, Instant now) {
  const Object& c = rule.constraints();
  if (c.empty()) return true;
  const Object& ctx = request.context();

  // The window bounds are read even when null: a null bound is a broken
  // rule, not an absent one.
  if (auto it = c.find(kNotBefore); it != c.end()) {
    // Inclusive at the start: a request at exactly not_before passes.
    if (now < parse_time(it->value())) return false;
  }
  if (auto it = c.find(kNotAfter); it != c.end()) {
    // Exclusive at the end: a request at exactly not_after fails.
    if (!(now < parse_time(it->value()))) return false;
  }

  if (const Value* rc = present(c, kRequiredContext)) {
    // Validated as an object; anything else never holds.
    if (!rc->is_object()) return false;
    for (const auto& kv : rc->get_object()) {
      const Value& actual = context_member(ctx, kv.key());
      const Value& expected = kv.value();
      // An array expected value means any of its elements: ["eu","us"] holds for "us", and an
      // empty array never holds.
      if (expected.is_array()) {
        bool any = false;
        for (const auto& e : expected.get_array()) {
          if (policy_json_equal(actual, e)) {
            any = true;
            break;
          }
        }
        if (!any) return false;
      } else if (!policy_json_equal(actual, expected)) {
        return false;
      }
    }
  }

  // Enabled only by a literal true, and met only by a literal true in human_present; 1 does not
  // count.
  if (auto it = c.find(kRequiresHuman);
      it != c.end() && it->value().is_bool() && it->value().get_bool()) {
    const Value& h = context_member(ctx, "human_present");
    if (!(h.is_bool() && h.get_bool())) return false;
  }

  if (const Value* mr = present(c, kMaxRiskTier)) {
    // The request's tier is looked at first: a request without an integer
    // tier never meets the constraint, and the limit is read (and a broken
    // one fails the evaluation) only for a request that reaches it.
    const Value& rt = context_member(ctx, "risk_tier");
    i128 tier;
    // A double tier such as 2.0, a string or a missing tier never meets the constraint. With a
    // limit of 2.7, read as 2, tier 2 holds and tier 3 fails.
    if (rt.is_bool()) {
      tier = rt.get_bool() ? 1 : 0;
    } else if (rt.is_int64()) {
      tier = rt.get_int64();
    } else if (rt.is_uint64()) {
      tier = static_cast<i128>(rt.get_uint64());
    } else {
      return false;
    }
    if (tier > risk_limit(*mr)) return false;
  }

  const bool allow = rule.is_allow();
  bool has_physical = false;
  // Force is checked before velocity, and the first violated limit decides the result.
  for (std::string_view name : {kMaxForce, kMaxVelocity}) {
    const Value* limit = present(c, name);
    if (limit == nullptr) continue;
    has_physical = true;
    const std::string_view member = name == kMaxForce ? "force_newtons" : "velocity_mps";
    auto it = ctx.find(member);
    bool violated = limit_violated(*limit, it == ctx.end() ? nullptr : &it->value());
    if (violated) return !allow;  // an allow is not met; a deny triggers
  }
  if (const Value* zones = present(c, kAllowedZones)) {
    has_physical = true;
    const Value& zone = context_member(ctx, "zone");
    bool inside = false;
    // A missing, blank or non-string zone counts as outside every pattern, which fails an allow
    // and does not trigger a deny.
    if (zones->is_array() && is_non_blank_text(zone)) {
      std::string_view z = zone.get_string();
      for (const auto& p : zones->get_array()) {
        if (p.is_string() && glob_match(p.get_string(), z)) {
          inside = true;
          break;
        }
      }
    }
    if (allow && !inside) return false;
    if (!allow && inside) return true;
  }
  // Reaching here means no physical constraint triggered: an allow applies, and a deny applies
  // only if it had no physical constraint to trigger.
  if (allow) return true;
  return !has_physical;
}

// Builds the index in three passes over the rules, interning their keys as it goes, then fills an
// open-addressed lookup table over the keys that ended up with rules.
PolicyRuleIndex::PolicyRuleIndex(const std::vector<PolicyRule>& rules,
                                 const std::function<bool(std::size_t)>& counts)
    : rule_count_(rules.size()) {
  const std::size_t n = checked_u32(rules.size());

  // Every distinct key of the rules that can apply, interned in a table of
  // its own while the index is built.
  struct Key {
    std::uint64_t hash;
    IndexKey key;
    std::uint64_t sharing = 0;  // rules having it in its dimension
    std::uint32_t filed = 0;    // rules filed under it
    std::uint32_t fill = 0;     // next free place in postings_
  };
  std::vector<Key> keys;
  // The size stays a power of two so that `& mask` picks the slot; entries hold key id + 1,
  // leaving 0 to mark an empty slot.
  std::vector<std::uint32_t> table(64, 0);  // key id + 1; 0 empty
  auto place = [&](std::uint32_t id) {
    const std::uint64_t mask = table.size() - 1;
    std::uint64_t s = keys[id].hash & mask;
    while (table[s] != 0) s = (s + 1) & mask;
    table[s] = id + 1;
  };
  auto intern = [&](const IndexKey& k) -> std::uint32_t {
    const std::uint64_t h = slot_hash(fnv_of(k.text), k.tag);
    const std::uint64_t mask = table.size() - 1;
    for (std::uint64_t s = h & mask; table[s] != 0; s = (s + 1) & mask) {
      const Key& e = keys[table[s] - 1];
      if (e.hash == h && e.key == k) return table[s] - 1;
    }
    const auto id = checked_u32(keys.size());
    keys.push_back({h, k});
    // Kept at most half full: with 64 slots, the 33rd key doubles the table to 128, and every id
    // is placed again.
    if (2 * keys.size() > table.size()) {
      table.assign(table.size() * 2, 0);
      for (std::uint32_t i = 0; i < keys.size(); ++i) place(i);
    } else {
      place(id);
    }
    return id;
  };

  // Pass 1: each rule's keys per dimension, and how many rules share each
  // key. The keys of rule i in dimension d are ids[at[4i+d] .. at[4i+d+1]).
  constexpr std::int8_t kNever = -2;
  // choice holds kNever for a rule that can never apply (an untrusted allow, or an empty pattern
  // list), kResidual for a rule found only by the residual scan, or the dimension it is filed
  // under.
  constexpr std::int8_t kResidual = -1;
  std::vector<std::int8_t> choice(n, kNever);
  std::vector<std::uint8_t> usable(n, 0);  // bit d: dimension d can narrow the rule
  // Offsets of each rule's key ids per dimension; slot 4i+d is written even for a skipped
  // dimension, so its span is simply empty.
  std::vector<std::uint32_t> at(kPolicyDimensions * n + 1, 0);
  std::vector<std::uint32_t> ids;
  std::vector<IndexKey> ks;
  for (std::size_t i = 0; i < n; ++i) {
    const PolicyRule& r = rules[i];
    bool possible = counts(i);
    for (std::size_t d = 0; d < kPolicyDimensions; ++d) {
      // A pattern list without patterns matches nothing.
      if (dimension_patterns(r, d).empty()) possible = false;
    }
    for (std::size_t d = 0; d < kPolicyDimensions; ++d) {
      at[kPolicyDimensions * i + d] = checked_u32(ids.size());
      // A rule that can never apply gets no keys at all and is left out of the index entirely.
      if (!possible || !dimension_keys(r, d, ks)) continue;
      usable[i] |= static_cast<std::uint8_t>(1u << d);
      for (const IndexKey& k : ks) {
        const std::uint32_t id = intern(k);
        ++keys[id].sharing;
        ids.push_back(id);
      }
    }
    if (possible) choice[i] = kResidual;
  }
  at[kPolicyDimensions * n] = checked_u32(ids.size());
  auto keys_of = [&](std::size_t i, std::size_t d) {
    return std::span<const std::uint32_t>(ids.data() + at[kPolicyDimensions * i + d],
                                          ids.data() + at[kPolicyDimensions * i + d + 1]);
  };

  // Pass 2: each rule goes to the dimension whose keys it shares with the
  // fewest rules (the earlier dimension on a tie); with none, to the
  // residual list.
  for (std::size_t i = 0; i < n; ++i) {
    if (choice[i] == kNever) continue;
    std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t d = 0; d < kPolicyDimensions; ++d) {
      if ((usable[i] & (1u << d)) == 0) continue;
      std::uint64_t cost = 0;
      // Example: action keys shared by 10 rules and a literal target shared by 2 make the target
      // the choice. A request reaches a filed rule only through a key of its chosen dimension, and
      // a text that one of its patterns matches begins with that pattern's key text.
      for (std::uint32_t id : keys_of(i, d)) cost += keys[id].sharing;
      if (cost < best) {
        best = cost;
        choice[i] = static_cast<std::int8_t>(d);
      }
    }
    // Every dimension had a pattern starting with a wildcard, so the rule is checked for every
    // request.
    if (choice[i] == kResidual) {
      residual_.push_back(static_cast<std::uint32_t>(i));
      continue;
    }
    const auto d = static_cast<std::size_t>(choice[i]);
    for (std::uint32_t id : keys_of(i, d)) ++keys[id].filed;
    ++filed_[d];
  }

  // Pass 3: one entry per filed key, its rules contiguous in postings_ and
  // in rule order.
  std::size_t postings = 0;
  // The keys are walked in interning order; `fill` starts at the first posting of each key and is
  // advanced as rules are written.
  for (Key& k : keys) {
    if (k.filed == 0) continue;
    k.fill = checked_u32(postings);
    postings += k.filed;
    entries_.push_back({static_cast<std::uint32_t>(k.hash), checked_u32(keys_.size()),
                        checked_u32(k.key.text.size()), k.fill, k.filed, k.key.tag});
    keys_.append(k.key.text);
    // The total key text is checked as well, so every key_offset fits in uint32.
    checked_u32(keys_.size());
    const std::size_t d = k.key.tag / 2;
    // Per dimension, the distinct prefix lengths say which prefixes of a request text to probe,
    // and has_literals_ says whether to probe the whole text.
    if (k.key.tag % 2 == kPrefix) {
      prefix_sizes_[d].push_back(static_cast<std::uint32_t>(k.key.text.size()));
    } else {
      has_literals_[d] = true;
    }
  }
  postings_.resize(checked_u32(postings));
  // Rules are written in ascending order, so each key's postings are sorted, which `candidates`
  // relies on when it returns a single range as it is.
  for (std::size_t i = 0; i < n; ++i) {
    if (choice[i] < 0) continue;
    for (std::uint32_t id : keys_of(i, static_cast<std::size_t>(choice[i]))) {
      postings_[keys[id].fill++] = static_cast<std::uint32_t>(i);
    }
  }
  for (auto& sizes : prefix_sizes_) {
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    sizes.shrink_to_fit();
  }
  entries_.shrink_to_fit();
  keys_.shrink_to_fit();
  residual_.shrink_to_fit();

  // The lookup table: open addressing, at most half full.
  std::size_t slots = 2;
  while (slots < 2 * entries_.size()) slots *= 2;
  slots_.assign(slots, 0);
  slot_mask_ = slots - 1;
  std::uint32_t e = 0;
  // Same order and the same skip as the loop that filled entries_, so `++e` is each entry's index
  // plus one.
  for (const Key& k : keys) {
    if (k.filed == 0) continue;
    std::uint64_t s = k.hash & slot_mask_;
    while (slots_[s] != 0) s = (s + 1) & slot_mask_;
    slots_[s] = ++e;
  }
}

const PolicyRuleIndex::Entry* PolicyRuleIndex::find(std::uint8_t tag, std::uint64_t fnv,
                                                    std::string_view key) const {
  // Entries keep only the low 32 bits of the hash, so the tag, size and bytes are compared as well
  // before a match is returned.
  const std::uint64_t h = slot_hash(fnv, tag);
  for (std::uint64_t s = h & slot_mask_;; s = (s + 1) & slot_mask_) {
    const std::uint32_t at = slots_[s];
    if (at == 0) return nullptr;
    const Entry& e = entries_[at - 1];
    if (e.hash == static_cast<std::uint32_t>(h) && e.tag == tag && e.key_size == key.size() &&
        std::string_view(keys_.data() + e.key_offset, e.key_size) == key) {
      return &e;
    }
  }
}

// The result points into postings_ or into `scratch`, so it stays valid only while the index lives
// and `scratch` is left untouched.
std::span<const std::uint32_t> PolicyRuleIndex::candidates(
    const ActionRequest& request, std::vector<std::uint32_t>& scratch) const {
  constexpr std::size_t kInline = 8;
  Range inline_ranges[kInline];
  std::vector<Range> more;
  std::size_t n = 0;
  std::size_t total = 0;
  auto add = [&](const std::uint32_t* b, std::size_t count) {
    if (count == 0) return;
    total += count;
    if (n < kInline) {
      inline_ranges[n++] = {b, b + count};
    } else {
      more.push_back({b, b + count});
    }
  };
  auto add_entry = [&](const Entry* e) {
    if (e != nullptr) add(postings_.data() + e->begin, e->count);
  };

  for (std::size_t d = 0; d < kPolicyDimensions; ++d) {
    const std::vector<std::uint32_t>& sizes = prefix_sizes_[d];
    const bool literals = has_literals_[d];
    if (sizes.empty() && !literals) continue;
    const std::string_view text = dimension_text(request, d);
    const auto prefix_tag = static_cast<std::uint8_t>(d * 2 + kPrefix);
    // One pass over the text: the running hash of each prefix that has
    // keys filed under its size is probed on the way.
    std::uint64_t h = kFnvOffset;
    std::size_t next = 0;
    std::size_t i = 0;
    for (;; ++i) {
      if (next < sizes.size() && sizes[next] == i) {
        add_entry(find(prefix_tag, h, text.substr(0, i)));
        ++next;
      }
      if (i == text.size() || (next == sizes.size() && !literals)) break;
      h = fnv_step(h, text[i]);
    }
    // The literal probe uses the hash of the whole text, which `h` holds here, since with literals
    // the loop ends only at the text's end.
    if (literals) add_entry(find(static_cast<std::uint8_t>(d * 2 + kLiteral), h, text));
  }
  // Residual rules can match any request, so they are always candidates.
  add(residual_.data(), residual_.size());

  if (n == 0) return {};
  // One range is a single key's postings, already in rule order and without repeats.
  if (n == 1) return {inline_ranges[0].begin, inline_ranges[0].end};
  scratch.clear();
  auto each_range = [&](auto&& f) {
    for (std::size_t r = 0; r < n; ++r) f(inline_ranges[r]);
    for (const Range& r : more) f(r);
  };
  // A rule can sit in several ranges, for example under both the prefix "read" and the literal
  // "read_all", all of which "read_all" hits; sorting and unique restore rule order without
  // repeats.
  if (total <= 512) {
    scratch.reserve(total);
    each_range([&](const Range& r) { scratch.insert(scratch.end(), r.begin, r.end); });
    std::sort(scratch.begin(), scratch.end());
    scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
    return scratch;
  }
  // Many candidates: mark them in a bitmap over all rules, then read it in
  // order.
  std::vector<std::uint64_t> bits((rule_count_ + 63) / 64, 0);
  each_range([&](const Range& r) {
    for (const std::uint32_t* p = r.begin; p != r.end; ++p) bits[*p / 64] |= 1ULL << (*p % 64);
  });
  scratch.reserve(total);
  for (std::size_t w = 0; w < bits.size(); ++w) {
    for (std::uint64_t b = bits[w]; b != 0; b &= b - 1) {
      scratch.push_back(
          static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(b))));
    }
  }
  return scratch;
}

std::size_t PolicyRuleIndex::memory_bytes() const {
  // Counts capacities rather than sizes, so memory reserved but not used is included.
  std::size_t n = sizeof(*this) + entries_.capacity() * sizeof(Entry) +
                  slots_.capacity() * sizeof(std::uint32_t) + keys_.capacity() +
                  postings_.capacity() * sizeof(std::uint32_t) +
                  residual_.capacity() * sizeof(std::uint32_t);
  for (const auto& sizes : prefix_sizes_) n += sizes.capacity() * sizeof(std::uint32_t);
  return n;
}

PolicyEngine::PolicyEngine(std::vector<PolicyRule> rules, PolicyEngineOptions options)
    : rules_(std::move(rules)),
      trusted_(std::move(options.trusted_policy_issuers)),
      require_known_actions_(options.require_known_actions) {
  // Each rule is validated before any id is checked; `seen` holds views into rules_, which stays
  // unchanged while the set is in use.
  for (const auto& r : rules_) validate_policy_rule(r, require_known_actions_);
  {
    std::unordered_set<std::string_view> seen;
    seen.reserve(rules_.size());
    for (const auto& r : rules_) {
      if (!seen.insert(r.policy_id()).second) duplicate_ids();
    }
  }
  const double max_age = options.request_max_age_seconds.value();
  const double skew = options.clock_skew_seconds.value();
  // The negated comparisons also refuse NaN; a max age of at least 1 s and a skew of at least 0 s
  // are accepted.
  if (!(max_age >= 1) || !(skew >= 0)) {
    throw InvalidInput("invalid request freshness settings");
  }
  max_age_seconds_ = max_age;
  skew_seconds_ = skew;
  max_age_us_ = seconds_to_micros(max_age);
  skew_us_ = seconds_to_micros(skew);
  // Built after trusted_ is set, since the index asks `trusts` which allow rules count.
  index_ = build_index(rules_, *this);
  refresh_digest();
}

bool PolicyEngine::trusts(std::string_view issuer) const {
  return trusted_.find(std::string(issuer)) != trusted_.end();
}

// All checks and the index build run on the new rules and a copy before rules_ and index_ change,
// so a refusal there leaves the engine as it was. Ids must be unique against the existing rules
// and among the new ones.
void PolicyEngine::add(const std::vector<PolicyRule>& rules) {
  for (const auto& r : rules) validate_policy_rule(r, require_known_actions_);
  {
    std::unordered_set<std::string_view> seen;
    seen.reserve(rules_.size() + rules.size());
    for (const auto& r : rules_) seen.insert(r.policy_id());
    for (const auto& r : rules) {
      if (!seen.insert(r.policy_id()).second) duplicate_ids();
    }
  }
  std::vector<PolicyRule> next = rules_;
  next.insert(next.end(), rules.begin(), rules.end());
  std::shared_ptr<const PolicyRuleIndex> index = build_index(next, *this);
  rules_.swap(next);
  index_ = std::move(index);
  refresh_digest();
}

void PolicyEngine::refresh_digest() {
  digest_.clear();
  digest_error_ = nullptr;
  try {
    std::vector<const PolicyRule*> sorted;
    sorted.reserve(rules_.size());
    for (const auto& r : rules_) sorted.push_back(&r);
    // Ordering by policy id makes the digest independent of the order the rules were given in.
    std::sort(sorted.begin(), sorted.end(), [](const PolicyRule* a, const PolicyRule* b) {
      return a->policy_id() < b->policy_id();
    });
    Array rules;
    rules.reserve(sorted.size());
    for (const PolicyRule* r : sorted) rules.emplace_back(r->to_dict());
    Array issuers;
    issuers.reserve(trusted_.size());
    for (const auto& i : trusted_) issuers.emplace_back(i);
    Object snapshot;
    snapshot.emplace("rules", std::move(rules));
    snapshot.emplace("trusted_policy_issuers", std::move(issuers));
    digest_ = digest(snapshot);
  } catch (const Error&) {
    // A snapshot that cannot be canonicalised builds, but every evaluation
    // raises the canonicalisation error.
    digest_error_ = std::current_exception();
  }
}

const std::string& PolicyEngine::policy_digest() const {
  // Every evaluation calls this first, so a failed digest makes each evaluation raise the stored
  // error.
  if (digest_error_) std::rethrow_exception(digest_error_);
  return digest_;
}

Decision PolicyEngine::evaluate(const ActionRequest& request) const {
  return evaluate(request, utc_now());
}

Decision PolicyEngine::evaluate(const ActionRequest& request, Instant now) const {
  return decide(request, now, false);
}

// `linear` picks a scan of every rule instead of the index; both feed `consider` the same rules in
// the same order.
Decision PolicyEngine::decide(const ActionRequest& request, Instant now, bool linear) const {
  const std::string& policy_digest = this->policy_digest();
  std::string request_digest = request.digest();

  if (require_known_actions_ && !known_action(request.action())) {
    return denial(kReasonUnknownAction, std::move(request_digest), policy_digest);
  }
  // 128-bit arithmetic so that adding the skew and subtracting instants cannot overflow. With a
  // skew of 5 s, a request issued exactly 5 s ahead of `now` passes and one issued 1 µs later is
  // refused; a request exactly max_age old is still fresh.
  const i128 now_us = now.micros();
  const i128 issued_us = request.issued_at().micros();
  if (issued_us > now_us + skew_us_) {
    return denial(kReasonFutureRequest, std::move(request_digest), policy_digest);
  }
  if (now_us - issued_us > max_age_us_) {
    return denial(kReasonStaleRequest, std::move(request_digest), policy_digest);
  }

  std::vector<std::size_t> applicable;
  auto consider = [&](std::size_t i) {
    const PolicyRule& r = rules_[i];
    if (!policy_patterns_match(r, request)) return;
    if (!policy_constraints_hold(r, request, now)) return;
    applicable.push_back(i);
  };
  if (linear) {
    for (std::size_t i = 0; i < rules_.size(); ++i) {
      const PolicyRule& r = rules_[i];
      if (r.is_allow() && !trusts(r.issuer())) continue;  // untrusted allows never count
      consider(i);
    }
  } else {
    // Only rules that cannot match are left out, and the candidates come in
    // rule order, so the same rules reach their constraints in the same
    // order as in the walk above (and the same broken one raises first).
    // (A moved-from engine has neither rules nor an index.)
    std::vector<std::uint32_t> scratch;
    if (index_) {
      for (std::uint32_t i : index_->candidates(request, scratch)) consider(i);
    }
  }
  // Highest priority first, then by id; ids are unique, so the order is total and fixes the order
  // of matched_policy_ids.
  std::sort(applicable.begin(), applicable.end(), [this](std::size_t a, std::size_t b) {
    const PolicyRule& x = rules_[a];
    const PolicyRule& y = rules_[b];
    if (x.priority() != y.priority()) return x.priority() > y.priority();
    return x.policy_id() < y.policy_id();
  });

  bool any_deny = false;
  for (std::size_t i : applicable) any_deny = any_deny || !rules_[i].is_allow();

  if (applicable.empty()) {
    return denial(kReasonDefaultDeny, std::move(request_digest), policy_digest);
  }
  Decision d;
  d.request_digest = std::move(request_digest);
  d.policy_digest = policy_digest;
  d.matched_policy_ids.reserve(applicable.size());
  for (std::size_t i : applicable) d.matched_policy_ids.push_back(rules_[i].policy_id());
  // A deny wins whatever its priority, and the matched ids still list every applicable allow
  // alongside it.
  if (any_deny) {
    d.allowed = false;
    d.reason = std::string(kReasonExplicitDeny);
    return d;
  }
  d.allowed = true;
  d.reason = std::string(kReasonExplicitAllow);
  // A set, so obligations come out sorted and without repeats across rules.
  std::set<std::string> obligations;
  std::int64_t tier = 0;
  for (std::size_t i : applicable) {
    const PolicyRule& r = rules_[i];
    obligations.insert(r.obligations().begin(), r.obligations().end());
    if (const Value* t = present(r.constraints(), kMinApprovalTier)) {
      // Validation limits each tier to 0..2, so the result is the highest tier any applicable
      // allow requires, or 0 if none sets one.
      tier = std::max(tier, as_int64(*t).value_or(0));
    }
  }
  d.obligations.assign(obligations.begin(), obligations.end());
  d.required_approval_tier = tier;
  return d;
}

}  // namespace quorvanta
