/*
 * Escapes text for JSON strings and picks single members out of received JSON by scanning
 * characters, without checking that the text is well formed. The lookups share FindValue, which
 * walks the text, tracks the nesting depth and offers the start of each candidate value to the
 * caller's accept test. FindRawString accepts strings that are closed, FindString resolves the
 * escapes in what FindRawString found, and FindInt parses within the test itself. Nothing is kept
 * between calls, and a failed lookup leaves out untouched.
 */
#include "Json.h"

#include <cstdio>
#include <cstring>

namespace devsim {
namespace json {

std::string Escape(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    // Unsigned, so that bytes of 0x80 and above count as 128 to 255; as negative chars they would
    // pass the c < 0x20 test and be escaped.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(const std::string& t, size_t i) {
    while (i < t.size() && IsSpace(t[i])) ++i;
    return i;
}

// With t[i] the opening quote, returns the index of the closing quote, or npos when the text
// ends first.
size_t StringEnd(const std::string& t, size_t i) {
    for (size_t j = i + 1; j < t.size(); ++j) {
        if (t[j] == '\\') {
            // Skips the escaped character, so in "a\"b" the middle quote does not end the string.
            ++j;
        } else if (t[j] == '"') {
            return j;
        }
    }
    return std::string::npos;
}

// Finds the value of the first member called name that the accept test takes; returns the
// index where that value starts, or npos. Values that accept refuses are passed over.
template <typename Accept>
size_t FindValue(const std::string& t, const char* name, Scope scope, Accept accept) {
    const size_t nameLen = std::strlen(name);
    int depth = 0;
    size_t i = 0;
    while (i < t.size()) {
        char c = t[i];
        if (c == '{' || c == '[') {
            ++depth;
            ++i;
        } else if (c == '}' || c == ']') {
            --depth;
            ++i;
        } else if (c == '"') {
            size_t end = StringEnd(t, i);
            if (end == std::string::npos) return std::string::npos;
            size_t after = SkipSpace(t, end + 1);
            // A string is a member name only when a colon follows, so a value that happens to
            // equal the name is passed over.
            bool isMember = after < t.size() && t[after] == ':';
            // Compares the name as it stands in the text, so one written with escapes does not
            // match. The length test keeps "id" from matching "idx".
            bool nameMatches = end - i - 1 == nameLen && t.compare(i + 1, nameLen, name) == 0;
            bool inScope = scope == Scope::Anywhere || depth == 1;
            if (isMember && nameMatches && inScope) {
                size_t value = SkipSpace(t, after + 1);
                if (value < t.size() && accept(value)) return value;
            }
            // Goes on after this string, not after the member's value, so members nested in a
            // refused value are still visited. Jumping over whole strings also keeps brackets
            // inside them out of depth.
            i = end + 1;
        } else {
            ++i;
        }
    }
    return std::string::npos;
}

// Chooses the sequence length by range, then puts six bits in each continuation byte: 0x20AC gives
// E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Four hex digits at raw[i..i+3]; false when they are not all hex or the text is too short.
bool ReadHex4(const std::string& raw, size_t i, uint32_t& out) {
    if (i + 4 > raw.size()) return false;
    // Overwritten even when a later character fails the test, so the result counts only on true.
    out = 0;
    for (size_t k = i; k < i + 4; ++k) {
        char c = raw[k];
        uint32_t d;
        if (c >= '0' && c <= '9') {
            d = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            return false;
        }
        out = out * 16 + d;
    }
    return true;
}

std::string Unescape(const std::string& raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        // A backslash that ends the text has nothing to escape and is copied like a plain
        // character.
        if (raw[i] != '\\' || i + 1 >= raw.size()) {
            out += raw[i];
            continue;
        }
        char e = raw[++i];
        switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                uint32_t cp = 0;
                uint32_t low = 0;
                if (!ReadHex4(raw, i + 1, cp)) {
                    out += "\\u";
                    break;
                }
                // Stops on the last hex digit, because the loop's own ++i steps past it.
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF && i + 2 < raw.size() && raw[i + 1] == '\\' &&
                    raw[i + 2] == 'u' && ReadHex4(raw, i + 3, low) && low >= 0xDC00 &&
                    low <= 0xDFFF) {
                    // Joins a surrogate pair into one code point: D83D and DE00 give 0x10000 +
                    // 0xF400 + 0x200 = 0x1F600. The six characters of the second escape are
                    // skipped with it.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                }
                AppendUtf8(out, cp);
                break;
            }
            default:
                // An unknown escape keeps its backslash, so "\q" stays "\q".
                out += '\\';
                out += e;
        }
    }
    return out;
}

}  // namespace

bool FindRawString(const std::string& text, const char* name, std::string& out, Scope scope) {
    size_t v = FindValue(text, name, scope, [&](size_t at) {
        // Refusing an unclosed string here means that the second StringEnd call below cannot
        // return npos.
        return text[at] == '"' && StringEnd(text, at) != std::string::npos;
    });
    if (v == std::string::npos) return false;
    size_t end = StringEnd(text, v);
    out = text.substr(v + 1, end - v - 1);
    return true;
}

bool FindString(const std::string& text, const char* name, std::string& out, Scope scope) {
    std::string raw;
    if (!FindRawString(text, name, raw, scope)) return false;
    out = Unescape(raw);
    return true;
}

bool FindInt(const std::string& text, const char* name, int64_t& out, Scope scope) {
    // Parses the digits at 'at' into value without overflow; false when there are none.
    auto parse = [&](size_t at, int64_t& value) {
        bool negative = text[at] == '-';
        size_t i = negative ? at + 1 : at;
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
        uint64_t mag = 0;
        // The negative range reaches one further, so that the smallest int64_t can be read.
        const uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            uint64_t d = static_cast<uint64_t>(text[i] - '0');
            // Tests before multiplying, so mag never wraps. For a positive number with mag
            // 922337203685477580, digit 7 passes, since (limit - 7) / 10 equals mag, while digit 8
            // lowers the quotient by one and is refused.
            if (mag > (limit - d) / 10) return false;
            mag = mag * 10 + d;
        }
        // Negates while still unsigned, because the magnitude 9223372036854775808 has no positive
        // int64_t.
        value = negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
        return true;
    };
    int64_t value = 0;
    // The accept test also stores the number, and only when it succeeds. A member whose value is
    // no integer or does not fit is passed over, and the search goes on to the next one of that
    // name.
    size_t v = FindValue(text, name, scope, [&](size_t at) { return parse(at, value); });
    if (v == std::string::npos) return false;
    out = value;
    return true;
}

}  // namespace json
}  // namespace devsim
