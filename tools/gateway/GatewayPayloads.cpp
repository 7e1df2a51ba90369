// Gateway JSON texts: written with a small escaper, read with the library's JSON parser.
#include "GatewayPayloads.h"

#include <ctime>
#include <vector>

#include "orvix.h"

namespace gateway {
namespace {

// Parses a copy of text (the parser rewrites its input) and hands the root to `use`.
template <typename Use>
bool WithParsed(const std::string& text, Use use) {
    // The parser takes a C string, so an embedded NUL would hide whatever follows it; such text is
    // refused instead of being judged by its first part.
    if (text.empty() || text.find('\0') != std::string::npos) return false;
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    const nx_json* root = nx_json_parse_utf8(copy.data());
    if (root == nullptr) return false;
    bool ok = use(root);
    // The tree goes away here, and the copied text with the return, so `use` must copy out what it
    // wants to keep.
    nx_json_free(root);
    return ok;
}

// The first byte after the one JSON value that starts text, skipping string contents; or
// npos when the value does not end.
size_t EndOfValue(const std::string& text) {
    size_t i = text.find_first_not_of(" \t\r\n");
    if (i == std::string::npos) return i;
    if (text[i] != '{' && text[i] != '[') {
        size_t end = text.find_last_not_of(" \t\r\n");
        return end + 1;  // a scalar: the parser has checked it; only trailing space allowed
    }
    // Braces and brackets share one depth, which is enough because IsJsonText parses first. For
    // `{"a":"}"} x` the brace inside the string is skipped, the last one brings depth to 0 at
    // index 8, and 9 is returned.
    int depth = 0;
    bool inString = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Steps over the escaped byte, so `\"` does not end the string.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return i + 1;
        }
    }
    return std::string::npos;
}

bool OnlySpaceAfter(const std::string& text, size_t pos) {
    return pos != std::string::npos && text.find_first_not_of(" \t\r\n", pos) == std::string::npos;
}

}  // namespace

std::string JsonString(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Whole seconds go through gmtime_r, which uses the caller's buffer, and the remainder becomes the
// fraction: 1500 gives 1970-01-01T00:00:01.500Z.
std::string IsoTime(int64_t ms) {
    time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char buf[40];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
    snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms % 1000));
    return buf;
}

std::string DeviceStateJson(bool online, const std::string& ip, uint16_t port, int64_t sinceMs) {
    return std::string("{\"online\":") + (online ? "true" : "false") + ",\"ip\":" + JsonString(ip) +
           ",\"port\":" + std::to_string(port) + ",\"since\":" + JsonString(IsoTime(sinceMs)) + "}";
}

std::string CommandResponseJson(int result, const std::string& text, const std::string& answer) {
    size_t start = answer.find_first_not_of(" \t\r\n");
    // The first byte rules out scalars and IsJsonText rules out broken text, which would spoil the
    // whole response since `answer` is embedded unescaped.
    bool structured = start != std::string::npos && (answer[start] == '{' || answer[start] == '[');
    return "{\"result\":" + std::to_string(result) + ",\"text\":" + JsonString(text) +
           ",\"answer\":" + (structured && IsJsonText(answer) ? answer : std::string("null")) + "}";
}

bool IsJsonText(const std::string& text) {
    return WithParsed(text, [](const nx_json*) { return true; }) &&
           OnlySpaceAfter(text, EndOfValue(text));
}

bool IsAcceptAnswer(const std::string& text) {
    return WithParsed(text, [](const nx_json* root) {
        // Fetched before the root's type is known, so this relies on nx_json_get returning a
        // readable node even when the member is missing.
        const nx_json* accept = nx_json_get(root, "accept");
        return root->type == NX_JSON_OBJECT && accept->type == NX_JSON_BOOL &&
               accept->int_value == 1;
    });
}

// `online` is written only on success; on false the caller's value stays as it was.
bool OnlineMember(const std::string& text, bool& online) {
    return WithParsed(text, [&](const nx_json* root) {
        const nx_json* member = nx_json_get(root, "online");
        if (root->type != NX_JSON_OBJECT || member->type != NX_JSON_BOOL) return false;
        online = member->int_value == 1;
        return true;
    });
}

bool StringMember(const std::string& text, const char* name, std::string& value) {
    return WithParsed(text, [&](const nx_json* root) {
        const nx_json* member = nx_json_get(root, name);
        if (root->type != NX_JSON_OBJECT || member->type != NX_JSON_STRING) return false;
        // Assigning to the std::string copies the bytes before WithParsed frees the tree.
        value = member->text != nullptr ? member->text : "";
        return true;
    });
}

}  // namespace gateway
