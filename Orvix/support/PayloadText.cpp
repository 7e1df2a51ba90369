// Payload texts: the blanked "httpPassword" for the log, the check that a text is JSON, and
// the "result" the library decides on.
#include "support/PayloadText.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "orvix_json.h"

namespace {
constexpr char kMember[] = "\"httpPassword\"";
constexpr size_t kMemberLen = sizeof(kMember) - 1;

const char* SkipSpace(const char* p) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    return p;
}

// End of a string value that starts after its opening quote: the closing quote, or the end of
// the text. Escaped quotes belong to the value.
const char* EndOfString(const char* p) {
    while (*p != '\0' && *p != '"') {
        if (*p == '\\' && p[1] != '\0') ++p;
        ++p;
    }
    return p;
}
}  // namespace

std::string BlankHttpPassword(const char* text) {
    std::string out;
    const char* p = text;
    while (const char* hit = strstr(p, kMember)) {
        const char* colon = SkipSpace(hit + kMemberLen);
        if (*colon != ':') {
            out.append(p, hit + kMemberLen);
            p = hit + kMemberLen;
            continue;
        }
        const char* quote = SkipSpace(colon + 1);
        if (*quote != '"') {
            out.append(p, quote);
            p = quote;
            continue;
        }
        out.append(p, quote + 1);  // up to and including the opening quote
        p = EndOfString(quote + 1);
    }
    out.append(p);
    return out;
}

namespace {
// A parsed, terminated copy of at most len bytes of text (the parser rewrites its text).
class ParsedCopy {
public:
    ParsedCopy(const char* text, size_t len) {
        const size_t n = strnlen(text, len);
        if (n == 0) return;
        m_copy.reset(new char[n + 1]);
        memcpy(m_copy.get(), text, n);
        m_copy[n] = '\0';
        m_root = nx_json_parse(m_copy.get(), nullptr);
    }
    ~ParsedCopy() { nx_json_free(m_root); }
    ParsedCopy(const ParsedCopy&) = delete;
    ParsedCopy& operator=(const ParsedCopy&) = delete;
    const nx_json* Root() const { return m_root; }

private:
    std::unique_ptr<char[]> m_copy;
    const nx_json* m_root = nullptr;
};

bool IsInt32Integer(const nx_json* node) {
    return node->type == NX_JSON_INTEGER && node->int_value >= INT32_MIN &&
           node->int_value <= INT32_MAX;
}
}  // namespace

bool IsJsonObjectText(const char* text, size_t len) {
    const ParsedCopy parsed(text, len);
    return parsed.Root() != nullptr && parsed.Root()->type == NX_JSON_OBJECT;
}

bool HasInt32Result(const char* text, size_t len) {
    const ParsedCopy parsed(text, len);
    const nx_json* root = parsed.Root();
    return root != nullptr && root->type == NX_JSON_OBJECT &&
           IsInt32Integer(nx_json_get(root, "result"));
}

int DecidingResult(const char* text, size_t len) {
    const ParsedCopy parsed(text, len);
    if (parsed.Root() == nullptr) return 1;
    const nx_json* result = nx_json_get(parsed.Root(), "result");
    if (result->type == NX_JSON_DOUBLE) return 1;
    if (result->type == NX_JSON_INTEGER && !IsInt32Integer(result)) return 1;
    return static_cast<int>(static_cast<uint32_t>(result->int_value));
}
