// Parameter values as text: what a project file stores and what a user types
// on the command line. Numbers in C notation, finite only; bools as true or
// false (or 1, 0); 2-vectors as X,Z; menus by an item's value or its text.
// A value that does not read leaves the target unchanged, and the error
// names the parameter, the text and what the parameter accepts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vantrel {

struct TextMenuItem {
    std::string_view text;
    int32_t value;
};

// Shortest text that reads back as v; plain decimals for the usual
// magnitudes (100000 rather than 1e+05).
std::string numberText(double v);
std::string boolText(bool v);
std::string vectorText(double x, double z);
std::string quotedText(std::string_view text);
// The items as `0 "A", 1 "B"` (an item whose text is its value once).
std::string menuText(std::span<const TextMenuItem> menu);

// A 32-bit integer, or with a menu one of its items by value or text.
bool intFromText(std::string_view name, std::string_view text, std::span<const TextMenuItem> menu,
                 int32_t& value, std::string& error);
bool doubleFromText(std::string_view name, std::string_view text, double& value,
                    std::string& error);
bool boolFromText(std::string_view name, std::string_view text, bool& value, std::string& error);
bool vectorFromText(std::string_view name, std::string_view text, double& x, double& z,
                    std::string& error);

} // namespace vantrel
