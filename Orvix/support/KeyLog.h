// CKeyLog: the debugging key log. When ORVIX_KEYLOG names a file at start-up, one line per
// accepted registration, "ORVIX_KEY <device id> <ip>:<port> <connection key>", is appended, so
// that a capture of the traffic can be decrypted later. The file holds secrets: it is created
// with mode 0600 and meant for debugging only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

class CKeyLog {
public:
    static constexpr const char* kEnvironment = "ORVIX_KEYLOG";

    // The key log named by the environment, or null when it is unset, empty or cannot be opened
    // (then one line goes to standard error).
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
