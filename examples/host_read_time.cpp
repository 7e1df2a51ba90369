// host_read_time.cpp: a small C++ host program.
//
// It starts the library, accepts every device that registers, decodes passage records with the
// record converter as they arrive, waits until one device is on line, reads that device's
// clock and decodes the answer into its record, and stops the library.
//
//   host_read_time PORT DEVICE_ID [SECONDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "orvix.h"

namespace {

constexpr uint16_t kReadTime = 21;  // "COM_READ_TIME_YX"
constexpr uint16_t kRecord = 92;    // "COM_UPLOAD_RECORD_YX", a device's passage record

// Runs on a library thread for heartbeats and reports.
bool OnDevice(const char* id, uint16_t cmd, const char* json, int32_t len) {
    if (cmd == kRecord) {
        std::vector<char> copy(json, json + len);  // readers rewrite the text they parse
        copy.push_back('\0');
        RecordUploadReport rec;
        CharToRecordUploadSend(&rec, copy.data());
        std::printf("%s: passage at %s, credential %s\n", id, rec.recordTime, rec.credenceNo);
    } else {
        std::printf("%s: message %u\n", id, static_cast<unsigned>(cmd));
    }
    std::fflush(stdout);
    return true;
}

void OnRegister(const char* id, uint16_t, const char*, int32_t, char* answer, int32_t* answerLen) {
    DeviceRegisterResponse rec{};
    std::snprintf(rec.command, sizeof rec.command, "COM_DEV_REGISTER_YX");
    int length = 0;
    DeviceRegisterResponseToChar(&rec, answer, &length);  // result 0: accepted
    *answerLen = length;
    std::printf("%s registered\n", id);
    std::fflush(stdout);
}

void OnOffline(const char* id) {
    std::printf("%s off line\n", id);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || std::strlen(argv[2]) > 20) {
        std::fprintf(stderr, "usage: %s PORT DEVICE_ID [SECONDS]\n", argv[0]);
        return 2;
    }
    char id[21] = {};  // the library reads 21 bytes of an identifier
    std::strcpy(id, argv[2]);
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 30;

    Orvix_SetCallBack(OnDevice);
    Orvix_SetNeedResponseCallBack(OnRegister);
    Orvix_SetOfflineCallBack(OnOffline);
    Orvix_SetTimeOut(3000);  // how long Orvix_Common waits for an answer
    if (Orvix_Init(static_cast<uint16_t>(std::atoi(argv[1])), 2) != 1) {
        std::fprintf(stderr, "the library could not start on port %s\n", argv[1]);
        return 1;
    }
    std::printf("listening on port %s, waiting for %s\n", argv[1], id);
    std::fflush(stdout);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (Orvix_IsOnline(id) != ORVIX_ONLINE && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // The read-time request carries no payload, so there is no converter for it.
    const std::string request = "{\"command\":\"COM_READ_TIME_YX\"}";
    std::vector<char> answer(ORVIX_MAX_PAYLOAD);
    int32_t answerLen = static_cast<int32_t>(answer.size());
    int rc = Orvix_Common(id, kReadTime, request.data(), static_cast<int32_t>(request.size()),
                          answer.data(), &answerLen);
    if (rc == ORVIX_OK) {
        ReadTimeResponse time;
        CharToReadTime(&time, answer.data());
        std::printf("%s: the device's clock reads %s\n", id, time.time);
    } else {
        std::printf("%s: read time ended with result code %d\n", id, rc);
    }
    std::fflush(stdout);

    Orvix_Release();  // waits for every library thread; no callback runs after it returns
    return rc == ORVIX_OK ? 0 : 1;
}
