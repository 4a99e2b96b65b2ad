/*
 * Converts parameter values to text and back. The readers share one pattern: parse into a local,
 * assign the target only on success, and otherwise fill error and return false. Vectors are read
 * through the number reader, so both parts obey the same finite-only rule and report under the
 * same parameter name.
 */
#include "host/parameter_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vantrel {

namespace {

// A number in C notation; one too large for a double reads as infinite.
bool parseDouble(std::string_view text, double& v) {
    const char* end = text.data() + text.size();
    auto result = std::from_chars(text.data(), end, v);
    // On a range error from_chars leaves v untouched, so strtod supplies the value: "1e999"
    // becomes infinity, which doubleFromText then rejects with its own message.
    if (result.ec == std::errc::result_out_of_range && result.ptr == end) {
        // Overflow reads as infinite, underflow as the nearest small value.
        v = std::strtod(std::string(text).c_str(), nullptr);
        return true;
    }
    // Requiring the parse to stop at end rejects trailing characters, as in "12abc". Leading
    // spaces and a leading plus sign fail too, since from_chars accepts neither.
    return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

bool parseInt(std::string_view text, int32_t& v) {
    const char* end = text.data() + text.size();
    auto result = std::from_chars(text.data(), end, v);
    return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

} // namespace

std::string numberText(double v) {
    char text[400];
    const double magnitude = std::abs(v);
    // Fixed notation is limited to this range so that extreme values don't print long runs of
    // zeros: 0.00001 stays plain, while 1e15 takes the shortest form, "1e+15". NaN and infinity
    // fail the comparisons and use the second form.
    auto result = magnitude == 0 || (magnitude >= 1e-5 && magnitude < 1e15)
                      ? std::to_chars(text, text + sizeof text, v, std::chars_format::fixed)
                      : std::to_chars(text, text + sizeof text, v);
    return std::string(text, result.ptr);
}

std::string boolText(bool v) {
    return v ? "true" : "false";
}

std::string vectorText(double x, double z) {
    return numberText(x) + "," + numberText(z);
}

std::string quotedText(std::string_view text) {
    std::string q;
    q.reserve(text.size() + 2);
    q += '"';
    q += text;
    q += '"';
    return q;
}

std::string menuText(std::span<const TextMenuItem> menu) {
    std::string text;
    for (const TextMenuItem& item : menu) {
        if (!text.empty())
            text += ", ";
        std::string value = std::to_string(item.value);
        text += value == item.text ? value : value + " " + quotedText(item.text);
    }
    return text;
}

bool intFromText(std::string_view name, std::string_view text, std::span<const TextMenuItem> menu,
                 int32_t& value, std::string& error) {
    int32_t v = 0;
    if (menu.empty()) {
        if (!parseInt(text, v)) {
            error = quotedText(name) + ": " + quotedText(text) + " is not a 32-bit integer";
            return false;
        }
        value = v;
        return true;
    }
    // Item texts are tried before values, so an item with text "2" and value 5 wins over another
    // item whose value is 2. Matching is exact, including case.
    for (const TextMenuItem& item : menu)
        if (item.text == text) {
            value = item.value;
            return true;
        }
    if (parseInt(text, v))
        for (const TextMenuItem& item : menu)
            if (item.value == v) {
                value = v;
                return true;
            }
    error = quotedText(name) + ": " + quotedText(text) + " is not one of its menu items (" +
            menuText(menu) + ")";
    return false;
}

bool doubleFromText(std::string_view name, std::string_view text, double& value,
                    std::string& error) {
    double v = 0;
    if (!parseDouble(text, v)) {
        error = quotedText(name) + ": " + quotedText(text) + " is not a number";
        return false;
    }
    // This catches overflow and also the words "inf" and "nan", which from_chars reads as numbers.
    if (!std::isfinite(v)) {
        error = quotedText(name) + ": " + quotedText(text) + " is not a finite number";
        return false;
    }
    value = v;
    return true;
}

bool boolFromText(std::string_view name, std::string_view text, bool& value, std::string& error) {
    if (text == "true" || text == "1") {
        value = true;
    } else if (text == "false" || text == "0") {
        value = false;
    } else {
        error = quotedText(name) + ": " + quotedText(text) + " is neither true nor false";
        return false;
    }
    return true;
}

bool vectorFromText(std::string_view name, std::string_view text, double& x, double& z,
                    std::string& error) {
    // Splits at the first comma, so "1,2,3" leaves "2,3" for Z, which does not read as a number.
    size_t comma = text.find(',');
    if (comma == std::string_view::npos) {
        error = quotedText(name) + ": " + quotedText(text) + " is not X,Z";
        return false;
    }
    // Both parts go to locals first, so a bad Z cannot leave x already changed.
    double vx = 0, vz = 0;
    if (!doubleFromText(name, text.substr(0, comma), vx, error) ||
        !doubleFromText(name, text.substr(comma + 1), vz, error))
        return false;
    x = vx;
    z = vz;
    return true;
}

} // namespace vantrel
