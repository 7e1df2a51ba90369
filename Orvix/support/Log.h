// CLog: the one text log of the process. Picks the directory (the log-path setting, or the
// executable's directory), names each file by the local time at which it was started, starts a
// new file when the current one is more than an hour old, stamps every line with the local time
// and serialises writers.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

class CLog {
public:
    static constexpr int kLineSize = 4096;     // formatted text, NUL included
    static constexpr int kStampSize = 30;
    static constexpr int kPathSize = 255;
    static constexpr int kNameSize = 50;
    static constexpr uint64_t kFileAgeMs = 3600000;  // a file older than this is replaced

    // Opens the first log file. Not thread safe (made once by the library's start-up).
    CLog();
    // Closes the current file. Not thread safe (destroyed once, after every writer has stopped).
    ~CLog();
    CLog(const CLog&) = delete;
    CLog& operator=(const CLog&) = delete;

    // Lines below this level are not written. Thread safe, no lock.
    void SetLevel(int level) { m_level.store(level, std::memory_order_relaxed); }
    int GetLevel() const { return m_level.load(std::memory_order_relaxed); }

    // Writes "OrvixLog-Y-M-D-h-m-s.log" for the current local time (no leading zeros) into
    // name, which holds kNameSize bytes. Caller holds the log mutex (localtime is shared).
    void GetFileName(char* name);

    // Writes one stamped line (the text cut to 4095 bytes) and flushes it. Always returns 1.
    // Thread safe: takes the log mutex, a leaf lock.
    int WriteLog(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // For tests: the path of the file currently written ("" when none is open), and a way to
    // make the current file look older without waiting.
    const char* CurrentPath() const { return m_path; }
    void AgeCurrentFileForTest(uint64_t ms) { m_openTick -= ms; }

private:
    // Closes the current file and opens a new one. Caller holds m_mutex (or is the constructor).
    void CreateLogFile();
    void FillExecutableDirectory();
    bool ChooseDirectory(char* dir, size_t size) const;

    std::atomic<int> m_level{0};
    char m_exeDir[kPathSize] = {};
    std::mutex m_mutex;
    FILE* m_file = nullptr;
    uint64_t m_openTick = 0;
    char m_path[kPathSize] = {};
};
