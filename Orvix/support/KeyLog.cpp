// The debugging key log: a 0600 file of connection keys, written only when asked for.
#include "support/KeyLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

std::unique_ptr<CKeyLog> CKeyLog::FromEnvironment() {
    const char* path = getenv(kEnvironment);
    if (path == nullptr || path[0] == '\0') return nullptr;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    FILE* file = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (file == nullptr) {
        if (fd >= 0) close(fd);
        fprintf(stderr, "liborvix: cannot open the key log named by %s\n", kEnvironment);
        return nullptr;
    }
    return std::unique_ptr<CKeyLog>(new CKeyLog(file));
}

CKeyLog::~CKeyLog() { fclose(m_file); }

void CKeyLog::Write(const char* id, const char* ip, uint16_t port, const char* key16) {
    std::lock_guard<std::mutex> lock(m_mutex);
    fprintf(m_file, "ORVIX_KEY %s %s:%u %.16s\n", id, ip, static_cast<unsigned>(port), key16);
    fflush(m_file);
}
