#include "kfpbm/usage.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "kfpbm/names.h"

namespace kfpbm {
namespace {

// Edits (insert, delete, replace, swap of neighbours) that turn a into b.
size_t Distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// "a, b or c" (or "a, b and c").
std::string Listed(const std::vector<std::string>& names, const char* last = " or ") {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i)
    text += (i == 0 ? "" : i + 1 == names.size() ? last : ", ") + names[i];
  return text;
}

// The commands that do work; `help` is left out of the lists that name them.
std::vector<std::string> CommandNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* command : app.get_subcommands({}))
    if (command->get_name() != "help") names.push_back(command->get_name());
  return names;
}

// Every option name that `app` and `command` take, as typed: "--format", "-j".
std::vector<std::string> OptionNames(const CLI::App& app, const CLI::App* command) {
  std::vector<std::string> names;
  for (const CLI::App* a : {&app, command}) {
    if (a == nullptr) continue;
    for (const CLI::Option* o : a->get_options()) {
      for (const std::string& n : o->get_lnames()) names.push_back("--" + n);
      for (const std::string& n : o->get_snames()) names.push_back("-" + n);
    }
  }
  return names;
}

bool Takes(const CLI::App& command, const std::string& name) {
  for (const std::string& n : OptionNames(command, nullptr))
    if (n == name) return true;
  return false;
}

// The option that `name`, which no option is, was meant to be; "" when none is near. A
// letter after one dash is a single edit away from every other such letter, so only the
// same letter in the other case is near; and -v, which many programs take for their
// version, points to --version when no command was given.
std::string NearOption(const std::string& name, const CLI::App& app, const CLI::App* command) {
  bool letter = name.size() == 2 && name[0] == '-' && name[1] != '-';
  if (!letter) return Nearest(name, OptionNames(app, command));
  if (command == nullptr && AsciiLower(name) == "-v") return "--version";
  for (const std::string& n : OptionNames(app, command))
    if (n.size() == 2 && AsciiLower(n) == AsciiLower(name)) return n;
  return "";
}

// An option that is not where it was given: of no command, of another command, or of
// the command but given before it.
std::string UnknownOption(const std::string& name, const CLI::App& app, const CLI::App* command) {
  if (command != nullptr && Takes(*command, name))
    return fmt::format("{} is an option of {}: give it after the command, as in 'kfpbm {} {} "
                       "FILE...'", name, command->get_name(), command->get_name(), name);
  std::vector<std::string> others;
  for (const CLI::App* c : app.get_subcommands({}))
    if (c != command && Takes(*c, name)) others.push_back(c->get_name());
  std::string where = command != nullptr ? " for " + command->get_name() : "";
  if (!others.empty())
    return fmt::format("there is no option {}{}; {} take{} it", name, where,
                       Listed(others, " and "), others.size() == 1 ? "s" : "");
  std::string near = NearOption(name, app, command);
  return fmt::format("there is no option {}{}{}", name, where,
                     near.empty() ? "" : fmt::format("; did you mean {}?", near));
}

// The first of the arguments left over that explains the others: an option if there is
// one, else a word.
std::string UnknownArgument(const std::vector<std::string>& args, const CLI::App& app,
                            const CLI::App* command) {
  for (const std::string& arg : args)
    if (arg.size() > 1 && arg[0] == '-') return UnknownOption(arg.substr(0, arg.find('=')), app, command);
  if (command == nullptr || args.empty()) return "";
  if (command->get_name() == "dump")
    return fmt::format("dump takes one input, so '{}' is one too many; dump the files one at "
                       "a time", args[0]);
  if (command->get_name() == "help")
    return fmt::format("help takes one command's name, so '{}' is one too many", args[0]);
  return fmt::format("'{}' stands before the command {}: give the inputs after it", args[0],
                     command->get_name());
}

// CLI11's words for a value an option does not take, in kfpbm's.
std::string BadValue(const std::string& what) {
  std::smatch m;
  static const std::regex range(R"(^(\S+): Value (.*) not in range (\S+) to (\S+)$)");
  static const std::regex member(R"(^(\S+): (.*) not in \{(.*)\}$)");
  if (std::regex_match(what, m, range)) {
    // Every range of kfpbm is of whole numbers; a fraction is told so.
    static const std::regex fraction(R"(^[+-]?[0-9]*\.?[0-9]*([eE][+-]?[0-9]+)?$)");
    static const std::regex whole(R"(^[+-]?[0-9]+$)");
    std::string value = m[2].str();
    bool fractional = !std::regex_match(value, whole) && std::regex_match(value, fraction) &&
                      value.find_first_of("0123456789") != std::string::npos;
    return fmt::format("{} takes a {}number from {} to {}, not '{}'", m[1].str(),
                       fractional ? "whole " : "", m[3].str(), m[4].str(), value);
  }
  if (std::regex_match(what, m, member)) {
    std::vector<std::string> choices;
    std::istringstream in(m[3].str());
    for (std::string c; std::getline(in, c, ',');) choices.push_back(c);
    return fmt::format("{} takes {}, not '{}'", m[1].str(), Listed(choices), m[2].str());
  }
  return what;
}

std::string WhatWentWrong(const CLI::ParseError& e, const CLI::App& app, const CLI::App* command) {
  std::string what = e.what();
  std::smatch m;
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    std::vector<std::string> args;
    std::istringstream in(what.substr(what.find(": ") + 2));
    for (std::string arg; in >> arg;) args.push_back(arg);
    return UnknownArgument(args, app, command);
  }
  if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
    if (command != nullptr)
      return fmt::format("{} needs an input: a Netpbm file, or - for standard input",
                         command->get_name());
    return fmt::format("name a command: {}", Listed(CommandNames(app)));
  }
  if (dynamic_cast<const CLI::ValidationError*>(&e) != nullptr) return BadValue(what);
  static const std::regex missing(R"(^(\S+): .*missing$)");
  if (std::regex_match(what, m, missing)) return fmt::format("{} needs a value", m[1].str());
  static const std::regex excludes(R"(^(\S+) excludes (\S+)$)");
  if (std::regex_match(what, m, excludes))
    return fmt::format("{} and {} do not go together; give one of them", m[1].str(), m[2].str());
  if (!what.empty()) what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
  return what;
}

}  // namespace

std::string Nearest(const std::string& typed, const std::vector<std::string>& names) {
  std::string lower = AsciiLower(typed);
  std::string best;
  size_t bestDistance = SIZE_MAX;
  for (const std::string& name : names) {
    size_t d = Distance(lower, name);
    // A beginning of a name counts as near, as long as it is not a bare dash or two.
    if (lower.size() >= 3 && name.rfind(lower, 0) == 0) d = std::min<size_t>(d, 1);
    if (d < bestDistance) {
      bestDistance = d;
      best = name;
    }
  }
  size_t allowed = std::max<size_t>(1, std::min<size_t>(2, best.size() / 3));
  return bestDistance <= allowed ? best : "";
}

std::string UsageLines(const std::string& what, const CLI::App* command) {
  std::string more = command != nullptr
                         ? fmt::format("Run 'kfpbm {} --help' for its options.", command->get_name())
                         : std::string("Run 'kfpbm --help' for the commands and options.");
  return fmt::format("kfpbm: {}\n{}", what, more);
}

std::string UnknownCommandText(const std::string& typed, const CLI::App& app) {
  std::vector<std::string> names = CommandNames(app);
  std::string near = Nearest(typed, names);
  std::string what = fmt::format("there is no command '{}'; {}", typed,
                                 near.empty() ? "the commands are " + Listed(names, " and ")
                                              : fmt::format("did you mean {}?", near));
  return UsageLines(what, nullptr);
}

std::string UsageText(const CLI::ParseError& error, const CLI::App& app,
                      const CLI::App* command) {
  if (command == nullptr && dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
    // No command, and something else was given: a misspelt command, else an option that
    // kfpbm does not have (--versoin).
    std::vector<std::string> rest = app.remaining();
    for (const std::string& arg : rest)
      if (arg.empty() || arg[0] != '-') return UnknownCommandText(arg, app);
    for (const std::string& arg : rest)
      if (arg.size() > 1) return UsageLines(UnknownOption(arg.substr(0, arg.find('=')), app, nullptr), nullptr);
  }
  // help's own help says nothing more than kfpbm's.
  const CLI::App* more = command != nullptr && command->get_name() == "help" ? nullptr : command;
  return UsageLines(WhatWentWrong(error, app, command), more);
}

}  // namespace kfpbm
