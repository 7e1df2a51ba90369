// gateway::ConsoleToken: the token file's checks and a constant-time comparison.
#include "ConsoleToken.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace gateway {
namespace {

// Reads the command token from a file once and compares it with the Authorization header of later
// requests. Load checks the file's mode, then its first line, and sets m_token only when all
// checks pass; until then Accepts refuses every header.
const char kScheme[] = "Bearer ";

// Equal in length and bytes, in a time that depends on the lengths only.
bool SameBytes(const std::string& a, const std::string& b) {
    // A difference in length is noted here because missing bytes count as 0 below: "ab" and "ab"
    // followed by a NUL would otherwise be equal. Bits are only ever added to `diff`, and the loop
    // has no early exit.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const std::string& longer = a.size() >= b.size() ? a : b;
    for (size_t i = 0; i < longer.size(); ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

}  // namespace

bool ConsoleToken::Load(const std::string& path, std::string& error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        error = "cannot read token file " + path + ": " + std::strerror(errno);
        return false;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        error = "token file " + path +
                " may be read or changed by group or others; refused (chmod 600 it)";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    // Room for the longest token and a two-byte line end: 512 + 2 = 514. A full buffer without a
    // line end means the line is too long.
    char buf[kMaxBytes + 2];
    in.read(buf, sizeof buf);
    std::string text(buf, static_cast<size_t>(in.gcount()));
    const size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.resize(end);
    if (!in.eof() && end == std::string::npos) {
        error =
            "token file " + path + ": token longer than " + std::to_string(kMaxBytes) + " bytes";
        return false;
    }
    if (text.size() < kMinBytes || text.size() > kMaxBytes ||
        text.find_first_of(" \t") != std::string::npos) {
        error = "token file " + path + ": the token must be " + std::to_string(kMinBytes) + " to " +
                std::to_string(kMaxBytes) + " characters without spaces";
        return false;
    }
    m_token = text;
    return true;
}

bool ConsoleToken::Accepts(const std::string& authorization) const {
    if (m_token.empty()) return false;
    const size_t scheme = sizeof kScheme - 1;
    // The scheme matches in any case; "Bearer " with nothing after it is refused.
    if (authorization.size() <= scheme || strncasecmp(authorization.c_str(), kScheme, scheme) != 0)
        return false;
    return SameBytes(authorization.substr(scheme), m_token);
}

}  // namespace gateway
