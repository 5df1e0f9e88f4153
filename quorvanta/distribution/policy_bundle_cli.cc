/*
 * Implements the quorvanta-policy-bundle command. A usage table lists its modes and options;
 * main_policy_bundle parses the arguments against it, and run_mode reads the JSON input files and
 * calls the bundle, registry, distribution or analysis operation the mode names. run_mode returns
 * an Outcome holding the report text, the exit status and an optional --out file.
 * main_policy_bundle then stages that file, prints the report, and only afterwards commits the
 * file, turning every exception into one error line and status 1. The self-test builds its own
 * key, bundles and registries in memory and reads no input file.
 */
#include "quorvanta/distribution/policy_bundle_cli.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>

#include "quorvanta/core/cli.h"
#include "quorvanta/core/errors.h"
#include "quorvanta/core/files.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/report.h"
#include "quorvanta/core/text.h"
#include "quorvanta/distribution/bundle_analysis.h"
#include "quorvanta/distribution/policy_bundle.h"
#include "quorvanta/distribution/policy_distribution.h"
#include "quorvanta/distribution/policy_registry.h"

namespace quorvanta {

namespace fs = std::filesystem;

namespace {

UsageWord with_value(std::string name, std::string metavar) {
  return {.option = std::move(name), .metavar = std::move(metavar)};
}
UsageWord optional_with_value(std::string name, std::string metavar) {
  return {.option = std::move(name), .metavar = std::move(metavar), .optional = true};
}
// Every mode but --current and --self-test requires this option.
UsageWord authorities() { return with_value("--authorities", "<ids.json>"); }

// The options --coverage and --audit-summary share: the request space.
std::vector<UsageWord> with_request_space(std::vector<UsageWord> words) {
  // The five optional words are appended after the mode's own words, in this order, so the usage
  // line lists them after --authorities.
  for (auto [name, metavar] :
       {std::pair{"--agents", "a,b"}, std::pair{"--targets", "t"}, std::pair{"--actions", "act"},
        std::pair{"--purposes", "p"}, std::pair{"--max-requests", "N"}})
    words.push_back(optional_with_value(name, metavar));
  return words;
}

}  // namespace

// Built once, on the first call, as a function-local static. The order of the modes matters: the
// mode taken is the first of this table present among the arguments, so --verify wins over
// --activate. --self-test, marked to take precedence, wins over all of them.
const UsageTableGrammar& policy_bundle_grammar() {
  static const UsageTableGrammar grammar{
      .program = "quorvanta-policy-bundle",
      .modes = {
          {.words = {with_value("--verify", "<bundle.json>"), authorities(),
                     optional_with_value("--policy-id", "<id>")}},
          {.words = {with_value("--activate", "<bundle.json>"), authorities(),
                     optional_with_value("--registry", "<state.json>"),
                     optional_with_value("--out", "<state.json>")}},
          {.words = {with_value("--current", "<state.json>"), with_value("--policy-id", "<id>")}},
          {.words = {with_value("--distribute", "<bundle.json>"), authorities(),
                     with_value("--registries", "<states.json>"),
                     optional_with_value("--out", "<states.json>")}},
          {.words = {with_value("--verify-report", "<report.json>"),
                     with_value("--bundle", "<bundle.json>"), authorities()}},
          {.words = {with_value("--analyze", "<bundle.json>"), authorities()}},
          {.words = with_request_space({with_value("--coverage", "<bundle.json>"), authorities()})},
          {.words = with_request_space(
               {with_value("--audit-summary", "<bundles.json>"), authorities()})},
          {.words = {{.option = "--self-test"}}, .takes_precedence = true},
      }};
  return grammar;
}

// The test compares this line word for word with its expected usage text, so any change to the
// table changes that text.
std::string policy_bundle_usage() { return usage_line(policy_bundle_grammar()); }

namespace {

// A failure of a mode: message on the error stream, status 1.
struct Failure {
  // Not derived from std::exception, so main_policy_bundle needs a handler of its own for it; the
  // catch-all would otherwise replace its message with "unknown failure".
  std::string message;
};

using Arguments = UsageTableLine;

// An empty array gives an empty set, which trusts no authority, so every verification against it
// fails. Any other top-level value, or any non-text element, is refused with the same message.
TrustedSet read_authorities(const std::string& path) {
  Value v = read_json_file(path);
  TrustedSet set;
  if (!v.is_array()) throw InvalidInput("authorities file must be a JSON array of key id strings");
  for (const auto& e : v.get_array()) {
    if (!e.is_string())
      throw InvalidInput("authorities file must be a JSON array of key id strings");
    set.emplace(e.get_string().data(), e.get_string().size());
  }
  return set;
}

// Splits at every comma and keeps empty pieces. "a,b" gives {"a","b"}, "a,,b" gives {"a","","b"},
// and "" gives {""}. The result is never empty.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    // From start, the loop looks for the next comma. When there is none, the substring runs to the
    // end of the text and the loop returns.
    std::size_t comma = text.find(',', start);
    out.push_back(
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

std::int64_t parse_max_requests(const std::string& text) {
  // Text the parser does not accept as a decimal integer, with the plus_sign option turned off,
  // becomes a Failure naming the text. Any further range check is left to the analysis that
  // receives the number.
  const auto v = parse_decimal(text, {.plus_sign = false});
  if (!v) throw Failure{"--max-requests must be an integer: " + printable(text)};
  return *v;
}

// The request space used when no option is given: one agent, one target, one action and one
// purpose, and a cap of 200 requests.
struct RequestSpace {
  std::vector<std::string> agents = {"urn:quorvanta:coverage:agent:1"};
  std::vector<std::string> targets = {"urn:quorvanta:coverage:target:1"};
  std::vector<std::string> actions = {"open"};
  std::vector<std::string> purposes = {"delivery"};
  std::int64_t max_requests = 200;
};

// Each given option replaces its default list entirely rather than adding to it.
RequestSpace request_space(const Arguments& a) {
  RequestSpace s;
  if (auto v = a.value("--agents")) s.agents = split_list(*v);
  if (auto v = a.value("--targets")) s.targets = split_list(*v);
  if (auto v = a.value("--actions")) s.actions = split_list(*v);
  if (auto v = a.value("--purposes")) s.purposes = split_list(*v);
  if (auto v = a.value("--max-requests")) s.max_requests = parse_max_requests(*v);
  return s;
}

// One mode's outcome: the text for standard output, the status, and an
// optional file (--out) to replace once that text is written.
struct Outcome {
  // The report exactly as it is printed.
  std::string text;
  // 0 unless the mode decides otherwise: 1 for no current version or for a report that did not
  // pass.
  int status = 0;
  // Path and contents. For --activate the contents equal text; for --distribute they are the
  // updated registry states, not the printed report.
  std::optional<std::pair<std::string, std::string>> out_file = std::nullopt;
};

// Dispatches on the mode chosen by the grammar. The last branch is reached only by --analyze,
// --coverage and --audit-summary, because --self-test is handled before this call. Any exception
// thrown here ends the mode before anything is printed or written.
Outcome run_mode(std::string_view mode, const Arguments& a) {
  if (mode == "--verify") {
    Value bundle = read_json_file(a.required("--verify"));
    TrustedSet set = read_authorities(a.required("--authorities"));
    // Without --policy-id, the expected policy id stays absent and any policy id passes that
    // check.
    Object payload = verify_policy_bundle(bundle, {.trusted_authorities = std::move(set),
                                                   .expected_policy_id = a.value("--policy-id")});
    return {to_report_json(Value(std::move(payload)))};
  }
  if (mode == "--activate") {
    Value bundle = read_json_file(a.required("--activate"));
    TrustedSet set = read_authorities(a.required("--authorities"));
    std::optional<PolicyRegistry> registry;
    // A --registry path that does not exist yet starts an empty registry. This lets the first run
    // create the state that later runs name both as --registry and --out.
    if (auto state_path = a.value("--registry"); state_path && fs::exists(*state_path)) {
      // The loaded state is read with the trust set from --authorities, not with any set stored in
      // the state.
      registry.emplace(
          PolicyRegistry::from_dict(read_json_file(*state_path), {.trusted_authorities = set}));
    } else {
      registry.emplace(set);
    }
    // A refused bundle throws here, so neither a report nor a --out file is produced.
    registry->activate(bundle);
    Outcome o{to_report_json(Value(registry->to_dict()))};
    if (auto out = a.value("--out")) o.out_file = std::make_pair(*out, o.text);
    return o;
  }
  if (mode == "--current") {
    // The state is read without a trust set of its own; this mode verifies no bundle.
    PolicyRegistry registry = PolicyRegistry::from_dict(read_json_file(a.required("--current")));
    std::string policy_id = a.required("--policy-id");
    auto payload = registry.current(policy_id);
    // Also empty when the policy's current bundle has passed its not_after, as the
    // ExpiredCurrentIsNull test shows.
    if (!payload) {
      Object none;
      none["current"] = nullptr;
      // A one-line JSON object with status 1, so scripts can tell "no current version" from
      // success.
      return {to_line_json(Value(std::move(none)), true) + "\n", 1};
    }
    return {to_report_json(Value(*payload))};
  }
  if (mode == "--distribute") {
    Value bundle = read_json_file(a.required("--distribute"));
    TrustedSet set = read_authorities(a.required("--authorities"));
    Value states = read_json_file(a.required("--registries"));
    // The file must map each gate id to a registry state, for example {"gate-a": {...}, "gate-b":
    // {...}}.
    if (!states.is_object())
      throw WrongType("registries file must be an object from gate id to registry state");
    PolicyRegistries registries;
    // Each registry is shared, so the updates distribute makes to it stay visible through this
    // map. The written states below read them from here.
    for (const auto& m : states.get_object())
      registries[std::string(m.key())] = std::make_shared<PolicyRegistry>(
          PolicyRegistry::from_dict(m.value(), {.trusted_authorities = set}));
    Object report = PolicyDistributor(set).distribute(bundle, registries);
    Outcome o{to_report_json(Value(std::move(report)))};
    if (auto out = a.value("--out")) {
      Object written;
      for (const auto& [gate, registry] : registries) written[gate] = registry->to_dict();
      // Written after distribution, so it holds each gate's state including the bundle just
      // applied.
      o.out_file = std::make_pair(*out, to_report_json(Value(std::move(written))));
    }
    return o;
  }
  if (mode == "--verify-report") {
    Value report = read_json_file(a.required("--verify-report"));
    Value bundle = read_json_file(a.required("--bundle"));
    TrustedSet set = read_authorities(a.required("--authorities"));
    Object verified =
        verify_policy_distribution_report(report, bundle, {.trusted_authorities = std::move(set)});
    return {to_report_json(Value(std::move(verified)))};
  }
  // The three analyses: one bundle or many, the options they share, and
  // a status that follows the report.
  const bool analyze = mode == "--analyze", coverage = mode == "--coverage";
  // The mode's own option holds the input: a single bundle for --analyze and --coverage, and the
  // bundles file for --audit-summary.
  Value input = read_json_file(a.required(std::string(mode)));
  TrustedSet set = read_authorities(a.required("--authorities"));
  Object report;
  if (analyze) {
    report = analyze_policy_bundle(input, {.trusted_authorities = std::move(set)});
  } else {
    const RequestSpace s = request_space(a);
    // Generic, so one body fills both option types, which share these member names. The set is
    // moved, which is sound only because the lambda runs once per call.
    auto with_space = [&](auto options) {
      options.trusted_authorities = std::move(set);
      options.agents = s.agents;
      options.targets = s.targets;
      options.actions = s.actions;
      options.purposes = s.purposes;
      options.max_requests = s.max_requests;
      return options;
    };
    report = coverage ? policy_bundle_coverage(input, with_space(PolicyBundleCoverageOptions{}))
                      : audit_policy_bundles(input, with_space(AuditPolicyBundlesOptions{}));
  }
  // A report that did not pass is still printed, but gives status 1.
  const int status = report_passed(report) ? 0 : 1;
  return {to_report_json(Value(std::move(report))), status};
}

}  // namespace

// Runs the whole chain in memory: publish two versions, activate, verify, revoke, refuse tampered
// and untrusted bundles, distribute to two gates, verify a report, then analyse, cover and audit.
// A failed check is reported and counted, and the run goes on. An exception ends the run with
// status 1.
int policy_bundle_self_test(std::ostream& err) {
  int failed = 0;
  auto check = [&](bool ok, std::string_view what) {
    if (!ok) {
      ++failed;
      err << "self-test check failed: " << what << "\n";
    }
  };
  // True only for InvalidInput. Another exception type, or no exception at all, counts as not
  // refused, so a check passes only for the expected kind of refusal.
  auto refuses = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const InvalidInput&) {
      return true;
    } catch (...) {
      return false;
    }
    return false;
  };
  try {
    const std::string policy_id = "urn:quorvanta:policy:test:door";
    auto key = std::make_shared<const Ed25519KeyPair>(Ed25519KeyPair::generate());
    PolicyAuthority authority(key);
    const TrustedSet trusted{authority.kid()};
    auto rule = [&](std::vector<std::string> purposes) {
      return PolicyRule(PolicyRuleInit{.policy_id = policy_id,
                                       .issuer = authority.kid(),
                                       .target = "urn:space:test:door-1",
                                       .effect = "allow",
                                       .actions = {"open"},
                                       .purposes = std::move(purposes)});
    };
    // The registry and the bundles share one trusted authority, so both activations below must
    // succeed.
    PolicyRegistry registry(trusted);
    Value v1(authority.publish(policy_id, {rule({"delivery"})}, {.ttl_seconds = 3600}));
    registry.activate(v1);
    // The check below expects the second publication of the same policy to become version 2.
    Value v2(
        authority.publish(policy_id, {rule({"delivery", "maintenance"})}, {.ttl_seconds = 3600}));
    registry.activate(v2);

    check(registry.current_version(policy_id) == 2, "current version is 2");
    Object verified =
        verify_policy_bundle(v2, {.trusted_authorities = trusted, .expected_policy_id = policy_id});
    check(json_values_equal(verified.at("version"), Value(2)), "version 2 verifies");

    // Revoking the current version makes version 1 current again, as the next check expects.
    registry.revoke(policy_id, 2, {.reason = "replaced by emergency rule"});
    check(registry.current_version(policy_id) == 1, "current version is 1 after revoking 2");

    // A copy, so v2 itself stays intact for the distribution steps that follow.
    Value emptied = v2;
    emptied.as_object()["payload"].as_object()["rules"] = Array();
    check(refuses([&] { verify_policy_bundle(emptied, {.trusted_authorities = trusted}); }),
          "a bundle whose rules were emptied is refused");
    // A freshly generated key's kid, which the authority's key cannot match.
    const TrustedSet other{Ed25519KeyPair::generate().kid()};
    check(refuses([&] { verify_policy_bundle(v2, {.trusted_authorities = other}); }),
          "a bundle from an untrusted authority is refused");

    PolicyDistributor distributor(trusted);
    // Two empty registries that trust the same authority. The fleet holds shared pointers, so the
    // checks read the very registries the distributor changed.
    PolicyRegistries fleet{{"gate-a", std::make_shared<PolicyRegistry>(trusted)},
                           {"gate-b", std::make_shared<PolicyRegistry>(trusted)}};
    auto summary = [](const Object& report, std::string_view name) {
      return report.at("summary").as_object().at(name);
    };
    Object r1 = distributor.distribute(v1, fleet);
    check(report_passed(r1) && json_values_equal(summary(r1, "applied_total"), Value(2)) &&
              fleet["gate-a"]->current_version(policy_id) == 1 &&
              fleet["gate-b"]->current_version(policy_id) == 1,
          "version 1 reaches both gates");
    // Throws when the report does not match the bundle. The outer handler turns that into
    // "self-test error" and status 1.
    verify_policy_distribution_report(Value(r1), v1, {.trusted_authorities = trusted});

    Object r2 = distributor.distribute(v2, fleet);
    check(json_values_equal(summary(r2, "applied_total"), Value(2)),
          "version 2 reaches both gates");
    // Shares gate-a's registry with the fleet, which by now holds version 2. Redistributing
    // version 1 there must count as already present, not as applied.
    PolicyRegistries gate_a{{"gate-a", fleet["gate-a"]}};
    Object r3 = distributor.distribute(v1, gate_a);
    check(json_values_equal(summary(r3, "already_present_total"), Value(1)),
          "version 1 is not applied over version 2");

    check(report_passed(analyze_policy_bundle(v2, {.trusted_authorities = trusted})),
          "analysis of version 2 passes");
    check(report_passed(policy_bundle_coverage(v2, {.trusted_authorities = trusted})),
          "coverage of version 2 passes");
    Object labelled;
    labelled["gate-a"] = v1;
    labelled["gate-b"] = v2;
    check(report_passed(
              audit_policy_bundles(Value(std::move(labelled)), {.trusted_authorities = trusted})),
          "audit of both versions passes");
  } catch (const std::exception& e) {
    // Unlike a failed check, an exception stops the remaining checks at once.
    err << "self-test error: " << written_failure(e) << "\n";
    return 1;
  }
  return failed == 0 ? 0 : 1;
}

// Parses, runs the mode, and maps every outcome to a status; exceptions do not escape. A usage
// error returns the parser's status, and its message has already been written to err.
int main_policy_bundle(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto parsed = parse_usage_table(policy_bundle_grammar(), args, err);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const Arguments& a = std::get<Arguments>(parsed);
  const std::string& mode = a.mode();
  // The self-test runs outside the try below and reports on err through its own handlers.
  if (mode == "--self-test") return policy_bundle_self_test(err);
  auto failed = [&err](std::string_view message) {
    err << program_error_line(policy_bundle_grammar().program, message) << "\n";
  };
  try {
    Outcome o = run_mode(mode, a);
    // The --out file is staged first and replaces its target only once
    // the report is out: a report that cannot be written changes nothing.
    std::optional<StagedFile> staged;
    // Staging can fail, for example when the file's directory is missing. That failure throws
    // before anything is printed, with the "cannot write" message naming the path.
    if (o.out_file) staged.emplace(o.out_file->first, o.out_file->second);
    // If standard output cannot be written, this throws and staged is never committed. The earlier
    // --out file is left unchanged, and the test shows no temporary file is left behind.
    write_output(out, o.text);
    if (staged) staged->commit();
    return o.status;
  } catch (const Failure& f) {
    // A Failure's message is printed as it stands, after the program name.
    failed(f.message);
  } catch (const std::exception& e) {
    failed(e.what());
  } catch (...) {
    failed("unknown failure");
  }
  return 1;
}

}  // namespace quorvanta
