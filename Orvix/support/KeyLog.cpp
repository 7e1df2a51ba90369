// The debugging key log: a 0600 file of connection keys, written only when asked for.
#include "support/KeyLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "support/LoggedId.h"

namespace {
// A regular file of this process's user that nobody else may read or write: anything else
// (a file another user made in a shared directory, one readable by the group, a FIFO or a
// device) would hand the keys to someone else or block the start.
bool IsPrivateFile(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// Opens without ever blocking (a FIFO without a reader fails at once) and without following
// a symbolic link; -1 when the path cannot be used.
int OpenPrivate(const char* path) {
    const int fd =
        open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    if (!IsPrivateFile(fd) || fcntl(fd, F_SETFL, O_APPEND) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
}  // namespace

std::unique_ptr<CKeyLog> CKeyLog::FromEnvironment() {
    const char* path = getenv(kEnvironment);
    if (path == nullptr || path[0] == '\0') return nullptr;
    const int fd = OpenPrivate(path);
    FILE* file = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (file == nullptr) {
        if (fd >= 0) close(fd);
        fprintf(stderr,
                "liborvix: key log named by %s not used: it must be a regular file of this user "
                "without group or other permissions\n",
                kEnvironment);
        return nullptr;
    }
    return std::unique_ptr<CKeyLog>(new CKeyLog(file));
}

CKeyLog::~CKeyLog() { fclose(m_file); }

void CKeyLog::Write(const char* id, const char* ip, uint16_t port, const char* key16) {
    const LoggedId shown(id);
    std::lock_guard<std::mutex> lock(m_mutex);
    fprintf(m_file, "ORVIX_KEY %s %s:%u %.16s\n", shown.c_str(), ip, static_cast<unsigned>(port),
            key16);
    fflush(m_file);
}
