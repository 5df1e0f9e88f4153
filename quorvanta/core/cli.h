// The command-line kit of every program of the system: two grammar styles,
// and the one main body every program runs.
//
// Option grammar (parse_command_line): long options with or without a
// value ("--dir DIR" or "--dir=DIR"), switches, named positional
// arguments, and "-h"/"--help".
//  * A usage error (an unknown option, a missing or extra argument, an
//    option without its value, a non-integer value of an integer option)
//    writes the usage line and "<program>: error: <message>" to the error
//    stream; the program exits with status 2.
//  * "--help" writes the usage line, the description and the option list
//    to the output stream; the program exits with status 0.
//  * The usage line is made from the option table: "usage: <program> [-h]
//    [--dir DIR] [--demo] input".
//
// Usage-table grammar (parse_usage_table): a program whose usage line is a
// list of alternatives ("modes"), "--verify <bundle.json> --authorities
// <ids.json> [--policy-id <id>] | ... | --self-test". The mode is the first
// one whose option is present anywhere (modes that take precedence first,
// then in table order); an option's value is the argument after its first
// occurrence, also when it starts with "--". A positional mode (words
// without options) is chosen when no other mode is and takes its arguments
// in order; later ones are ignored.
//  * No mode, or too few arguments for the positional mode: the usage line
//    on the error stream, status 2.
//  * Where the grammar refuses unknown options, a "--" argument that is no
//    option of the table and not the value of the option before it: the
//    usage line and "<program>: error: unrecognized argument: <arg>",
//    status 2.
//  * A missing option or option value is found when the program asks for
//    it: InvalidInput "option <name> is required" or "option <name> needs
//    a value".
//
// run_program_main is every program's main: it answers "--version" (and
// "--help" for programs that give their help text to it), runs the
// program's body, writes a failure escaping it to standard error as a line
// that names the program (program_error_line), and makes
// sure standard output was written and flushed, so a program whose output
// is lost never reports success.
//
// Thread-safety: the parsers and the lines they return hold no shared
// state; run_program_main is called once, from main.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvanta {

struct CommandLineOption {
  std::string name;          // without the dashes: "dir"
  std::string metavar = {};  // "DIR"; empty for a switch
  std::string help = {};
  std::optional<std::string> default_value = std::nullopt;
  // The value must read as a decimal integer (int64).
  bool integer = false;
  // Missing: a usage error ("the following arguments are required: --name");
  // written without brackets in the usage line.
  bool required = false;
  // May be given more than once; values() holds every value in order.
  bool repeated = false;
  bool is_switch() const { return metavar.empty(); }
};

struct CommandLineGrammar {
  std::string program;      // "quorvanta-serve"
  std::string description;  // the first line of --help after the usage line
  std::vector<CommandLineOption> options = {};
  // Required positional arguments, in order.
  std::vector<std::string> positionals = {};
  // Further positional arguments are kept instead of refused.
  bool extra_positionals = false;
};

// "usage: <program> [-h]", then "[--name METAVAR]" or "[--name]" per
// option in table order ("--name METAVAR" for a required option, "[--name
// METAVAR ...]" for a repeated one), then the positional arguments.
std::string usage_line(const CommandLineGrammar& grammar);

// Writes a usage error of `grammar` found after parsing (options that
// exclude each other, say) as the parser writes its own: the usage line and
// "<program>: error: <message>" on `err`. Returns 2, the status to exit with.
int command_line_usage_error(const CommandLineGrammar& grammar, std::string_view message,
                             std::ostream& err);

class CommandLine {
 public:
  bool has(const std::string& option) const { return values_.count(option) != 0; }
  // The option's value (or default); nullopt when neither.
  std::optional<std::string> value(const std::string& option) const;
  // Every value of a repeated option, in command-line order (the default
  // alone when it was not given); the one value of any other option.
  std::vector<std::string> values(const std::string& option) const;
  // The value of an integer option (checked while parsing).
  std::optional<std::int64_t> integer(const std::string& option) const;
  bool flag(const std::string& option) const { return flags_.count(option) != 0; }
  const std::vector<std::string>& positionals() const { return positionals_; }

 private:
  friend std::variant<CommandLine, int> parse_command_line(const CommandLineGrammar&,
                                                           const std::vector<std::string>&,
                                                           std::ostream&, std::ostream&);
  std::map<std::string, std::string, std::less<>> values_;
  std::map<std::string, std::vector<std::string>, std::less<>> repeated_;
  std::set<std::string, std::less<>> flags_;
  std::vector<std::string> positionals_;
};

// Parses `args` (without the program name). Returns the parsed line, or
// the exit status when the program is already done (0 after --help, 2
// after a usage error, each written as described above).
std::variant<CommandLine, int> parse_command_line(const CommandLineGrammar& grammar,
                                                  const std::vector<std::string>& args,
                                                  std::ostream& out, std::ostream& err);
std::variant<CommandLine, int> parse_command_line(const CommandLineGrammar& grammar,
                                                  const std::vector<std::string>& args);

// One word of a usage-table mode: an option and the placeholder of its
// value ("--authorities", "<ids.json>"), a switch ("--self-test"), or a
// positional argument (the placeholder alone: "<bundle.json>").
struct UsageWord {
  std::string option = {};
  std::string metavar = {};
  // Written between "[" and "]".
  bool optional = false;
};

// One alternative of a usage table. Its first word is the option that
// chooses it, unless every word is positional.
struct UsageMode {
  std::vector<UsageWord> words;
  // Chosen before every mode that does not take precedence.
  bool takes_precedence = false;
  // Chosen as any other, but not written in the usage line.
  bool hidden = false;
};

struct UsageTableGrammar {
  std::string program;  // "quorvanta-policy-bundle"
  // In the order of the usage line.
  std::vector<UsageMode> modes;
  // A "--" argument that is neither an option of the table nor the value
  // of the option before it is a usage error.
  bool refuse_unknown_options = true;
};

// "usage: <program> " and the modes that are not hidden, separated by
// " | ": each its words separated by blanks, an option with a value as
// "--name <placeholder>", an optional word between "[" and "]".
std::string usage_line(const UsageTableGrammar& grammar);

class UsageTableLine {
 public:
  // The option that chose the mode ("--verify"); empty for the positional
  // mode.
  const std::string& mode() const { return mode_; }
  bool has(std::string_view option) const;
  // The argument after the first occurrence of `option`; nullopt when it
  // is absent. InvalidInput "option <option> needs a value" when it is the
  // last argument.
  std::optional<std::string> value(std::string_view option) const;
  // As value; InvalidInput "option <option> is required" when absent.
  std::string required(std::string_view option) const;
  // The positional mode's arguments, one per word of the mode.
  const std::vector<std::string>& positionals() const { return positionals_; }

 private:
  friend std::variant<UsageTableLine, int> parse_usage_table(const UsageTableGrammar&,
                                                             const std::vector<std::string>&,
                                                             std::ostream&);
  std::vector<std::string> args_;
  std::string mode_;
  std::vector<std::string> positionals_;
};

// Chooses the mode of `args` (without the program name). Returns the line,
// or status 2 after writing the usage error to `err`.
std::variant<UsageTableLine, int> parse_usage_table(const UsageTableGrammar& grammar,
                                                    const std::vector<std::string>& args,
                                                    std::ostream& err);

// argv[1..argc) as strings.
std::vector<std::string> program_arguments(int argc, char** argv);

// How run_program_main writes a failure.
enum class FailureForm {
  Written,  // "Kind: message" (written_failure)
  Message,  // the message alone
};

struct ProgramMainOptions {
  FailureForm failure = FailureForm::Written;
  // End the process with std::_Exit once the output is flushed, without
  // unwinding: for programs whose threads may still be running.
  bool exit_at_once = false;
  // The name "--version" prints; empty: the file name of argv[0].
  std::string program = {};
  // The help text written to standard output when the only argument is
  // "--help" or "-h"; empty: the body reads those itself.
  std::string help = {};
};

// "<program>: <message>": a program's line on standard error for a failure
// (not a usage error), so that whoever reads a script's log knows which
// program failed: "quorvanta-policy-bundle: cannot read bundle.json: No
// such file or directory".
std::string program_error_line(std::string_view program, std::string_view message);

// What every program's main does: when the only argument is "--version",
// writes "<program> <version>" and a line break to standard output and
// returns 0 without running `body`; likewise for "--help" or "-h" with the
// help text, when one is given. Otherwise runs `body` with argv[1..argc)
// and returns its status. An error escaping the body is written to standard
// error in the chosen form, as the program's error line (program_error_line
// with the name "--version" prints), and gives status 1. Then standard output is
// flushed: when the body succeeded but its output could not be written or
// flushed, "cannot write standard output" (in the same form) goes to
// standard error and the status is 1. (A body that failed has said why.)
int run_program_main(int argc, char** argv,
                     const std::function<int(const std::vector<std::string>&)>& body,
                     const ProgramMainOptions& options = {});

// Writes `text` to `out` and flushes it; std::runtime_error "cannot write
// standard output" when that fails (a full disk, a closed pipe).
void write_output(std::ostream& out, std::string_view text);

}  // namespace quorvanta
