// CKeyLog: the debugging key log. When ORVIX_KEYLOG names a file at start-up, one line per
// accepted registration, "ORVIX_KEY <device id> <ip>:<port> <connection key>", is appended, so
// that a capture of the traffic can be decrypted later (the identifier escaped as log lines
// show it). The file holds secrets: it is created with mode 0600, and an existing one is used
// only when it is a regular file of this process's user without group or other permissions.
// Meant for debugging only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

class CKeyLog {
public:
    static constexpr const char* kEnvironment = "ORVIX_KEYLOG";

    // The key log named by the environment, or null when it is unset, empty, cannot be opened
    // without blocking or is not a private regular file (then one line goes to standard error).
    static std::unique_ptr<CKeyLog> FromEnvironment();
    ~CKeyLog();
    CKeyLog(const CKeyLog&) = delete;
    CKeyLog& operator=(const CKeyLog&) = delete;

    // Appends and flushes one line; key is 16 bytes. Thread safe (its own mutex, a leaf).
    void Write(const char* id, const char* ip, uint16_t port, const char* key16);

private:
    explicit CKeyLog(FILE* file) : m_file(file) {}

    std::mutex m_mutex;
    FILE* m_file;
};
