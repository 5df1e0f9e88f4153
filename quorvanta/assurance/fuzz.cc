/*
 * Fuzzes the external adapters and the action gate from a seeded generator, so a given seed and
 * iteration count reproduce the same mutation sequence. SeededFuzzRandom drives mutate_fuzz_value,
 * which perturbs either a fixed per-adapter seed document or a signed capability or request.
 * classify turns what each call does (return, error of an expected kind, or anything else thrown)
 * into an outcome string and a clean flag. The two harnesses collect cases into reports sharing
 * one dict layout, fuzz_report joins them under one PASS/FAIL, and run_fuzz_command parses seed
 * and iterations, runs both harnesses and prints the result.
 */
#include "quorvanta/assurance/fuzz.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <typeinfo>
#include <utility>
#include <variant>

#include "quorvanta/adapters/device_requests.h"
#include "quorvanta/adapters/myterms.h"
#include "quorvanta/adapters/odrl.h"
#include "quorvanta/core/cli.h"
#include "quorvanta/core/envelope.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/report.h"
#include "quorvanta/core/time.h"
#include "quorvanta/enforcement/issuer.h"
#include "quorvanta/enforcement/replay_store.h"
#include "quorvanta/policy/engine.h"

namespace quorvanta {

// ---------------------------------------------------------------------------
// Generator

SeededFuzzRandom::SeededFuzzRandom(Int seed) : engine_(static_cast<std::uint64_t>(seed.value())) {}

// Draws uniformly from the closed range [lo, hi]. The work is done in unsigned 64-bit arithmetic
// so that spans crossing zero or reaching the int64 limits neither overflow nor need signed
// special cases.
std::int64_t SeededFuzzRandom::integer(std::int64_t lo, std::int64_t hi) {
  if (hi < lo) throw InvalidInput("empty draw range");
  // Unsigned subtraction wraps to the true distance even when lo is negative. For example, lo = -5
  // and hi = 199 give span 204.
  const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  std::uint64_t x = engine_();
  // Only lo = INT64_MIN with hi = INT64_MAX makes span the maximum. There n would wrap to 0, so
  // the raw 64-bit draw is used as it is.
  if (span != std::numeric_limits<std::uint64_t>::max()) {
    // Worked example: n = 6. Then 2^64 mod 6 is 4, so raw draws 0 to 3 are redrawn, leaving a
    // count of accepted values that divides evenly by 6.
    const std::uint64_t n = span + 1;
    // 2^64 mod n: the draws below it would favour the low residues.
    const std::uint64_t threshold = (0 - n) % n;
    while (x < threshold) x = engine_();
    x %= n;
  }
  // Adding in unsigned arithmetic and casting back wraps correctly. For example, lo = -5 with x =
  // 204 yields 199.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + x);
}

// The top 53 bits scaled by 2^-53 give a double in [0, 1) with every 53-bit step equally likely,
// and 1.0 is never returned.
double SeededFuzzRandom::unit() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }

// ---------------------------------------------------------------------------
// Mutation

namespace {

// Nested calls add one to depth each time. Once depth exceeds this bound the value is returned
// unchanged, which caps how deep a mutation can recurse.
constexpr int kMaxMutationDepth = 4;

// Fixed replacement strings: empty, a wildcard, the seed action, the seed target and an overlong
// run of 200 characters. They are built once on first use.
const std::array<std::string, 5>& fuzz_texts() {
  static const std::array<std::string, 5> texts = {"", "*", "open", "urn:quorvanta:fuzz:target:1",
                                                   std::string(200, 'x')};
  return texts;
}

// The object without its member at `index`, the others in their order.
Object without_member(const Object& o, std::size_t index) {
  // The caller only calls this on a non-empty object, so size() - 1 does not wrap here.
  Object out;
  out.reserve(o.size() - 1);
  std::size_t i = 0;
  for (const auto& kv : o) {
    // The post-increment counts every member, so exactly the one whose position equals index is
    // skipped.
    if (i++ != index) out.emplace(kv.key(), kv.value());
  }
  return out;
}

}  // namespace

// Returns a perturbed copy and never modifies the input. There is a 1 in 6 chance each of null,
// one of the fixed texts, or an integer in [-5, 199]. The other half of the draws change the
// structure of objects and arrays and return any other scalar unchanged.
Value mutate_fuzz_value(const Value& value, FuzzRandom& random, int depth) {
  if (depth > kMaxMutationDepth) return value;
  // The value of c decides the kind of change. Values 3 to 5 fall through to the structural
  // branches below.
  const std::int64_t c = random.integer(0, 5);
  if (c == 0) return nullptr;
  if (c == 1) return Value(fuzz_texts()[static_cast<std::size_t>(random.integer(0, 4))]);
  if (c == 2) return Value(random.integer(-5, 199));
  if (value.is_object()) {
    const Object& o = value.get_object();
    const double u = random.unit();
    // About 40% of the time (when members exist) one member at a random position is dropped.
    if (u < 0.4 && !o.empty()) {
      const auto index =
          static_cast<std::size_t>(random.integer(0, static_cast<std::int64_t>(o.size()) - 1));
      return without_member(o, index);
    }
    // Otherwise a mutation of the whole object, one level deeper, is added under an extra_N key
    // with N in 0..999. If that key already exists, its value is overwritten instead of a member
    // being added.
    Value m = mutate_fuzz_value(value, random, depth + 1);
    const std::int64_t k = random.integer(0, 999);
    Object copy = o;
    copy["extra_" + std::to_string(k)] = std::move(m);
    return copy;
  }
  if (value.is_array()) {
    Array copy = value.get_array();
    const double u = random.unit();
    // Half the time one random element is removed from a non-empty array. Otherwise a mutation of
    // the first element is appended, or of an empty object when the array is empty.
    if (u < 0.5 && !copy.empty()) {
      const auto index = random.integer(0, static_cast<std::int64_t>(copy.size()) - 1);
      copy.erase(copy.begin() + index);
      return copy;
    }
    const Value first = copy.empty() ? Value(Object()) : copy.front();
    copy.push_back(mutate_fuzz_value(first, random, depth + 1));
    return copy;
  }
  // Strings, numbers, booleans and null that were not replaced above come back unchanged.
  return value;
}

// ---------------------------------------------------------------------------
// Seed documents

namespace {

// Builds the starting document for one adapter name; each harness iteration mutates a fresh copy
// of it. Each branch fills in the members that adapter's parser reads. Any other name throws
// InvalidInput.
Value make_seed(std::string_view adapter) {
  const std::string ns(odrl::kNamespaceIri);
  if (adapter == "odrl") {
    Object constraint;
    constraint["leftOperand"] = "purpose";
    constraint["operator"] = "eq";
    constraint["rightOperand"] = "delivery";
    Object statement;
    statement["target"] = "urn:quorvanta:fuzz:target:1";
    statement["assignee"] = "*";
    statement["action"] = "open";
    statement["constraint"] = Array{Value(std::move(constraint))};
    Object doc;
    doc["@context"] = ns;
    doc["@type"] = "Offer";
    doc["uid"] = "urn:quorvanta:fuzz:odrl:1";
    doc["profile"] = ns;
    doc["assigner"] = "trusted";
    doc["permission"] = Array{Value(std::move(statement))};
    return doc;
  }
  if (adapter == "odrl-sequence") {
    Object pattern;
    pattern["action"] = "record";
    pattern["target"] = "urn:quorvanta:fuzz:target:*";
    Object trigger;
    trigger["action"] = "train_on_data";
    trigger["target"] = "urn:quorvanta:fuzz:target:*";
    Object combination;
    combination["uid"] = "urn:quorvanta:fuzz:combo:1";
    combination["patterns"] = Array{Value(std::move(pattern))};
    // windowSeconds is the only numeric member among the seeds. Integer mutations in [-5, 199] can
    // replace it with zero or negative values.
    combination["windowSeconds"] = 3600;
    combination["trigger"] = std::move(trigger);
    Object doc;
    doc["@context"] = ns;
    doc["@type"] = "Offer";
    doc["uid"] = "urn:quorvanta:fuzz:odrl-seq:1";
    doc["profile"] = std::string(odrl::kQvpProfileIri);
    doc["assigner"] = "trusted";
    doc["qv:prohibitedCombination"] = Array{Value(std::move(combination))};
    return doc;
  }
  if (adapter == "ieee7012") {
    Object term;
    term["effect"] = "allow";
    term["action"] = "open";
    term["agents"] = Array{"robot-1"};
    term["purposes"] = Array{"delivery"};
    Object doc;
    doc["id"] = "urn:quorvanta:fuzz:myterms:1";
    doc["subject"] = "person:owner";
    doc["issuer"] = "trusted";
    doc["target"] = "urn:quorvanta:fuzz:target:1";
    doc["terms"] = Array{Value(std::move(term))};
    return doc;
  }
  if (adapter == "wot") {
    Object open;
    open["title"] = "Open";
    open["safe"] = true;
    open["idempotent"] = true;
    Object close;
    close["title"] = "Close";
    close["safe"] = false;
    close["idempotent"] = false;
    Object actions;
    actions["open"] = std::move(open);
    actions["close"] = std::move(close);
    Object doc;
    doc["id"] = "urn:quorvanta:fuzz:thing:1";
    doc["actions"] = std::move(actions);
    return doc;
  }
  throw InvalidInput("unknown fuzzed adapter: " + std::string(adapter));
}

}  // namespace

// The four seeds are built once, in the order of kFuzzAdapters, and each lookup returns a copy.
// Each entry of kFuzzAdapters must be a name make_seed accepts, or the first call throws while
// building the array.
Value fuzz_seed_document(std::string_view adapter) {
  static const std::array<Value, 4> seeds = {
      make_seed(kFuzzAdapters[0]), make_seed(kFuzzAdapters[1]), make_seed(kFuzzAdapters[2]),
      make_seed(kFuzzAdapters[3])};
  for (std::size_t i = 0; i < kFuzzAdapters.size(); ++i) {
    if (kFuzzAdapters[i] == adapter) return seeds[i];
  }
  throw InvalidInput("unknown fuzzed adapter: " + std::string(adapter));
}

// ---------------------------------------------------------------------------
// Classification

namespace {

// __cxa_demangle returns a malloc'd buffer, so the result is released with std::free, which also
// accepts the null returned on failure. A nonzero status falls back to the mangled name.
std::string demangled(const char* mangled) {
  int status = 0;
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = (status == 0 && name != nullptr) ? std::string(name) : std::string(mangled);
  std::free(name);
  return out;
}

// Input-validation kinds always count as rejections. PermissionDenied counts only when the caller
// opts in, which the gate classifier does and the adapter classifier does not.
bool is_clean_kind(std::string_view kind, bool permission_denied_is_clean) {
  return kind == "InvalidInput" || kind == "WrongType" || kind == "MissingField" ||
         (permission_denied_is_clean && kind == "PermissionDenied");
}

// The type and message of a failure: the kind for the system's own
// errors, the demangled type name for another std::exception, "unknown"
// (and no message) for anything else.
std::pair<std::string, std::string> failure_of(const std::exception_ptr& failure) {
  try {
    // Rethrowing lets the catch clauses sort the captured exception: the system's Error first,
    // then any std::exception, then anything else.
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    return {std::string(e.kind()), e.what()};
  } catch (const std::exception& e) {
    return {demangled(typeid(e).name()), e.what()};
  } catch (...) {
    return {"unknown", ""};
  }
}

std::string crash_outcome(const std::exception_ptr& failure) {
  auto [type, message] = failure_of(failure);
  return "crash:" + type + ":" + message;
}

// Runs the call and labels the result. A normal return yields the accepted label with the given
// flag. An Error of an expected kind yields rejected:Kind and counts as clean. Every other Error,
// and any other exception, becomes crash:type:message, which is not clean.
FuzzOutcome classify(const std::function<void()>& call, std::string accepted, bool accepted_clean,
                     bool permission_denied_is_clean) {
  try {
    call();
    return {std::move(accepted), accepted_clean};
  } catch (const Error& e) {
    const std::string_view kind = e.kind();
    if (is_clean_kind(kind, permission_denied_is_clean))
      return {"rejected:" + std::string(kind), true};
    // current_exception inside the handler captures the Error just caught, so the crash text still
    // carries its kind and message.
    return {crash_outcome(std::current_exception()), false};
  } catch (...) {
    return {crash_outcome(std::current_exception()), false};
  }
}

}  // namespace

FuzzOutcome classify_adapter_call(const std::function<void()>& call) {
  // Adapters pass when they either parse the document or reject it with an input error. Any other
  // failure counts against them.
  return classify(call, "accepted", true, false);
}

FuzzOutcome classify_gate_call(const std::function<void()>& call) {
  // At the gate every presented capability or request has been tampered with, so getting through
  // is reported as ACCEPTED and counted as a failure. Only a rejection, including
  // PermissionDenied, passes.
  return classify(call, "ACCEPTED", false, true);
}

// The parsers' results are discarded; only whether and how they throw matters. The lambdas capture
// document by reference, which holds because classify calls them before returning.
FuzzOutcome run_fuzzed_adapter(std::string_view adapter, const Value& document) {
  if (adapter == "odrl") return classify_adapter_call([&] { (void)odrl::odrl_to_rules(document); });
  if (adapter == "odrl-sequence")
    return classify_adapter_call([&] { (void)odrl::odrl_forbidden_combinations(document); });
  if (adapter == "ieee7012")
    return classify_adapter_call([&] { (void)myterms::myterms_to_rules(document); });
  if (adapter == "wot")
    return classify_adapter_call([&] { (void)devices::describe_wot_actions(document); });
  throw InvalidInput("unknown fuzzed adapter: " + std::string(adapter));
}

std::string fuzz_case_document(const Value& document) {
  // Cases record the mutated document as one line of JSON with sorted keys. The 200-character
  // max_chars option bounds the size of each case in the report.
  return to_line_json(document, LineJsonOptions{.ascii = false, .sorted = true, .max_chars = 200});
}

// ---------------------------------------------------------------------------
// Cases and reports

namespace {

constexpr std::string_view kSchemaVersion = "0.1";

// Counts the cases whose clean flag is set. It works for both case types through the generic
// parameter.
std::int64_t count_clean(const auto& cases) {
  std::int64_t n = 0;
  for (const auto& c : cases) n += c.clean ? 1 : 0;
  return n;
}

Object summary(std::int64_t total, std::int64_t clean) {
  Object s;
  s["total"] = total;
  s["clean"] = clean;
  // failed is derived as total minus clean, so the three counts always add up.
  s["failed"] = total - clean;
  return s;
}

// The report body both harnesses share: type, schema_version, seed, the
// iteration count under its own name, overall_result, summary, cases.
template <class Case>
Object report_dict(std::string_view type, std::string_view iterations_member, std::int64_t seed,
                   std::int64_t iterations, std::string_view overall, std::int64_t clean,
                   const std::vector<Case>& cases) {
  Object o;
  o["type"] = type;
  o["schema_version"] = kSchemaVersion;
  o["seed"] = seed;
  o[iterations_member] = iterations;
  o["overall_result"] = overall;
  // The summary total is the number of cases, not the iteration count. For the adapter report that
  // is four adapters times the iterations per adapter.
  o["summary"] = summary(static_cast<std::int64_t>(cases.size()), clean);
  Array out;
  out.reserve(cases.size());
  for (const auto& c : cases) out.push_back(c.to_dict());
  o["cases"] = std::move(out);
  return o;
}

// Room reserved for the cases up front; a huge count grows as it runs.
std::size_t reservation(std::int64_t iterations) {
  // Caps the up-front reservation at 4096 cases. For example, 30 iterations reserve 30 and a
  // million reserve 4096.
  return static_cast<std::size_t>(std::min<std::int64_t>(iterations, 4096));
}

std::int64_t checked_iterations(Int iterations) {
  // Zero and negative counts are rejected when a harness is constructed, so reports are never
  // built from an empty run.
  if (iterations.value() < 1) throw InvalidInput("iterations must be a positive integer");
  return iterations.value();
}

}  // namespace

Object AdapterFuzzCase::to_dict() const {
  Object o;
  o["adapter"] = adapter;
  o["iteration"] = iteration;
  o["outcome"] = outcome;
  o["clean"] = clean;
  o["document"] = document;
  return o;
}

Object CoreFuzzCase::to_dict() const {
  Object o;
  o["iteration"] = iteration;
  o["mode"] = mode;
  o["detail"] = detail;
  o["outcome"] = outcome;
  o["clean"] = clean;
  return o;
}

AdapterFuzzReport::AdapterFuzzReport(std::int64_t seed, std::int64_t iterations,
                                     std::vector<AdapterFuzzCase> cases)
    : seed_(seed), iterations_(iterations), clean_(count_clean(cases)), cases_(std::move(cases)) {}

std::string_view AdapterFuzzReport::overall_result() const {
  // PASS only when every case is clean; a single failing case fails the whole report.
  return clean_ == static_cast<std::int64_t>(cases_.size()) ? "PASS" : "FAIL";
}

Object AdapterFuzzReport::to_dict() const {
  // The adapter report names its count iterations_per_adapter because each adapter runs that many
  // cases.
  return report_dict("quorvanta:AdapterFuzzReport", "iterations_per_adapter", seed_, iterations_,
                     overall_result(), clean_, cases_);
}

CoreFuzzReport::CoreFuzzReport(std::int64_t seed, std::int64_t iterations,
                               std::vector<CoreFuzzCase> cases)
    : seed_(seed), iterations_(iterations), clean_(count_clean(cases)), cases_(std::move(cases)) {}

std::string_view CoreFuzzReport::overall_result() const {
  return clean_ == static_cast<std::int64_t>(cases_.size()) ? "PASS" : "FAIL";
}

Object CoreFuzzReport::to_dict() const {
  return report_dict("quorvanta:CoreFuzzReport", "iterations", seed_, iterations_, overall_result(),
                     clean_, cases_);
}

Object fuzz_report(std::int64_t seed, const AdapterFuzzReport& adapter,
                   const CoreFuzzReport& core) {
  Object o;
  o["type"] = "quorvanta:FuzzReport";
  o["schema_version"] = kSchemaVersion;
  o["seed"] = seed;
  // The combined result passes only when both sub-reports pass.
  o["overall_result"] =
      (adapter.overall_result() == "PASS" && core.overall_result() == "PASS") ? "PASS" : "FAIL";
  o["adapter"] = adapter.to_dict();
  o["core"] = core.to_dict();
  return o;
}

// ---------------------------------------------------------------------------
// Adapter harness

AdapterFuzzHarness::AdapterFuzzHarness(AdapterFuzzOptions options)
    : seed_(options.seed.value()), iterations_(checked_iterations(options.iterations)) {}

// One generator is shared across all adapters in kFuzzAdapters order. An adapter's mutations
// therefore depend on the iterations spent on the adapters before it, but the whole run is fixed
// by seed and iteration count. Each iteration mutates the pristine seed document, not the previous
// mutation.
AdapterFuzzReport AdapterFuzzHarness::run() const {
  SeededFuzzRandom random(seed_);
  std::vector<AdapterFuzzCase> cases;
  cases.reserve(kFuzzAdapters.size() * reservation(iterations_));
  for (const std::string_view adapter : kFuzzAdapters) {
    const Value seed_document = fuzz_seed_document(adapter);
    for (std::int64_t i = 0; i < iterations_; ++i) {
      const Value mutated = mutate_fuzz_value(seed_document, random);
      FuzzOutcome outcome = run_fuzzed_adapter(adapter, mutated);
      cases.push_back({.adapter = std::string(adapter),
                       .iteration = i,
                       .outcome = std::move(outcome.outcome),
                       .clean = outcome.clean,
                       .document = fuzz_case_document(mutated)});
    }
  }
  return AdapterFuzzReport(seed_, iterations_, std::move(cases));
}

// ---------------------------------------------------------------------------
// Core harness

namespace {

constexpr std::string_view kFuzzAgent = "urn:quorvanta:fuzz:agent:1";
constexpr std::string_view kFuzzTarget = "urn:quorvanta:fuzz:target:1";
constexpr std::string_view kFuzzAuthority = "urn:quorvanta:fuzz:authority:1";
constexpr std::array<std::string_view, 4> kRequestFields = {"agent", "target", "action", "purpose"};

// The baseline request matches the single rule in fuzz_engine on agent, target, action and
// purpose. The issued capability therefore reflects an allow decision, and the mutations below
// stray from it.
ActionRequest fuzz_request() {
  return ActionRequest({.request_id = "urn:quorvanta:fuzz:request:1",
                        .agent = std::string(kFuzzAgent),
                        .target = std::string(kFuzzTarget),
                        .action = "open",
                        .purpose = "delivery"});
}

// The request with one field replaced.
ActionRequest with_field(const ActionRequest& r, std::string_view field, std::string value) {
  // Copies every member of the request, including issued_at and context, so the rebuilt request
  // differs only in the field being replaced.
  ActionRequestInit init{.request_id = r.request_id(),
                         .agent = r.agent(),
                         .target = r.target(),
                         .action = r.action(),
                         .purpose = r.purpose(),
                         .issued_at = r.issued_at(),
                         .context = Value(r.context())};
  if (field == "agent")
    init.agent = std::move(value);
  else if (field == "target")
    init.target = std::move(value);
  else if (field == "action")
    init.action = std::move(value);
  else
    init.purpose = std::move(value);
  return ActionRequest(std::move(init));
}

// The policy engine is immutable and the same for every iteration.
const PolicyEngine& fuzz_engine() {
  // A single allow rule for the fuzz agent and target, with only the fuzz authority's policies
  // accepted. It is built on first use and reused by every iteration.
  static const PolicyEngine engine(
      {PolicyRule({.policy_id = "urn:quorvanta:fuzz:policy:1",
                   .issuer = std::string(kFuzzAuthority),
                   .target = std::string(kFuzzTarget),
                   .effect = "allow",
                   .actions = {"open"},
                   .subjects = {std::string(kFuzzAgent)},
                   .purposes = {"delivery"},
                   .obligations = {"emitActionReceipt"}})},
      PolicyEngineOptions{.trusted_policy_issuers = {std::string(kFuzzAuthority)}});
  return engine;
}

}  // namespace

CoreFuzzHarness::CoreFuzzHarness(CoreFuzzOptions options)
    : seed_(options.seed.value()),
      iterations_(checked_iterations(options.iterations)),
      authorize_(std::move(options.authorize)) {}

// Each iteration builds a request, its policy decision, a freshly generated key, a capability
// valid for 30 seconds, and a gate that accepts only that key's kid with an empty replay store. It
// then presents either a mutated payload or a mutated request. Key generation does not use the
// seeded generator; only the mode and the mutations come from it.
CoreFuzzReport CoreFuzzHarness::run() const {
  SeededFuzzRandom random(seed_);
  const PolicyEngine& engine = fuzz_engine();
  std::vector<CoreFuzzCase> cases;
  cases.reserve(reservation(iterations_));
  for (std::int64_t i = 0; i < iterations_; ++i) {
    // A case starts out not clean, so any path that skips the gate call is recorded as a failure.
    CoreFuzzCase c{.iteration = i, .mode = {}, .detail = {}, .outcome = {}, .clean = false};
    // Everything is fresh per iteration; a failure to build the fixture is
    // a crash of this case, never of the run.
    std::optional<ActionRequest> request;
    std::optional<ActionGate> gate;
    Object capability;
    std::string fixture_failure;
    try {
      request.emplace(fuzz_request());
      const Decision decision = engine.evaluate(*request);
      const Ed25519KeyPair key = Ed25519KeyPair::generate();
      capability = CapabilityIssuer(key).issue(*request, decision, IssueOptions{.ttl_seconds = 30});
      gate.emplace(ActionGateOptions{.trusted_issuers = {key.kid()},
                                     .replay_store = std::make_shared<InMemoryReplayStore>()});
    } catch (...) {
      fixture_failure = crash_outcome(std::current_exception());
      // Resetting the gate marks the fixture as unusable, and the check before the gate call then
      // records the crash instead of authorizing.
      gate.reset();
    }
    // The mode is drawn whether or not the fixture was built.
    c.mode = random.integer(0, 1) == 0 ? "payload" : "request";
    Value presented_capability;
    std::optional<ActionRequest> presented_request;
    if (c.mode == "payload") {
      c.detail = "mutated signed payload";
      // The capability's payload member is replaced by a mutation of itself, or of a null value
      // when it is absent. The other members stay as issued, and the original request is presented
      // with it.
      const Value* payload = capability.if_contains("payload");
      Object copy = capability;
      copy["payload"] = mutate_fuzz_value(payload != nullptr ? *payload : Value(), random);
      presented_capability = std::move(copy);
      presented_request = request;
    } else {
      // Request mode picks one of the four request fields and replaces it with a URN unique to
      // this iteration, leaving the capability untouched.
      const std::string_view field = kRequestFields[static_cast<std::size_t>(random.integer(0, 3))];
      c.detail = "mutated request." + std::string(field);
      presented_capability = capability;
      // Only attempted when the fixture was built; otherwise request may be empty.
      if (gate) {
        try {
          presented_request =
              with_field(*request, field, "urn:quorvanta:fuzz:mutated:" + std::to_string(i));
        } catch (...) {
          fixture_failure = crash_outcome(std::current_exception());
        }
      }
    }
    // A fixture error, a missing gate or a missing request all record the crash text as the
    // outcome.
    if (!fixture_failure.empty() || !gate || !presented_request) {
      c.outcome = fixture_failure;
      c.clean = false;
    } else {
      const FuzzOutcome o = classify_gate_call([&] {
        // The authorize seam, when set, replaces the gate call and receives the gate, the
        // presented capability and request, and the iteration number.
        if (authorize_)
          authorize_(*gate, presented_capability, *presented_request, i);
        else
          (void)gate->authorize(presented_capability, *presented_request);
      });
      c.outcome = o.outcome;
      c.clean = o.clean;
    }
    cases.push_back(std::move(c));
  }
  return CoreFuzzReport(seed_, iterations_, std::move(cases));
}

// ---------------------------------------------------------------------------
// Command

int run_fuzz_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                     const FuzzCommandSeams& seams) {
  const CommandLineGrammar grammar{
      .program = "quorvanta-fuzz",
      .description = "Deterministic fail-closed fuzzing for the external adapters",
      .options = {{.name = "seed",
                   .metavar = "SEED",
                   .help = "generator seed (default 1)",
                   .default_value = "1",
                   .integer = true},
                  {.name = "iterations",
                   .metavar = "ITERATIONS",
                   .help = "iterations per harness (default 30)",
                   .default_value = "30",
                   .integer = true}}};
  // A plain int from the parser means it already handled the arguments itself, and that status is
  // returned unchanged.
  auto parsed = parse_command_line(grammar, args, out, err);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const CommandLine& line = std::get<CommandLine>(parsed);
  try {
    // These fallbacks match the defaults in the grammar.
    const std::int64_t seed = line.integer("seed").value_or(1);
    const std::int64_t iterations = line.integer("iterations").value_or(30);
    // Both harnesses get the same seed and iteration count. Each builds its own generator from the
    // seed, so running the adapter harness first does not shift the draws of the core harness.
    const AdapterFuzzHarness adapter({.seed = seed, .iterations = iterations});
    const CoreFuzzHarness core(
        {.seed = seed, .iterations = iterations, .authorize = seams.authorize});
    const AdapterFuzzReport adapter_report = adapter.run();
    const CoreFuzzReport core_report = core.run();
    const Object report = fuzz_report(seed, adapter_report, core_report);
    return print_report(report, out, ReportJsonOptions{.ascii = false});
  } catch (const std::exception& e) {
    // Any std::exception, such as the InvalidInput thrown by a harness constructor for a
    // non-positive iteration count, goes to err as one line and the command exits with status 1.
    err << program_error_line(grammar.program, written_failure(e)) << '\n';
    return 1;
  }
}

}  // namespace quorvanta
