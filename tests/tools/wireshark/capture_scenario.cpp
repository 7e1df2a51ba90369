// orvix-capture-scenario: makes the captures that the dissector tests read. Against a host on
// 127.0.0.1 one simulated device registers, answers the host's first command, sends a
// heartbeat, a status, a record and an event report, a record with a wrong CRC (which the host
// drops) and a heartbeat cut into three TCP segments, all recorded with the simulator's pcap
// writer. The transcript lists every frame the device sent or received, one line each:
//     <cmd> <frame type> <packet id> <JSON text, line feeds written as \n>
// the texts as the simulator's own (OpenSSL) cipher saw them, for comparison with what the
// dissector decrypts. --discovery-pcap writes a synthetic discovery exchange instead: the
// host's search datagram and one device's answer; --malformed-pcap a synthetic connection of
// damaged frames.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DeviceSim.h"
#include "DiscoveryResponder.h"
#include "KeyLog.h"
#include "PcapWriter.h"

namespace {

constexpr int kTimeoutMs = 5000;
constexpr uint32_t kFirstPacketId = 100;        // own messages after the registration
constexpr uint16_t kHostDiscoveryPort = 40000;  // the host's socket in the discovery capture
constexpr uint32_t kSearchPacketId = 0xFFFFFFFF;
constexpr uint16_t kDefaultHostPort = 20001;
constexpr uint16_t kMalformedDevicePort = 40001;
// The heartbeat is cut inside the header and inside the payload.
const std::vector<size_t> kSplitAt = {30, devsim::kHeaderSize + 16};

struct Args {
    long port = 0;
    std::string id = "WIRE0000000000000001";
    std::string pcap, transcript, keylog, discoveryPcap, malformedPcap;
};

bool Parse(int argc, char** argv, Args& a) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--port") {
            a.port = std::strtol(v.c_str(), nullptr, 10);
        } else if (k == "--id") {
            a.id = v;
        } else if (k == "--pcap") {
            a.pcap = v;
        } else if (k == "--transcript") {
            a.transcript = v;
        } else if (k == "--keylog") {
            a.keylog = v;
        } else if (k == "--discovery-pcap") {
            a.discoveryPcap = v;
        } else if (k == "--malformed-pcap") {
            a.malformedPcap = v;
        } else {
            return false;
        }
    }
    if (argc % 2 != 1) return false;
    return !a.discoveryPcap.empty() || !a.malformedPcap.empty() ||
           (a.port > 0 && a.port < 65536 && !a.pcap.empty() && !a.transcript.empty());
}

class Transcript {
public:
    explicit Transcript(const std::string& path) : m_file(std::fopen(path.c_str(), "w")) {}
    ~Transcript() {
        if (m_file) std::fclose(m_file);
    }
    bool Ok() const { return m_file != nullptr; }
    void Add(uint16_t cmd, uint8_t type, uint32_t packetId, const std::string& text) {
        std::string escaped;
        for (char c : text) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
        std::fprintf(m_file, "%u\t%u\t%u\t%s\n", static_cast<unsigned>(cmd),
                     static_cast<unsigned>(type), static_cast<unsigned>(packetId), escaped.c_str());
    }

private:
    std::FILE* m_file;
};

int Fail(const std::string& what) {
    std::fprintf(stderr, "capture-scenario: %s\n", what.c_str());
    return 1;
}

// Sends one message with the packet id given and notes it and its answer (if awaited).
bool Exchange(devsim::DeviceSim& dev, Transcript& t, uint16_t cmd, const std::string& text,
              uint32_t packetId, bool awaitAnswer) {
    std::optional<std::string> answer =
        dev.SendMessage(cmd, text, awaitAnswer ? kTimeoutMs : 0, nullptr, packetId);
    if (!answer) return false;
    t.Add(cmd, devsim::kFrameRequest, packetId, text);
    if (awaitAnswer) t.Add(cmd, devsim::kFrameAnswer, packetId, *answer);
    return true;
}

int RunDevice(const Args& a) {
    devsim::PcapWriter capture;
    std::string error;
    if (!capture.Open(a.pcap, error)) return Fail(error);
    Transcript t(a.transcript);
    if (!t.Ok()) return Fail("cannot write " + a.transcript);
    devsim::Options o;
    o.port = static_cast<uint16_t>(a.port);
    o.id = a.id;
    o.capture = &capture;
    devsim::DeviceSim dev(o);
    std::string answerText;
    dev.SetAnswerHook([&](uint16_t cmd, const std::string& request) {
        const char* name = devsim::CommandName(cmd);
        answerText =
            devsim::CommandAnswerText(cmd, name ? name : "UNKNOWN", request, 0, a.id, o.profile);
        return std::optional<std::string>(answerText);
    });
    const std::string reg = devsim::RegisterText(a.id, o.profile);
    if (!dev.Connect() || !dev.Register(kTimeoutMs, reg)) return Fail(dev.LastError());
    t.Add(devsim::kCmdRegister, devsim::kFrameRequest, 1, reg);
    t.Add(devsim::kCmdRegister, devsim::kFrameAnswer, 1, dev.RegistrationAnswer());
    if (!a.keylog.empty() &&
        !devsim::AppendKeyLog(a.keylog, a.id, dev.LocalAddress(), *dev.ConnectionKey(), error)) {
        return Fail(error);
    }
    if (!dev.WaitCommandsAnswered(1, kTimeoutMs)) return Fail("no command from the host");
    devsim::ReceivedCommand command = dev.Commands().front();
    t.Add(command.cmd, devsim::kFrameRequest, command.packetId, command.text);
    t.Add(command.cmd, devsim::kFrameAnswer, command.packetId, answerText);

    uint32_t pid = kFirstPacketId;
    bool ok =
        Exchange(dev, t, devsim::kCmdHeartbeat, devsim::HeartbeatText(a.id), ++pid, true) &&
        Exchange(dev, t, devsim::kCmdDevStatus, devsim::StatusReportText(a.id, 0), ++pid, true) &&
        Exchange(dev, t, devsim::kCmdRecord, devsim::RecordReportText(a.id, 1), ++pid, true) &&
        Exchange(dev, t, devsim::kCmdEvent, devsim::EventReportText(a.id, 1), ++pid, true);
    if (!ok) return Fail("a report was not answered: " + dev.LastError());
    devsim::SendShape badCrc;
    badCrc.fault = devsim::FrameFault::WrongCrc;
    badCrc.frames = 1;
    dev.SetSendShape(badCrc);
    if (!Exchange(dev, t, devsim::kCmdRecord, devsim::RecordReportText(a.id, 2), ++pid, false)) {
        return Fail("the record with a wrong CRC was not sent");
    }
    devsim::SendShape split;
    split.segmenting = devsim::Segmenting::AtPositions;
    split.splitAt = kSplitAt;
    split.frames = 1;
    dev.SetSendShape(split);
    if (!Exchange(dev, t, devsim::kCmdHeartbeat, devsim::HeartbeatText(a.id), ++pid, true)) {
        return Fail("the split heartbeat was not answered");
    }
    dev.Close();
    return 0;
}

// The host's search broadcast and one device's answer, as the discovery channel carries them.
int WriteDiscovery(const Args& a) {
    devsim::PcapWriter capture;
    std::string error;
    if (!capture.Open(a.discoveryPcap, error)) return Fail(error);
    const devsim::Endpoint host{INADDR_LOOPBACK, kHostDiscoveryPort};
    const devsim::Endpoint broadcast{INADDR_BROADCAST, devsim::kSearchPort};
    const devsim::Endpoint device{INADDR_LOOPBACK, devsim::kSearchPort};
    devsim::FrameFields search;
    search.srcId = search.dstId = devsim::HostIdentifier();
    search.packetId = kSearchPacketId;
    search.cmd = devsim::kCmdSearch;
    devsim::Bytes request;
    devsim::BuildClearFrame(search, "{ \n  \"command\":\"COM_DEV_SEARCH_YX\" \n}", request);
    request.push_back(0);  // the host sends the NUL that ends its frame buffer
    capture.Udp(host, broadcast, request.data(), request.size());

    devsim::DiscoveryIdentity identity;
    identity.id = a.id;
    devsim::FrameFields answer = search;
    devsim::MakeIdentifier(a.id, answer.srcId);
    answer.frameType = devsim::kFrameAnswer;
    devsim::Bytes reply;
    devsim::BuildClearFrame(answer, devsim::SearchAnswerText(identity), reply);
    capture.Udp(device, host, reply.data(), reply.size());
    return 0;
}

// Frames that must not upset the dissector, on one synthetic connection to the default port:
// two frames in one segment (each decrypting to the empty text), an empty payload, a payload of 17
// bytes, a payload that decrypts to the empty text, ten bytes without the magic, and a header
// announcing more than the largest payload.
int WriteMalformed(const Args& a) {
    devsim::PcapWriter capture;
    std::string error;
    if (!capture.Open(a.malformedPcap, error)) return Fail(error);
    const int s = capture.TcpOpen({INADDR_LOOPBACK, kMalformedDevicePort},
                                  {INADDR_LOOPBACK, kDefaultHostPort});
    devsim::Header h;
    std::memcpy(h.magic.data(), devsim::kMagic, sizeof devsim::kMagic);
    devsim::MakeIdentifier(a.id, h.srcId);
    h.dstId = devsim::HostIdentifier();
    h.packetId = 1;
    h.cmd = devsim::kCmdRegister;
    // A registration frame: the header announcing length bytes, then payload.
    auto frameOf = [&](const devsim::Bytes& payload, uint32_t length) {
        h.length = length;
        h.crc = devsim::Crc16(payload.data(), payload.size());
        devsim::Bytes frame(devsim::kHeaderSize);
        devsim::EncodeHeader(h, frame.data());
        frame.insert(frame.end(), payload.begin(), payload.end());
        return frame;
    };
    auto send = [&](const devsim::Bytes& bytes) {
        capture.TcpData(s, true, bytes.data(), bytes.size());
    };
    devsim::Bytes empty;  // the empty text, encrypted: one block of padding
    devsim::Encrypt(devsim::RegistrationKey(h.srcId), nullptr, 0, empty);
    const auto size = [](const devsim::Bytes& b) { return static_cast<uint32_t>(b.size()); };

    devsim::Bytes two = frameOf(empty, size(empty));
    h.packetId = 2;
    devsim::Bytes second = frameOf(empty, size(empty));
    two.insert(two.end(), second.begin(), second.end());
    send(two);
    send(frameOf({}, 0));
    const devsim::Bytes odd(17, 0x5A);
    send(frameOf(odd, size(odd)));
    send(frameOf(empty, size(empty)));
    const std::string junk = "NOTAFRAME!";
    send(devsim::Bytes(junk.begin(), junk.end()));
    send(frameOf({}, devsim::kMaxPayload + 1));
    capture.TcpClose(s, true);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Args a;
    if (!Parse(argc, argv, a)) {
        std::fprintf(stderr,
                     "usage: %s --port P --pcap FILE --transcript FILE [--keylog FILE] [--id ID]\n"
                     "       %s --discovery-pcap FILE [--id ID]\n"
                     "       %s --malformed-pcap FILE [--id ID]\n",
                     argv[0], argv[0], argv[0]);
        return 2;
    }
    if (!a.discoveryPcap.empty()) return WriteDiscovery(a);
    if (!a.malformedPcap.empty()) return WriteMalformed(a);
    return RunDevice(a);
}
