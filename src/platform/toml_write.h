// Writing a parsed TOML table back as TOML text. toml++ has a writer, but only
// to a std::ostream, which brings the stream and locale library into the
// Windows program (about 750 KB); this one writes into a string.
#pragma once

#include "platform/toml.h"

#include <string>

namespace kestrive {

// Values first, then tables as [headers] and arrays of tables as [[headers]]
// (tables and arrays of tables read as inline stay inline); strings as basic
// strings with every character TOML requires escaped; no comments. Reading
// the text back gives an equal table.
std::string writeToml(const toml::table& table);

// Whether the node is written as a [header] or [[header]] section rather than
// as a `key = value` line.
bool tomlSection(const toml::node& node);

}  // namespace kestrive
