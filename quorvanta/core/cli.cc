#include "quorvanta/core/cli.h"

#include <iostream>
#include <ostream>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/text.h"

namespace quorvanta {

std::optional<std::string> CommandLine::value(const std::string& option) const {
  auto it = values_.find(option);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::int64_t> CommandLine::integer(const std::string& option) const {
  auto v = value(option);
  if (!v) return std::nullopt;
  // Checked while parsing; a default that does not read is 0.
  return parse_decimal(*v).value_or(0);
}

namespace {

bool reads_as_integer(const std::string& s) { return parse_decimal(s).has_value(); }

void write_help(const CommandLineGrammar& grammar, std::ostream& out) {
  out << grammar.usage << "\n\n";
  if (!grammar.description.empty()) out << grammar.description << "\n\n";
  if (!grammar.positionals.empty()) {
    out << "positional arguments:\n";
    for (const auto& p : grammar.positionals) out << "  " << p << "\n";
    out << "\n";
  }
  out << "options:\n  -h, --help            show this help message and exit\n";
  for (const auto& o : grammar.options) {
    std::string left = "  --" + o.name + (o.is_switch() ? "" : " " + o.metavar);
    out << left;
    if (!o.help.empty()) {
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

std::variant<CommandLine, int> parse_command_line(const CommandLineGrammar& grammar,
                                                  const std::vector<std::string>& args,
                                                  std::ostream& out, std::ostream& err) {
  auto usage_error = [&](const std::string& message) -> std::variant<CommandLine, int> {
    err << grammar.usage << "\n" << grammar.program << ": error: " << message << std::endl;
    return 2;
  };
  auto find_option = [&](std::string_view name) -> const CommandLineOption* {
    for (const auto& o : grammar.options)
      if (o.name == name) return &o;
    return nullptr;
  };

  CommandLine line;
  std::vector<std::string> unrecognised;
  bool only_positionals = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!only_positionals && a == "--") {
      only_positionals = true;
      continue;
    }
    if (!only_positionals && (a == "-h" || a == "--help")) {
      write_help(grammar, out);
      return 0;
    }
    if (!only_positionals && a.size() > 2 && a.compare(0, 2, "--") == 0) {
      std::string name = a.substr(2);
      std::optional<std::string> inline_value;
      if (auto eq = name.find('='); eq != std::string::npos) {
        inline_value = name.substr(eq + 1);
        name.resize(eq);
      }
      const CommandLineOption* o = find_option(name);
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
      line.values_[name] = v;
      continue;
    }
    if (!only_positionals && a.size() > 1 && a[0] == '-' && !reads_as_integer(a)) {
      unrecognised.push_back(a);
      continue;
    }
    line.positionals_.push_back(a);
  }
  if (line.positionals_.size() < grammar.positionals.size()) {
    std::string names;
    for (std::size_t k = line.positionals_.size(); k < grammar.positionals.size(); ++k) {
      if (!names.empty()) names += ", ";
      names += grammar.positionals[k];
    }
    return usage_error("the following arguments are required: " + names);
  }
  if (!grammar.extra_positionals) {
    for (std::size_t k = grammar.positionals.size(); k < line.positionals_.size(); ++k)
      unrecognised.push_back(line.positionals_[k]);
    line.positionals_.resize(grammar.positionals.size());
  }
  if (!unrecognised.empty()) {
    std::string list;
    for (const auto& u : unrecognised) {
      if (!list.empty()) list += " ";
      list += u;
    }
    return usage_error("unrecognized arguments: " + list);
  }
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

std::vector<std::string> program_arguments(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

int run_program_main(int argc, char** argv,
                     const std::function<int(const std::vector<std::string>&)>& body) {
  try {
    return body(program_arguments(argc, argv));
  } catch (const std::exception& e) {
    std::cerr << written_failure(e) << '\n';
  } catch (...) {
    std::cerr << "unexpected failure\n";
  }
  return 1;
}

}  // namespace quorvanta
