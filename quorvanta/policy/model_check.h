// A bounded, executable model check of a policy: evaluates every
// combination of the listed agents, targets, actions and purposes with the
// real engine (up to max_requests) and reports outcomes and rule
// reachability. Not a symbolic proof.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quorvanta/core/json.h"
#include "quorvanta/core/time.h"
#include "quorvanta/core/types.h"
#include "quorvanta/policy/engine.h"

namespace quorvanta {

struct ModelCheckOptions {
  std::vector<std::string> agents = {};
  std::vector<std::string> targets = {};
  std::vector<std::string> actions = {};
  std::vector<std::string> purposes = {};
  Int max_requests = 200;  // at least 1
  bool include_outcomes = false;
  // Issue and evaluation time of every request; default utc_now(), taken
  // once for the whole run.
  std::optional<Instant> now = std::nullopt;
};

// The report: type "quorvanta:BoundedModelCheck", schema_version "0.1",
// space_size, evaluated, allowed, denied, exceptions, rules, shadowed_allows,
// overall_result, and outcomes when asked for.
// InvalidInput "max_requests must be a positive integer" for max_requests
// below 1; an error while building a request (a blank listed text) ends the
// check; evaluation errors are counted and recorded as outcomes.
//   bounded_model_check(engine, {.agents = a, .targets = t, .actions = x,
//                                .purposes = p, .max_requests = 50});
Object bounded_model_check(const PolicyEngine& engine, const ModelCheckOptions& options);

}  // namespace quorvanta
