/*
 * Runs the real policy engine over the cross product of the listed agents, targets, actions and
 * purposes, stopping after max_requests requests. It then tallies for each rule how often it
 * applied and how often its effect matched the outcome. Each combination is decoded from its index
 * rather than built into a list. Each decision's matched ids are mapped back to rule positions
 * through an id index. Evaluation exceptions are counted, and when asked for they are recorded as
 * outcomes. The report passes only when there were no exceptions and no allow rule applied without
 * ever winning. One instant from resolve_now serves as both the issue time and the evaluation time
 * of every request.
 */
#include "quorvanta/policy/model_check.h"

#include <exception>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/records.h"

namespace quorvanta {

Object bounded_model_check(const PolicyEngine& engine, const ModelCheckOptions& options) {
  // Zero and negative limits are rejected before any work is done.
  if (options.max_requests.value() < 1) {
    throw InvalidInput("max_requests must be a positive integer");
  }
  const auto& agents = options.agents;
  const auto& targets = options.targets;
  const auto& actions = options.actions;
  const auto& purposes = options.purposes;

  // The size of the whole space, refused when it cannot be counted.
  const bool empty_space = agents.empty() || targets.empty() || actions.empty() || purposes.empty();
  // The product starts at 1 only when all four lists are non-empty. Otherwise it stays 0 through
  // the multiplications.
  std::uint64_t space = empty_space ? 0 : 1;
  constexpr auto kMaxSpace = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (std::size_t n : {agents.size(), targets.size(), actions.size(), purposes.size()}) {
    // Before each multiplication, this checks that space × n stays at or below the int64 maximum,
    // so the later cast of space_size to int64 is exact. For sizes 2, 3, 4 and 5 the product goes
    // 1 → 2 → 6 → 24 → 120. The n != 0 and space != 0 tests skip the division when it would divide
    // by zero or is not needed.
    if (n != 0 && space != 0 && space > kMaxSpace / n) {
      throw InvalidInput("request space is too large");
    }
    space *= n;
  }
  const std::uint64_t space_size = space;
  const std::uint64_t limit = static_cast<std::uint64_t>(options.max_requests.value());
  // The run evaluates the smaller of the space and the limit. A space of 4 with max_requests 3
  // evaluates 3.
  const std::uint64_t to_evaluate = space_size < limit ? space_size : limit;

  // A local copy of the rules. The index keys are string_views into this vector, so it must
  // outlive the index and must not be resized.
  const std::vector<PolicyRule> rules = engine.rules();
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(rules.size());
  // emplace keeps the first entry for a duplicate id, so counts for a repeated id all go to the
  // first rule with that id.
  for (std::size_t i = 0; i < rules.size(); ++i) index.emplace(rules[i].policy_id(), i);
  std::vector<std::uint64_t> applicable(rules.size(), 0);
  std::vector<std::uint64_t> winning(rules.size(), 0);

  const Instant now = resolve_now(options.now);
  std::uint64_t allowed = 0, denied = 0, exceptions = 0;
  Array outcomes;

  // Combinations in order: agent slowest, purpose fastest. They are decoded
  // from their number instead of being materialised.
  const std::uint64_t np = purposes.size();
  const std::uint64_t na = actions.size();
  const std::uint64_t nt = targets.size();
  // The index is read as mixed radix, i = ((agent·nt + target)·na + action)·np + purpose. With one
  // purpose, two actions and one target, i = 3 gives purpose 0, action (3/1)%2 = 1, target 0 and
  // agent 3/2 = 1, which is the second agent with the second action. When any list is empty,
  // to_evaluate is 0, so these divisions never run with a zero divisor.
  for (std::uint64_t i = 0; i < to_evaluate; ++i) {
    const std::string& purpose = purposes[i % np];
    const std::string& action = actions[(i / np) % na];
    const std::string& target = targets[(i / (np * na)) % nt];
    const std::string& agent = agents[i / (np * na * nt)];

    // The id is unique per combination index, and the context is always empty. Construction sits
    // outside the try below, so a failure here aborts the whole check.
    ActionRequest request(ActionRequestInit{
        .request_id = "urn:quorvanta:modelcheck:request:" + std::to_string(i),
        .agent = agent,
        .target = target,
        .action = action,
        .purpose = purpose,
        .issued_at = now,
        .context = Object(),
    });

    // The input fields are added first, so every outcome lists agent, target, action and purpose
    // before its result or exception.
    Object outcome;
    if (options.include_outcomes) {
      outcome.emplace("agent", agent);
      outcome.emplace("target", target);
      outcome.emplace("action", action);
      outcome.emplace("purpose", purpose);
    }
    try {
      Decision d = engine.evaluate(request, now);
      (d.allowed ? allowed : denied) += 1;
      // Matched ids missing from the index are skipped. A rule wins when its effect agrees with
      // the decision: an allow rule on an allowed request, a deny rule on a denied one. For
      // example, an allow-everything rule that matches four requests, two of them denied, applies
      // 4 times and wins 2.
      for (const auto& id : d.matched_policy_ids) {
        auto it = index.find(id);
        if (it == index.end()) continue;
        applicable[it->second] += 1;
        if (rules[it->second].is_allow() == d.allowed) winning[it->second] += 1;
      }
      if (options.include_outcomes) {
        outcome.emplace("allowed", d.allowed);
        outcome.emplace("reason", d.reason);
        Array ids;
        for (const auto& id : d.matched_policy_ids) ids.emplace_back(id);
        outcome.emplace("matched_policy_ids", std::move(ids));
      }
    } catch (const std::exception& e) {
      exceptions += 1;
      if (options.include_outcomes) outcome.emplace("exception", written_failure(e));
    }
    if (options.include_outcomes) outcomes.emplace_back(std::move(outcome));
  }

  Array rule_stats;
  Array shadowed;
  rule_stats.reserve(rules.size());
  // A rule is reachable when it won at least once. An allow that applied but never won is listed
  // as shadowed. An allow that never applied is unreachable but not shadowed.
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const PolicyRule& r = rules[i];
    Object s;
    s.emplace("policy_id", r.policy_id());
    s.emplace("effect", r.effect());
    s.emplace("applicable_count", static_cast<std::int64_t>(applicable[i]));
    s.emplace("winning_count", static_cast<std::int64_t>(winning[i]));
    s.emplace("reachable", winning[i] > 0);
    rule_stats.emplace_back(std::move(s));
    if (r.is_allow() && applicable[i] > 0 && winning[i] == 0) shadowed.emplace_back(r.policy_id());
  }

  // An empty space evaluates nothing, so it passes.
  const bool pass = exceptions == 0 && shadowed.empty();
  Object report;
  // Members are emplaced in a fixed order that callers and tests read back as the report layout.
  report.emplace("type", "quorvanta:BoundedModelCheck");
  report.emplace("schema_version", "0.1");
  report.emplace("space_size", static_cast<std::int64_t>(space_size));
  report.emplace("evaluated", static_cast<std::int64_t>(to_evaluate));
  report.emplace("allowed", static_cast<std::int64_t>(allowed));
  report.emplace("denied", static_cast<std::int64_t>(denied));
  report.emplace("exceptions", static_cast<std::int64_t>(exceptions));
  report.emplace("rules", std::move(rule_stats));
  report.emplace("shadowed_allows", std::move(shadowed));
  report.emplace("overall_result", pass ? "PASS" : "FAIL");
  if (options.include_outcomes) report.emplace("outcomes", std::move(outcomes));
  return report;
}

}  // namespace quorvanta
