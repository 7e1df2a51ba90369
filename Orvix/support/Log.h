// CLog: the one text log of the process, and the only process-wide facility of the library.
// Picks the directory (the log-directory setting, or the executable's directory), names each
// file by the local time at which it was started, starts a new file when the current one is
// more than an hour old, stamps every line with the local time and serialises writers. A host
// may also receive every line, in UTF-8, through a line callback, and as a record (event code,
// device, peer, time, English text) through a record callback.
//
// The process's current log is installed by the host layer at start-up and removed at
// shutdown; every other layer writes through ORVIX_LOG, which does nothing while no log is
// installed.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <type_traits>

#include "support/LogText.h"

// The device and peer a line names ("" and 0 where it names none).
struct LogLineFields {
    const char* id = "";
    const char* ip = "";
    int port = 0;
};

namespace logarg {
// A line's arguments as the file text takes them (fragments in GBK) and as the English text
// takes them; every other argument passes unchanged.
inline const char* InFile(const LogText::Part& part) { return part.text; }
inline const char* InEnglish(const LogText::Part& part) { return part.english; }
// An entry passed as a fragment (one not yet made an ORVIX_LOG_PART) shows its file text.
inline const char* InFile(const LogText::Entry& entry) { return entry.text; }
inline const char* InEnglish(const LogText::Entry& entry) { return entry.text; }
template <typename T>
T InFile(T value) {
    return value;
}
template <typename T>
T InEnglish(T value) {
    return value;
}

// Picks the identifier, address and port out of the arguments by their positions.
struct Picker {
    const LogText::Fields& where;
    LogLineFields& out;
    int index = 0;
    template <typename T>
    void operator()(T value) {
        if constexpr (std::is_convertible_v<T, const char*>) {
            const char* text = value;
            if (text != nullptr && index == where.id) out.id = text;
            if (text != nullptr && index == where.ip) out.ip = text;
        } else if constexpr (std::is_integral_v<T>) {
            if (index == where.port) out.port = static_cast<int>(value);
        }
        ++index;
    }
};
}  // namespace logarg

class CLog {
public:
    static constexpr int kLineSize = 4096;     // formatted text, NUL included
    static constexpr int kStampSize = 30;
    static constexpr int kPathSize = 255;
    static constexpr int kNameSize = 50;
    static constexpr int kDirSettingSize = 1024;     // the log-directory setting, NUL included
    static constexpr uint64_t kFileAgeMs = 3600000;  // a file older than this is replaced

    using LineCallback = void (*)(void* user, int level, const char* line);
    using RecordCallback = void (*)(void* user, const OrvixLogRecord* record);

    // Opens the first log file. Not thread safe (made once by the library's start-up).
    CLog();
    // Closes the current file. Not thread safe (destroyed once, after every writer has stopped).
    ~CLog();
    CLog(const CLog&) = delete;
    CLog& operator=(const CLog&) = delete;

    // The process's current log, or null. Install is called by start-up and shutdown only.
    // Thread safe.
    static CLog* Current() { return s_current.load(std::memory_order_acquire); }
    static void Install(CLog* log) { s_current.store(log, std::memory_order_release); }

    // The log-directory setting: read whenever a file is opened, kept across start-ups. A text
    // of kDirSettingSize bytes or more is refused (returns false, the setting stays). Copy
    // fills all kDirSettingSize bytes of out. Thread safe (the setting's own mutex, a leaf).
    static bool SetDirectorySetting(const char* path);
    static void CopyDirectorySetting(char* out);

    // The host's line callback (null removes it); kept across start-ups. Thread safe (the
    // line-callback mutex, which a line being written holds while it runs the callback: it
    // finishes with the callback it started with).
    static void SetLineCallback(LineCallback cb, void* user);
    // The host's record callback (null removes it); kept across start-ups. Thread safe, as above.
    static void SetRecordCallback(RecordCallback cb, void* user);
    // True while a record callback is set (lets writers skip the English text). Thread safe.
    static bool WantsRecords();

    // Hands one line to the callbacks only (the file never sees it): the JSON parser's error,
    // which goes to standard error. Thread safe (the callback mutex).
    static void Report(int level, const LogText::Entry& entry, const LogLineFields& fields,
                       const char* text, const char* english);

    // Lines below this level are not written. Thread safe, no lock.
    void SetLevel(int level) { m_level.store(level, std::memory_order_relaxed); }
    int GetLevel() const { return m_level.load(std::memory_order_relaxed); }

    // Writes "OrvixLog-Y-M-D-h-m-s.log" for the current local time (no leading zeros) into
    // name, which holds kNameSize bytes. Caller holds the log mutex (localtime is shared).
    void GetFileName(char* name);

    // Writes one stamped line of this entry with its arguments (a text cut at the buffer keeps
    // its line end) and flushes it, then hands it to the callbacks. Always returns 1. Thread
    // safe: takes the log mutex, a leaf lock; the callbacks run under it.
    template <typename... Args>
    int Write(int level, const LogText::Entry& entry, Args... args) {
        if (level < GetLevel()) return 1;
        char text[kLineSize];
        FormatLine(text, entry.text, logarg::InFile(args)...);
        LogLineFields fields;
        char english[kLineSize];
        english[0] = '\0';
        if (WantsRecords()) {
            logarg::Picker picker{entry.fields, fields};
            (picker(args), ...);
            (void)picker;  // a line without arguments names nothing
            FormatText(english, entry.english, logarg::InEnglish(args)...);
        }
        WriteLine(level, entry, fields, text, english);
        return 1;
    }

    // Formats a line of the file (cut at kLineSize, keeping its line end) or a text (cut).
    static void FormatLine(char* out, const char* format, ...);
    static void FormatText(char* out, const char* format, ...);

    // For tests: the path of the file currently written ("" when none is open), and a way to
    // make the current file look older without waiting.
    const char* CurrentPath() const { return m_path; }
    void AgeCurrentFileForTest(uint64_t ms) { m_openTick -= ms; }

private:
    // Closes the current file and opens a new one. Caller holds m_mutex (or is the constructor).
    void CreateLogFile();
    void FillExecutableDirectory();
    bool ChooseDirectory(char* dir, size_t size) const;
    void WriteLine(int level, const LogText::Entry& entry, const LogLineFields& fields,
                   const char* text, const char* english);

    static std::atomic<CLog*> s_current;

    std::atomic<int> m_level{0};
    char m_exeDir[kPathSize] = {};
    std::mutex m_mutex;
    FILE* m_file = nullptr;
    uint64_t m_openTick = 0;
    char m_path[kPathSize] = {};
};

// Writes a log line through the process's current log, if there is one.
#define ORVIX_LOG(level, ...)                                                          \
    do {                                                                               \
        if (CLog* orvixLog_ = CLog::Current()) orvixLog_->Write((level), __VA_ARGS__); \
    } while (0)

// True when a line of this level would be written (lets callers skip preparing it).
inline bool OrvixLogWants(int level) {
    CLog* log = CLog::Current();
    return log != nullptr && level >= log->GetLevel();
}
