#include "support/Log.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "host/Application.h"
#include "support/Helper.h"

namespace {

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
bool CLog::ChooseDirectory(char* dir, size_t size) const {
    const char* setting = CApplication::m_gLogPath;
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
    char dir[CApplication::kLogPathSize] = {};
    if (!ChooseDirectory(dir, sizeof dir)) return;
    char path[kPathSize] = {};
    int n = snprintf(path, sizeof path, "%s/%s", dir, name);
    if (n < 0 || n >= static_cast<int>(sizeof path)) return;  // refused, never cut or overrun

    // Append: a file of the same name (a restart within the same second) keeps its lines.
    m_file = fopen(path, "a");
    if (m_file != nullptr) memcpy(m_path, path, sizeof path);
}

int CLog::WriteLog(int level, const char* format, ...) {
    if (level < GetLevel()) return 1;

    char text[kLineSize] = {};
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);

    std::lock_guard<std::mutex> lock(m_mutex);
    if (CHelper::GetTickCount() - m_openTick > kFileAgeMs) CreateLogFile();
    if (m_file == nullptr) return 1;  // no writable file: the line is dropped

    tm t = LocalNow();
    char stamp[kStampSize * 3] = {};  // room for any int the compiler can imagine
    snprintf(stamp, sizeof stamp, "%d-%d-%d-%d-%d-%d:", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    // Stamp and text leave in one flush, so every line reaches the file whole and at once.
    fwrite(stamp, 1, strlen(stamp), m_file);
    fwrite(text, 1, strlen(text), m_file);
    fflush(m_file);
    return 1;
}
