/*
 * Tests the two command-line parsers: `parse_command_line`, which reads options, switches and
 * positionals against a `CommandLineGrammar`, and `parse_usage_table`, which picks one mode out of
 * a `UsageTableGrammar`. Each parser returns either the parsed line or an exit status in a
 * variant. Small helpers capture what a parser writes to its output and error streams, so each
 * test checks both the variant and the exact text. A usage error is expected to return 2 and write
 * the usage line, then "program: error: message", to the error stream only.
 */
#include "quorvanta/core/cli.h"

#include <gtest/gtest.h>

#include <sstream>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/testkit/testkit.h"

namespace quorvanta {
namespace {

// The exact usage line for `kGrammar`, compared byte for byte by several tests, so it must change
// with any option added to the grammar.
const std::string kUsage = "usage: quorvanta-example [-h] [--dir DIR] [--port PORT] [--demo] input";
// `dir` has a default, `port` must parse as an integer, and `demo` has no metavar and is read with
// `flag`, so the tests treat it as a switch that takes no value.
const CommandLineGrammar kGrammar{
    .program = "quorvanta-example",
    .description = "An example program",
    .options = {{.name = "dir", .metavar = "DIR", .help = "a folder", .default_value = "here"},
                {.name = "port", .metavar = "PORT", .integer = true},
                {.name = "demo", .help = "a switch"}},
    .positionals = {"input"},
};

// The variant holds a `CommandLine` on success or the exit status otherwise, beside the captured
// output and error text.
struct Parsed {
  std::variant<CommandLine, int> result;
  std::string out, err;
};

// The arguments are taken by value so callers can pass brace lists; the grammar defaults to
// `kGrammar`.
Parsed run(std::vector<std::string> args, const CommandLineGrammar& grammar = kGrammar) {
  std::ostringstream out, err;
  auto r = parse_command_line(grammar, args, out, err);
  return {std::move(r), out.str(), err.str()};
}

// Three orders, the `--name=value` form and a `--` before the positional must all give the same
// parse.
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
  // With no options given, `dir` takes its default, `port` (no default) is absent and the switch
  // is off.
  Parsed d = run({"in.json"});
  const auto& cl = std::get<CommandLine>(d.result);
  EXPECT_EQ(cl.value("dir"), "here");
  EXPECT_FALSE(cl.has("port"));
  EXPECT_FALSE(cl.flag("demo"));
  // Index 0 is the `CommandLine` alternative: "-5" after `--port` is taken as its value rather
  // than as an unknown option.
  EXPECT_EQ(run({"in.json", "--port", "-5"}).result.index(), 0u);
}

// The `--dir --demo` case shows that an argument shaped like an option is not taken as a value,
// and the `--demo=yes` case that a switch refuses an attached value.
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
  // Each case must return 2, write nothing to the output stream and write exactly the usage line
  // plus one error line.
  for (const auto& c : cases) {
    Parsed r = run(c.args);
    ASSERT_TRUE(std::holds_alternative<int>(r.result)) << c.message;
    EXPECT_EQ(std::get<int>(r.result), 2);
    EXPECT_EQ(r.err, kUsage + "\nquorvanta-example: error: " + c.message + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// `--bogus` comes first, yet help still exits 0 with nothing on the error stream, so help is acted
// on ahead of the unrecognized argument.
TEST(CommandLineParser, HelpExitsZeroOnStandardOutput) {
  for (const char* h : {"-h", "--help"}) {
    Parsed r = run({"--bogus", h});
    ASSERT_TRUE(std::holds_alternative<int>(r.result));
    EXPECT_EQ(std::get<int>(r.result), 0);
    EXPECT_EQ(r.err, "");
    // `rfind(x, 0) == 0` is a starts-with test: the usage line, a blank line, then the
    // description.
    EXPECT_EQ(r.out.rfind(kUsage + "\n\nAn example program\n", 0), 0u) << r.out;
    // The spaces in the expected text fix the column at which option help begins.
    EXPECT_NE(r.out.find("  --dir DIR             a folder\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-h, --help"), std::string::npos);
  }
}

TEST(CommandLineParser, TheUsageLineIsMadeFromTheOptionTable) {
  EXPECT_EQ(usage_line(kGrammar), kUsage);
  // An empty grammar still lists the built-in `[-h]`.
  EXPECT_EQ(usage_line(CommandLineGrammar{.program = "p"}), "usage: p [-h]");
}

// With `extra_positionals` set, arguments beyond the one declared positional are kept instead of
// being refused.
TEST(CommandLineParser, ExtraPositionalsWhenAllowed) {
  CommandLineGrammar grammar = kGrammar;
  grammar.extra_positionals = true;
  Parsed r = run({"a", "b", "c"}, grammar);
  ASSERT_TRUE(std::holds_alternative<CommandLine>(r.result));
  EXPECT_EQ(std::get<CommandLine>(r.result).positionals().size(), 3u);
}

// Required and repeated options: a required one missing is a usage error
// naming it (a missing positional too, in one message); a repeated one keeps
// every value in order, any other the last.
TEST(CommandLineParser, RequiredAndRepeatedOptions) {
  // In the usage line a required option appears without brackets and a repeated one gets "...".
  const CommandLineGrammar grammar{
      .program = "quorvanta-sign",
      .options = {{.name = "key", .metavar = "KEY", .required = true},
                  {.name = "revoke", .metavar = "ID", .repeated = true},
                  {.name = "out", .metavar = "F"}},
  };
  const std::string usage = "usage: quorvanta-sign [-h] --key KEY [--revoke ID ...] [--out F]";
  EXPECT_EQ(usage_line(grammar), usage);

  // `revoke` gathers values from both the spaced and the `=` form in the given order, while `out`
  // keeps only its last value.
  Parsed r =
      run({"--revoke", "a", "--key", "k", "--revoke=b", "--out", "1", "--out", "2"}, grammar);
  ASSERT_TRUE(std::holds_alternative<CommandLine>(r.result)) << r.err;
  const auto& cl = std::get<CommandLine>(r.result);
  EXPECT_EQ(cl.values("revoke"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cl.values("out"), std::vector<std::string>{"2"});
  // An unknown name gives an empty list rather than an error.
  EXPECT_EQ(cl.values("missing"), std::vector<std::string>{});

  // This grammar declares no positionals, so a missing `--key` is the only error in both cases.
  for (auto args : std::vector<std::vector<std::string>>{{}, {"--revoke", "a"}}) {
    Parsed m = run(args, grammar);
    ASSERT_TRUE(std::holds_alternative<int>(m.result));
    EXPECT_EQ(std::get<int>(m.result), 2);
    EXPECT_EQ(m.err,
              usage + "\nquorvanta-sign: error: the following arguments are required: --key\n");
  }
  // --help wins over a missing required option.
  Parsed h = run({"--help"}, grammar);
  EXPECT_EQ(std::get<int>(h.result), 0);

  // `command_line_usage_error` formats a caller's own message exactly as a parse error and returns
  // the same status 2, for rules the grammar cannot state.
  std::ostringstream err;
  EXPECT_EQ(command_line_usage_error(grammar, "use one of --a or --b", err), 2);
  EXPECT_EQ(err.str(), usage + "\nquorvanta-sign: error: use one of --a or --b\n");
}

// A usage table of two modes with options, a switch mode that comes first,
// and a hidden one.
const UsageTableGrammar kTable{
    .program = "quorvanta-table",
    .modes = {
        {.words = {{.option = "--get", .metavar = "<in.json>"},
                   {.option = "--keys", .metavar = "<ids.json>"},
                   {.option = "--id", .metavar = "<id>", .optional = true}}},
        {.words = {{.option = "--put", .metavar = "<in.json>"},
                   {.option = "--list", .metavar = "a,b", .optional = true}}},
        {.words = {{.option = "--self-test"}}, .takes_precedence = true},
        {.words = {{.option = "--secret"}}, .hidden = true},
    }};
// The hidden mode is left out, optional words are bracketed and modes are joined by " | ".
const std::string kTableUsage =
    "usage: quorvanta-table --get <in.json> --keys <ids.json> [--id <id>] "
    "| --put <in.json> [--list a,b] | --self-test";

// `parse_usage_table` writes only to an error stream, so there is no captured output.
struct Table {
  std::variant<UsageTableLine, int> result;
  std::string err;
};
Table run_table(std::vector<std::string> args, const UsageTableGrammar& grammar = kTable) {
  std::ostringstream err;
  auto r = parse_usage_table(grammar, args, err);
  return {std::move(r), err.str()};
}

TEST(UsageTable, TheUsageLineListsTheModesThatAreNotHidden) {
  EXPECT_EQ(usage_line(kTable), kTableUsage);
}

// The mode is chosen by grammar order, not by argument order: `--get` beats an earlier `--put`,
// `--self-test` (takes_precedence) beats `--put`, and the hidden `--secret` is chosen only when no
// other mode is present.
TEST(UsageTable, ChoosesTheFirstModePresentAnywhere) {
  struct Case {
    std::vector<std::string> args;
    std::string mode;
  } cases[] = {
      {{"--get", "a"}, "--get"},
      {{"--put", "p", "--get", "g"}, "--get"},
      {{"--put", "p", "--self-test"}, "--self-test"},
      {{"--secret", "--put", "p"}, "--put"},
      {{"--secret"}, "--secret"},
  };
  for (const auto& c : cases) {
    Table t = run_table(c.args);
    ASSERT_TRUE(std::holds_alternative<UsageTableLine>(t.result)) << c.mode << t.err;
    EXPECT_EQ(std::get<UsageTableLine>(t.result).mode(), c.mode);
    EXPECT_EQ(t.err, "");
  }
}

// A value is the argument after the first occurrence even when it looks like an option (`--odd`),
// the second `--keys` is ignored, and a trailing `--id` counts as present but has no value.
TEST(UsageTable, ValuesAreTheArgumentAfterTheFirstOccurrence) {
  Table t = run_table({"--get", "a", "--keys", "--odd", "--keys", "k2", "--id"});
  ASSERT_TRUE(std::holds_alternative<UsageTableLine>(t.result)) << t.err;
  const auto& line = std::get<UsageTableLine>(t.result);
  EXPECT_EQ(line.required("--get"), "a");
  EXPECT_EQ(line.value("--keys"), "--odd");
  EXPECT_TRUE(line.has("--id"));
  EXPECT_EQ(line.value("--list"), std::nullopt);
  EXPECT_RAISES(InvalidInput, line.value("--id"), "option --id needs a value");
  EXPECT_RAISES(InvalidInput, line.required("--list"), "option --list is required");
}

// When no mode can be chosen, only the usage line is written; an unknown option after a mode is
// chosen adds an error line. In the last case `--bogus` is taken as the value of `--get`, so only
// `--selftest` is reported.
TEST(UsageTable, UsageErrorsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, kTableUsage + "\n"},
      {{"x", "y"}, kTableUsage + "\n"},
      {{"--bogus"}, kTableUsage + "\n"},
      {{"--id", "i"}, kTableUsage + "\n"},
      {{"--get", "a", "--bogus"},
       kTableUsage + "\nquorvanta-table: error: unrecognized argument: --bogus\n"},
      {{"--self-test", "--get", "--bogus", "--selftest"},
       kTableUsage + "\nquorvanta-table: error: unrecognized argument: --selftest\n"},
  };
  for (const auto& c : cases) {
    Table t = run_table(c.args);
    ASSERT_TRUE(std::holds_alternative<int>(t.result)) << c.err;
    EXPECT_EQ(std::get<int>(t.result), 2);
    EXPECT_EQ(t.err, c.err);
  }
}

// A mode whose words carry no option is a positional mode: with `refuse_unknown_options` off,
// "--a" is taken as a positional, the third argument is dropped and `mode()` is empty. The hidden
// `--self-test` still wins even after a positional, and one argument too few gives the usage line
// alone.
TEST(UsageTable, APositionalModeTakesItsArgumentsInOrder) {
  const UsageTableGrammar grammar{
      .program = "quorvanta-files",
      .modes = {{.words = {{.option = "--self-test"}}, .takes_precedence = true, .hidden = true},
                {.words = {{.metavar = "<a.json>"}, {.metavar = "<b.json>"}}}},
      .refuse_unknown_options = false};
  EXPECT_EQ(usage_line(grammar), "usage: quorvanta-files <a.json> <b.json>");
  Table files = run_table({"--a", "b", "ignored"}, grammar);
  ASSERT_TRUE(std::holds_alternative<UsageTableLine>(files.result)) << files.err;
  EXPECT_EQ(std::get<UsageTableLine>(files.result).mode(), "");
  EXPECT_EQ(std::get<UsageTableLine>(files.result).positionals(),
            (std::vector<std::string>{"--a", "b"}));
  Table self = run_table({"x", "--self-test"}, grammar);
  EXPECT_EQ(std::get<UsageTableLine>(self.result).mode(), "--self-test");
  Table few = run_table({"a"}, grammar);
  EXPECT_EQ(std::get<int>(few.result), 2);
  EXPECT_EQ(few.err, "usage: quorvanta-files <a.json> <b.json>\n");
}

}  // namespace
}  // namespace quorvanta
