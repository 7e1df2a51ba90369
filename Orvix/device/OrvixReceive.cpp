// The receive thread of a device connection: reads a header, asks the frame codec what it is,
// reads and opens the payload, and maps the codec's status to its action in one switch: a
// device-initiated message goes to the connection's sink, an answer completes the requests
// listed for it, a bad frame is counted, logged and dropped.
//
// Order of the checks: magic and announced length (header); then the payload is decrypted and
// logged, and only then its checksum compared.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "device/DeviceSink.h"
#include "device/Orvix.h"
#include "support/Helper.h"
#include "support/Log.h"
#include "support/LogText.h"
#include "support/PayloadText.h"
#include "wire/FuncMgr.h"

namespace {
constexpr int kReadAhead = 4 * 1024;
}  // namespace

class CReceivePath {
public:
    // The read-ahead buffer is left uninitialised: only the pages a receive fills become
    // resident, one for the small frames of an idle connection.
    explicit CReceivePath(COrvix& connection) : m_c(connection), m_ahead(new char[kReadAhead]) {}

    void Run() {
        while (m_c.m_runFlag.load() != 0) {
            try {
                if (!Pass()) m_c.m_runFlag.store(0);
            } catch (const std::exception& e) {
                ORVIX_LOG(2, LogText::kReceiveThreadException, m_c.LogId().c_str(), m_c.m_ip,
                          m_c.m_port, e.what());
            }
        }
    }

private:
    // One pass: wait for data, then read and handle one frame. False when the connection is
    // gone.
    bool Pass() {
        char raw[frame::kHeadSize];
        if (!ReadBlock(raw, frame::kHeadSize)) return false;
        yuxa_head head;
        frame::Status status = frame::DecodeStreamHead(raw, &head);
        uint16_t crc = 0;
        if (status == frame::Status::Ok) {
            const int length = static_cast<int>(head.length);
            Reserve(length);
            if (!ReadBlock(m_cipher.data(), length)) return false;
            NoteFrame(length);
            status =
                frame::OpenPayload(head, m_c.CipherKey(), m_cipher.data(), m_plain.data(), &crc);
            if (status != frame::Status::DecryptFailed) LogReceived(head, crc);
        }
        return Act(status, head);
    }

    // What each status of the codec means for the connection.
    bool Act(frame::Status status, const yuxa_head& head) {
        ConnectionCounters& n = m_c.m_counters;
        switch (status) {
            case frame::Status::Ok:
                Dispatch(head);
                return true;
            case frame::Status::BadMagic:  // the 57 bytes are dropped; the next are a header
                ConnectionCounters::Bump(n.droppedMagic);
                LogDropped(LogText::kDropBadMagic);
                CHelper::Sleep(1);
                return true;
            case frame::Status::Oversize:  // the payload is left unread
                ConnectionCounters::Bump(n.droppedLength);
                LogDropped(LogText::kDropOversize);
                CHelper::Sleep(1);
                return true;
            case frame::Status::Empty:
                ConnectionCounters::Bump(n.droppedLength);
                m_c.Stop(COrvix::EndReason::kBroken);
                return false;
            case frame::Status::DecryptFailed: {
                ConnectionCounters::Bump(n.droppedDecrypt);
                ORVIX_LOG(2, LogText::kReceiveDecryptFailed, m_c.LogId().c_str(), m_c.m_ip,
                          m_c.m_port, head.cmd);
                return true;
            }
            case frame::Status::BadCrc:
                ConnectionCounters::Bump(n.droppedCrc);
                ORVIX_LOG(2, LogText::kCrcMismatch);
                LogDropped(LogText::kDropBadCrc);
                CHelper::Sleep(1);
                return true;
            case frame::Status::BadSize:
                break;  // datagrams only
        }
        return true;
    }

    // Payload buffers sized to the largest frame seen so far, not to the limit.
    void Reserve(int length) {
        const size_t need = static_cast<size_t>(length) + 1;
        if (m_cipher.size() < need) m_cipher.resize(need);
        if (m_plain.size() < need) m_plain.resize(need);
    }

    void NoteFrame(int length) {
        ConnectionCounters::Bump(m_c.m_counters.framesIn);
        ConnectionCounters::Bump(m_c.m_counters.bytesIn,
                                 static_cast<uint64_t>(frame::kHeadSize + length));
        m_c.m_lastFrameTick.store(CHelper::GetTickCount(), std::memory_order_relaxed);
        m_c.m_lastFrameAtMs.store(CHelper::GetWallClockMs(), std::memory_order_relaxed);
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
            m_c.m_receiveBlocked.store(true, std::memory_order_relaxed);
            ssize_t r = direct ? recv(fd, out + got, static_cast<size_t>(n - got), 0)
                               : recv(fd, m_ahead.get(), kReadAhead, 0);
            m_c.m_receiveBlocked.store(false, std::memory_order_relaxed);
            if (r == 0) {
                m_c.Stop(COrvix::EndReason::kPeerClosed);
                return false;
            }
            if (r < 0) {
                if (errno == EINTR) continue;
                m_c.Stop(errno == ECONNRESET ? COrvix::EndReason::kReset
                                             : COrvix::EndReason::kBroken);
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

    void LogReceived(const yuxa_head& head, uint16_t crc) {
        if (!OrvixLogWants(0)) return;
        std::string shown = BlankHttpPassword(m_plain.data());
        ORVIX_LOG(0, LogText::kReceivedData, m_c.LogId().c_str(), m_c.m_ip, m_c.m_port, head.crc,
                  crc, shown.c_str());
    }

    void LogDropped(const LogText::Part& reason) {
        ORVIX_LOG(2, LogText::kFrameDropped, m_c.LogId().c_str(), m_c.m_ip, m_c.m_port, reason);
    }

    void Dispatch(const yuxa_head& head) {
        const int length = static_cast<int>(head.length);
        if (!cmd::IsDeviceSend(head.cmd)) {
            m_c.CompleteRequests(head.packetID, head.cmd, m_plain.data(), length);
            return;
        }
        m_c.m_sink.OnDeviceMessage(m_c, head, m_plain.data(), length);
    }

    COrvix& m_c;
    std::vector<char> m_cipher;       // the payload as it travelled
    std::vector<char> m_plain;        // its text, zero bytes up to the payload length, one NUL
    std::unique_ptr<char[]> m_ahead;  // bytes received but not yet consumed
    int m_aheadLen = 0;
    int m_aheadPos = 0;
};

void* COrvix::ReceiveThread(void* self) {
    auto* connection = static_cast<COrvix*>(self);
    connection->EnterReceiveThread();
    try {
        CReceivePath path(*connection);
        path.Run();
    } catch (const std::exception&) {
        connection->m_runFlag.store(0);  // the buffers could not be allocated
    }
    connection->EndReceiveThread();
    return nullptr;
}
