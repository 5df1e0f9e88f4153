#include "quorvanta/policy/engine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <unordered_set>
#include <utility>

#include "quorvanta/core/canonical.h"
#include "quorvanta/core/document.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/text.h"
#include "quorvanta/core/vocabulary.h"

namespace quorvanta {
namespace {

using i128 = __int128;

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
  if (it == constraints.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

// A numeric view of a JSON number or boolean, for exact comparison.
struct Num {
  bool integral;
  i128 i;
  double d;
};

Num to_num(const Value& v) {
  if (v.is_bool()) return {true, v.get_bool() ? 1 : 0, 0.0};
  if (v.is_int64()) return {true, v.get_int64(), 0.0};
  if (v.is_uint64()) return {true, static_cast<i128>(v.get_uint64()), 0.0};
  return {false, 0, v.get_double()};
}

constexpr int kUnordered = 2;

// Exact comparison of an integer with a double (no rounding of the integer).
int compare_int_double(i128 i, double d) {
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
  if (a.integral && b.integral) return a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
  if (!a.integral && !b.integral) {
    if (std::isnan(a.d) || std::isnan(b.d)) return kUnordered;
    return a.d < b.d ? -1 : (a.d > b.d ? 1 : 0);
  }
  if (a.integral) return compare_int_double(a.i, b.d);
  int c = compare_int_double(b.i, a.d);
  return c == kUnordered ? c : -c;
}

bool is_numeric_or_bool(const Value& v) { return v.is_bool() || is_number(v); }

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
  int c = compare_numbers(to_num(*declared), to_num(limit));
  return c == 1 || c == kUnordered;
}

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

Decision denial(std::string_view reason, std::string request_digest,
                const std::string& policy_digest) {
  Decision d;
  d.allowed = false;
  d.reason = std::string(reason);
  d.request_digest = std::move(request_digest);
  d.policy_digest = policy_digest;
  return d;
}

}  // namespace

void validate_policy_rule(const PolicyRule& rule, bool require_known_actions) {
  const Object& c = rule.constraints();

  doc::refuse_unknown_members(c, kSupportedPolicyConstraints, "unsupported policy constraints: ");

  if (auto it = c.find(kRequiredContext); it != c.end() && !it->value().is_object()) {
    throw InvalidInput("required_context must be an object");
  }

  for (std::string_view name : {kMaxForce, kMaxVelocity}) {
    if (const Value* v = present(c, name)) {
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
    auto n = is_integer(*v) ? as_int64(*v) : std::nullopt;
    if (!n || *n < 0 || *n > 2) {
      throw InvalidInput("min_approval_tier must be an integer between 0 and 2");
    }
  }

  if (require_known_actions) {
    validate_actions(rule.actions(), "actions in policy rule " + rule.policy_id());
  }
}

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

bool policy_patterns_match(const PolicyRule& rule, const ActionRequest& request) {
  return glob_match(rule.target(), request.target()) &&
         matches_any(rule.actions(), request.action()) &&
         matches_any(rule.subjects(), request.agent()) &&
         matches_any(rule.purposes(), request.purpose());
}

bool policy_constraints_hold(const PolicyRule& rule, const ActionRequest& request, Instant now) {
  const Object& c = rule.constraints();
  if (c.empty()) return true;
  const Object& ctx = request.context();

  // The window bounds are read even when null: a null bound is a broken
  // rule, not an absent one.
  if (auto it = c.find(kNotBefore); it != c.end()) {
    if (now < parse_time(it->value())) return false;
  }
  if (auto it = c.find(kNotAfter); it != c.end()) {
    if (!(now < parse_time(it->value()))) return false;
  }

  if (const Value* rc = present(c, kRequiredContext)) {
    // Validated as an object; anything else never holds.
    if (!rc->is_object()) return false;
    for (const auto& kv : rc->get_object()) {
      const Value& actual = context_member(ctx, kv.key());
      const Value& expected = kv.value();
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
  if (allow) return true;
  return !has_physical;
}

PolicyEngine::PolicyEngine(std::vector<PolicyRule> rules, PolicyEngineOptions options)
    : rules_(std::move(rules)),
      trusted_(std::move(options.trusted_policy_issuers)),
      require_known_actions_(options.require_known_actions) {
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
  if (!(max_age >= 1) || !(skew >= 0)) {
    throw InvalidInput("invalid request freshness settings");
  }
  max_age_seconds_ = max_age;
  skew_seconds_ = skew;
  max_age_us_ = seconds_to_micros(max_age);
  skew_us_ = seconds_to_micros(skew);
  rebuild_scan();
  refresh_digest();
}

void PolicyEngine::rebuild_scan() {
  std::vector<RuleScan> scan;
  std::string prefixes;
  scan.reserve(rules_.size());
  for (const auto& r : rules_) {
    const std::string& t = r.target();
    const std::size_t literal = std::min(t.find_first_of("*?["), t.size());
    if (prefixes.size() + literal > std::numeric_limits<std::uint32_t>::max()) {
      // Beyond the compact form: no prefix, the full match decides.
      scan.push_back({0, 0, !r.is_allow() || trusts(r.issuer())});
      continue;
    }
    scan.push_back({static_cast<std::uint32_t>(prefixes.size()),
                    static_cast<std::uint32_t>(literal), !r.is_allow() || trusts(r.issuer())});
    prefixes.append(t, 0, literal);
  }
  scan_.swap(scan);
  prefixes_.swap(prefixes);
}

bool PolicyEngine::trusts(std::string_view issuer) const {
  return trusted_.find(std::string(issuer)) != trusted_.end();
}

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
  rules_.swap(next);
  try {
    rebuild_scan();
  } catch (...) {
    rules_.swap(next);  // the scan is rebuilt whole or not at all
    throw;
  }
  refresh_digest();
}

void PolicyEngine::refresh_digest() {
  digest_.clear();
  digest_error_ = nullptr;
  try {
    std::vector<const PolicyRule*> sorted;
    sorted.reserve(rules_.size());
    for (const auto& r : rules_) sorted.push_back(&r);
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
  if (digest_error_) std::rethrow_exception(digest_error_);
  return digest_;
}

Decision PolicyEngine::evaluate(const ActionRequest& request) const {
  return evaluate(request, utc_now());
}

Decision PolicyEngine::evaluate(const ActionRequest& request, Instant now) const {
  const std::string& policy_digest = this->policy_digest();
  std::string request_digest = request.digest();

  if (require_known_actions_ && !known_action(request.action())) {
    return denial(kReasonUnknownAction, std::move(request_digest), policy_digest);
  }
  const i128 now_us = now.micros();
  const i128 issued_us = request.issued_at().micros();
  if (issued_us > now_us + skew_us_) {
    return denial(kReasonFutureRequest, std::move(request_digest), policy_digest);
  }
  if (now_us - issued_us > max_age_us_) {
    return denial(kReasonStaleRequest, std::move(request_digest), policy_digest);
  }

  std::vector<std::size_t> applicable;
  const std::string_view target = request.target();
  const char* prefixes = prefixes_.data();
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    const RuleScan& s = scan_[i];
    if (!s.counts) continue;
    if (s.prefix_size != 0 &&
        (target.size() < s.prefix_size ||
         target.compare(0, s.prefix_size,
                        std::string_view(prefixes + s.prefix_offset, s.prefix_size)) != 0)) {
      continue;
    }
    const PolicyRule& r = rules_[i];
    if (!policy_patterns_match(r, request)) continue;
    if (!policy_constraints_hold(r, request, now)) continue;
    applicable.push_back(i);
  }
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
  if (any_deny) {
    d.allowed = false;
    d.reason = std::string(kReasonExplicitDeny);
    return d;
  }
  d.allowed = true;
  d.reason = std::string(kReasonExplicitAllow);
  std::set<std::string> obligations;
  std::int64_t tier = 0;
  for (std::size_t i : applicable) {
    const PolicyRule& r = rules_[i];
    obligations.insert(r.obligations().begin(), r.obligations().end());
    if (const Value* t = present(r.constraints(), kMinApprovalTier)) {
      tier = std::max(tier, as_int64(*t).value_or(0));
    }
  }
  d.obligations.assign(obligations.begin(), obligations.end());
  d.required_approval_tier = tier;
  return d;
}

}  // namespace quorvanta
