// Test harness: runs the library in-process as a host would, with recording callbacks, on an
// ephemeral port of 127.0.0.1, and connects simulated devices to it.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/Application.h"
#include "DeviceSim.h"
#include "device/DeviceServer.h"
#include "orvix.h"

namespace harness {

struct Event {
    std::string id;
    uint16_t cmd = 0;
    std::string json;
};

// What the host's callbacks saw, and how they answer.
class Recorder {
public:
    static Recorder& Get() {
        static Recorder recorder;
        return recorder;
    }

    void Reset() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_device.clear();
        m_registrations.clear();
        m_offline.clear();
        m_rejected.clear();
        m_verdict = true;
        m_offlineDelayMs = 0;
        m_answers.clear();
        m_deviceHook = nullptr;
    }

    // The registration answer for id: this text (written as it is, NUL included), after
    // delayMs spent in the callback.
    void SetRegistrationAnswer(const std::string& id, const std::string& text, int delayMs = 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers[id] = {text, delayMs};
    }
    // Called by the device callback, outside the recorder's lock, after the event is noted.
    void SetDeviceHook(std::function<void(const std::string& id, uint16_t cmd)> hook) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_deviceHook = std::move(hook);
    }

    // Waits until pred (called under the lock) holds; false after timeoutMs.
    bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
    }

    size_t CountDevice(uint16_t cmd, const std::string& id) {
        size_t n = 0;
        for (const Event& e : m_device) n += (e.cmd == cmd && e.id == id) ? 1 : 0;
        return n;
    }
    // For WaitFor's predicate (which runs under the lock).
    size_t CountRegistrations() const { return m_registrations.size(); }
    // The same under the recorder's lock, for use outside WaitFor's predicate.
    size_t CountOfflineLocked(const std::string& id) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return CountOffline(id);
    }
    size_t CountOffline(const std::string& id) {
        size_t n = 0;
        for (const std::string& o : m_offline) n += o == id ? 1 : 0;
        return n;
    }

    std::vector<Event> Device() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_device;
    }
    std::vector<std::string> Offline() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_offline;
    }
    std::vector<Event> Registrations() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_registrations;
    }
    void Reject(const std::string& id) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_rejected.insert(id);
    }
    void Accept(const std::string& id) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_rejected.erase(id);
    }
    void SetVerdict(bool verdict) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_verdict = verdict;
    }

    static bool OnDevice(const char* id, uint16_t cmd, const char* json, int32_t len) {
        Recorder& r = Get();
        std::function<void(const std::string&, uint16_t)> hook;
        bool verdict;
        {
            std::lock_guard<std::mutex> lock(r.m_mutex);
            r.m_device.push_back(
                {id, cmd, std::string(json, strnlen(json, static_cast<size_t>(len)))});
            r.m_cv.notify_all();
            verdict = r.m_verdict;
            hook = r.m_deviceHook;
        }
        if (hook) hook(id, cmd);
        return verdict;
    }

    static void OnNeedResponse(const char* id, uint16_t cmd, const char* json, int32_t len,
                               char* answer, int32_t* answerLen) {
        Recorder& r = Get();
        std::unique_lock<std::mutex> lock(r.m_mutex);
        r.m_registrations.push_back(
            {id, cmd, std::string(json, strnlen(json, static_cast<size_t>(len)))});
        r.m_cv.notify_all();
        auto own = r.m_answers.find(id);
        if (own != r.m_answers.end()) {
            const std::pair<std::string, int> chosen = own->second;
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(chosen.second));
            memcpy(answer, chosen.first.c_str(), chosen.first.size() + 1);
            *answerLen = static_cast<int32_t>(chosen.first.size());
            return;
        }
        const bool rejected = r.m_rejected.count(id) != 0;
        std::string text = std::string("{\"command\":\"COM_DEV_REGISTER_YX\",\"result\":") +
                           (rejected ? "1" : "0") +
                           ",\"errorCode\":0,\"errorMessage\":\"\",\"data\":[{\"aesKey\":"
                           "\"chosen-by-host\"}]}";
        memcpy(answer, text.c_str(), text.size() + 1);
        *answerLen = static_cast<int32_t>(text.size());
        r.m_cv.notify_all();
    }

    static void OnOffline(const char* id) {
        Recorder& r = Get();
        int delayMs = 0;
        {
            std::lock_guard<std::mutex> lock(r.m_mutex);
            r.m_offline.push_back(id);
            delayMs = r.m_offlineDelayMs;
            r.m_cv.notify_all();
        }
        // A host that takes its time in the callback keeps the ending connection's thread here.
        if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    }
    void SetOfflineDelay(int ms) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_offlineDelayMs = ms;
    }

    std::vector<Event> m_device;
    std::vector<Event> m_registrations;
    std::vector<std::string> m_offline;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::set<std::string> m_rejected;
    bool m_verdict = true;
    int m_offlineDelayMs = 0;
    std::map<std::string, std::pair<std::string, int>> m_answers;  // id: text, delay
    std::function<void(const std::string&, uint16_t)> m_deviceHook;
};

// The threads of this process, as /proc lists them.
inline int ThreadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// A registration frame for identifier `as`, as a device would build it.
inline devsim::Bytes RegistrationFrame(const std::string& as) {
    devsim::FrameFields fields;
    devsim::MakeIdentifier(as, fields.srcId);
    fields.dstId = devsim::HostIdentifier();
    fields.cmd = ORVIX_CMD_DEV_REGISTER;
    fields.packetId = 77;
    devsim::Bytes frame;
    devsim::BuildFrame(fields, "{\"command\":\"COM_DEV_REGISTER_YX\"}",
                       devsim::RegistrationKey(fields.srcId), frame);
    return frame;
}

// Every level-2 line the library writes, in UTF-8, as the log callback hands it on.
class LogLines {
public:
    LogLines() { Orvix_SetLogCallBack(&LogLines::OnLine, this); }
    ~LogLines() { Orvix_SetLogCallBack(nullptr, nullptr); }
    size_t Count(const std::string& part) {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const std::string& line : m_lines) n += line.find(part) != std::string::npos;
        return n;
    }

private:
    static void OnLine(void* user, int level, const char* line) {
        auto* self = static_cast<LogLines*>(user);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        if (level >= 2) self->m_lines.push_back(line);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Records of the log's record callback, copied.
struct LogRecord {
    int level;
    int event;
    std::string id, ip;
    int port;
    int64_t timeMs;
    std::string text, original;
};

class LogRecords {
public:
    LogRecords() { Orvix_SetLogCallBackEx(&LogRecords::OnRecord, this); }
    ~LogRecords() { Orvix_SetLogCallBackEx(nullptr, nullptr); }
    std::vector<LogRecord> All() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }
    // The first record of this event whose English text holds `part`, or null.
    std::unique_ptr<LogRecord> Find(int event, const std::string& part) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const LogRecord& r : m_records)
            if (r.event == event && r.text.find(part) != std::string::npos)
                return std::make_unique<LogRecord>(r);
        return nullptr;
    }

private:
    static void OnRecord(void* user, const OrvixLogRecord* r) {
        auto* self = static_cast<LogRecords*>(user);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_records.push_back({r->level, r->event, r->deviceId, r->peerIp, r->peerPort,
                                   r->timeMs, r->text, r->original});
    }
    std::mutex m_mutex;
    std::vector<LogRecord> m_records;
};

// A fresh temporary directory, removed with its files at the end.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/orvix-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        m_path = made ? made : "/tmp";
    }
    ~TempDir() {
        if (m_path != "/tmp") {
            std::string cmd = "rm -rf '" + m_path + "'";
            if (system(cmd.c_str()) != 0) {
            }
        }
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// The library started on an ephemeral port with recording callbacks; released at the end.
class LibraryTest : public ::testing::Test {
protected:
    static constexpr int kCommandTimeoutMs = 1500;

    void SetUp() override {
        Recorder::Get().Reset();
        Orvix_SetLogPath(m_logDir.Path().c_str());
        Orvix_SetTimeOut(kCommandTimeoutMs);
        ASSERT_EQ(1, Orvix_Init(0, LogLevel()));
        Orvix_SetCallBack(&Recorder::OnDevice);
        Orvix_SetNeedResponseCallBack(&Recorder::OnNeedResponse);
        Orvix_SetOfflineCallBack(&Recorder::OnOffline);
        m_port = CApplication::m_gpOVS->BoundPort();
        ASSERT_NE(0, m_port);
    }

    void TearDown() override {
        m_devices.clear();
        Orvix_Release();
    }

    virtual int LogLevel() const { return 0; }

    devsim::Options DeviceOptions(const std::string& id) const {
        devsim::Options o;
        o.port = m_port;
        o.id = id;
        return o;
    }

    // A device connected (and registered, unless told otherwise); owned by the test.
    devsim::DeviceSim& AddDevice(const std::string& id, bool registerIt = true,
                                 devsim::Options options = devsim::Options()) {
        if (options.id == devsim::Options().id) options = DeviceOptions(id);
        options.port = m_port;
        m_devices.push_back(std::make_unique<devsim::DeviceSim>(options));
        devsim::DeviceSim& device = *m_devices.back();
        EXPECT_TRUE(device.Connect()) << device.LastError();
        if (registerIt) {
            EXPECT_TRUE(device.Register(3000)) << device.LastError();
        }
        return device;
    }

    // Orvix_Common with a buffer of the maximal size; the answer text lands in *text.
    static int Command(const std::string& id, uint16_t cmd, const std::string& json,
                       std::string* text = nullptr) {
        std::vector<char> answer(ORVIX_MAX_PAYLOAD);
        int32_t len = static_cast<int32_t>(answer.size());
        char idBuf[21] = {};
        strncpy(idBuf, id.c_str(), 20);
        int rc = Orvix_Common(idBuf, cmd, json.data(), static_cast<int32_t>(json.size()),
                              answer.data(), &len);
        if (text != nullptr && (rc == ORVIX_OK || rc == ORVIX_FAILED))
            *text = std::string(answer.data(), strnlen(answer.data(), static_cast<size_t>(len)));
        return rc;
    }

    TempDir m_logDir;
    uint16_t m_port = 0;
    std::vector<std::unique_ptr<devsim::DeviceSim>> m_devices;
};

}  // namespace harness
