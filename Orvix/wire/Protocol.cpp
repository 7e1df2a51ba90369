#include "wire/Protocol.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>

#include "wire/AES.h"
#include "support/ByteOrder.h"
#include "wire/CRC16.h"
#include "support/Helper.h"

void frame::HeadToHostOrder(yuxa_head* head) {
    auto* raw = reinterpret_cast<uint8_t*>(head);
    head->packetID = byteorder::LoadBE32(raw + 45);
    head->length = byteorder::LoadBE32(raw + 49);
    head->cmd = byteorder::LoadBE16(raw + 53);
    head->crc = byteorder::LoadBE16(raw + 55);
}

// Lays out header, room for the payload and the trailing NUL. The payload is written by the
// caller behind the header; FinishHead then stores length and CRC.
int CProtocol::Build(const char* srcID, const char* dstID, uint8_t frameType, uint64_t packetID,
                     uint16_t cmd, int wait, uint64_t timeOut, int payloadLen) {
    m_packetID = packetID;
    m_cmd = cmd;
    m_wait = wait;
    m_timeOut = timeOut;
    m_frame.assign(static_cast<size_t>(frame::kHeadSize) + payloadLen + 1, 0);
    m_frameLen = 0;
    m_createTick = 0;

    uint8_t* p = m_frame.data();
    memcpy(p, "YUXA", 4);
    memcpy(p + 4, srcID, frame::kIdSize);
    memcpy(p + 24, dstID, frame::kIdSize);
    p[44] = frameType;
    byteorder::StoreBE32(p + 45, static_cast<uint32_t>(packetID));
    byteorder::StoreBE16(p + 53, cmd);
    return 0;
}

void CProtocol::FinishHead(int payloadLen) {
    uint8_t* p = m_frame.data();
    byteorder::StoreBE32(p + 49, static_cast<uint32_t>(payloadLen));
    byteorder::StoreBE16(p + 55,
                         static_cast<uint16_t>(CCRC16::CRC(p + frame::kHeadSize, payloadLen)));
    m_frameLen = frame::kHeadSize + payloadLen;
    m_createTick = CHelper::GetTickCount();
}

int CProtocol::Make(const char* srcID, const char* dstID, uint8_t frameType, uint64_t packetID,
                    uint16_t cmd, int wait, const char* data, int dataLen, const char* key,
                    uint64_t timeOut) {
    if (dataLen < 0 || dataLen >= frame::kMaxPayload || key == nullptr ||
        (data == nullptr && dataLen > 0)) {
        m_packetID = packetID;
        m_cmd = cmd;
        m_wait = wait;
        m_timeOut = timeOut;
        m_frame.clear();
        m_frameLen = 0;
        m_createTick = 0;
        return 1;
    }
    const int cipherLen = 16 * (dataLen / 16 + 1);
    Build(srcID, dstID, frameType, packetID, cmd, wait, timeOut, cipherLen);
    int written = 0;
    char* payload = reinterpret_cast<char*>(m_frame.data() + frame::kHeadSize);
    if (CAES::Encode(key, data, dataLen, payload, &written) != 0 || written != cipherLen) {
        m_frame.clear();
        m_frameLen = 0;
        return 1;
    }
    FinishHead(cipherLen);
    return 0;
}

int CProtocol::MakeUnAES(const char* srcID, const char* dstID, uint8_t frameType,
                         uint64_t packetID, uint16_t cmd, int wait, const char* data,
                         int dataLen, uint64_t timeOut) {
    if (dataLen < 0 || dataLen > frame::kMaxPayload || (data == nullptr && dataLen > 0)) return 1;
    Build(srcID, dstID, frameType, packetID, cmd, wait, timeOut, dataLen);
    if (dataLen > 0) memcpy(m_frame.data() + frame::kHeadSize, data, dataLen);
    FinishHead(dataLen);
    return 0;
}

void CProtocol::StoreAnswer(const char* data, int len) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answer.assign(data, data + len);
    m_answerLen = len;
    m_cond.notify_one();
}

bool CProtocol::WaitAnswer(uint64_t timeoutMs) {
    // Ten years stand for "for ever" and keep the deadline inside the clock's range.
    constexpr uint64_t kLongestWaitMs = 10ull * 365 * 24 * 3600 * 1000;
    if (timeoutMs > kLongestWaitMs) timeoutMs = kLongestWaitMs;
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<int64_t>(timeoutMs));
    std::unique_lock<std::mutex> lock(m_mutex);
    bool answered = m_cond.wait_until(lock, deadline, [this] { return m_answerLen > 0; });
    return answered && std::chrono::steady_clock::now() < deadline;
}

int CProtocol::CopyAnswer(char* out, int cap) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_answerLen <= cap) memcpy(out, m_answer.data(), m_answerLen);
    return m_answerLen;
}

int CProtocol::AnswerLen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_answerLen;
}
