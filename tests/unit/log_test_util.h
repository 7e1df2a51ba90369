// Shared helpers of the log tests: a temporary directory, whole-file reads, the log files of a
// directory, and the system's iconv program as an independent UTF-8 to GBK converter.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace logtest {

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir() {
        char templ[] = "/tmp/orvix_found_XXXXXX";
        const char* made = mkdtemp(templ);
        m_path = made != nullptr ? made : "";
    }
    ~TempDir() {
        if (!m_path.empty()) Remove(m_path);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }

private:
    static void Remove(const std::string& path) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return;
        if (S_ISDIR(st.st_mode)) {
            if (DIR* d = opendir(path.c_str())) {
                while (dirent* e = readdir(d)) {
                    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
                    Remove(path + "/" + e->d_name);
                }
                closedir(d);
            }
            rmdir(path.c_str());
        } else {
            unlink(path.c_str());
        }
    }
    std::string m_path;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
}

// Names of the files in dir whose name starts with "OrvixLog", sorted.
inline std::vector<std::string> LogFiles(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strncmp(e->d_name, "OrvixLog", 8) == 0) names.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline size_t CountOf(const std::string& haystack, const std::string& needle) {
    size_t count = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size()))
        ++count;
    return count;
}

// The GBK bytes of a UTF-8 text, as the iconv program makes them. Empty when iconv fails.
inline std::string IconvToGbk(const std::string& utf8) {
    char templ[] = "/tmp/orvix_found_iconv_XXXXXX";
    int fd = mkstemp(templ);
    if (fd < 0) return std::string();
    close(fd);
    std::string result;
    if (WriteFile(templ, utf8)) {
        std::string command = std::string("iconv -f UTF-8 -t GBK ") + templ;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[4096];
            size_t n = 0;
            while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.append(buffer, n);
            if (pclose(pipe) != 0) result.clear();
        }
    }
    unlink(templ);
    return result;
}

}  // namespace logtest
