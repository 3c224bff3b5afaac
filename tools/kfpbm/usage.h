// Usage errors in the user's words: what was wrong with the command line and what to do,
// with the nearest command or option when a name was misspelt.
#ifndef KFPBM_USAGE_H
#define KFPBM_USAGE_H

#include <string>
#include <vector>

namespace CLI {
class App;
class ParseError;
}  // namespace CLI

namespace kfpbm {

// Of `names`, the one nearest to `typed` if it is near enough to be a slip; "" otherwise.
std::string Nearest(const std::string& typed, const std::vector<std::string>& names);

// "kfpbm: <what>", then where to read more: the help of `command`, or kfpbm's when it is
// nullptr. Lines without the final line break.
std::string UsageLines(const std::string& what, const CLI::App* command);

// The message for a parse error of `app`, whose command `command` (nullptr: none) was
// being read.
std::string UsageText(const CLI::ParseError& error, const CLI::App& app,
                      const CLI::App* command);

// A command that kfpbm does not have, with the nearest one it has.
std::string UnknownCommandText(const std::string& typed, const CLI::App& app);

}  // namespace kfpbm

#endif
