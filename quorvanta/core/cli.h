// The command-line parser of every program of the system: long options
// with or without a value ("--dir DIR" or "--dir=DIR"), switches, named
// positional arguments, and "-h"/"--help".
//
//  * A usage error (an unknown option, a missing or extra argument, an
//    option without its value, a non-integer value of an integer option)
//    writes the usage line and "<program>: error: <message>" to the error
//    stream; the program exits with status 2.
//  * "--help" writes the usage line, the description and the option list
//    to the output stream; the program exits with status 0.
//
// Thread-safety: parse_command_line holds no state.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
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
  bool is_switch() const { return metavar.empty(); }
};

struct CommandLineGrammar {
  std::string program;      // "quorvanta-serve"
  std::string usage;        // the whole usage line: "usage: quorvanta-serve [-h] ..."
  std::string description;  // the first line of --help after the usage
  std::vector<CommandLineOption> options = {};
  // Required positional arguments, in order.
  std::vector<std::string> positionals = {};
  // Further positional arguments are kept instead of refused.
  bool extra_positionals = false;
};

class CommandLine {
 public:
  bool has(const std::string& option) const { return values_.count(option) != 0; }
  // The option's value (or default); nullopt when neither.
  std::optional<std::string> value(const std::string& option) const;
  // The value of an integer option (checked while parsing).
  std::optional<std::int64_t> integer(const std::string& option) const;
  bool flag(const std::string& option) const { return flags_.count(option) != 0; }
  const std::vector<std::string>& positionals() const { return positionals_; }

 private:
  friend std::variant<CommandLine, int> parse_command_line(const CommandLineGrammar&,
                                                           const std::vector<std::string>&,
                                                           std::ostream&, std::ostream&);
  std::map<std::string, std::string, std::less<>> values_;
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

// argv[1..argc) as strings.
std::vector<std::string> program_arguments(int argc, char** argv);

// What a report program's main does: runs `body` with argv[1..argc) and
// returns its status; an error escaping it is written to standard error as
// its written failure ("Kind: message") and gives status 1, with nothing
// more on standard output.
int run_program_main(int argc, char** argv,
                     const std::function<int(const std::vector<std::string>&)>& body);

}  // namespace quorvanta
