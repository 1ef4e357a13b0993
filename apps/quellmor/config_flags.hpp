#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quellmor/config_settings.hpp"
#include "quellmor/result.hpp"

// The agent's command-line options (config_settings.hpp has their table): the
// parser with its fixed messages, and the usage listing. Operators script against these messages,
// so every byte of them is part of the agent's interface.
namespace quellmor {

// Where a value stands on the command line: in argument `argument` (counted
// after the program name) from byte `offset` to the argument's end.
struct ArgumentSpan {
  std::size_t argument = 0;
  std::size_t offset = 0;
  bool operator==(const ArgumentSpan&) const = default;
};

// The options that occurred on the command line, each with the value of its
// last occurrence. Options that did not occur are absent.
struct CommandLine {
  std::map<std::string, std::string, std::less<>> text;
  std::map<std::string, std::int64_t, std::less<>> integers;
  // Every value given to `node-secret` or `proxy-pass`, in order.
  std::vector<ArgumentSpan> secretValues;
};

// Parsing ended the agent: a help request (status 0, no message) or an error
// (status 2, the message without its line end).
struct CommandLineExit {
  int status = 0;
  std::string message;
};

// Parses the arguments that follow the program name.
std::variant<CommandLine, CommandLineExit> parseCommandLine(std::span<const std::string> args);

// "Usage of PROGRAM:" and two lines per option, sorted by name.
std::string usageListing(std::string_view program);

// A signed 64-bit integer with an optional sign and a 0x/0b/0o/0 base prefix,
// underscores allowed between digits. The error text is "parse error" or
// "value out of range".
Result<std::int64_t> parseOptionInteger(std::string_view text);

// The text in double quotes, with backslash escapes for quotes, backslashes,
// control and other unprintable characters, and bytes that are not UTF-8.
std::string quoteText(std::string_view text);

}  // namespace quellmor
