// Payload texts: the blanked "httpPassword" for the log, and the check that a text is JSON.
#include "support/PayloadText.h"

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

bool IsJsonObjectText(const char* text, size_t len) {
    const size_t n = strnlen(text, len);
    if (n == 0) return false;
    std::unique_ptr<char[]> copy(new char[n + 1]);
    memcpy(copy.get(), text, n);
    copy[n] = '\0';
    const nx_json* root = nx_json_parse(copy.get(), nullptr);
    const bool ok = root != nullptr && root->type == NX_JSON_OBJECT;
    nx_json_free(root);
    return ok;
}
