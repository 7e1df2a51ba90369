// The gateway's own log: one line per message on standard error (the service manager's
// journal), filtered by level like the library's log (0 everything, 1 information, 2 errors,
// 3 nothing). Thread safe.
#pragma once

namespace gateway {

enum LogLevel { kLogDebug = 0, kLogInfo = 1, kLogError = 2, kLogNone = 3 };

void SetLogLevel(int level);
bool LogEnabled(int level);
void LogLine(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace gateway
