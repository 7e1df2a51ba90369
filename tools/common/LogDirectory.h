// Where a tool puts the library's log when it is not told (--log-dir): the directory the
// service manager made for it (LOGS_DIRECTORY, else STATE_DIRECTORY; the first of a
// colon-separated list), else the user's state directory ($XDG_STATE_HOME/TOOL, or
// ~/.local/state/TOOL), made when missing. Never the executable's folder, which is the system's
// binary folder once the tool is installed.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace tools {

// The value of an environment variable up to its first ':' ("" when unset or empty).
inline std::string FirstOfPathList(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::string();
    std::string text(value);
    return text.substr(0, text.find(':'));
}

// Makes the directory and its missing parents (mode 0700 for those made). False on failure.
inline bool MakeDirectories(const std::string& path) {
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (at == std::string::npos) return true;
    }
}

// The default log directory of `tool` (see above), or "" when none can be found or made.
inline std::string DefaultLogDirectory(const std::string& tool) {
    for (const char* managed : {"LOGS_DIRECTORY", "STATE_DIRECTORY"}) {
        const std::string dir = FirstOfPathList(managed);
        if (!dir.empty()) return dir;
    }
    std::string base = FirstOfPathList("XDG_STATE_HOME");
    if (base.empty() || base[0] != '/') {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') return std::string();
        base = std::string(home) + "/.local/state";
    }
    const std::string dir = base + "/" + tool;
    return MakeDirectories(dir) ? dir : std::string();
}

}  // namespace tools
