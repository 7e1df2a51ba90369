/*
 * Simulates devices on a UDP discovery channel with one background thread. Start checks the
 * identities, opens two sockets and launches ReceiveLoop; HandleDatagram validates each frame and
 * hands it to AnswerSearch or ApplyAddressChange, which reply through SendAnswer. Identities,
 * counters, modify result and last error are shared with callers under m_mutex, which is released
 * before anything is sent. The socket descriptors have no lock against the thread: they are set
 * before it exists and closed after it has been joined.
 */
#include "DiscoveryResponder.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "Json.h"

namespace devsim {

namespace {

const char kSearchName[] = "COM_DEV_SEARCH_YX";
const char kModifyName[] = "COM_MODIFY_IP_PORT_YX";

// Largest datagram taken whole: a header, the largest payload and the host's trailing NUL.
constexpr size_t kDatagramMax = kHeaderSize + kMaxPayload + 1;

// Only the value is escaped, so name has to be a literal that needs no escaping.
std::string Member(const char* name, const std::string& value) {
    return std::string("\"") + name + "\":\"" + json::Escape(value) + "\"";
}

std::string Member(const char* name, int64_t value) {
    return std::string("\"") + name + "\":" + std::to_string(value);
}

// A UDP socket bound to address:port with the options that let other listeners share the
// port and broadcasts be sent and received. Returns -1 and sets error on failure.
int OpenSocket(const in_addr& address, uint16_t port, uint16_t& bound, std::string& error) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // The options have to be set before bind, since the kernel decides at bind time whether the
    // port may be shared.
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr = address;
    addr.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = "bind " + std::to_string(port) + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    // With port 0 the kernel chose a number during bind, so the actual one is read back.
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        error = std::string("getsockname: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    bound = ntohs(addr.sin_port);
    return fd;
}

std::string PeerText(const sockaddr_in& peer) {
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));
}

}  // namespace

// Length and CRC cover the plain text, whereas BuildFrame measures the cipher text. A 10-byte text
// gives a 67-byte frame. On failure out is left empty.
bool BuildClearFrame(const FrameFields& fields, const std::string& text, Bytes& out) {
    out.clear();
    if (text.size() > kMaxPayload) return false;
    const uint8_t* payload = reinterpret_cast<const uint8_t*>(text.data());
    Header h;
    std::memcpy(h.magic.data(), kMagic, 4);
    h.srcId = fields.srcId;
    h.dstId = fields.dstId;
    h.frameType = fields.frameType;
    h.packetId = fields.packetId;
    h.length = static_cast<uint32_t>(text.size());
    h.cmd = fields.cmd;
    h.crc = Crc16(payload, text.size());
    out.resize(kHeaderSize + text.size());
    EncodeHeader(h, out.data());
    if (!text.empty()) std::memcpy(out.data() + kHeaderSize, payload, text.size());
    return true;
}

// The JSON is concatenated by hand and port, the last member, has no comma after it, so a member
// added behind it must bring one. deviceID, masterIP and port come from the identity itself, the
// other data members from its profile.
std::string SearchAnswerText(const DiscoveryIdentity& identity) {
    const DeviceProfile& p = identity.profile;
    std::string t = std::string("{") + Member("command", kSearchName) +
                    ",\"result\":0,\"errorCode\":0,\"errorMessage\":\"\",\"data\":[{";
    t += Member("type", p.type) + ",";
    t += Member("hasInit", p.hasInit) + ",";
    t += Member("deviceID", identity.id) + ",";
    t += Member("manufacturer", p.manufacturer) + ",";
    t += Member("macNO", p.macNO) + ",";
    t += Member("locationAddr", p.locationAddr) + ",";
    t += Member("name", p.name) + ",";
    t += Member("gateWay", p.gateWay) + ",";
    t += Member("ip", p.ip) + ",";
    t += Member("mac", p.mac) + ",";
    t += Member("mask", p.mask) + ",";
    t += Member("version", p.version) + ",";
    t += Member("masterIP", identity.masterIP) + ",";
    t += Member("port", identity.port);
    t += "}]}";
    return t;
}

// m_modifyResult reads m_options, not the moved-from parameter, which relies on m_options being
// declared first in the class. It is a separate copy because m_options is const and
// SetModifyResult changes the value at run time.
DiscoveryResponder::DiscoveryResponder(std::vector<DiscoveryIdentity> identities,
                                       DiscoveryOptions options)
    : m_options(std::move(options)),
      m_identities(std::move(identities)),
      m_modifyResult(m_options.modifyResult) {}

// Destroying a std::thread that is still joinable would end the process through std::terminate.
DiscoveryResponder::~DiscoveryResponder() { Stop(); }

// Holds m_lifeMutex throughout, so a concurrent Stop sees a complete start or none. A failed start
// leaves no socket open and can be repeated; a later success does not clear the old error text.
bool DiscoveryResponder::Start() {
    std::lock_guard<std::mutex> life(m_lifeMutex);
    if (m_thread.joinable()) {
        SetError("already running");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const DiscoveryIdentity& identity : m_identities) {
            Identifier id;
            // MakeIdentifier accepts an empty text, hence the separate test. Ids do not change
            // after this, so SendAnswer converts them without checking again.
            if (identity.id.empty() || !MakeIdentifier(identity.id, id)) {
                // Written directly, because SetError would lock m_mutex a second time and
                // deadlock.
                m_error = "bad identifier \"" + identity.id + "\"";
                return false;
            }
        }
    }
    in_addr address{};
    if (inet_pton(AF_INET, m_options.bindAddress.c_str(), &address) != 1) {
        SetError("bad bind address " + m_options.bindAddress);
        return false;
    }
    std::string error;
    uint16_t searchBound = 0;
    uint16_t modifyBound = 0;
    m_searchFd = OpenSocket(address, m_options.searchPort, searchBound, error);
    if (m_searchFd >= 0) m_modifyFd = OpenSocket(address, m_options.modifyPort, modifyBound, error);
    if (m_searchFd < 0 || m_modifyFd < 0) {
        // If the search socket is open here, the other one failed, so this is the only one to
        // close.
        if (m_searchFd >= 0) close(m_searchFd);
        m_searchFd = -1;
        m_modifyFd = -1;
        SetError(error);
        return false;
    }
    m_searchPortBound.store(searchBound);
    m_modifyPortBound.store(modifyBound);
    // A previous Stop left the flag set; the new loop would end at once if it were not cleared
    // before the thread starts.
    m_stop.store(false);
    try {
        m_thread = std::thread([this] { ReceiveLoop(); });
    } catch (const std::system_error& e) {
        // Without a thread Stop returns early, so the sockets must be closed here.
        close(m_searchFd);
        close(m_modifyFd);
        m_searchFd = m_modifyFd = -1;
        m_searchPortBound.store(0);
        m_modifyPortBound.store(0);
        SetError(std::string("thread: ") + e.what());
        return false;
    }
    m_running.store(true);
    return true;
}

void DiscoveryResponder::Stop() {
    std::lock_guard<std::mutex> life(m_lifeMutex);
    if (!m_thread.joinable()) return;
    m_stop.store(true);
    // The join comes before the closes: the thread may still be polling these descriptors, and a
    // closed number could be reused by an unrelated open. Stop must not be called from the receive
    // thread, which would then join itself.
    m_thread.join();
    close(m_searchFd);
    close(m_modifyFd);
    m_searchFd = m_modifyFd = -1;
    m_searchPortBound.store(0);
    m_modifyPortBound.store(0);
    m_running.store(false);
}

std::vector<DiscoveryIdentity> DiscoveryResponder::Identities() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_identities;
}

DiscoveryCounters DiscoveryResponder::GetCounters() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counters;
}

// Applies to address changes that have not yet read the result under the lock; one already being
// answered keeps the old value.
void DiscoveryResponder::SetModifyResult(int result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_modifyResult = result;
}

std::string DiscoveryResponder::LastError() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

void DiscoveryResponder::SetError(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_error = text;
}

// Waits on both sockets in polls of kPollMs, so that Stop is seen within one of them.
void DiscoveryResponder::ReceiveLoop() {
    Bytes buffer(kDatagramMax);
    while (!m_stop.load()) {
        pollfd fds[2] = {{m_searchFd, POLLIN, 0}, {m_modifyFd, POLLIN, 0}};
        int n = poll(fds, 2, kPollMs);
        // Zero is a timeout and a negative value an error such as an interrupted call; both go
        // back to the stop check.
        if (n <= 0) continue;
        for (int i = 0; i < 2 && !m_stop.load(); ++i) {
            if ((fds[i].revents & POLLIN) == 0) continue;
            const bool searchSocket = i == 0;
            // The cap also gives the other socket its turn. Datagrams still queued make the next
            // poll return immediately and are picked up then.
            for (int k = 0; k < kBurst && !m_stop.load(); ++k) {
                sockaddr_in peer{};
                socklen_t peerLen = sizeof peer;
                // MSG_TRUNC reports the datagram's real size, so an oversized one is refused
                // instead of being read as a cut-off frame.
                ssize_t got =
                    recvfrom(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&peer), &peerLen);
                if (got < 0) break;  // EAGAIN: drained
                // This test must precede HandleDatagram, which takes size as the number of
                // readable bytes. The sender has to be a full IPv4 address because the answer goes
                // there.
                if (static_cast<size_t>(got) > buffer.size() || peerLen != sizeof peer ||
                    peer.sin_family != AF_INET) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    ++m_counters.ignored;
                    continue;
                }
                HandleDatagram(fds[i].fd, searchSocket, buffer.data(), static_cast<size_t>(got),
                               peer);
            }
        }
    }
}

void DiscoveryResponder::HandleDatagram(int fd, bool searchSocket, const uint8_t* data, size_t size,
                                        const sockaddr_in& peer) {
    const uint16_t wanted = searchSocket ? kCmdSearch : kCmdModifyIpPort;
    // The size test keeps the subtraction below from wrapping, and the length test keeps Crc16
    // inside the datagram. A 10-byte payload with its trailing NUL arrives as 68 bytes: 10 <= 11
    // passes and the CRC runs over 10 bytes. A length of 0 passes when the CRC field is 0.
    bool ok = size >= kHeaderSize;
    Header h;
    if (ok) {
        h = DecodeHeader(data);
        ok = HasMagic(h) && h.length <= size - kHeaderSize && h.cmd == wanted &&
             Crc16(data + kHeaderSize, h.length) == h.crc;
    }
    if (m_options.verbose) {
        std::fprintf(stderr, "discovery: %zu bytes from %s on %s port: %s\n", size,
                     PeerText(peer).c_str(), searchSocket ? "search" : "address-change",
                     ok ? "accepted" : "ignored");
    }
    if (!ok) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_counters.ignored;
        return;
    }
    if (searchSocket) {
        AnswerSearch(fd, h, peer);
    } else {
        std::string text(reinterpret_cast<const char*>(data + kHeaderSize), h.length);
        ApplyAddressChange(fd, h, text, peer);
    }
}

void DiscoveryResponder::AnswerSearch(int fd, const Header& request, const sockaddr_in& peer) {
    std::vector<DiscoveryIdentity> identities;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_counters.searchesReceived;
        // The copy frees the lock for the sends, and SendAnswer needs m_mutex itself to count a
        // failure. With three identities, one search leads to three send attempts.
        identities = m_identities;
    }
    for (const DiscoveryIdentity& identity : identities) {
        if (SendAnswer(fd, identity.id, request, SearchAnswerText(identity), peer)) {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_counters.searchAnswersSent;
        }
    }
}

// The target is the request's "deviceID" (inside its "data" element); "ip", "mask",
// "gateWay" and "port" replace the identity's values where the request carries them, unless
// the configured result is a failure, which leaves the identity as it was.
void DiscoveryResponder::ApplyAddressChange(int fd, const Header& request, const std::string& text,
                                            const sockaddr_in& peer) {
    std::string target;
    const bool named = json::FindString(text, "deviceID", target);
    std::string ip, mask, gateWay;
    const bool hasIp = json::FindString(text, "ip", ip);
    const bool hasMask = json::FindString(text, "mask", mask);
    const bool hasGateWay = json::FindString(text, "gateWay", gateWay);
    int64_t port = 0;
    // A port out of range counts as absent: 70000 leaves the old port in place while the other
    // members still apply.
    const bool hasPort = json::FindInt(text, "port", port) && port >= 0 && port <= 65535;

    DiscoveryIdentity changed;
    int result = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_counters.addressChangesReceived;
        DiscoveryIdentity* found = nullptr;
        // With duplicate ids the first one takes the change; the others keep their address.
        for (DiscoveryIdentity& identity : m_identities) {
            if (named && identity.id == target) {
                found = &identity;
                break;
            }
        }
        if (found == nullptr) {
            ++m_counters.addressChangesForOthers;
            // No answer goes out, since another responder on the same port may play the named
            // device.
            return;
        }
        // Read once under the lock, so that the change, the counter and the answer agree even if
        // SetModifyResult is called meanwhile.
        result = m_modifyResult;
        if (result == 0) {
            if (hasIp) found->profile.ip = ip;
            if (hasMask) found->profile.mask = mask;
            if (hasGateWay) found->profile.gateWay = gateWay;
            if (hasPort) found->port = static_cast<int>(port);
            ++m_counters.addressChangesApplied;
        } else {
            ++m_counters.addressChangesRefused;
        }
        changed = *found;
    }
    if (m_options.verbose) {
        std::fprintf(
            stderr, "discovery: address change for %s %s, ip=%s mask=%s gateWay=%s port=%d\n",
            changed.id.c_str(), result == 0 ? "applied" : "refused", changed.profile.ip.c_str(),
            changed.profile.mask.c_str(), changed.profile.gateWay.c_str(), changed.port);
    }
    // The answer goes to the requester from the socket that took the request. The new address only
    // alters the stored identity; the sockets stay bound as they were.
    SendAnswer(
        fd, changed.id, request,
        CommandAnswerText(kCmdModifyIpPort, kModifyName, text, result, changed.id, changed.profile),
        peer);
}

// Repeats the request's packet id and command, so the answer can be matched to it. Callers must
// not hold m_mutex, which is locked here on failure; a text too long for a frame counts as a send
// failure too.
bool DiscoveryResponder::SendAnswer(int fd, const std::string& id, const Header& request,
                                    const std::string& text, const sockaddr_in& peer) {
    FrameFields f;
    MakeIdentifier(id, f.srcId);  // checked in Start
    f.dstId = HostIdentifier();
    f.frameType = kFrameAnswer;
    f.packetId = request.packetId;
    f.cmd = request.cmd;
    Bytes frame;
    bool sent = BuildClearFrame(f, text, frame);
    if (sent) {
        ssize_t n = sendto(fd, frame.data(), frame.size(), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
        sent = n == static_cast<ssize_t>(frame.size());
    }
    if (!sent) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_counters.sendFailures;
    }
    return sent;
}

}  // namespace devsim
