/*
 * Formats one connection key as a text line and appends it to a file that is opened and closed
 * again on each call, so no descriptor is held between calls.
 */
#include "KeyLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace devsim {

std::string KeyLogLine(const std::string& deviceId, const std::string& deviceAddress,
                       const Key& key) {
    return "ORVIX_KEY " + deviceId + " " + deviceAddress + " " +
           std::string(key.begin(), key.end()) + "\n";
}

bool AppendKeyLog(const std::string& path, const std::string& deviceId,
                  const std::string& deviceAddress, const Key& key, std::string& error) {
    const std::string line = KeyLogLine(deviceId, deviceAddress, key);
    // Mode 0600 applies only when the file is created; an existing file keeps its permissions.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    ssize_t n = ::write(fd, line.data(), line.size());
    // Saved first, since close may change errno.
    int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(line.size())) {
        error = path + ": " + (n < 0 ? std::strerror(err) : "short write");
        return false;
    }
    return true;
}

}  // namespace devsim
