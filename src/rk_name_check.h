// Names that come from outside (archive entries): control characters and the Unicode
// formatting characters that reorder or hide text are refused, and any name is logged escaped.
#pragma once

#include <string>

// True when the name holds a C0 or C1 control, DEL, or a bidirectional or zero-width format
// character (U+061C, U+200B-U+200F, U+202A-U+202E, U+2066-U+2069, U+FEFF) in UTF-8.
bool rk_name_has_control(const std::string &name);
// Printable ASCII as it is, every other byte as \xNN: safe in a log line.
std::string rk_name_escaped(const std::string &name);
