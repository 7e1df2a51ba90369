// The log: directory choice, hourly files, stamped lines and the host's line callback.
#include "support/Log.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <iconv.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "support/Helper.h"

std::atomic<CLog*> CLog::s_current{nullptr};

namespace {
std::mutex g_settingMutex;
char g_dirSetting[CLog::kDirSettingSize] = {};

std::mutex g_callbackMutex;
CLog::LineCallback g_callback = nullptr;
void* g_callbackUser = nullptr;
CLog::RecordCallback g_recordCallback = nullptr;
void* g_recordUser = nullptr;
std::atomic<bool> g_wantsRecords{false};

// The line in UTF-8: the library's texts are GBK; a byte that is not GBK becomes '?'.
std::string GbkToUtf8(const char* text, size_t len) {
    std::string out;
    iconv_t cd = iconv_open("UTF-8", "GBK");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(text, len);
    out.resize(len * 3 + 4);
    char* in = const_cast<char*>(text);
    size_t inLeft = len;
    char* to = &out[0];
    size_t toLeft = out.size();
    while (inLeft > 0) {
        if (iconv(cd, &in, &inLeft, &to, &toLeft) != static_cast<size_t>(-1)) break;
        if (errno != EILSEQ && errno != EINVAL) break;
        if (toLeft == 0) break;
        *to++ = '?';  // skip the byte that is not GBK
        --toLeft;
        ++in;
        --inLeft;
    }
    iconv_close(cd);
    out.resize(out.size() - toLeft);
    return out;
}

// The text without its line end (the last CR and LF bytes).
size_t LengthWithoutLineEnd(const char* text) {
    size_t len = strlen(text);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) --len;
    return len;
}

int64_t EpochMs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Hands one line to the callbacks. Caller holds g_callbackMutex.
void PassToCallbacks(int level, const LogText::Entry& entry, const LogLineFields& fields,
                     const char* text, const char* english) {
    if (g_callback == nullptr && g_recordCallback == nullptr) return;
    const std::string original = GbkToUtf8(text, LengthWithoutLineEnd(text));
    if (g_callback != nullptr) g_callback(g_callbackUser, level, original.c_str());
    if (g_recordCallback == nullptr) return;
    OrvixLogRecord record{};
    record.size = sizeof record;
    record.level = level;
    record.event = entry.event;
    record.deviceId = fields.id;
    record.peerIp = fields.ip;
    record.peerPort = fields.port;
    record.timeMs = EpochMs();
    // An entry without its English text yet shows the original.
    record.text = english[0] != '\0' ? english : original.c_str();
    record.original = original.c_str();
    g_recordCallback(g_recordUser, &record);
}

tm LocalNow() {
    time_t now = time(nullptr);
    tm parts{};
    localtime_r(&now, &parts);
    return parts;
}

}  // namespace

CLog::CLog() {
    FillExecutableDirectory();
    std::lock_guard<std::mutex> lock(m_mutex);
    CreateLogFile();
}

CLog::~CLog() {
    if (m_file != nullptr) fclose(m_file);
}

void CLog::FillExecutableDirectory() {
    memset(m_exeDir, 0, sizeof m_exeDir);
    CHelper::GetAppPath(m_exeDir, sizeof m_exeDir);
    char* slash = strrchr(m_exeDir, '/');
    if (slash != nullptr) {
        *slash = '\0';
    } else {
        // Path unreadable or without a directory part: use the working directory.
        strcpy(m_exeDir, ".");
    }
}

void CLog::GetFileName(char* name) {
    tm t = LocalNow();
    snprintf(name, kNameSize, "%s-%d-%d-%d-%d-%d-%d.log", "OrvixLog", t.tm_year + 1900,
             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

// The log-path setting names the directory (its last component is created when missing);
// otherwise the executable's directory, which is never created.
bool CLog::SetDirectorySetting(const char* path) {
    if (path == nullptr) return false;
    const size_t len = strnlen(path, kDirSettingSize);
    if (len >= static_cast<size_t>(kDirSettingSize)) return false;  // would not fit
    std::lock_guard<std::mutex> lock(g_settingMutex);
    memset(g_dirSetting, 0, sizeof g_dirSetting);
    memcpy(g_dirSetting, path, len);
    return true;
}

void CLog::CopyDirectorySetting(char* out) {
    std::lock_guard<std::mutex> lock(g_settingMutex);
    memcpy(out, g_dirSetting, sizeof g_dirSetting);
}

void CLog::SetLineCallback(LineCallback cb, void* user) {
    std::lock_guard<std::mutex> lock(g_callbackMutex);
    g_callback = cb;
    g_callbackUser = user;
}

void CLog::SetRecordCallback(RecordCallback cb, void* user) {
    std::lock_guard<std::mutex> lock(g_callbackMutex);
    g_recordCallback = cb;
    g_recordUser = user;
    g_wantsRecords.store(cb != nullptr, std::memory_order_relaxed);
}

bool CLog::WantsRecords() { return g_wantsRecords.load(std::memory_order_relaxed); }

void CLog::Report(int level, const LogText::Entry& entry, const LogLineFields& fields,
                  const char* text, const char* english) {
    std::lock_guard<std::mutex> lock(g_callbackMutex);
    PassToCallbacks(level, entry, fields, text, english);
}

void CLog::FormatLine(char* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int wanted = vsnprintf(out, kLineSize, format, args);
    va_end(args);
    if (wanted < 0) out[0] = '\0';
    if (wanted >= kLineSize) memcpy(out + kLineSize - 3, "\r\n", 2);  // cut: keep the line end
}

void CLog::FormatText(char* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int wanted = vsnprintf(out, kLineSize, format, args);
    va_end(args);
    if (wanted < 0) out[0] = '\0';
}

bool CLog::ChooseDirectory(char* dir, size_t size) const {
    char setting[kDirSettingSize];
    CopyDirectorySetting(setting);
    if (setting[0] == '\0') {
        snprintf(dir, size, "%s", m_exeDir);
        return true;
    }
    if (strlen(setting) >= size) return false;
    snprintf(dir, size, "%s", setting);
    if (access(dir, F_OK) != 0) mkdir(dir, 0755);
    return true;
}

void CLog::CreateLogFile() {
    if (m_file != nullptr) {
        fclose(m_file);
        m_file = nullptr;
    }
    m_path[0] = '\0';
    // The tick is taken even when the open fails, so that the next hourly switch retries.
    m_openTick = CHelper::GetTickCount();

    char name[kNameSize] = {};
    GetFileName(name);
    char dir[kDirSettingSize] = {};
    if (!ChooseDirectory(dir, sizeof dir)) return;
    char path[kPathSize] = {};
    int n = snprintf(path, sizeof path, "%s/%s", dir, name);
    if (n < 0 || n >= static_cast<int>(sizeof path)) return;  // refused, never cut or overrun

    // Append: a file of the same name (a restart within the same second) keeps its lines.
    m_file = fopen(path, "a");
    if (m_file != nullptr) memcpy(m_path, path, sizeof path);
}

void CLog::WriteLine(int level, const LogText::Entry& entry, const LogLineFields& fields,
                     const char* text, const char* english) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (CHelper::GetTickCount() - m_openTick > kFileAgeMs) CreateLogFile();
    {
        std::lock_guard<std::mutex> callbackLock(g_callbackMutex);
        PassToCallbacks(level, entry, fields, text, english);
    }
    if (m_file == nullptr) return;  // no writable file: the line is dropped

    tm t = LocalNow();
    char stamp[kStampSize * 3] = {};  // room for any int the compiler can imagine
    snprintf(stamp, sizeof stamp, "%d-%d-%d-%d-%d-%d:", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    // Stamp and text leave in one flush, so every line reaches the file whole and at once.
    fwrite(stamp, 1, strlen(stamp), m_file);
    fwrite(text, 1, strlen(text), m_file);
    fflush(m_file);
}
