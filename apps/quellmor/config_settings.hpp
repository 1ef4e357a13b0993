#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quellmor/config.hpp"

namespace quellmor {

enum class OptionKind { Text, Integer };

// One setting and every name it goes by: its command-line option, its key in
// the configuration file and its environment variable. The option parser,
// the file decoder and the merge of the sources all walk the one table.
struct Setting {
  std::string_view option;        // the option's name, without dashes
  OptionKind kind;                // the option's value
  std::string_view help;          // the usage listing's line
  std::string_view shownDefault;  // displayed in the usage listing, never applied
  std::string_view fileKey;       // empty: not read from the file
  std::string_view environment;   // empty: no variable
  std::string Config::*text;      // a text setting's field; nullptr otherwise
  // The setting's field in the file's record: the text, or the whole seconds
  // of a duration. Both nullptr for a setting the file does not hold.
  std::string ConfigFileSettings::*fileText;
  std::int64_t ConfigFileSettings::*fileSeconds;
};

// The settings in the order in which they are defined.
std::span<const Setting> settings();

// The setting whose option is `name`; nullptr when there is none.
const Setting* findSetting(std::string_view name);

}  // namespace quellmor
