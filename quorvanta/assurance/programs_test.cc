// Every program of the build answers "--version" and "--help" the same way,
// without doing its work. The list of programs is the build's own (one
// "<name> <path>" line each), so a new program is held to this as soon as
// it exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/core/version.h"

namespace {

struct Program {
  std::string name;
  std::string path;
};

std::vector<Program> programs() {
  std::ifstream in(QV_PROGRAM_LIST);
  std::vector<Program> out;
  Program p;
  while (in >> p.name >> p.path) out.push_back(p);
  return out;
}

// How a program answers a lone "--help" or "-h", where that differs from
// the rule (usage on standard output, status 0). The stand-alone gate hands
// every argument to the serve command; the two file commands treat any
// argument list outside their usage table as a usage error.
struct HelpAnswer {
  int status = 0;
  bool on_stdout = true;
  std::string usage_of = {};  // the program named in the usage line
};
const std::map<std::string, HelpAnswer> kHelpExceptions = {
    {"quorvanta-gate", {.usage_of = "quorvanta-serve"}},
    {"quorvanta-policy-bundle", {.status = 2, .on_stdout = false}},
    {"quorvanta-revoke-distribute", {.status = 2, .on_stdout = false}},
};

TEST(Programs, TheBuildListsEveryInstalledProgram) {
  std::vector<std::string> names;
  for (const auto& p : programs()) names.push_back(p.name);
  for (const char* expected :
       {"quorvanta-serve", "quorvanta-init", "quorvanta-gate", "quorvanta-policy-bundle",
        "quorvanta-revoke-distribute", "quorvanta-conformance", "quorvanta-redteam",
        "quorvanta-fuzz", "quorvanta-boundary-check"})
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
}

TEST(Programs, VersionNamesTheProgramAndThePackageVersion) {
  for (const auto& p : programs()) {
    SCOPED_TRACE(p.name);
    const auto r = qvtest::run_program(p.path, {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, p.name + " " + std::string(quorvanta::kVersion) + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Programs, HelpWritesTheUsageWithoutDoingTheWork) {
  for (const auto& p : programs()) {
    HelpAnswer want;
    if (auto it = kHelpExceptions.find(p.name); it != kHelpExceptions.end()) want = it->second;
    const std::string usage = "usage: " + (want.usage_of.empty() ? p.name : want.usage_of);
    for (const char* flag : {"--help", "-h"}) {
      SCOPED_TRACE(p.name + " " + flag);
      const auto r = qvtest::run_program(p.path, {flag});
      EXPECT_EQ(r.status, want.status) << r.err;
      const std::string& text = want.on_stdout ? r.out : r.err;
      EXPECT_EQ(text.rfind(usage, 0), 0u) << text;
      EXPECT_EQ(want.on_stdout ? r.err : r.out, "");
      // No report, no start-up line: the program did not run.
      EXPECT_EQ(text.find("overall_result"), std::string::npos);
      EXPECT_EQ(text.find("listening"), std::string::npos);
    }
  }
}

// A program that cannot read or write a file it was given says so in one
// line that names the program, the file and the system's reason: a file
// that is missing, and one that cannot be read or written even by root (a
// directory in its place, a link loop, a directory path through a file).
// The gate's start-up failures keep their own fixed form.
TEST(Programs, FileFailuresNameTheProgramTheFileAndTheReason) {
  namespace fs = std::filesystem;
  const qvtest::TempDir tmp;
  const fs::path missing = tmp.path() / "absent.json";
  const fs::path dir = tmp.path() / "a-directory";
  const fs::path loop = tmp.path() / "loop.json";
  const fs::path file = tmp.path() / "plain";
  fs::create_directory(dir);
  fs::create_symlink(loop, loop);
  std::ofstream(file) << "x";
  // A deployment whose config.json is a link loop; one whose README.md is a
  // directory with something in it.
  const fs::path looped = tmp.path() / "looped-config";
  fs::create_directory(looped);
  std::ofstream(looped / "policy.json") << "{}";
  fs::create_symlink(looped / "config.json", looped / "config.json");
  const fs::path blocked = tmp.path() / "blocked-readme";
  fs::create_directories(blocked / "README.md" / "inside");

  const std::string absent = ": No such file or directory\n";
  const std::string is_dir = ": Is a directory\n";
  const std::string loops = ": Too many levels of symbolic links\n";
  const struct {
    const char* program;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"quorvanta-policy-bundle",
       {"--verify", missing, "--authorities", missing},
       "quorvanta-policy-bundle: cannot read " + missing.string() + absent},
      {"quorvanta-policy-bundle",
       {"--analyze", dir, "--authorities", missing},
       "quorvanta-policy-bundle: cannot read " + dir.string() + is_dir},
      {"quorvanta-revoke-distribute",
       {missing, missing, missing},
       "quorvanta-revoke-distribute: cannot read " + missing.string() + absent},
      {"quorvanta-revoke-distribute",
       {dir, missing, missing},
       "quorvanta-revoke-distribute: cannot read " + dir.string() + is_dir},
      {"quorvanta",
       {"kid", missing},
       "quorvanta: error: NotFound: cannot read " + missing.string() + absent},
      {"quorvanta",
       {"verify-receipts", dir, missing},
       "quorvanta: error: NotFound: cannot read " + dir.string() + is_dir},
      {"quorvanta-init",
       {"--dir", file / "deploy"},
       "quorvanta-init: error: cannot create " + (file / "deploy").string() +
           ": Not a directory\n"},
      {"quorvanta-init",
       {"--dir", blocked},
       "quorvanta-init: error: cannot write " + (blocked / "README.md").string() + is_dir},
      {"quorvanta-serve",
       {"--dir", looped},
       "启动失败: cannot read " + (looped / "config.json").string() + loops},
      {"quorvanta-gate",
       {"--dir", looped},
       "启动失败: cannot read " + (looped / "config.json").string() + loops},
  };
  std::map<std::string, std::string> paths;
  for (const auto& p : programs()) paths[p.name] = p.path;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args[0] + " " + c.args[1]);
    ASSERT_TRUE(paths.count(c.program));
    const auto r = qvtest::run_program(paths[c.program], c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
