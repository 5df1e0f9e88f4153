#include "quorvanta/core/cli.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quorvanta {
namespace {

const CommandLineGrammar kGrammar{
    .program = "quorvanta-example",
    .usage = "usage: quorvanta-example [-h] [--dir DIR] [--port PORT] [--demo] input",
    .description = "An example program",
    .options = {{.name = "dir", .metavar = "DIR", .help = "a folder", .default_value = "here"},
                {.name = "port", .metavar = "PORT", .integer = true},
                {.name = "demo", .help = "a switch"}},
    .positionals = {"input"},
};

struct Parsed {
  std::variant<CommandLine, int> result;
  std::string out, err;
};

Parsed run(std::vector<std::string> args, const CommandLineGrammar& grammar = kGrammar) {
  std::ostringstream out, err;
  auto r = parse_command_line(grammar, args, out, err);
  return {std::move(r), out.str(), err.str()};
}

TEST(CommandLineParser, ParsesOptionsSwitchesAndPositionals) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"in.json", "--dir", "/tmp/x", "--port", "8080", "--demo"},
           {"--dir=/tmp/x", "--port=8080", "--demo", "in.json"},
           {"--port", "8080", "--demo", "--dir", "/tmp/x", "--", "in.json"}}) {
    Parsed r = run(args);
    ASSERT_TRUE(std::holds_alternative<CommandLine>(r.result)) << r.err;
    const auto& cl = std::get<CommandLine>(r.result);
    EXPECT_EQ(cl.value("dir"), "/tmp/x");
    EXPECT_EQ(cl.integer("port"), 8080);
    EXPECT_TRUE(cl.flag("demo"));
    EXPECT_EQ(cl.positionals(), std::vector<std::string>{"in.json"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  Parsed d = run({"in.json"});
  const auto& cl = std::get<CommandLine>(d.result);
  EXPECT_EQ(cl.value("dir"), "here");
  EXPECT_FALSE(cl.has("port"));
  EXPECT_FALSE(cl.flag("demo"));
  EXPECT_EQ(run({"in.json", "--port", "-5"}).result.index(), 0u);
}

TEST(CommandLineParser, UsageErrorsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"in", "--bogus"}, "unrecognized arguments: --bogus"},
      {{"in", "-x"}, "unrecognized arguments: -x"},
      {{"in", "extra"}, "unrecognized arguments: extra"},
      {{}, "the following arguments are required: input"},
      {{"in", "--dir"}, "argument --dir: expected one argument"},
      {{"in", "--dir", "--demo"}, "argument --dir: expected one argument"},
      {{"in", "--port", "eighty"}, "argument --port: invalid int value: 'eighty'"},
      {{"in", "--port", "1.5"}, "argument --port: invalid int value: '1.5'"},
      {{"in", "--demo=yes"}, "argument --demo: ignored explicit argument 'yes'"},
  };
  for (const auto& c : cases) {
    Parsed r = run(c.args);
    ASSERT_TRUE(std::holds_alternative<int>(r.result)) << c.message;
    EXPECT_EQ(std::get<int>(r.result), 2);
    EXPECT_EQ(r.err, kGrammar.usage + "\nquorvanta-example: error: " + c.message + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(CommandLineParser, HelpExitsZeroOnStandardOutput) {
  for (const char* h : {"-h", "--help"}) {
    Parsed r = run({"--bogus", h});
    ASSERT_TRUE(std::holds_alternative<int>(r.result));
    EXPECT_EQ(std::get<int>(r.result), 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind(kGrammar.usage + "\n\nAn example program\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("  --dir DIR             a folder\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-h, --help"), std::string::npos);
  }
}

TEST(CommandLineParser, ExtraPositionalsWhenAllowed) {
  CommandLineGrammar grammar = kGrammar;
  grammar.extra_positionals = true;
  Parsed r = run({"a", "b", "c"}, grammar);
  ASSERT_TRUE(std::holds_alternative<CommandLine>(r.result));
  EXPECT_EQ(std::get<CommandLine>(r.result).positionals().size(), 3u);
}

}  // namespace
}  // namespace quorvanta
