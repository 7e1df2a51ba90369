// gateway::ConsoleToken: the bearer token that lets a web client send commands. Read once from
// the --http-token file (its first line, at least kMinBytes, at most kMaxBytes); a file that
// group or others may read is refused, as a leaked token lets anyone open a gate. Without a
// token the console is read-only.
//
// Threads: Load before the server starts; Accepts from any thread.
#pragma once

#include <string>

namespace gateway {

class ConsoleToken {
public:
    // False with one line in `error` when the file is missing, too open, too short or too long.
    bool Load(const std::string& path, std::string& error);
    bool Configured() const { return !m_token.empty(); }
    // True when `authorization` is "Bearer <the token>"; the comparison takes the same time
    // whatever the offered text holds.
    bool Accepts(const std::string& authorization) const;

    static constexpr size_t kMinBytes = 16;
    static constexpr size_t kMaxBytes = 512;

private:
    std::string m_token;
};

}  // namespace gateway
