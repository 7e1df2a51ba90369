// The receive thread of a device connection: reads frames, checks magic, length and CRC,
// decrypts them, hands device-initiated messages to the message handlers and completes the
// pending requests that an answer belongs to.
#include <algorithm>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

#include "wire/AES.h"
#include "host/Application.h"
#include "wire/CRC16.h"
#include "wire/FuncMgr.h"
#include "support/Helper.h"
#include "support/Log.h"
#include "support/LogText.h"
#include "device/Orvix.h"
#include "support/PayloadText.h"
#include "messages/ProtocolProcess.h"

namespace {
constexpr uint16_t kRegisterCmd = 3;
constexpr uint16_t kHeartbeatCmd = 90;

constexpr int kReadAhead = 16 * 1024;
}  // namespace

class CReceivePath {
public:
    explicit CReceivePath(COrvix& connection)
        : m_c(connection),
          m_payload(new char[frame::kMaxPayload + 1]),
          m_plain(new char[frame::kMaxPayload + 1]),
          m_ahead(new char[kReadAhead]),
          m_process(&connection) {}

    void Run() {
        while (m_c.m_runFlag.load() != 0) {
            try {
                if (!Pass()) m_c.m_runFlag.store(0);
            } catch (const std::exception& e) {
                char id[COrvix::kIdBufSize];
                m_c.CopyDeviceID(id);
                ORVIX_LOG(2, LogText::kReceiveThreadException, id, m_c.m_ip, m_c.m_port,
                          e.what());
            }
        }
    }

private:
    // One pass: wait for data, then read and handle one frame. False when the connection is
    // gone.
    bool Pass() {
        yuxa_head head;
        if (!ReadBlock(reinterpret_cast<char*>(&head), frame::kHeadSize)) return false;
        if (memcmp(head.headFlag, CApplication::m_gHeadFlag, 4) != 0) {
            CHelper::Sleep(1);  // dropped; the next 57 bytes are read as a new header
            return true;
        }
        frame::HeadToHostOrder(&head);
        if (head.length > static_cast<uint32_t>(frame::kMaxPayload)) {
            CHelper::Sleep(1);  // payload left unread
            return true;
        }
        const int length = static_cast<int>(head.length);
        if (length == 0 || !ReadBlock(m_payload.get(), length)) return false;
        HandleFrame(&head, length);
        return true;
    }

    // Moves up to n bytes already read ahead into out; returns how many.
    int TakeReadAhead(char* out, int n) {
        const int take = std::min(n, m_aheadLen - m_aheadPos);
        memcpy(out, m_ahead.get() + m_aheadPos, static_cast<size_t>(take));
        m_aheadPos += take;
        return take;
    }

    // Reads exactly n bytes; false on end of stream, error or stop (Stop shuts the socket
    // down, which ends a waiting receive). Small blocks come through a read-ahead buffer, so
    // a header and its payload usually arrive with one receive call.
    bool ReadBlock(char* out, int n) {
        int got = TakeReadAhead(out, n);
        while (got < n) {
            if (m_c.m_runFlag.load() == 0) return false;
            const int fd = m_c.m_socket.load();
            const bool direct = n - got >= kReadAhead;
            ssize_t r = direct ? recv(fd, out + got, static_cast<size_t>(n - got), 0)
                               : recv(fd, m_ahead.get(), kReadAhead, 0);
            if (r == 0) return false;
            if (r < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (direct) {
                got += static_cast<int>(r);
            } else {
                m_aheadLen = static_cast<int>(r);
                m_aheadPos = 0;
                got += TakeReadAhead(out + got, n - got);
            }
        }
        return true;
    }

    void HandleFrame(yuxa_head* head, int length) {
        const uint16_t crc = static_cast<uint16_t>(
            CCRC16::CRC(reinterpret_cast<const uint8_t*>(m_payload.get()), length));
        const char* key = head->cmd == kRegisterCmd ? head->srcID + 4 : m_c.GetDeviceKey();
        int plainLen = 0;
        char id[COrvix::kIdBufSize];
        if (CAES::Decode(key, m_payload.get(), length, m_plain.get(), &plainLen) != 0) {
            m_c.CopyDeviceID(id);
            ORVIX_LOG(2, LogText::kReceiveDecryptFailed, id, m_c.m_ip, m_c.m_port, head->cmd);
            return;
        }
        // The text followed by zero bytes up to the payload length (and one NUL beyond).
        memcpy(m_payload.get(), m_plain.get(), static_cast<size_t>(plainLen));
        memset(m_payload.get() + plainLen, 0, static_cast<size_t>(length - plainLen + 1));
        LogReceived(head, crc);
        if (crc != head->crc) {
            ORVIX_LOG(2, "%s", LogText::kCrcMismatch);
            CHelper::Sleep(1);
            return;
        }
        Dispatch(head, length);
    }

    void LogReceived(const yuxa_head* head, uint16_t crc) {
        if (CApplication::m_gpLog == nullptr || CApplication::m_gpLog->GetLevel() > 0) return;
        char id[COrvix::kIdBufSize];
        m_c.CopyDeviceID(id);
        std::string shown = BlankHttpPassword(m_payload.get());
        ORVIX_LOG(0, LogText::kReceivedData, id, m_c.m_ip, m_c.m_port, head->crc, crc,
                  shown.c_str());
    }

    void Dispatch(yuxa_head* head, int length) {
        CFuncMgr* catalogue = CApplication::m_gpFuncMgr;
        if (catalogue == nullptr || !catalogue->IsDeviceSend(head->cmd)) {
            m_c.CompleteRequests(head->packetID, head->cmd, m_payload.get(), length);
            return;
        }
        if (head->cmd == kRegisterCmd) {
            // Most connections register once: the answer buffer is made when first needed.
            if (!m_answer) m_answer.reset(new char[frame::kMaxPayload + 1]());
            m_process.DeviceRegister(head, m_payload.get(), length, m_answer.get(), &m_answerLen);
        } else if (head->cmd == kHeartbeatCmd) {
            m_process.HeartBeat(head, m_payload.get(), length);
        } else {
            m_process.CommonProcess(head, m_payload.get(), length);
        }
    }

    COrvix& m_c;
    std::unique_ptr<char[]> m_payload;
    std::unique_ptr<char[]> m_plain;
    std::unique_ptr<char[]> m_ahead;  // bytes received but not yet consumed
    int m_aheadLen = 0;
    int m_aheadPos = 0;
    std::unique_ptr<char[]> m_answer;  // 81920 bytes for the host plus a guard byte, lazily
    int m_answerLen = 0;
    CProtocolProcess m_process;
};

void* COrvix::ReceiveThread(void* self) {
    auto* connection = static_cast<COrvix*>(self);
    try {
        CReceivePath path(*connection);
        path.Run();
    } catch (const std::exception&) {
        connection->m_runFlag.store(0);  // the buffers could not be allocated
    }
    connection->EndThread();
    return nullptr;
}
