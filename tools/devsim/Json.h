// devsim JSON helpers: just enough to build the texts a device sends (escape strings, then
// snprintf) and to pick one member's value out of a received text. No tree is built; any layout
// of whitespace between tokens is accepted.
#pragma once

#include <cstdint>
#include <string>

namespace devsim {
namespace json {

// The text as the inside of a JSON string: quote, backslash and control bytes escaped; bytes
// of 0x80 and above pass unchanged (the payloads carry GBK or UTF-8 as they are).
std::string Escape(const std::string& text);

// Where to look for a member: anywhere in the text (first match in text order) or only among
// the members of the outermost object.
enum class Scope { Anywhere, TopLevel };

// The first member called name whose value is a string; out receives the value with its
// escapes resolved ("\u" escapes as UTF-8). False when there is none. Thread safe.
bool FindString(const std::string& text, const char* name, std::string& out,
                Scope scope = Scope::Anywhere);

// The same, but out receives the characters between the quotes as they stand, still escaped,
// ready to be put back into a JSON text.
bool FindRawString(const std::string& text, const char* name, std::string& out,
                   Scope scope = Scope::Anywhere);

// The first member called name whose value is an integer (an optional '-' and digits, which
// must fit 64 bits); a fraction or exponent after the digits is ignored. False when there is
// none. Thread safe.
bool FindInt(const std::string& text, const char* name, int64_t& out,
             Scope scope = Scope::Anywhere);

}  // namespace json
}  // namespace devsim
