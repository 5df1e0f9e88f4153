/*
 * Tests IndependentVerification against fake siblings: /bin/sh scripts named node, go and
 * quorvanta in a temporary bin folder, which log each call and answer with per-step replies. The
 * table-driven test feeds these replies to run() and checks the result object, the number of calls
 * each fake saw, that the artefact directory is gone afterwards, and that no hung process
 * survives. Other tests cover the exact command lines and environment, artefact errors raised
 * before any call, the form of the nine artefact files, the real siblings when node and go are
 * installed, and the `quorvanta` program as a third verifier.
 */
#include "quorvanta/assurance/independent_verification.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "quorvanta/core/process.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/core/time.h"
#include "quorvanta/enforcement/receipts.h"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both the signer and the capability issuer are built on one key pair, so issuers.json must list
// the authority's kid. Members are initialised in declaration order, so `authority` must stay
// declared before `issuer`, which copies the pointer.
struct Keys {
  std::shared_ptr<const Ed25519KeyPair> authority =
      std::make_shared<const Ed25519KeyPair>(Ed25519KeyPair::generate());
  CapabilityIssuer issuer{authority};
};

// The ids are fixed so the logged command lines can be compared literally. `context` and
// `issued_at` are open so one test can add a non-ASCII note and another can make the request
// stale.
ActionRequest base_request(Value context = Object(),
                           std::optional<Instant> issued_at = std::nullopt) {
  return ActionRequest(ActionRequestInit{.request_id = "urn:quorvanta:conformance:independent:base",
                                         .agent = "urn:quorvanta:conformance:agent:1",
                                         .target = "urn:quorvanta:conformance:target:door-7",
                                         .action = "open",
                                         .purpose = "delivery",
                                         .issued_at = issued_at,
                                         .context = std::move(context)});
}

// A file that was never created gives an empty vector, because the stream fails at once; calls()
// of a tool that never ran is therefore empty rather than an error.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> lines;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What a fake sibling does on one call.
struct Reply {
  std::string out;
  std::string err;
  int status = 0;
  bool hang = false;  // starts a background sleeper, records both pids, sleeps
};
// capability, receipts, policy bundle, current, rollback.
using Replies = std::array<Reply, 5>;
// The values index Replies and match the step numbers 0 to 4 that the fake script selects in its
// case statement.
enum Step { kCapability, kReceipts, kBundle, kCurrent, kRollback };

// The receipts reply puts a line before its marker and ends each stdout with a newline, so a pass
// does not depend on the marker being the whole output. Every stderr is non-empty, yet a pass
// still reads "cross-verified".
Replies good() {
  return {{{"CAPABILITY VALID\n", "capability stderr"},
           {"checked\nRECEIPT CHAIN VALID\n", "receipts stderr"},
           {"POLICY BUNDLE VALID\n", "bundle stderr"},
           {"{\"version\": 2, \"policy_id\": \"p\"}\n", "current stderr"},
           {"{\"version\": 1}\n", "rollback stderr"}}};
}
// Starts from an all-good row and replaces the reply for a single step.
Replies good_but(Step step, Reply reply) {
  Replies r = good();
  r[step] = std::move(reply);
  return r;
}

// The bytes as a printf %b argument: every byte an octal escape.
std::string octal(std::string_view bytes) {
  // Turns each byte into \0 plus three octal digits, so that printf '%b' writes it back unchanged,
  // quotes and invalid UTF-8 included. For example, "A" (65) becomes \0101. This needs six bytes
  // of buf, counting the NUL.
  std::string out;
  char buf[8];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "\\0%03o", c);
    out += buf;
  }
  return out;
}

struct Layout {
  bool entries = true;  // cli.mjs and cmd/quorvanta-verify below the root
  bool tools = true;    // node and go on the search path
  bool broken = false;  // the tools have an interpreter line that cannot run
};

// A fixture root with the siblings' entry points and a bin folder with a
// fake `node` and `go`: /bin/sh scripts that log each call (working
// directory, the Go settings, QV_EXTRA, the arguments) to <tool>.log and
// answer with the row's replies.
class FakeSiblings {
 public:
  // The Go entry point is only a directory; the JS entry is a file. A quorvanta script is written
  // as well, but it runs only when a test names it. owner_all makes the scripts executable.
  explicit FakeSiblings(const Replies& replies, Layout layout = {}) {
    fs::create_directories(dir_ / "bin");
    if (layout.entries) {
      fs::create_directories(dir_ / "implementations/quorvanta-js/src");
      std::ofstream(dir_ / "implementations/quorvanta-js/src/cli.mjs") << "// fake\n";
      fs::create_directories(dir_ / "implementations/quorvanta-go/cmd/quorvanta-verify");
    }
    if (layout.tools) {
      for (const char* tool : {"node", "go", "quorvanta"}) {
        const fs::path p = program(tool);
        std::ofstream(p) << script(tool, replies, layout.broken);
        fs::permissions(p, fs::perms::owner_all);
      }
    }
  }

  fs::path root() const { return dir_.path(); }
  // The search path holds only the fixture's bin folder, so a node or go installed on the host can
  // never be picked up.
  std::string search_path() const { return (dir_ / "bin").string(); }
  fs::path program(const std::string& tool) const { return dir_ / "bin" / tool; }
  std::vector<std::string> calls(const std::string& tool) const {
    return lines_of(dir_ / (tool + ".log"));
  }
  std::vector<std::string> hung_pids() const { return lines_of(dir_ / "pids"); }

  // The GOPROXY given here must reach node unchanged and be overridden to "off" for go, while
  // QV_EXTRA shows that the added environment reaches both. An empty quorvanta_program means there
  // is no third check.
  IndependentVerificationOptions options(std::chrono::milliseconds timeout = 120s) const {
    return {.root = root(),
            .search_path = search_path(),
            .timeout = timeout,
            .environment = {{"GOPROXY", "https://proxy.invalid"}, {"QV_EXTRA", "extra"}},
            .quorvanta_program = fs::path()};
  }

 private:
  // IFS='|' makes "$*" join the arguments with '|', which gives the args= form the tests parse.
  // The step loop keeps the last match, so the rollback call (current-policy-version
  // …/policy-bundles.json …/policy-revoked.json) ends on step 4, not step 3. Arguments that match
  // no step fall through to exit 99.
  std::string script(const std::string& tool, const Replies& replies, bool broken) const {
    std::ostringstream s;
    // A missing interpreter makes exec of the script fail with ENOENT, before any line of it runs
    // or logs.
    s << (broken ? "#!/nonexistent/sh\n" : "#!/bin/sh\n");
    s << "old=$IFS; IFS='|'\n"
      << "printf 'cwd=%s env=%s,%s,%s,%s args=%s\\n' \"$(pwd -P)\" \"${GOPROXY-}\" \"${GOFLAGS-}\" "
         "\"${GOTOOLCHAIN-}\" \"${QV_EXTRA-}\" \"$*\" >> '"
      << (dir_ / (tool + ".log")).string() << "'\n"
      << "IFS=$old\n"
      << "step=\n"
      << "for a in \"$@\"; do case \"$a\" in\n"
      << "  verify-capability) step=0;; verify-receipts) step=1;; verify-policy-bundle) step=2;;\n"
      << "  current-policy-version) step=3;; */policy-revoked.json) step=4;;\n"
      << "esac; done\n"
      << "case \"$step\" in\n";
    for (int i = 0; i < 5; ++i) {
      const Reply& r = replies[static_cast<std::size_t>(i)];
      s << i << ")\n"
        << "  printf '%b' '" << octal(r.out) << "'\n"
        << "  printf '%b' '" << octal(r.err) << "' >&2\n";
      // Records the background sleeper's pid and the shell's own pid ($$), then blocks. Both pids
      // must be gone after the time-out, which shows that the whole process group was killed and
      // not just the direct child.
      if (r.hang)
        s << "  sleep 100 & echo $! >> '" << (dir_ / "pids").string() << "'\n"
          << "  echo $$ >> '" << (dir_ / "pids").string() << "'\n"
          << "  sleep 100\n";
      s << "  exit " << r.status << ";;\n";
    }
    s << "esac\nexit 99\n";
    return s.str();
  }

  qvtest::TempDir dir_;
};

// The temporary directory a logged call was handed its files in.
fs::path artefact_dir(const std::string& logged_call) {
  // Only valid on a capability call: it skips "args=" (5 characters) and "verify-capability|" (18
  // characters), takes the first path up to the next '|', which is capability.json, and returns
  // that file's folder.
  const auto args = logged_call.substr(logged_call.find("args=") + 5);
  const auto file = args.substr(args.find("verify-capability|") + 18);
  return fs::path(file.substr(0, file.find('|'))).parent_path();
}

// Rollback has no column of its own: as the rows show, a wrong rollback answer turns
// policy_current_version to FAIL.
Object expected_check(std::string_view tool, std::array<const char*, 4> statuses,
                      std::string_view detail) {
  Object c;
  c["tool"] = tool;
  c["capability"] = statuses[0];
  c["receipts"] = statuses[1];
  c["policy_bundle"] = statuses[2];
  c["policy_current_version"] = statuses[3];
  c["detail"] = detail;
  return c;
}

// The search resumes after the inserted text, so a replacement that itself contains "@" is not
// scanned again.
void replace_all(std::string& s, std::string_view from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

TEST(IndependentVerification, RecordsEachSiblingsAnswers) {
  constexpr std::array<const char*, 4> kPass = {"PASS", "PASS", "PASS", "PASS"};
  constexpr std::array<const char*, 4> kError = {"ERROR", "ERROR", "ERROR", "ERROR"};
  constexpr std::array<const char*, 4> kSkip = {"SKIP", "SKIP", "SKIP", "SKIP"};
  // Undecodable bytes first (a lone 0xFF, a truncated three-byte sequence),
  // then 197 characters, then "é" as the 200th and 201st characters.
  std::string long_err = "\xFF\xE2\x82" + std::string(197, 'x') + "\xC3\xA9\xC3\xA9 and more";
  // Expected detail: each undecodable run becomes U+FFFD (EF BF BD), then come the 197 x's and one
  // "é", for 2 + 197 + 1 = 200 characters. The second "é" and the rest are cut away.
  std::string long_detail = "\xEF\xBF\xBD\xEF\xBF\xBD" + std::string(197, 'x') + "\xC3\xA9";

  struct Row {
    const char* name;
    Replies replies;
    std::array<const char*, 4> statuses;
    std::string detail;  // "@" stands for the fake's path
    // The hang row expects 2 calls: capability succeeds, receipts hangs, and the last three are
    // never made. A sibling that cannot start logs nothing, so that row expects 0.
    int calls = 5;       // made to each sibling
    Layout layout = {};
    std::chrono::milliseconds timeout = 120s;
  } rows[] = {
      {"all pass", good(), kPass, "cross-verified"},
      {"version 2.0 counts as the number 2",
       good_but(kCurrent, {"{\"version\": 2.0}", "current stderr"}), kPass, "cross-verified"},
      {"capability text wrong, receipts rejected too",
       [] {
         // When two steps fail, the expected detail is the stderr of the first failing call, here
         // the capability complaint, and not the later receipts one.
         Replies r = good_but(kCapability, {"capability looks fine\n", "capability complaint"});
         r[kReceipts] = {"", "receipts complaint", 1};
         return r;
       }(),
       {"FAIL", "FAIL", "PASS", "PASS"},
       "capability complaint"},
      {"receipts marker with a failing status",
       good_but(kReceipts, {"RECEIPT CHAIN VALID\n", "exit 2", 2}),
       {"PASS", "FAIL", "PASS", "PASS"},
       "exit 2"},
      {"policy bundle refused",
       good_but(kBundle, {"POLICY BUNDLE INVALID\n", "bad signature"}),
       {"PASS", "PASS", "FAIL", "PASS"},
       "bad signature"},
      {"current prints a bare 2",
       good_but(kCurrent, {"2\n", "current stderr"}),
       {"PASS", "PASS", "PASS", "FAIL"},
       "current stderr"},
      {"current prints the text \"2\"",
       good_but(kCurrent, {"{\"version\": \"2\"}", "current stderr"}),
       {"PASS", "PASS", "PASS", "FAIL"},
       "current stderr"},
      {"current prints an array",
       good_but(kCurrent, {"[{\"version\": 2}]", "current stderr"}),
       {"PASS", "PASS", "PASS", "FAIL"},
       "current stderr"},
      {"current prints no JSON",
       good_but(kCurrent, {"version 2\n", ""}),
       {"PASS", "PASS", "PASS", "FAIL"},
       ""},
      {"rollback prints version 2 again",
       good_but(kRollback, {"{\"version\": 2}\n", "rollback stderr"}),
       {"PASS", "PASS", "PASS", "FAIL"},
       "rollback stderr"},
      {"rollback prints true",
       good_but(kRollback, {"{\"version\": true}\n", "rollback stderr"}),
       {"PASS", "PASS", "PASS", "FAIL"},
       "rollback stderr"},
      {"long stderr is cut on characters",
       good_but(kCapability, {"", long_err, 1}),
       {"FAIL", "PASS", "PASS", "PASS"},
       long_detail},
      {"a hanging call",
       good_but(kReceipts, {"", "", 0, true}),
       kError,
       "ProcessTimeout: @ timed out after 1 second",
       2,
       {},
       1s},
      {"a sibling that cannot start",
       good(),
       kError,
       "ProcessStartError: cannot start @: No such file or directory",
       0,
       {.broken = true}},
      {"neither tool on the search path",
       good(),
       kSkip,
       "toolchain unavailable",
       0,
       {.tools = false}},
      {"no entry points below the root",
       good(),
       kSkip,
       "toolchain unavailable",
       0,
       {.entries = false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeSiblings fakes(row.replies, row.layout);
    Keys keys;
    const Object result = IndependentVerification(fakes.options(row.timeout))
                              .run(*keys.authority, keys.issuer, base_request());

    // SKIP counts as passing, so the skip rows expect an overall PASS. Only the first status is
    // checked for ERROR because the error rows are ERROR in every column.
    const bool passing = std::string_view(row.statuses[0]) != "ERROR" &&
                         std::find_if(row.statuses.begin(), row.statuses.end(), [](const char* s) {
                           return std::string_view(s) == "FAIL";
                         }) == row.statuses.end();
    Object expected;
    expected["schema_version"] = "0.1";
    expected["overall_result"] = passing ? "PASS" : "FAIL";
    Array checks;
    // The fake node stands for quorvanta-js and the fake go for quorvanta-go. "@" becomes that
    // fake's own path, for example <root>/bin/node, as named in a time-out or start error.
    for (const char* tool : {"node", "go"}) {
      std::string detail = row.detail;
      replace_all(detail, "@", fakes.program(tool).string());
      checks.emplace_back(expected_check(
          tool == std::string("node") ? "quorvanta-js" : "quorvanta-go", row.statuses, detail));
    }
    expected["checks"] = std::move(checks);
    EXPECT_EQ(to_line_json(result, false), to_line_json(expected, false));

    for (const char* tool : {"node", "go"}) {
      const auto calls = fakes.calls(tool);
      EXPECT_EQ(calls.size(), static_cast<std::size_t>(row.calls)) << tool;
      if (!calls.empty()) {
        // The artefact folder must be gone even after an ERROR row, showing that it is removed on
        // the time-out path too.
        EXPECT_FALSE(fs::exists(artefact_dir(calls[0]))) << calls[0];
      }
    }
    // hung_pids() is empty unless a row hangs, so this loop checks only the hang row, where each
    // sibling leaves two pids: four in all.
    for (const std::string& pid : fakes.hung_pids())
      EXPECT_TRUE(qvtest::process_gone(pid)) << "left running: " << pid;
    if (row.replies[kReceipts].hang) {
      EXPECT_EQ(fakes.hung_pids().size(), 4u);
    }
  }
}

// Checks the exact argument lists of the five calls and the environment each fake sees, for both
// siblings.
TEST(IndependentVerification, CallsEachSiblingWithItsCommandLine) {
  FakeSiblings fakes(good());
  Keys keys;
  const Object result =
      IndependentVerification(fakes.options()).run(*keys.authority, keys.issuer, base_request());
  ASSERT_EQ(result.at("overall_result"), "PASS");

  const auto node = fakes.calls("node");
  const auto go = fakes.calls("go");
  ASSERT_EQ(node.size(), 5u);
  ASSERT_EQ(go.size(), 5u);
  const fs::path tmp = artefact_dir(node[0]);
  EXPECT_FALSE(fs::exists(tmp));
  auto file = [&](const char* name) { return (tmp / name).string(); };
  const std::vector<std::string> calls = {
      "verify-capability|" + file("capability.json") + "|" + file("request.json") + "|" +
          file("issuers.json"),
      "verify-receipts|" + file("receipts.json") + "|" + file("executors.json"),
      "verify-policy-bundle|" + file("policy-bundle-v2.json") + "|" +
          file("policy-authorities.json") + "|urn:quorvanta:conformance:independent:policy",
      "current-policy-version|" + file("policy-bundles.json"),
      "current-policy-version|" + file("policy-bundles.json") + "|" + file("policy-revoked.json"),
  };
  const std::string cli = (fakes.root() / "implementations/quorvanta-js/src/cli.mjs").string();
  // The script logs pwd -P, so the expected directories are canonicalised to match the resolved
  // paths.
  const std::string here = fs::canonical(fs::current_path()).string();
  const std::string go_dir = fs::canonical(fakes.root() / "implementations/quorvanta-go").string();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // node: in the caller's directory, the added environment as given.
    EXPECT_EQ(node[i],
              "cwd=" + here + " env=https://proxy.invalid,,,extra args=" + cli + "|" + calls[i]);
    // go: in its module, offline whatever the caller added.
    EXPECT_EQ(go[i], "cwd=" + go_dir +
                         " env=off,-mod=readonly,local,extra args=run|./cmd/quorvanta-verify|" +
                         calls[i]);
  }
}

// No sibling may be started when the artefacts cannot be made, and the library's own exception
// reaches the caller unchanged.
TEST(IndependentVerification, ArtefactFailuresPropagateBeforeAnyCall) {
  FakeSiblings fakes(good());
  Keys keys;
  // A request older than the engine accepts: the capability cannot be issued.
  const ActionRequest stale = base_request(Object(), utc_now().plus_seconds(-400));
  EXPECT_RAISES(PermissionDenied,
                IndependentVerification(fakes.options()).run(*keys.authority, keys.issuer, stale),
                "cannot issue a capability for a denied request");
  EXPECT_TRUE(fakes.calls("node").empty());
  EXPECT_TRUE(fakes.calls("go").empty());
}

TEST(IndependentArtefacts, NineOneLineAsciiFilesOfTheGivenInputs) {
  Keys keys;
  const ActionRequest request = base_request(Object{{"note", "caf\xC3\xA9"}});
  const auto files = generate_independent_artefacts(*keys.authority, keys.issuer, request);

  const std::vector<std::string> names = {
      "capability.json",         "request.json",        "issuers.json",
      "receipts.json",           "executors.json",      "policy-bundle-v2.json",
      "policy-authorities.json", "policy-bundles.json", "policy-revoked.json"};
  ASSERT_EQ(files.size(), names.size());
  std::map<std::string, std::string> by_name;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    EXPECT_EQ(f.name, names[i]);
    EXPECT_EQ(f.bytes.find('\n'), std::string::npos) << f.name;
    EXPECT_TRUE(std::all_of(f.bytes.begin(), f.bytes.end(), [](char c) { return (c & 0x80) == 0; }))
        << f.name;
    // One line with ", " and ": " and nothing else: the line form reads back to itself.
    EXPECT_EQ(to_line_json(parse_json(f.bytes), true), f.bytes) << f.name;
    by_name[f.name] = f.bytes;
  }
  EXPECT_EQ(by_name["request.json"], to_line_json(Value(request.to_dict()), true));
  EXPECT_NE(by_name["request.json"].find("caf\\u00e9"), std::string::npos);
  EXPECT_EQ(by_name["issuers.json"], "[\"" + keys.authority->kid() + "\"]");
  EXPECT_EQ(by_name["policy-revoked.json"], "[\"urn:quorvanta:conformance:independent:policy:2\"]");

  const Value capability = parse_json(by_name["capability.json"]);
  EXPECT_EQ(std::string(capability.at("kid").as_string()), keys.authority->kid());
  const Value executors = parse_json(by_name["executors.json"]);
  ASSERT_EQ(executors.as_array().size(), 1u);
  // The receipt executor's key is a fresh one, distinct from the authority, and the chain must
  // verify with just that key trusted.
  const std::string executor(executors.at(0).as_string());
  EXPECT_NE(executor, keys.authority->kid());
  const Value receipts = parse_json(by_name["receipts.json"]);
  EXPECT_EQ(receipts.as_array().size(), 2u);
  EXPECT_TRUE(verify_receipt_chain(receipts, {.trusted_executors = TrustedSet{executor}}));
  const Value bundles = parse_json(by_name["policy-bundles.json"]);
  ASSERT_EQ(bundles.as_array().size(), 2u);
  EXPECT_EQ(bundles.at(0).at("version"), 1);
  EXPECT_EQ(bundles.at(1).at("version"), 2);
  // The signed v2 bundle carries the same payload as the second entry of the two-version list.
  EXPECT_EQ(parse_json(by_name["policy-bundle-v2.json"]).at("payload"), bundles.at(1));
}

TEST(IndependentVerification, TheRealSiblingsCrossVerify) {
  const char* path = std::getenv("PATH");
  // Without node and go on PATH the test skips or fails, as QV_SKIP_OR_FAIL decides.
  if (path == nullptr || !find_executable("node", path) || !find_executable("go", path))
    QV_SKIP_OR_FAIL("node and go are needed to run the sibling verifiers");
  const fs::path build = qvtest::binary_dir() / "implementations";
  // With no root given, the siblings come from the installed location. GOCACHE and GOPATH point
  // into the build tree so the Go run has writable caches.
  IndependentVerification step(
      IndependentVerificationOptions{.environment = {{"GOCACHE", (build / "gocache").string()},
                                                     {"GOPATH", (build / "gopath").string()}}});
  Keys keys;
  const Object result = step.run(*keys.authority, keys.issuer, base_request());
  Object expected;
  expected["schema_version"] = "0.1";
  expected["overall_result"] = "PASS";
  // The build's own `quorvanta` program (linked beside this test) is the
  // third verifier.
  expected["checks"] =
      Array{expected_check("quorvanta-js", {"PASS", "PASS", "PASS", "PASS"}, "cross-verified"),
            expected_check("quorvanta-go", {"PASS", "PASS", "PASS", "PASS"}, "cross-verified"),
            expected_check("quorvanta", {"PASS", "PASS", "PASS", "PASS"}, "cross-verified")};
  EXPECT_EQ(to_line_json(result, false), to_line_json(expected, false));
}

// The `quorvanta` program, when named (or found), makes the same five calls
// with no prefix and adds its own check; a refusal there fails the step.
TEST(IndependentVerification, TheQuorvantaProgramIsAFurtherVerifier) {
  // One fixture supplies the siblings and a second one supplies only the quorvanta script, so its
  // log holds just the third verifier's calls.
  struct Row {
    const char* name;
    Replies replies;
    std::array<const char*, 4> statuses;
    const char* detail;
    const char* overall;
  } rows[] = {
      {"agrees", good(), {"PASS", "PASS", "PASS", "PASS"}, "cross-verified", "PASS"},
      {"refuses the bundle",
       good_but(kBundle, {"", "quorvanta: error: InvalidInput: invalid signature\n", 1}),
       {"PASS", "PASS", "FAIL", "PASS"},
       "quorvanta: error: InvalidInput: invalid signature\n",
       "FAIL"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeSiblings siblings(good());
    FakeSiblings quorvanta(row.replies);
    IndependentVerificationOptions options = siblings.options();
    options.quorvanta_program = quorvanta.program("quorvanta");
    Keys keys;
    const Object result =
        IndependentVerification(options).run(*keys.authority, keys.issuer, base_request());
    const Array& checks = result.at("checks").as_array();
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_EQ(to_line_json(checks[2], false),
              to_line_json(Value(expected_check("quorvanta", row.statuses, row.detail)), false));
    EXPECT_EQ(result.at("overall_result"), row.overall);

    const auto calls = quorvanta.calls("quorvanta");
    ASSERT_EQ(calls.size(), 5u);
    const fs::path tmp = artefact_dir(calls[0]);
    // The program is called with no interpreter or entry-point prefix: its arguments begin with
    // the subcommand itself.
    EXPECT_EQ(calls[0].substr(calls[0].find("args=")),
              "args=verify-capability|" + (tmp / "capability.json").string() + "|" +
                  (tmp / "request.json").string() + "|" + (tmp / "issuers.json").string());
  }
  // A named program that does not exist adds no check.
  FakeSiblings siblings(good());
  IndependentVerificationOptions options = siblings.options();
  // A named path that does not exist is treated like an absent program, so only the siblings' two
  // checks remain.
  options.quorvanta_program = siblings.root() / "no-such-program";
  Keys keys;
  EXPECT_EQ(IndependentVerification(options)
                .run(*keys.authority, keys.issuer, base_request())
                .at("checks")
                .as_array()
                .size(),
            2u);
}

}  // namespace
}  // namespace quorvanta
