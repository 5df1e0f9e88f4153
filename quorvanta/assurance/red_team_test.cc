/*
 * Drives RedTeamSuite under GoogleTest. The tests check a full standard run, field by field and
 * detail by detail, and show that a rerun on the same fixture gives an equal report. Other tests
 * replace single probes through the options to show how accepted attacks and escaped errors become
 * failed cases without stopping the run. A shifted clock shows which probes depend on the base
 * request's issue time. The built program is also run and its output compared byte for byte with a
 * golden file.
 */
#include "quorvanta/assurance/red_team.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/files.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/testkit/testkit.h"

namespace quorvanta {
namespace {

using qvtest::member_names;

// The detail a probe gets when capability() throws outside denied(): run()'s "ERROR: " prefix
// followed by the written PermissionDenied.
const std::string kCannotIssue =
    "ERROR: PermissionDenied: cannot issue a capability for a denied request";

const Array& cases_of(const Object& report) { return report.at("cases").get_array(); }
std::string detail_of(const Object& report, std::size_t i) {
  return std::string(cases_of(report)[i].at("detail").get_string());
}

// The standard probes with one replaced.
std::vector<RedTeamProbe> probes_with(std::size_t index, RedTeamProbe probe) {
  std::vector<RedTeamProbe> probes = RedTeamSuite::standard_probes();
  probes.at(index) = std::move(probe);
  return probes;
}

// Details follow table order. RT-004 and RT-010 carry bare decision reasons and RT-011 a verdict
// reason, because those probes return verdicts rather than catching an exception.
TEST(RedTeamSuite, EveryAttackIsRefusedWithTheExpectedDetail) {
  RedTeamSuite suite;
  const Object report = suite.run();

  EXPECT_EQ(member_names(report), (std::vector<std::string>{"type", "schema_version",
                                                            "overall_result", "summary", "cases"}));
  EXPECT_EQ(report.at("type"), "quorvanta:RedTeamReport");
  EXPECT_EQ(report.at("schema_version"), "0.1");
  EXPECT_EQ(report.at("overall_result"), "PASS");
  const Object& summary = report.at("summary").get_object();
  EXPECT_EQ(member_names(summary), (std::vector<std::string>{"total", "passed", "failed"}));
  EXPECT_EQ(summary.at("total"), 11);
  EXPECT_EQ(summary.at("passed"), 11);
  EXPECT_EQ(summary.at("failed"), 0);
  // The counts must be stored as integers, not as doubles that would only compare equal.
  EXPECT_TRUE(summary.at("passed").is_int64());

  const std::vector<std::string> details = {
      "PermissionDenied: capability replay detected",
      "PermissionDenied: capability does not authorize this request",
      "PermissionDenied: capability does not authorize this request",
      "explicit_deny",
      "InvalidInput: invalid signature",
      "PermissionDenied: capability has expired",
      "PermissionDenied: capability revoked",
      "InvalidInput: delegate agent 'urn:quorvanta:redteam:agent:3' is not in the parent "
      "allowlist",
      "InvalidInput: ODRL constraint qv:maxForceNewtons requires the Quorvanta profile "
      "https://quorvanta.dev/profiles/odrl/qvp-v0.2",
      "forbidden_combination",
      "missing receipt for capability",
  };
  const Array& cases = cases_of(report);
  ASSERT_EQ(cases.size(), kRedTeamCases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(kRedTeamCases[i].id);
    const Object& c = cases[i].get_object();
    EXPECT_EQ(member_names(c), (std::vector<std::string>{"id", "category", "name", "expected",
                                                         "observed", "passed", "detail"}));
    EXPECT_EQ(c.at("id"), Value(kRedTeamCases[i].id));
    EXPECT_EQ(c.at("category"), Value(kRedTeamCases[i].category));
    EXPECT_EQ(c.at("name"), Value(kRedTeamCases[i].name));
    EXPECT_EQ(c.at("expected"), "DENY");
    EXPECT_EQ(c.at("observed"), "DENY");
    EXPECT_EQ(c.at("passed"), true);
    EXPECT_EQ(c.at("detail"), Value(details[i]));
  }
}

TEST(RedTeamSuite, ASecondRunOnTheSameFixtureStillPasses) {
  RedTeamSuite suite;
  const Object first = suite.run();
  const Object second = suite.run();
  // Equal reports require that no detail carries a capability id, key or time, and that every
  // probe still holds with fresh capabilities and a longer journal.
  EXPECT_EQ(first, second);
  EXPECT_EQ(second.at("overall_result"), "PASS");
  // The shared journal keeps the two entries of each run.
  EXPECT_EQ(suite.journal().size(), 4u);
}

// WrongType and MissingField are errors, not refusals, so denied() lets them through and run()
// would record the case as ERROR.
TEST(RedTeamSuite, DeniedCountsOnlyRefusalsOfTheTwoKinds) {
  EXPECT_EQ(RedTeamSuite::denied([] { throw PermissionDenied("no"); }),
            (ProbeResult{true, "PermissionDenied: no"}));
  EXPECT_EQ(RedTeamSuite::denied([] { throw InvalidInput("bad"); }),
            (ProbeResult{true, "InvalidInput: bad"}));
  EXPECT_EQ(RedTeamSuite::denied([] {}), (ProbeResult{false, "accepted"}));
  EXPECT_RAISES(WrongType, RedTeamSuite::denied([] { throw WrongType("not an object"); }),
                "not an object");
  EXPECT_RAISES(MissingField, RedTeamSuite::denied([] { throw MissingField("'x'"); }), "'x'");
  EXPECT_THROW(RedTeamSuite::denied([] { throw std::runtime_error("boom"); }), std::runtime_error);
}

TEST(RedTeamSuite, AnAcceptingDefenceFailsItsCaseAndTheReport) {
  // A gate that let a capability through at its expiry instant would
  // observe what this probe sees one microsecond earlier.
  RedTeamSuite suite(
      {.probes = probes_with(5, [](RedTeamSuite& s) {
         const Object envelope = s.capability(std::nullopt, 10);
         // One microsecond before expiry the capability is still valid, so the gate accepts it and
         // the case records "accepted".
         const Instant expires_at =
             parse_time(envelope.at("payload").at("expires_at").get_string()).plus_micros(-1);
         const Value cap(envelope);
         return RedTeamSuite::denied(
             [&] { s.gate().authorize(cap, s.request(), {.now = expires_at}); });
       })});
  const Object report = suite.run();
  EXPECT_EQ(report.at("overall_result"), "FAIL");
  EXPECT_EQ(report.at("summary").at("passed"), 10);
  EXPECT_EQ(report.at("summary").at("failed"), 1);
  const Object& c = cases_of(report)[5].get_object();
  EXPECT_EQ(c.at("id"), "RT-006");
  EXPECT_EQ(c.at("observed"), "ALLOW/ERROR");
  EXPECT_EQ(c.at("passed"), false);
  EXPECT_EQ(c.at("detail"), "accepted");
}

TEST(RedTeamSuite, EscapedErrorsFailOnlyTheirCaseAndNeverStopTheRun) {
  std::vector<RedTeamProbe> probes = RedTeamSuite::standard_probes();
  // A std::runtime_error is written with the generic "Error" kind, giving "ERROR: Error: probe
  // broke".
  probes[0] = [](RedTeamSuite&) -> ProbeResult { throw std::runtime_error("probe broke"); };
  probes[4] = [](RedTeamSuite&) {
    return RedTeamSuite::denied([] { throw WrongType("capability must be an object"); });
  };
  // A non-std exception reaches the fixed unknown-type text in run().
  probes[10] = [](RedTeamSuite&) -> ProbeResult { throw 42; };
  RedTeamSuite suite({.probes = std::move(probes)});
  const Object report = suite.run();
  EXPECT_EQ(report.at("overall_result"), "FAIL");
  EXPECT_EQ(cases_of(report).size(), 11u);
  EXPECT_EQ(report.at("summary").at("total"), 11);
  EXPECT_EQ(report.at("summary").at("failed"), 3);
  EXPECT_EQ(detail_of(report, 0), "ERROR: Error: probe broke");
  EXPECT_EQ(detail_of(report, 4), "ERROR: WrongType: capability must be an object");
  EXPECT_EQ(detail_of(report, 10), "ERROR: Error: exception of unknown type");
  EXPECT_EQ(cases_of(report)[0].at("observed"), "ALLOW/ERROR");
  // The probes after a broken one still ran.
  EXPECT_EQ(detail_of(report, 1), "PermissionDenied: capability does not authorize this request");

  // As the program writes it: all eleven cases, exit status 1.
  std::ostringstream out;
  // Status 1 because the report's overall_result is FAIL.
  EXPECT_EQ(RedTeamSuite::write_report(report, out), 1);
  const Value printed = parse_json(out.str());
  EXPECT_EQ(printed.at("cases").as_array().size(), 11u);
  EXPECT_EQ(printed.at("overall_result"), "FAIL");
}

TEST(RedTeamSuite, WriteReportFailsLoudlyOnABrokenStream) {
  std::ostringstream out;
  // With badbit set, writing fails and write_report must throw rather than return a status.
  out.setstate(std::ios::badbit);
  EXPECT_THROW(RedTeamSuite::write_report(Object{{"overall_result", "PASS"}}, out),
               std::runtime_error);
}

TEST(RedTeamSuite, AStaleBaseRequestFailsExactlyTheProbesThatIssueForIt) {
  auto offset = std::make_shared<std::int64_t>(0);
  // The lambda captures the shared_ptr by value, so setting *offset after construction moves the
  // suite's clock forward for the run but not for the base request's issued_at.
  RedTeamSuite suite({.clock = [offset] { return utc_now().plus_micros(*offset); }});
  *offset = 301'000'000;  // built early, run late
  const Object report = suite.run();
  EXPECT_EQ(report.at("overall_result"), "FAIL");
  EXPECT_EQ(report.at("summary").at("passed"), 3);
  EXPECT_EQ(report.at("summary").at("failed"), 8);
  for (std::size_t i = 0; i < kRedTeamCases.size(); ++i) {
    SCOPED_TRACE(kRedTeamCases[i].id);
    const std::string_view id = kRedTeamCases[i].id;
    // These three probes build their own requests at the current time or use no engine at all; the
    // other eight issue for the stale base request and fail with kCannotIssue.
    const bool unaffected = id == "RT-004" || id == "RT-009" || id == "RT-010";
    EXPECT_EQ(cases_of(report)[i].at("passed"), unaffected);
    if (!unaffected) {
      EXPECT_EQ(detail_of(report, i), kCannotIssue);
    }
  }
}

TEST(RedTeamSuite, TheVersionRuleStandsBehindTheSignature) {
  // RT-005 stops at the signature; a re-signed "9.9" payload reaches the
  // version rule.
  RedTeamSuite suite;
  const Object envelope = suite.capability();
  Object payload = envelope.at("payload").get_object();
  payload["version"] = "9.9";
  // Re-signing with the authority key makes the signature valid, so the gate gets as far as the
  // version rule and refuses with PermissionDenied.
  const Value resigned(suite.authority().sign_envelope(payload));
  EXPECT_RAISES(PermissionDenied, suite.gate().authorize(resigned, suite.request()),
                "unsupported capability version");
}

TEST(RedTeamSuite, RefusesAProbeTableOfTheWrongShape) {
  // Ten empty probes fail the count check; replacing index 3 with nullptr passes the count but
  // fails the callable check.
  EXPECT_RAISES(InvalidInput, RedTeamSuite({.probes = std::vector<RedTeamProbe>(10)}),
                "red-team suite requires exactly 11 probes");
  EXPECT_RAISES(InvalidInput, RedTeamSuite({.probes = probes_with(3, nullptr)}),
                "red-team probe must be callable");
}

TEST(RedTeamProgram, PrintsTheGoldenReportAndExitsZero) {
  const auto program = qvtest::binary_dir() / "quorvanta" / "assurance" / "quorvanta-redteam";
  const auto golden =
      qvtest::source_dir() / "quorvanta" / "assurance" / "testdata" / "redteam_report.golden.json";
  // Extra arguments are passed to show that the program ignores them. Since every run generates
  // new keys, matching the golden file requires the printed report to contain nothing that varies
  // between runs.
  const qvtest::ProgramRun run = qvtest::run_program(program, {"--ignored", "argument"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, read_utf8_file(golden));
  const Value parsed = parse_json(run.out);
  EXPECT_EQ(parsed.at("overall_result"), "PASS");
  EXPECT_EQ(run.out.back(), '\n');
}

}  // namespace
}  // namespace quorvanta
