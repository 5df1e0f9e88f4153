// The quorvanta-policy-bundle command, run as a program on files in a
// temporary directory.
#include "quorvanta/distribution/policy_bundle_cli.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "quorvanta/core/files.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/distribution/policy_bundle.h"
#include "quorvanta/distribution/policy_registry.h"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;

const std::string kPolicy = "urn:quorvanta:policy:test:\u00e9\U0001F600";

// The full usage line, mode by mode in table order. It is also the first line of every usage
// error.
const std::string kUsage =
    "usage: quorvanta-policy-bundle --verify <bundle.json> --authorities <ids.json> [--policy-id "
    "<id>] "
    "| --activate <bundle.json> --authorities <ids.json> [--registry <state.json>] [--out "
    "<state.json>] "
    "| --current <state.json> --policy-id <id> "
    "| --distribute <bundle.json> --authorities <ids.json> --registries <states.json> [--out "
    "<states.json>] "
    "| --verify-report <report.json> --bundle <bundle.json> --authorities <ids.json> "
    "| --analyze <bundle.json> --authorities <ids.json> "
    "| --coverage <bundle.json> --authorities <ids.json> [--agents a,b] [--targets t] [--actions "
    "act] "
    "[--purposes p] [--max-requests N] "
    "| --audit-summary <bundles.json> --authorities <ids.json> [--agents a,b] [--targets t] "
    "[--actions act] [--purposes p] [--max-requests N] "
    "| --self-test";

// Each test gets its own temporary directory and a fresh key, and runs the built program in that
// directory, so relative file names in the arguments resolve there.
class PolicyBundleCommand : public ::testing::Test {
 protected:
  qvtest::TempDir dir;
  std::shared_ptr<const Ed25519KeyPair> key =
      std::make_shared<const Ed25519KeyPair>(Ed25519KeyPair::generate());
  PolicyAuthority authority{key};

  static fs::path program() {
    return qvtest::binary_dir() / "quorvanta" / "distribution" / "quorvanta-policy-bundle";
  }

  qvtest::ProgramRun run(std::vector<std::string> args) {
    return qvtest::run_program(program(), args, dir.path());
  }
  // The same, with standard output on a full device.
  qvtest::ProgramRun run_to_full_device(std::vector<std::string> args) {
    // With sh -c, "$0" takes the program path and "$@" the remaining arguments. exec replaces the
    // shell, so the status seen is the program's own, and its standard output goes to /dev/full,
    // where every write fails.
    args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" >/dev/full", program().string()});
    return qvtest::run_program("/bin/sh", args, dir.path());
  }
  // The names of the files in the directory.
  std::set<std::string> names() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.insert(e.path().filename());
    return out;
  }

  // Returns the bare name, which resolves in the working directory the program is run in.
  std::string write(const std::string& name, const Value& v) {
    write_file_durably(dir / name, to_compact_json(v));
    return name;
  }
  std::string read(const std::string& name) { return read_file_bytes(dir / name); }

  PolicyRule rule(std::vector<std::string> purposes = {"delivery"}) {
    return PolicyRule(PolicyRuleInit{.policy_id = "urn:rule:door",
                                     .issuer = key->kid(),
                                     .target = "urn:space:test:door-1",
                                     .effect = "allow",
                                     .actions = {"open"},
                                     .purposes = std::move(purposes)});
  }
  // The default TTL of 3600 seconds keeps the bundle valid for the duration of the test.
  Value publish(PublishOptions o = {.ttl_seconds = 3600}) {
    return Value(authority.publish(kPolicy, {rule()}, o));
  }
  // Each call writes a file of its own.
  std::string authorities(std::vector<std::string> ids) {
    Array a;
    for (auto& i : ids) a.emplace_back(i);
    // The counter keeps every authorities file distinct, so one test can hold several trust sets
    // without overwriting any of them.
    return write("authorities-" + std::to_string(++files_) + ".json", Value(a));
  }
  int files_ = 0;

  // The output form, checked against Python's own writer.
  void expect_report_form(const std::string& text) {
    write_file_durably(dir / "form.json", text);
    // json.dumps with sort_keys, indent=2 and its default ASCII escaping, plus a trailing newline,
    // is the exact form the command must print: sorted keys, two-space indent and non-ASCII text
    // escaped.
    auto py = qvtest::run_program(
        "/usr/bin/python3", {"-c",
                             "import json,sys; d=json.load(open(sys.argv[1]));"
                             "sys.stdout.write(json.dumps(d, sort_keys=True, indent=2) + '\\n')",
                             (dir / "form.json").string()});
    // Status 127 is taken to mean python3 is missing.
    if (py.status == 127) QV_SKIP_OR_FAIL("python3 is not installed");
    EXPECT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(text, py.out);
  }
};

TEST_F(PolicyBundleCommand, UsageErrors) {
  EXPECT_EQ(policy_bundle_usage(), kUsage);
  const std::string usage = kUsage + "\n";
  // No arguments, an unknown option, stray words, and an option without a mode are all usage
  // errors. Each gives status 2, the usage line on err, and nothing on out.
  for (auto args :
       std::vector<std::vector<std::string>>{{}, {"--bogus"}, {"x", "y"}, {"--policy-id", "p"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, usage);
    EXPECT_EQ(r.out, "");
  }
  // an unknown option beside a mode is refused, not ignored
  std::string b = write("b.json", publish());
  // "--policyid" differs from the real option by one character. It must be named in the message,
  // not silently dropped.
  auto r = run({"--verify", b, "--authorities", authorities({key->kid()}), "--policyid", kPolicy});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with(usage)) << r.err;
  EXPECT_NE(r.err.find("--policyid"), std::string::npos);
  EXPECT_EQ(r.out, "");
}

TEST_F(PolicyBundleCommand, VerifyAndItsFailures) {
  std::string b = write("b.json", publish());
  auto ok =
      run({"--verify", b, "--authorities", authorities({key->kid()}), "--policy-id", kPolicy});
  EXPECT_EQ(ok.status, 0) << ok.err;
  expect_report_form(ok.out);
  // The policy id is printed with each non-ASCII character escaped, in lower-case hex, with the
  // emoji as a surrogate pair.
  EXPECT_NE(ok.out.find("\\u00e9\\ud83d\\ude00"),
            std::string::npos);  // non-ASCII escaped, lower-case hex

  struct Case {
    std::vector<std::string> args;
    std::string err;  // less the program's name
  } cases[] = {
      {{"--verify", b, "--authorities", authorities({"someone"})}, "untrusted policy authority\n"},
      {{"--verify", b, "--authorities", authorities({})}, "untrusted policy authority\n"},
      {{"--verify", b, "--authorities", authorities({key->kid()}), "--policy-id", "urn:other"},
       "policy bundle is for a different policy\n"},
      {{"--verify", "missing.json", "--authorities", authorities({key->kid()})},
       "cannot read missing.json: No such file or directory\n"},
      {{"--verify", b}, "option --authorities is required\n"},
      {{"--verify", b, "--authorities"}, "option --authorities needs a value\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, "quorvanta-policy-bundle: " + c.err);
    EXPECT_EQ(r.out, "");
  }
  // Only a non-empty message is required here, since its wording comes from the JSON parser.
  write_file_durably(dir / "bad.json", "{not json");
  auto bad = run({"--verify", "bad.json", "--authorities", authorities({key->kid()})});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_FALSE(bad.err.empty());
}

TEST_F(PolicyBundleCommand, ActivateInPlaceThenCurrent) {
  std::string b = write("b.json", publish());
  std::string ids = authorities({key->kid()});
  // The second run reads the state the first run wrote. Activating the same bundle again must
  // leave the versions at {1}, and both runs print exactly what they write.
  for (int i = 0; i < 2; ++i) {
    auto r = run(
        {"--activate", b, "--authorities", ids, "--registry", "state.json", "--out", "state.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, read("state.json"));
    expect_report_form(r.out);
  }
  PolicyRegistry state = PolicyRegistry::from_dict(parse_json(read("state.json")));
  EXPECT_EQ(state.versions(kPolicy), (std::vector<std::int64_t>{1}));

  auto current = run({"--current", "state.json", "--policy-id", kPolicy});
  EXPECT_EQ(current.status, 0) << current.err;
  EXPECT_EQ(parse_json(current.out).at("version"), 1);
  auto none = run({"--current", "state.json", "--policy-id", "urn:other"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "{\"current\": null}\n");

  // a failed activation leaves the --out file as it was
  const std::string before = read("state.json");
  // Published under a key absent from ids, so the activation below is refused.
  std::string foreign = write(
      "foreign.json",
      Value(PolicyAuthority(std::make_shared<const Ed25519KeyPair>(Ed25519KeyPair::generate()))
                .publish(kPolicy, {rule()}, {.ttl_seconds = 60})));
  auto refused = run({"--activate", foreign, "--authorities", ids, "--registry", "state.json",
                      "--out", "state.json"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(read("state.json"), before);
}

// An --out file that cannot be written is named with the system's reason,
// before anything is printed.
TEST_F(PolicyBundleCommand, AnOutFileThatCannotBeWrittenIsNamed) {
  std::string b = write("b.json", publish());
  std::string ids = authorities({key->kid()});
  // A regular file named "plain", so a path under it fails with ENOTDIR.
  write("plain", Value(1));
  const std::set<std::string> files = names();
  const struct {
    std::string out, reason;
  } cases[] = {
      {"absent/state.json", "No such file or directory"},
      {"plain/state.json", "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    auto r = run({"--activate", b, "--authorities", ids, "--out", c.out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quorvanta-policy-bundle: cannot write " + c.out + ": " + c.reason + "\n");
    EXPECT_EQ(r.out, "");
    // Neither the target nor a temporary file may appear after the failure.
    EXPECT_EQ(names(), files);
  }
}

TEST_F(PolicyBundleCommand, OutFilesGoThroughATemporaryFileOfTheirOwn) {
  std::string b = write("b.json", publish());
  std::string ids = authorities({key->kid()});
  struct Case {
    const char* name;
    std::string registry, out;
    std::set<std::string> others;  // files beside it that must stay as they are
  } cases[] = {
      {"an --out file named like a temporary file", "X.tmp", "X.tmp", {}},
      {"an input named like the old temporary file", "st.tmp", "st.json", {"st.tmp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> before;
    for (const auto& o : c.others) {
      write(o, Value(PolicyRegistry(TrustedSet{key->kid()}).to_dict()));
      before[o] = read(o);
    }
    std::set<std::string> expected = names();
    expected.insert(c.out);
    auto r = run({"--activate", b, "--authorities", ids, "--registry", c.registry, "--out", c.out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read(c.out), r.out);
    for (const auto& o : c.others) EXPECT_EQ(read(o), before[o]) << o;
    EXPECT_EQ(names(), expected);
    // A failed activation leaves the --out file and its neighbours alone.
    const std::string kept = read(c.out);
    // missing.json makes the run fail before staging, so neither the target nor its neighbours may
    // change.
    auto refused = run({"--activate", "missing.json", "--authorities", ids, "--registry",
                        c.registry, "--out", c.out});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(read(c.out), kept);
    EXPECT_EQ(names(), expected);
  }
}

TEST_F(PolicyBundleCommand, AReportThatCannotBeWrittenFailsAndWritesNoFile) {
  std::string b = write("b.json", publish());
  std::string ids = authorities({key->kid()});
  write("state.json", Value(PolicyRegistry(TrustedSet{key->kid()}).to_dict()));
  const std::string before = read("state.json");
  const std::set<std::string> files = names();
  // One mode without --out, one with it, one that reads the state, and an analysis. Each must fail
  // with the same message when standard output is full.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--verify", b, "--authorities", ids},
                                             {"--activate", b, "--authorities", ids, "--registry",
                                              "state.json", "--out", "state.json"},
                                             {"--current", "state.json", "--policy-id", kPolicy},
                                             {"--analyze", b, "--authorities", ids}}) {
    SCOPED_TRACE(args[0]);
    auto r = run_to_full_device(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quorvanta-policy-bundle: cannot write standard output\n");
    // The --activate case names state.json as --out, so an unchanged file shows the staged write
    // was never committed.
    EXPECT_EQ(read("state.json"), before);
    EXPECT_EQ(names(), files);
  }
}

TEST_F(PolicyBundleCommand, ActivateAfterAnAuthorityRotation) {
  // The state holds version 1 from authority A; the fleet now trusts only
  // authority B, whose version 2 is activated on top of it.
  PolicyRegistry state_a(TrustedSet{key->kid()});
  state_a.activate(publish());
  write("stateA.json", Value(state_a.to_dict()));
  auto key_b = std::make_shared<const Ed25519KeyPair>(Ed25519KeyPair::generate());
  PolicyAuthority authority_b(key_b);
  write("b1.json",
        Value(authority_b.publish(kPolicy, {rule()}, {.version = 2, .ttl_seconds = 3600})));
  write("authB.json", Value(Array{Value(key_b->kid())}));
  // stateA.json is loaded with B's trust set only, yet A's version 1 survives the load and B's
  // version 2 is activated on top of it.
  auto r =
      run({"--activate", "b1.json", "--authorities", "authB.json", "--registry", "stateA.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const PolicyRegistry after = PolicyRegistry::from_dict(parse_json(r.out));
  EXPECT_EQ(after.versions(kPolicy), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(after.current_version(kPolicy), 2);
}

TEST_F(PolicyBundleCommand, ExpiredCurrentIsNull) {
  Instant long_ago = Instant::from_utc(2020, 1, 1);
  PolicyRegistry r(TrustedSet{key->kid()});
  // Activated at one second past issue with a 60-second TTL. Run now, the bundle has long passed
  // not_after, so --current reports null.
  r.activate(publish({.issued_at = long_ago, .ttl_seconds = 60}), long_ago.plus_seconds(1));
  write("old.json", Value(r.to_dict()));
  auto none = run({"--current", "old.json", "--policy-id", kPolicy});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "{\"current\": null}\n");
}

TEST_F(PolicyBundleCommand, ModePrecedenceAndFirstOccurrence) {
  std::string b = write("b.json", publish());
  std::string ids = authorities({key->kid()});
  // --verify wins over --activate wherever they stand; activate's options are ignored
  auto r =
      run({"--activate", "nothing.json", "--out", "out.json", "--verify", b, "--authorities", ids});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(dir / "out.json"));
  // the first occurrence of an option counts
  auto first = run({"--verify", b, "--authorities", ids, "--authorities", "missing.json"});
  EXPECT_EQ(first.status, 0) << first.err;
  auto second = run({"--verify", b, "--authorities", "missing.json", "--authorities", ids});
  EXPECT_EQ(second.status, 1);
  // a value may start with "--"
  write_file_durably(dir / "--odd", read(ids));
  auto odd = run({"--verify", b, "--authorities", "--odd"});
  EXPECT_EQ(odd.status, 0) << odd.err;
}

TEST_F(PolicyBundleCommand, DistributeAndVerifyReport) {
  Value v1 = publish();
  std::string b = write("b.json", v1);
  std::string ids = authorities({key->kid()});
  Object fleet;
  // Inserted gate-b first, then gate-a, so the test does not rely on insertion order.
  fleet["gate-b"] = PolicyRegistry(TrustedSet{key->kid()}).to_dict();
  fleet["gate-a"] = PolicyRegistry(TrustedSet{key->kid()}).to_dict();
  write("fleet.json", Value(fleet));
  auto r = run({"--distribute", b, "--authorities", ids, "--registries", "fleet.json", "--out",
                "fleet2.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_report_form(r.out);
  Value report = parse_json(r.out);
  EXPECT_EQ(report.at("summary").at("applied_total"), 2);
  Value states = parse_json(read("fleet2.json"));
  EXPECT_EQ(PolicyRegistry::from_dict(states.at("gate-a")).versions(kPolicy),
            (std::vector<std::int64_t>{1}));
  write_file_durably(dir / "report.json", r.out);
  auto ok = run({"--verify-report", "report.json", "--bundle", b, "--authorities", ids});
  EXPECT_EQ(ok.status, 0) << ok.err;
  // On success, the verified report printed equals the report given.
  EXPECT_EQ(parse_json(ok.out), report);
  // Changing applied_total from 2 to 1 no longer matches the gates the report lists.
  report.as_object()["summary"].as_object()["applied_total"] = 1;
  write("report.json", report);
  auto bad = run({"--verify-report", "report.json", "--bundle", b, "--authorities", ids});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err,
            "quorvanta-policy-bundle: policy distribution report summary is inconsistent\n");
}

TEST_F(PolicyBundleCommand, AnalysisCoverageAndRequestSpace) {
  std::string b = write("b.json", publish());
  std::string ids = authorities({key->kid()});
  auto analysis = run({"--analyze", b, "--authorities", ids});
  EXPECT_EQ(analysis.status, 0) << analysis.out << analysis.err;
  expect_report_form(analysis.out);

  auto evaluated = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"--coverage", b, "--authorities", ids};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  };
  // With the other dimensions left at one default value each, two agents give two requests.
  // Capping at 1 cuts that to one.
  auto two = evaluated({"--agents", "a,b"});
  EXPECT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(parse_json(two.out).at("summary").at("evaluated"), 2);
  auto one = evaluated({"--agents", "a,b", "--max-requests", "1"});
  EXPECT_EQ(parse_json(one.out).at("summary").at("evaluated"), 1);
  // Zero, a fraction, non-numeric text, and a number too large for 64 bits must each give status 1
  // and nothing on out.
  for (const char* bad : {"0", "1.5", "abc", "99999999999999999999"}) {
    auto r = evaluated({"--max-requests", bad});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.out, "") << bad;
    EXPECT_FALSE(r.err.empty()) << bad;
  }
  // an empty element is kept, and then refused as a blank agent
  auto blank = evaluated({"--agents", "a,,b"});
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.out, "");

  Object labelled;
  // The audit input maps labels to bundles, here a single bundle read back from b.json.
  labelled["one"] = parse_json(read(b));
  write("bundles.json", Value(labelled));
  auto audit = run({"--audit-summary", "bundles.json", "--authorities", ids});
  EXPECT_EQ(audit.status, 0) << audit.out << audit.err;
  expect_report_form(audit.out);
}

TEST_F(PolicyBundleCommand, SelfTest) {
  // On success the self-test prints nothing to either stream.
  auto r = run({"--self-test"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace quorvanta
