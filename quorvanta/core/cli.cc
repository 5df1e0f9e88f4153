/*
 * Implements the two command-line grammars and the shared program entry point. parse_command_line
 * makes one pass over the arguments and fills the private containers of CommandLine as its friend.
 * It then checks, in this order, missing positionals, extra positionals, unknown options and
 * missing required options, and only then adds defaults. parse_usage_table only picks a mode and
 * keeps the raw arguments, so UsageTableLine looks up options lazily. run_program_main wraps a
 * program body with --version/--help handling, reports any escaping exception, and turns a success
 * with lost standard output into status 1.
 */
#include "quorvanta/core/cli.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <stdexcept>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/text.h"
#include "quorvanta/core/version.h"

namespace quorvanta {

// Defaults are copied into values_ at the end of parsing, so this also returns the default of an
// option that was not given.
std::optional<std::string> CommandLine::value(const std::string& option) const {
  auto it = values_.find(option);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// repeated_ holds only values actually given: "--tag a --tag b" gives {"a","b"}. With no --tag and
// a default "x", the lookup falls through to value() and gives {"x"}.
std::vector<std::string> CommandLine::values(const std::string& option) const {
  if (auto it = repeated_.find(option); it != repeated_.end()) return it->second;
  if (auto v = value(option)) return {*v};
  return {};
}

std::optional<std::int64_t> CommandLine::integer(const std::string& option) const {
  auto v = value(option);
  if (!v) return std::nullopt;
  // Checked while parsing; a default that does not read is 0.
  return parse_decimal(*v).value_or(0);
}

namespace {

// Lets negative numbers such as "-5" count as values and positionals rather than as options.
bool reads_as_integer(const std::string& s) { return parse_decimal(s).has_value(); }

// Option names sit in a 24-column left field, with help text starting at column 24.
void write_help(const CommandLineGrammar& grammar, std::ostream& out) {
  out << usage_line(grammar) << "\n\n";
  if (!grammar.description.empty()) out << grammar.description << "\n\n";
  if (!grammar.positionals.empty()) {
    out << "positional arguments:\n";
    for (const auto& p : grammar.positionals) out << "  " << p << "\n";
    out << "\n";
  }
  out << "options:\n  -h, --help            show this help message and exit\n"
      << "  --version             show the program's version and exit\n";
  for (const auto& o : grammar.options) {
    std::string left = "  --" + o.name + (o.is_switch() ? "" : " " + o.metavar);
    out << left;
    if (!o.help.empty()) {
      // "  --dir DIR" is 11 characters, so 13 blanks follow it. A left part of 24 or more
      // characters puts the help on a new line indented by 24.
      if (left.size() < 24) {
        out << std::string(24 - left.size(), ' ');
      } else {
        out << "\n" << std::string(24, ' ');
      }
      out << o.help;
    }
    out << "\n";
  }
  out << std::flush;
}

}  // namespace

std::string usage_line(const CommandLineGrammar& grammar) {
  std::string line = "usage: " + grammar.program + " [-h]";
  for (const auto& o : grammar.options) {
    const std::string word = "--" + o.name + (o.is_switch() ? "" : " " + o.metavar);
    // A repeated optional option "tag" with metavar "T" gives " [--tag T ...]". A required one
    // gives " --tag T" with no brackets and no ellipsis.
    line += o.required ? " " + word : " [" + word + (o.repeated ? " ...]" : "]");
  }
  for (const auto& p : grammar.positionals) line += " " + p;
  return line;
}

int command_line_usage_error(const CommandLineGrammar& grammar, std::string_view message,
                             std::ostream& err) {
  err << usage_line(grammar) << "\n" << grammar.program << ": error: " << message << std::endl;
  // Status 2 is what parse_command_line returns for every usage error.
  return 2;
}

std::variant<CommandLine, int> parse_command_line(const CommandLineGrammar& grammar,
                                                  const std::vector<std::string>& args,
                                                  std::ostream& out, std::ostream& err) {
  auto usage_error = [&](const std::string& message) -> std::variant<CommandLine, int> {
    return command_line_usage_error(grammar, message, err);
  };
  auto find_option = [&](std::string_view name) -> const CommandLineOption* {
    for (const auto& o : grammar.options)
      if (o.name == name) return &o;
    return nullptr;
  };

  CommandLine line;
  std::vector<std::string> unrecognised;
  // After a bare "--", every argument, even "-h" or "--x", is taken as positional.
  bool only_positionals = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!only_positionals && a == "--") {
      only_positionals = true;
      continue;
    }
    // Help answers at once with status 0, even if unknown options came earlier, because those are
    // only reported after the loop.
    if (!only_positionals && (a == "-h" || a == "--help")) {
      write_help(grammar, out);
      return 0;
    }
    // The length test keeps a bare "--" out of this branch. A bare "--" seen after
    // only_positionals is set becomes a positional.
    if (!only_positionals && a.size() > 2 && a.compare(0, 2, "--") == 0) {
      std::string name = a.substr(2);
      std::optional<std::string> inline_value;
      // The split happens at the first '=': "--dir=a=b" gives name "dir" and value "a=b".
      if (auto eq = name.find('='); eq != std::string::npos) {
        inline_value = name.substr(eq + 1);
        name.resize(eq);
      }
      const CommandLineOption* o = find_option(name);
      // Unknown options are collected rather than failing at once, so that all of them are
      // reported together. Their following argument is judged on its own.
      if (o == nullptr) {
        unrecognised.push_back(a);
        continue;
      }
      if (o->is_switch()) {
        if (inline_value)
          return usage_error("argument --" + name + ": ignored explicit argument '" +
                             *inline_value + "'");
        line.flags_.insert(name);
        continue;
      }
      std::string v;
      // Without "=", the next argument is the value unless it looks like an option: more than one
      // character, a leading '-', and not an integer. "--count -3" and "--dir -" take a value,
      // while "--dir --x" is an error.
      if (inline_value) {
        v = *inline_value;
      } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-' &&
                                          !reads_as_integer(args[i + 1]))) {
        v = args[++i];
      } else {
        return usage_error("argument --" + name + ": expected one argument");
      }
      if (o->integer && !reads_as_integer(v))
        return usage_error("argument --" + name + ": invalid int value: '" + v + "'");
      // values_ keeps only the last occurrence, so value() of a repeated option returns the last
      // one given.
      if (o->repeated) line.repeated_[name].push_back(v);
      line.values_[name] = v;
      continue;
    }
    // Any other dashed word is unknown, except "-" alone and negative integers.
    if (!only_positionals && a.size() > 1 && a[0] == '-' && !reads_as_integer(a)) {
      unrecognised.push_back(a);
      continue;
    }
    line.positionals_.push_back(a);
  }
  // With positionals {input, output} and only one argument, the message names "output".
  if (line.positionals_.size() < grammar.positionals.size()) {
    std::string names;
    for (std::size_t k = line.positionals_.size(); k < grammar.positionals.size(); ++k) {
      if (!names.empty()) names += ", ";
      names += grammar.positionals[k];
    }
    return usage_error("the following arguments are required: " + names);
  }
  // Surplus positionals are reported together with unknown options.
  if (!grammar.extra_positionals) {
    for (std::size_t k = grammar.positionals.size(); k < line.positionals_.size(); ++k)
      unrecognised.push_back(line.positionals_[k]);
    line.positionals_.resize(grammar.positionals.size());
  }
  // This check runs before the required-option check, so a line with both kinds of error reports
  // only the unknown arguments.
  if (!unrecognised.empty()) {
    std::string list;
    for (const auto& u : unrecognised) {
      if (!list.empty()) list += " ";
      list += u;
    }
    return usage_error("unrecognized arguments: " + list);
  }
  // A required switch is satisfied through flags_, and a required valued option through values_.
  std::string missing;
  for (const auto& o : grammar.options)
    if (o.required && !line.values_.count(o.name) && !line.flags_.count(o.name))
      missing += (missing.empty() ? "--" : ", --") + o.name;
  if (!missing.empty()) return usage_error("the following arguments are required: " + missing);
  // Defaults are added only after the required check, so they never satisfy it. They are not
  // checked as integers, which is why integer() falls back to 0.
  for (const auto& o : grammar.options) {
    if (!o.is_switch() && o.default_value && !line.values_.count(o.name))
      line.values_[o.name] = *o.default_value;
  }
  return line;
}

std::variant<CommandLine, int> parse_command_line(const CommandLineGrammar& grammar,
                                                  const std::vector<std::string>& args) {
  return parse_command_line(grammar, args, std::cout, std::cerr);
}

namespace {

// all_of is true for a mode with no words. Such a mode counts as positional and matches any
// argument count.
bool is_positional(const UsageMode& mode) {
  return std::all_of(mode.words.begin(), mode.words.end(),
                     [](const UsageWord& w) { return w.option.empty(); });
}

// Option "--authorities" with metavar "<ids.json>", marked optional, gives "[--authorities
// <ids.json>]". A metavar alone gives a positional placeholder.
std::string word_text(const UsageWord& w) {
  std::string text = w.option;
  if (!w.metavar.empty()) text += (text.empty() ? "" : " ") + w.metavar;
  return w.optional ? "[" + text + "]" : text;
}

}  // namespace

std::string usage_line(const UsageTableGrammar& grammar) {
  std::string line = "usage: " + grammar.program;
  // The first shown mode follows the program name after a blank, and each later one after " | ".
  const char* separator = " ";
  for (const auto& mode : grammar.modes) {
    if (mode.hidden) continue;
    line += separator;
    separator = " | ";
    for (std::size_t i = 0; i < mode.words.size(); ++i)
      line += (i == 0 ? "" : " ") + word_text(mode.words[i]);
  }
  return line;
}

bool UsageTableLine::has(std::string_view option) const {
  // This matches any argument, so an option value that equals an option's name also counts as
  // present.
  return std::find(args_.begin(), args_.end(), option) != args_.end();
}

std::optional<std::string> UsageTableLine::value(std::string_view option) const {
  auto it = std::find(args_.begin(), args_.end(), option);
  if (it == args_.end()) return std::nullopt;
  // An option given as the last argument has no value, which is an error, not absence.
  if (it + 1 == args_.end()) throw InvalidInput("option " + std::string(option) + " needs a value");
  return *(it + 1);
}

std::string UsageTableLine::required(std::string_view option) const {
  auto v = value(option);
  if (!v) throw InvalidInput("option " + std::string(option) + " is required");
  return *v;
}

std::variant<UsageTableLine, int> parse_usage_table(const UsageTableGrammar& grammar,
                                                    const std::vector<std::string>& args,
                                                    std::ostream& err) {
  const std::string usage = usage_line(grammar);
  UsageTableLine line;
  line.args_ = args;
  const UsageMode* chosen = nullptr;
  // The first pass considers only modes that take precedence; the second considers the rest in
  // table order. Once a mode is chosen, the second pass stops at its first step. words.front() is
  // never empty here, because a mode without words counts as positional and is skipped.
  for (bool precedence : {true, false}) {
    for (const auto& mode : grammar.modes) {
      if (chosen != nullptr) break;
      if (mode.takes_precedence != precedence || is_positional(mode)) continue;
      if (line.has(mode.words.front().option)) chosen = &mode;
    }
  }
  // The first positional mode with enough arguments wins. Arguments beyond its word count are not
  // kept.
  if (chosen == nullptr) {
    for (const auto& mode : grammar.modes)
      if (is_positional(mode) && args.size() >= mode.words.size()) {
        chosen = &mode;
        line.positionals_.assign(args.begin(),
                                 args.begin() + static_cast<std::ptrdiff_t>(mode.words.size()));
        break;
      }
  }
  if (chosen == nullptr) {
    err << usage << "\n";
    return 2;
  }
  // mode_ stays empty for a positional mode.
  if (!is_positional(*chosen)) line.mode_ = chosen->words.front().option;

  if (grammar.refuse_unknown_options) {
    auto word_of = [&](std::string_view a) -> const UsageWord* {
      for (const auto& mode : grammar.modes)
        for (const auto& w : mode.words)
          if (!w.option.empty() && w.option == a) return &w;
      return nullptr;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      // rfind at position 0 is a prefix test. Options from every mode of the table are accepted,
      // not only those of the chosen mode.
      if (a.rfind("--", 0) != 0 || word_of(a) != nullptr) continue;
      if (i > 0) {
        const UsageWord* before = word_of(args[i - 1]);
        // A dashed argument right after an option that takes a value is that option's value, as in
        // "--policy-id --x".
        if (before != nullptr && !before->metavar.empty()) continue;
      }
      err << usage << "\n" << grammar.program << ": error: unrecognized argument: " << a << "\n";
      return 2;
    }
  }
  return line;
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  std::vector<std::string> out;
  // argv[0] is left out.
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

void write_output(std::ostream& out, std::string_view text) {
  out << text << std::flush;
  // The stream state is tested after the flush, so a failed flush also throws.
  if (!out) throw std::runtime_error("cannot write standard output");
}

std::string program_error_line(std::string_view program, std::string_view message) {
  std::string line(program);
  line += ": ";
  line += message;
  return line;
}

int run_program_main(int argc, char** argv,
                     const std::function<int(const std::vector<std::string>&)>& body,
                     const ProgramMainOptions& options) {
  std::string name = options.program;
  // An explicit program name wins over the file name of argv[0].
  if (name.empty() && argc > 0 && argv[0] != nullptr)
    name = std::filesystem::path(argv[0]).filename().string();
  auto report = [&](const std::exception& e) {
    std::cerr << program_error_line(name, options.failure == FailureForm::Written
                                              ? written_failure(e)
                                              : std::string(e.what()))
              << '\n';
  };
  int status = 1;
  try {
    const std::vector<std::string> args = program_arguments(argc, argv);
    // Only a lone "--version" is answered here. "--version x" goes to the body.
    if (args.size() == 1 && args[0] == "--version") {
      std::cout << name << ' ' << kVersion << '\n';
      status = 0;
    } else if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h") &&
               !options.help.empty()) {
      std::cout << options.help;
      if (options.help.back() != '\n') std::cout << '\n';
      status = 0;
    } else {
      status = body(args);
    }
  } catch (const std::exception& e) {
    report(e);
  } catch (...) {
    // Throws of types not derived from std::exception still give status 1 and a line naming the
    // program.
    std::cerr << program_error_line(name, "unexpected failure") << '\n';
  }
  // A success whose output never arrived is a failure. A body that failed
  // has already said why.
  std::cout.flush();
  // Both the C++ stream and C stdio are checked, so output written through printf is flushed and
  // verified as well.
  const bool lost = !std::cout || std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  // A lost write only overrides a status of 0. A failed body keeps its own status and message.
  if (lost && status == 0) {
    report(std::runtime_error("cannot write standard output"));
    status = 1;
  }
  std::cerr.flush();
  if (options.exit_at_once) {
    // std::_Exit skips destructors, atexit handlers and stream flushing, so all C streams are
    // flushed explicitly first.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace quorvanta
