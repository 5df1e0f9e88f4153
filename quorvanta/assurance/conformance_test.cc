/*
 * Tests for the conformance runner, its marks, the quorvanta-conformance program and the way
 * sibling implementations are found. Most tests turn the siblings off, so marks and report shape
 * can be compared exactly on any machine. The remaining tests use scratch directories and fake
 * `node` scripts to steer the cross-check, or run the built programs as child processes. The
 * golden-file and discovery tests depend on the source and build trees being laid out as the test
 * kit reports them.
 */
#include "quorvanta/assurance/conformance.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/files.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/testkit/testkit.h"

namespace quorvanta {
namespace {

using qvtest::member_names;

// A runner whose cross-check finds no toolchain: fast, and the same
// anywhere.
ConformanceRunnerOptions without_siblings() {
  // With neither a search path nor a sibling program, both sibling checks come back as SKIP with
  // "toolchain unavailable". That keeps the report the same whatever tools the machine has.
  return ConformanceRunnerOptions{.independent = {.search_path = "", .quorvanta_program = ""}};
}

// The level, name and detail that one mark must show, in table order.
struct ExpectedMark {
  const char* level;
  const char* name;
  const char* detail;
};

// The 23 marks in run order (5 in L1, 7 in L2, 6 in L3, 5 in L4), which is also the summary total
// expected below. The details are compared exactly, so a change in any check's detail text must be
// made here too.
const std::vector<ExpectedMark> kExpectedMarks = {
    {"L1", "default_deny", "default_deny"},
    {"L1", "deny_overrides", "explicit_deny"},
    {"L1", "single_use", "consumed once"},
    {"L1", "replay_rejected", "second use denied"},
    {"L1", "receipt_chain", "receipt verified"},
    {"L2", "attenuation", "parent verified"},
    {"L2", "physical_constraints", "within=explicit_allow, over=default_deny"},
    {"L2", "approval_tiers", "tier=2"},
    {"L2", "forbidden_combination", "forbidden_combination"},
    {"L2", "obligation_compliance", "stage=complete, compliant=True"},
    {"L2", "gatekeeper_boundary", "open+replay denied+sequence denied+revocation denied"},
    {"L2", "gatekeeper_boundary_modelcheck", "properties=5/5"},
    {"L3", "delegation", "delegate bound"},
    {"L3", "delegate_allowlist", "outsider denied"},
    {"L3", "revocation", "root revoked child"},
    {"L3", "revocation_distribution", "verified bundle applied to both gates"},
    {"L3", "policy_bundle_trust", "signed versions verified, revoked version rolled back"},
    {"L3", "policy_fleet_distribution",
     "verified bundle applied to fleet, upgrades applied, no downgrades"},
    {"L4", "trusted_clock", "backwards rejected"},
    {"L4", "sensor_evidence", "commitment verified"},
    {"L4", "receipt_checkpoint", "notarized"},
    {"L4", "device_attestation", "attestation verified"},
    {"L4", "post_quantum_envelopes", "ML-DSA-65 verified"},
};

TEST(ConformanceRunner, EveryMarkPassesWithItsDetail) {
  const ConformanceRunner runner(without_siblings());
  const Object report = runner.run_all();

  // member_names gives the members in insertion order, so this checks the report's key order as
  // well as its key set.
  EXPECT_EQ(member_names(report),
            (std::vector<std::string>{"type", "schema_version", "overall_result", "summary",
                                      "marks", "independent_verification", "limitations"}));
  EXPECT_EQ(report.at("type"), "quorvanta:ConformanceReport");
  EXPECT_EQ(report.at("schema_version"), "0.1");
  EXPECT_EQ(report.at("overall_result"), "PASS");
  const Object& summary = report.at("summary").as_object();
  EXPECT_EQ(member_names(summary), (std::vector<std::string>{"total", "passed", "failed"}));
  EXPECT_EQ(summary.at("total"), 23);
  EXPECT_EQ(summary.at("passed"), 23);
  EXPECT_EQ(summary.at("failed"), 0);

  const Array& marks = report.at("marks").as_array();
  ASSERT_EQ(marks.size(), kExpectedMarks.size());
  for (std::size_t i = 0; i < marks.size(); ++i) {
    const Object& m = marks[i].as_object();
    SCOPED_TRACE(kExpectedMarks[i].name);
    EXPECT_EQ(member_names(m), (std::vector<std::string>{"level", "name", "passed", "detail"}));
    EXPECT_EQ(m.at("level"), kExpectedMarks[i].level);
    EXPECT_EQ(m.at("name"), kExpectedMarks[i].name);
    EXPECT_EQ(m.at("passed"), true);
    EXPECT_EQ(m.at("detail"), kExpectedMarks[i].detail);
  }

  // Unavailable siblings are skipped and never fail the report.
  const Object& independent = report.at("independent_verification").as_object();
  // Two skipped sibling checks still give the cross-check an overall PASS.
  EXPECT_EQ(independent.at("overall_result"), "PASS");
  const Array& checks = independent.at("checks").as_array();
  ASSERT_EQ(checks.size(), 2u);
  for (const auto& c : checks) {
    EXPECT_EQ(c.at("capability"), "SKIP");
    EXPECT_EQ(c.at("detail"), "toolchain unavailable");
  }
  EXPECT_EQ(
      report.at("limitations"),
      Value(Array{"Reference-implementation self-assessment; certification of third-party "
                  "implementations awaits RFC approval.",
                  "Independent verifiers (JavaScript, Go) cross-check generated capabilities and "
                  "receipt chains; unavailable tools are recorded as skipped."}));

  // Levels keep nothing: the same runner earns the same marks again, in any
  // order.
  const std::vector<ConformanceMark> l3 = runner.run_level("L3");
  // L3 runs before L1 here, the reverse of run_all, to show that levels share no state.
  const std::vector<ConformanceMark> l1 = runner.run_level("L1");
  // By table index, l1[3] is replay_rejected and l3[2] is revocation. Both depend on a refusal
  // being raised again on this second run.
  EXPECT_TRUE(l1[3].passed());
  EXPECT_TRUE(l3[2].passed());
}

TEST(ConformanceRunner, TheCrossCheckNeverDecidesTheOverallResult) {
  // A source tree with only the JavaScript sibling, and a `node` that
  // refuses everything.
  const qvtest::TempDir dir;
  std::filesystem::create_directories(dir / "root/implementations/quorvanta-js/src");
  write_file_durably(dir / "root/implementations/quorvanta-js/src/cli.mjs", "");
  std::filesystem::create_directories(dir / "bin");
  // The fake node writes "refused" to standard error and exits with status 3. The test expects
  // that text, with its line feed, as the check's detail.
  write_file_durably(dir / "bin/node", "#!/bin/sh\necho refused >&2\nexit 3\n");
  // owner_all gives the owner read, write and execute permission, so the script can be run as
  // `node`.
  std::filesystem::permissions(dir / "bin/node", std::filesystem::perms::owner_all);

  const ConformanceRunner runner(
      {.independent = {.root = dir / "root", .search_path = (dir / "bin").string()}});
  const Object report = runner.run_all();
  // The runner's overall_result stays PASS while the cross-check fails, because only the marks
  // count toward it.
  EXPECT_EQ(report.at("overall_result"), "PASS");
  const Object& independent = report.at("independent_verification").as_object();
  EXPECT_EQ(independent.at("overall_result"), "FAIL");
  EXPECT_EQ(independent.at("checks").as_array()[0].at("detail"), "refused\n");
  // There is no quorvanta-go directory under this root, so the Go check is skipped rather than
  // failed.
  EXPECT_EQ(independent.at("checks").as_array()[1].at("detail"), "toolchain unavailable");
}

TEST(ConformanceRunner, RunLevelGivesEachLevelsMarksInOrder) {
  const ConformanceRunner runner(without_siblings());
  for (const char* level : {"L1", "L2", "L3", "L4"}) {
    SCOPED_TRACE(level);
    std::vector<std::string> expected;
    for (const auto& m : kExpectedMarks)
      if (std::string(m.level) == level) expected.emplace_back(m.name);
    std::vector<std::string> names;
    for (const auto& m : runner.run_level(level)) {
      EXPECT_EQ(m.level(), level);
      names.push_back(m.name());
    }
    EXPECT_EQ(names, expected);
  }
  // Level names match exactly, with no case folding or trimming. A lower-case name, a trailing
  // blank, the empty string and out-of-range numbers are all rejected.
  for (const char* bad : {"l1", "L5", "", "L1 ", "L0"}) {
    EXPECT_RAISES(InvalidInput, runner.run_level(bad),
                  "unknown conformance level '" + std::string(bad) + "'");
  }
}

TEST(ConformanceRunner, AnOutdatedRunnerEndsTheRunWithTheIssuersRefusal) {
  ConformanceRunnerOptions options = without_siblings();
  // An issue time 301 seconds back is one second past the policy engine's 300-second freshness
  // window. The first issuance of a level is therefore refused.
  options.request_issued_at = utc_now().plus_seconds(-301);
  const ConformanceRunner runner(options);
  EXPECT_RAISES(PermissionDenied, runner.run_all(),
                "cannot issue a capability for a denied request");
  // The program writes no report.
  std::ostringstream out;
  EXPECT_RAISES(PermissionDenied, ConformanceRunner::main(options, out),
                "cannot issue a capability for a denied request");
  // The refusal propagates before write_report runs, so nothing at all reaches the stream.
  EXPECT_EQ(out.str(), "");
}

TEST(ConformanceMark, ValidatesAndWritesItsFieldsInOrder) {
  const ConformanceMark mark("L2", "approval_tiers", false, "tier=0");
  // Compact JSON keeps the to_dict order: level, name, passed, detail.
  EXPECT_EQ(to_compact_json(Value(mark.to_dict())),
            R"({"level":"L2","name":"approval_tiers","passed":false,"detail":"tier=0"})");
  EXPECT_RAISES(InvalidInput, ConformanceMark("L9", "x", true, ""),
                "conformance mark level must be one of L1, L2, L3, L4");
  // A name made only of whitespace counts as blank.
  EXPECT_RAISES(InvalidInput, ConformanceMark("L1", " ", true, ""),
                "conformance mark name must be a non-empty string");
}

TEST(ConformanceProgram, PrintsTheReportAsTheGoldenFile) {
  // The siblings' Go build cache stays inside the build tree, as for their
  // own suites.
  const auto implementations = qvtest::binary_dir() / "implementations";
  ::setenv("GOCACHE", (implementations / "gocache").c_str(), 1);
  ::setenv("GOPATH", (implementations / "gopath").c_str(), 1);

  // The extra argument shows that arguments do not change the report.
  const qvtest::ProgramRun run = qvtest::run_program(
      qvtest::binary_dir() / "quorvanta" / "assurance" / "quorvanta-conformance", {"ignored"});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string golden = read_utf8_file(qvtest::source_dir() / "quorvanta" / "assurance" /
                                            "testdata" / "conformance_report.golden.json");
  // When neither sibling was skipped, the output must match the golden file byte for byte.
  if (run.out.find("toolchain unavailable") == std::string::npos) {
    EXPECT_EQ(run.out, golden);
    return;
  }
  // Elsewhere than CI a missing toolchain is acceptable: everything but
  // the cross-check must still match.
  if (qvtest::in_ci()) FAIL() << "both siblings must run under CI:\n" << run.out;
  // Both texts are parsed and written again with only independent_verification replaced, so every
  // other member and the key order are still compared.
  auto masked = [](const std::string& text) {
    Value report = parse_json(text);
    report.as_object()["independent_verification"] = "(toolchain dependent)";
    return to_report_json(report);
  };
  EXPECT_EQ(masked(run.out), masked(golden));
}

// Every assurance program with its standard output on a full device: the
// report is lost, so the program fails and says why.
TEST(AssurancePrograms, FailWhenTheirReportCannotBeWritten) {
  struct Row {
    const char* program;
    std::vector<std::string> args;
  } rows[] = {
      {"quorvanta-conformance", {}},
      {"quorvanta-redteam", {}},
      {"quorvanta-boundary-check", {}},
      {"quorvanta-fuzz", {"--iterations", "2"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.program);
    // Under sh -c, $0 is the program path given as the next argument and "$@" holds the program's
    // own arguments. PATH=/nonexistent applies only to the exec'd program. Standard output goes to
    // /dev/full, where every write fails.
    std::vector<std::string> args = {
        "-c", "PATH=/nonexistent exec \"$0\" \"$@\" >/dev/full",
        (qvtest::binary_dir() / "quorvanta" / "assurance" / row.program).string()};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const qvtest::ProgramRun run = qvtest::run_program("/bin/sh", args);
    // A lost report counts as a failed run, even though the marks themselves may all have passed.
    EXPECT_EQ(run.status, 1);
    // The error is prefixed with the program's name.
    EXPECT_EQ(run.err, std::string(row.program) + ": Error: cannot write the report\n");
  }
}

TEST(IndependentVerificationRoot, TheBuildTreeFindsTheSourceTreesSiblings) {
  // The build tree links the source tree's siblings where an installed
  // program finds them, beside its folder; this test program lives beside
  // the assurance programs.
  const auto root = installed_siblings_root();
  // The build tree must expose a siblings root, and its implementations folder must resolve to the
  // source tree's.
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(std::filesystem::canonical(*root / "implementations"),
            std::filesystem::canonical(qvtest::source_dir() / "implementations"));
  // Without a root anywhere, the reason is given.
  const qvtest::TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  for (const char* tool : {"node", "go"}) {
    write_file_durably(dir / "bin" / tool, "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(dir / "bin" / tool, std::filesystem::perms::owner_all);
  }
  // The tools are present but the root is empty, so the only reason left is the missing entry file
  // of each sibling.
  const auto found =
      IndependentVerification({.root = dir / "empty", .search_path = (dir / "bin").string()})
          .availability();
  // The availability list is ordered with the JavaScript sibling first and the Go sibling second.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].tool, "quorvanta-js");
  EXPECT_FALSE(found[0].available);
  EXPECT_EQ(found[0].reason,
            "no implementations/quorvanta-js/src/cli.mjs below " + (dir / "empty").string());
  EXPECT_EQ(found[1].reason, "no implementations/quorvanta-go/cmd/quorvanta-verify below " +
                                 (dir / "empty").string());
  // The same fake tools with the real source tree make both siblings available. This shows that
  // only the entry files were missing before.
  const auto source =
      IndependentVerification({.root = qvtest::source_dir(), .search_path = (dir / "bin").string()})
          .availability();
  EXPECT_TRUE(source[0].available) << source[0].reason;
  EXPECT_TRUE(source[1].available) << source[1].reason;
  // With the sources present but an empty search path, neither tool is found, and the reason names
  // the missing command.
  const auto no_tools =
      IndependentVerification({.root = qvtest::source_dir(), .search_path = ""}).availability();
  EXPECT_EQ(no_tools[0].reason, "node is not on the search path");
  EXPECT_EQ(no_tools[1].reason, "go is not on the search path");
}

}  // namespace
}  // namespace quorvanta
