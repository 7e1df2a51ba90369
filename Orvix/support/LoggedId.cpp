// The identifier as a log line shows it.
#include "support/LoggedId.h"

#include <cstring>

namespace {
bool NeedsEscape(unsigned char c) { return c < 0x20 || c == 0x7F || c == '\\' || c == ' '; }
}  // namespace

LoggedId::LoggedId(const char* id) {
    static const char kHex[] = "0123456789ABCDEF";
    size_t out = 0;
    // A null identifier gives an empty text, and strnlen stops an unterminated one from being read
    // past 20 bytes.
    const size_t n = id == nullptr ? 0 : strnlen(id, kMaxIdBytes);
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(id[i]);
        if (!NeedsEscape(c)) {
            m_text[out++] = static_cast<char>(c);
            continue;
        }
        // An escaped byte takes four characters (0x0A becomes \x0A), so 20 of them fill 80 and
        // leave room for the NUL.
        m_text[out++] = '\\';
        m_text[out++] = 'x';
        m_text[out++] = kHex[c >> 4];
        m_text[out++] = kHex[c & 0x0F];
    }
    m_text[out] = '\0';
}
