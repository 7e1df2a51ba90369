// The gateway's own log lines on standard error, one write per line so lines from several
// threads never interleave.
#include "GatewayLog.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace gateway {
namespace {

// Drops messages below one process-wide atomic threshold, which starts at errors only, and formats
// the others in a stack buffer. The line leaves in a single write without a lock. A level of
// kLogNone is refused as a message and, as the threshold, silences the log.
constexpr size_t kMaxLineBytes = 1024;
std::atomic<int> g_level{kLogError};

const char* LevelName(int level) {
    switch (level) {
        case kLogDebug:
            return "debug";
        case kLogInfo:
            return "info";
        default:
            return "error";
    }
}

}  // namespace

void SetLogLevel(int level) { g_level.store(level); }

bool LogEnabled(int level) { return level >= g_level.load() && level < kLogNone; }

void LogLine(int level, const char* fmt, ...) {
    if (!LogEnabled(level)) return;
    char line[kMaxLineBytes];
    int head = std::snprintf(line, sizeof line, "orvix-gateway %s: ", LevelName(level));
    va_list args;
    va_start(args, fmt);
    int body = std::vsnprintf(line + head, sizeof line - static_cast<size_t>(head) - 1, fmt, args);
    va_end(args);
    // vsnprintf returns the untruncated length: after a 21-byte head, a 5000-byte message counts
    // as 1001, leaving room for the newline.
    size_t len = static_cast<size_t>(head) +
                 (body < 0 ? 0 : std::min(static_cast<size_t>(body), sizeof line - head - 2));
    line[len++] = '\n';
    ssize_t ignored = write(STDERR_FILENO, line, len);
    (void)ignored;
}

}  // namespace gateway
