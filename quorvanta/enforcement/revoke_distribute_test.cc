// Runs the built quorvanta-revoke-distribute on files in a temporary
// directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quorvanta/core/envelope.h"
#include "quorvanta/core/files.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/core/time.h"
#include "quorvanta/enforcement/revocation.h"
#include "quorvanta/enforcement/revocation_bundle.h"
#include "quorvanta/enforcement/revocation_distribution.h"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;

// A fixed instant makes the entries and the bundle's issued_at the same on every run.
const Instant kT0 = Instant::from_utc(2026, 6, 1, 9, 0, 0);
// The exact text, with its line break, that a usage error writes to standard error.
const std::string kUsage =
    "usage: quorvanta-revoke-distribute <bundle.json> <gates.json> <authorities.json>\n";

void write(const fs::path& p, std::string_view bytes) { write_file_durably(p, bytes); }

// Runs the built binary from the build tree and returns its exit status and both output streams.
qvtest::ProgramRun run(const std::vector<std::string>& args) {
  return qvtest::run_program(
      qvtest::binary_dir() / "quorvanta" / "enforcement" / "quorvanta-revoke-distribute", args);
}

// The fixture signs a version-4 bundle revoking two capabilities with a fresh authority key. It
// writes three gates: two empty ones, and gate-a, which already holds the first capability with
// its own reason.
class RevokeDistributeCommand : public ::testing::Test {
 protected:
  RevokeDistributeCommand() {
    RevocationList list;
    list.revoke("quorvanta:cap:" + std::string(64, '1'),
                {.reason = "d\u00e9class\u00e9", .at = kT0});
    list.revoke("quorvanta:cap:" + std::string(64, '2'), {.at = kT0});
    bundle_ = Value(sign_revocation_bundle(
        build_revocation_bundle(list, authority_.kid(), {.version = 4, .issued_at = kT0}),
        authority_));
    RevocationList held;
    held.revoke("quorvanta:cap:" + std::string(64, '1'), {.reason = "own", .at = kT0});
    // The non-ASCII gate ids (é and an astral emoji) test how the report orders and escapes gate
    // ids.
    gates_ = Object{{"gate-\u00e9", RevocationList().to_dict()},
                    {"gate-\U0001F600", RevocationList().to_dict()},
                    {"gate-a", held.to_dict()}};
    write(dir_ / "bundle.json", to_compact_json(bundle_));
    write(dir_ / "gates.json", to_config_json(Value(gates_)));
    // The authorities file trusts only this fixture's key id.
    write(dir_ / "authorities.json", to_compact_json(Value(Array{Value(authority_.kid())})));
  }

  std::vector<std::string> files() const {
    return {(dir_ / "bundle.json").string(), (dir_ / "gates.json").string(),
            (dir_ / "authorities.json").string()};
  }

  qvtest::TempDir dir_;
  // A new key is made for each fixture, so the bundle id changes from run to run. The tests read
  // the id from the bundle or the output instead of hard-coding it.
  Ed25519KeyPair authority_ = Ed25519KeyPair::generate();
  Value bundle_;
  Object gates_;
};

// Zero, one or two arguments all exit 2 with the usage line and leave standard output empty.
TEST_F(RevokeDistributeCommand, UsageWithFewerThanThreeArguments) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"a"}, {files()[0], files()[1]}}) {
    const qvtest::ProgramRun r = run(args);
    EXPECT_EQ(r.status, 2) << args.size();
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
  }
}

// "--self-test" wins from any position, even next to extra arguments or file names that do not
// exist.
TEST_F(RevokeDistributeCommand, SelfTestInAnyPosition) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--self-test"},
                                             {"x", "--self-test"},
                                             {"a", "b", "c", "--self-test"},
                                             {"--self-test", "missing", "files", "here"}}) {
    const qvtest::ProgramRun r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Byte for byte, with the bundle id of this run's fresh key.
    const Value report = parse_json(r.out);
    const std::string id(report.at("bundle_id").as_string());
    // The id must be the prefix followed by 64 more characters.
    ASSERT_EQ(id.rfind("quorvanta:revocation-bundle:", 0), 0u);
    ASSERT_EQ(id.size(), std::string("quorvanta:revocation-bundle:").size() + 64);
    // The body shared by both acks, with keys in sorted order. It stops just after the opening
    // quote of gate_id so each ack can append its own gate name.
    const std::string ack = R"(
      "added_count": 1,
      "already_present": 0,
      "applied": true,
      "bundle_id": ")" + id +
                            R"(",
      "detail": null,
      "gate_id": ")";
    EXPECT_EQ(r.out, R"({
  "acks": [
    {)" + ack + R"(gate-1"
    },
    {)" + ack + R"(gate-2"
    }
  ],
  "bundle_id": ")" + id + R"(",
  "bundle_version": 1,
  "overall_result": "PASS",
  "schema_version": "0.1",
  "summary": {
    "added_total": 2,
    "already_present_total": 0,
    "gates": 2
  },
  "type": "quorvanta:RevocationDistributionReport"
}
)");
  }
}

TEST_F(RevokeDistributeCommand, DistributesAndPrintsTheReport) {
  const std::string gates_before = read_file_bytes(dir_ / "gates.json");
  std::vector<std::string> args = files();
  // The extra argument is accepted and ignored, since the grammar does not refuse extras.
  args.push_back("ignored extra argument");
  const qvtest::ProgramRun r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string id(bundle_.at("payload").at("bundle_id").as_string());
  // Builds one ack block at the report's indentation.
  const auto ack = [&](int added, int present, const std::string& gate) {
    return "    {\n      \"added_count\": " + std::to_string(added) +
           ",\n      \"already_present\": " + std::to_string(present) +
           ",\n      \"applied\": true,\n      \"bundle_id\": \"" + id +
           "\",\n      \"detail\": null,\n      \"gate_id\": \"" + gate + "\"\n    }";
  };
  // Gate ids in code-point order, non-ASCII escaped (astral characters as
  // a surrogate pair).
  EXPECT_EQ(r.out, "{\n  \"acks\": [\n" + ack(1, 1, "gate-a") + ",\n" + ack(2, 0, "gate-\\u00e9") +
                       ",\n" + ack(2, 0, "gate-\\ud83d\\ude00") + "\n  ],\n  \"bundle_id\": \"" +
                       id +
                       "\",\n  \"bundle_version\": 4,\n  \"overall_result\": \"PASS\",\n"
                       "  \"schema_version\": \"0.1\",\n  \"summary\": {\n"
                       "    \"added_total\": 5,\n    \"already_present_total\": 1,\n"
                       "    \"gates\": 3\n  },\n"
                       "  \"type\": \"quorvanta:RevocationDistributionReport\"\n}\n");
  // The same bytes as the library's report, which the auditor accepts.
  GateRevocationLists gates;
  // Rebuilds the same gates in-process so the command's output can be compared with the library's
  // report.
  for (const auto& kv : gates_) {
    gates[std::string(kv.key())] =
        std::make_shared<RevocationList>(RevocationList::from_dict(kv.value()));
  }
  const auto report =
      RevocationDistributor({.trusted_authorities = {authority_.kid()}}).distribute(bundle_, gates);
  EXPECT_EQ(r.out, to_report_json(Value(report.to_dict())));
  // The printed report must also verify against the signed bundle.
  EXPECT_EQ(qvtest::written([&] { verify_distribution_report(parse_json(r.out), bundle_); }),
            "no error");
  // The lists are not written back.
  EXPECT_EQ(read_file_bytes(dir_ / "gates.json"), gates_before);
}

TEST_F(RevokeDistributeCommand, EveryFailureExitsOneWithNothingOnStdout) {
  const fs::path p = dir_.path();
  // A lone 0xFF byte is never valid in UTF-8.
  write(p / "bad-utf8.json", "[\"\xff\"]");
  write(p / "not-json.json", "{\"a\": ");
  write(p / "array.json", "[]");
  write(p / "text.json", "\"gates\"");
  write(p / "wrong-list.json",
        R"({"gate-1": {"type": "quorvanta:Other", "schema_version": "0.1"}})");
  write(p / "list-not-object.json", R"({"gate-1": [1]})");
  write(p / "entry-no-at.json",
        R"({"gate-1": {"type": "quorvanta:RevocationList", "schema_version": "0.1",
            "entries": [{"capability_id": "c"}]}})");
  write(p / "authorities-object.json", R"({"a": 1})");
  write(p / "authorities-mixed.json", R"(["a", 5])");
  // An empty array reads as a valid authorities file, but the distributor then refuses the
  // bundle's authority.
  write(p / "authorities-empty.json", "[]");
  // 100000 nested brackets: the run must still exit 1 with a message rather than crash.
  write(p / "deep.json", std::string(100000, '[') + std::string(100000, ']'));
  Value tampered = bundle_;
  // The version is changed after signing, so the signature no longer matches ("invalid
  // signature").
  tampered.as_object()["payload"].as_object()["version"] = 5;
  write(p / "tampered.json", to_compact_json(tampered));
  const std::string gates_before = read_file_bytes(p / "gates.json");

  const std::vector<std::string> f = files();
  const std::string missing = (p / "missing.json").string();
  // The system's error text for a file that does not exist.
  const std::string absent = ": No such file or directory";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // When empty, only the exit status, the empty standard output and a non-empty standard error
    // ending in a line break are checked, because parse messages are not fixed here.
    std::string message;  // standard error less the program's name and the line break
  };
  const auto in = [&](const char* name) { return (p / name).string(); };
  const std::vector<Case> cases = {
      {"missing bundle", {missing, f[1], f[2]}, "cannot read " + missing + absent},
      {"missing gates", {f[0], missing, f[2]}, "cannot read " + missing + absent},
      {"missing authorities", {f[0], f[1], missing}, "cannot read " + missing + absent},
      {"a directory", {p.string(), f[1], f[2]}, "cannot read " + p.string() + ": Is a directory"},
      {"a directory as authorities",
       {f[0], f[1], p.string()},
       "cannot read " + p.string() + ": Is a directory"},
      {"invalid UTF-8",
       {in("bad-utf8.json"), f[1], f[2]},
       in("bad-utf8.json") + " is not valid UTF-8"},
      {"bundle not JSON", {in("not-json.json"), f[1], f[2]}, ""},
      {"too deep", {in("deep.json"), f[1], f[2]}, ""},
      {"bundle not an object", {in("array.json"), f[1], f[2]}, "signed envelope must be an object"},
      {"bundle tampered", {in("tampered.json"), f[1], f[2]}, "invalid signature"},
      {"gates an array",
       {f[0], in("array.json"), f[2]},
       "gates file must be an object of revocation lists"},
      {"gates a text",
       {f[0], in("text.json"), f[2]},
       "gates file must be an object of revocation lists"},
      {"gates not JSON", {f[0], in("not-json.json"), f[2]}, ""},
      {"wrong list type", {f[0], in("wrong-list.json"), f[2]}, "wrong revocation list type"},
      {"list not an object",
       {f[0], in("list-not-object.json"), f[2]},
       "revocation list must be an object"},
      {"entry without at", {f[0], in("entry-no-at.json"), f[2]}, "'at'"},
      {"authorities an object",
       {f[0], f[1], in("authorities-object.json")},
       "authorities file must be an array of key ids"},
      {"authorities with a number",
       {f[0], f[1], in("authorities-mixed.json")},
       "authorities file must be an array of key ids"},
      {"no authorities",
       {f[0], f[1], in("authorities-empty.json")},
       "untrusted revocation authority"},
  };
  for (const auto& c : cases) {
    const qvtest::ProgramRun r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    // Asserting first keeps back() from being called on an empty string.
    ASSERT_FALSE(r.err.empty()) << c.name;
    EXPECT_EQ(r.err.back(), '\n') << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(r.err, "quorvanta-revoke-distribute: " + c.message + "\n") << c.name;
    }
  }
  // None of the failing runs changes the gates file.
  EXPECT_EQ(read_file_bytes(p / "gates.json"), gates_before);
}

TEST_F(RevokeDistributeCommand, AReportThatCannotBeWrittenFails) {
  for (std::vector<std::string> args : {files(), std::vector<std::string>{"--self-test"}}) {
    // `sh -c` takes the binary's path as $0 and the original arguments as "$@". It then runs the
    // program with standard output on /dev/full, where every write fails.
    args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" >/dev/full",
                               (qvtest::binary_dir() / "quorvanta" / "enforcement" /
                                "quorvanta-revoke-distribute")
                                   .string()});
    const qvtest::ProgramRun r = qvtest::run_program("/bin/sh", args);
    EXPECT_EQ(r.status, 1) << args.back();
    // A real run and the self-test must both turn the failed write into exit status 1 and this
    // message.
    EXPECT_EQ(r.err, "quorvanta-revoke-distribute: cannot write the report\n") << args.back();
  }
}

}  // namespace
}  // namespace quorvanta
