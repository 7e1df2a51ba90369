/*
 * Turns byte chunks into complete packets from the inside out. TcpOpen(), TcpData() and TcpClose()
 * keep each stream's sequence numbers and pass segments to WriteTcp(), while Udp() builds its own
 * datagram; both end in WritePacket(), which adds the IPv4 and Ethernet headers and the pcap
 * record header. Open() must succeed first, otherwise the recording calls do nothing. The public
 * methods take m_mutex, which is not recursive, so the private writers rely on the lock being held
 * and must not call back into the public ones.
 */
#include "PcapWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace devsim {

namespace {

// Written low byte first, as D4 C3 B2 A1, from which a reader learns the byte order of the other
// pcap fields.
constexpr uint32_t kPcapMagic = 0xA1B2C3D4;  // microsecond time stamps
constexpr uint16_t kPcapMajor = 2;
constexpr uint16_t kPcapMinor = 4;
// Must be at least the largest packet: 32768 payload bytes plus 14, 20 and 20 bytes of headers
// make 32822.
constexpr uint32_t kSnapLength = 262144;
constexpr uint32_t kLinkEthernet = 1;

constexpr size_t kEthernetSize = 14;
constexpr size_t kIpv4Size = 20;
constexpr size_t kTcpSize = 20;
constexpr size_t kUdpSize = 8;
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kTtl = 64;
constexpr uint16_t kDontFragment = 0x4000;
// The largest window a TCP header can state without the window scale option, which the handshake
// here does not offer.
constexpr uint16_t kWindow = 65535;

constexpr uint8_t kFin = 0x01;
constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kPsh = 0x08;
constexpr uint8_t kAck = 0x10;

// Initial sequence numbers: fixed, so that two captures of the same exchange compare.
constexpr uint32_t kClientIsn = 0x10000000;
constexpr uint32_t kServerIsn = 0x50000000;

// Stores in network byte order, high byte first. The vector must already reach past at + 1, as
// nothing here grows it.
void Put16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
    out[at] = static_cast<uint8_t>(v >> 8);
    out[at + 1] = static_cast<uint8_t>(v);
}

void Put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    Put16(out, at, static_cast<uint16_t>(v >> 16));
    Put16(out, at + 2, static_cast<uint16_t>(v));
}

// Ones' complement sum of 16-bit big-endian words, folded, as IPv4, TCP and UDP use it.
uint32_t SumWords(const uint8_t* p, size_t len, uint32_t sum) {
    // The bytes 12 34 56 add 0x1234 and then 0x5600, giving 0x6834. Carries gather in the upper
    // half of sum; the longest TCP segment has 16394 words, so the 32 bits cannot overflow.
    for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    // A last odd byte counts as the high half of a word padded with zero.
    if (len % 2 != 0) sum += static_cast<uint32_t>(p[len - 1] << 8);
    return sum;
}

// One round of folding can carry again, hence the loop: 0x2FFFF becomes 0x10001, then 0x0002, and
// the result is its complement 0xFFFD.
uint16_t FoldChecksum(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Checksum of a TCP or UDP header and payload with the IPv4 pseudo-header in front.
uint16_t TransportChecksum(const Endpoint& src, const Endpoint& dst, uint8_t protocol,
                           const std::vector<uint8_t>& transport) {
    // The pseudo-header is only summed and never stored: both addresses as two words each, then
    // the protocol and the transport length. The checksum field inside transport must still be
    // zero at this point.
    uint32_t sum = (src.ip >> 16) + (src.ip & 0xFFFF) + (dst.ip >> 16) + (dst.ip & 0xFFFF);
    sum += protocol + static_cast<uint32_t>(transport.size());
    return FoldChecksum(SumWords(transport.data(), transport.size(), sum));
}

// Writes byte by byte, so the file has the same layout whatever the byte order of the machine.
void WriteLE32(std::FILE* f, uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    std::fwrite(b, 1, sizeof b, f);
}

void WriteLE16(std::FILE* f, uint16_t v) {
    uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    std::fwrite(b, 1, sizeof b, f);
}

// A locally administered MAC address that tells the two ends apart by their IPv4 address.
void PutMac(std::vector<uint8_t>& out, size_t at, uint32_t ip) {
    const uint8_t mac[6] = {0x02,
                            0x00,
                            static_cast<uint8_t>(ip >> 24),
                            static_cast<uint8_t>(ip >> 16),
                            static_cast<uint8_t>(ip >> 8),
                            static_cast<uint8_t>(ip)};
    std::memcpy(out.data() + at, mac, sizeof mac);
}

}  // namespace

PcapWriter::~PcapWriter() { Close(); }

bool PcapWriter::Open(const std::string& path, std::string& error) {
    std::lock_guard<std::mutex> lk(m_mutex);
    // Opening again would overwrite the handle of the first file and leave it unclosed.
    if (m_file != nullptr) {
        error = "capture file already open";
        return false;
    }
    m_file = std::fopen(path.c_str(), "wb");
    if (m_file == nullptr) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    WriteLE32(m_file, kPcapMagic);
    WriteLE16(m_file, kPcapMajor);
    WriteLE16(m_file, kPcapMinor);
    WriteLE32(m_file, 0);  // time zone offset
    WriteLE32(m_file, 0);  // time stamp accuracy
    WriteLE32(m_file, kSnapLength);
    WriteLE32(m_file, kLinkEthernet);
    // The 24 header bytes may still sit in the stdio buffer, so only the flush shows whether they
    // could be written. The error text is taken before fclose, which may change errno.
    if (std::fflush(m_file) != 0) {
        error = path + ": " + std::strerror(errno);
        std::fclose(m_file);
        m_file = nullptr;
        return false;
    }
    return true;
}

// Harmless to call twice, as the destructor does after an explicit call. m_nextStream is not
// reset, so a stream number from before a Close() matches nothing after a new Open().
void PcapWriter::Close() {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (m_file != nullptr) std::fclose(m_file);
    m_file = nullptr;
    m_streams.clear();
}

int PcapWriter::TcpOpen(const Endpoint& client, const Endpoint& server) {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (m_file == nullptr) return -1;
    const int id = m_nextStream++;
    Stream& s = m_streams[id];
    s.client = client;
    s.server = server;
    s.clientSeq = kClientIsn;
    s.serverSeq = kServerIsn;
    // A SYN takes up one sequence number: the client's goes out with 0x10000000, the server
    // acknowledges 0x10000001, and both counters then step by one so that the first data byte
    // follows the SYN.
    WriteTcp({&s.client, &s.server, s.clientSeq, 0, kSyn}, nullptr, 0);
    WriteTcp({&s.server, &s.client, s.serverSeq, s.clientSeq + 1, kSyn | kAck}, nullptr, 0);
    ++s.clientSeq;
    ++s.serverSeq;
    WriteTcp({&s.client, &s.server, s.clientSeq, s.serverSeq, kAck}, nullptr, 0);
    return id;
}

void PcapWriter::TcpData(int stream, bool fromClient, const uint8_t* data, size_t len) {
    std::lock_guard<std::mutex> lk(m_mutex);
    auto it = m_streams.find(stream);
    // Stream numbers start at 0, so the -1 of a failed TcpOpen() is never found and callers can
    // pass it on unchecked.
    if (m_file == nullptr || it == m_streams.end() || it->second.closed) return;
    Stream& s = it->second;
    // A chunk of 70000 bytes becomes segments of 32768, 32768 and 4464 bytes; an empty chunk
    // writes none. The sequence number moves on by the payload length and wraps at 2^32 as TCP's
    // does.
    for (size_t done = 0; done < len;) {
        const size_t n = std::min(len - done, kMaxSegment);
        if (fromClient) {
            WriteTcp({&s.client, &s.server, s.clientSeq, s.serverSeq, kPsh | kAck}, data + done, n);
            s.clientSeq += static_cast<uint32_t>(n);
        } else {
            WriteTcp({&s.server, &s.client, s.serverSeq, s.clientSeq, kPsh | kAck}, data + done, n);
            s.serverSeq += static_cast<uint32_t>(n);
        }
        done += n;
    }
}

void PcapWriter::TcpClose(int stream, bool byClient) {
    std::lock_guard<std::mutex> lk(m_mutex);
    auto it = m_streams.find(stream);
    if (m_file == nullptr || it == m_streams.end() || it->second.closed) return;
    Stream& s = it->second;
    // The entry stays in the map until Close(), marked so that late data or a second close is
    // ignored.
    s.closed = true;
    const Endpoint* first = byClient ? &s.client : &s.server;
    const Endpoint* second = byClient ? &s.server : &s.client;
    // These are references, so the steps below update the stream itself. A FIN takes up one
    // sequence number like a SYN, and the other side's segment must acknowledge it.
    uint32_t& firstSeq = byClient ? s.clientSeq : s.serverSeq;
    uint32_t& secondSeq = byClient ? s.serverSeq : s.clientSeq;
    WriteTcp({first, second, firstSeq, secondSeq, kFin | kAck}, nullptr, 0);
    ++firstSeq;
    WriteTcp({second, first, secondSeq, firstSeq, kFin | kAck}, nullptr, 0);
    ++secondSeq;
    WriteTcp({first, second, firstSeq, secondSeq, kAck}, nullptr, 0);
}

void PcapWriter::Udp(const Endpoint& src, const Endpoint& dst, const uint8_t* data, size_t len) {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (m_file == nullptr) return;
    const size_t n = std::min(len, kMaxSegment);
    std::vector<uint8_t> udp(kUdpSize + n);
    Put16(udp, 0, src.port);
    Put16(udp, 2, dst.port);
    // The UDP length covers header and payload as recorded, so a datagram that was cut still
    // agrees with its own header.
    Put16(udp, 4, static_cast<uint16_t>(udp.size()));
    // memcpy may not be given a null pointer even for zero bytes, and an empty datagram may come
    // with one.
    if (n > 0) std::memcpy(udp.data() + kUdpSize, data, n);
    const uint16_t sum = TransportChecksum(src, dst, kProtoUdp, udp);
    Put16(udp, 6, sum == 0 ? 0xFFFF : sum);  // 0 would mean "no checksum"
    WritePacket(src, dst, kProtoUdp, udp);
}

void PcapWriter::WriteTcp(const Segment& s, const uint8_t* data, size_t len) {
    std::vector<uint8_t> tcp(kTcpSize + len);
    Put16(tcp, 0, s.src->port);
    Put16(tcp, 2, s.dst->port);
    Put32(tcp, 4, s.seq);
    Put32(tcp, 8, (s.flags & kAck) ? s.ack : 0);
    // The header length counts 32-bit words in the upper four bits: 20 / 4 = 5 gives 0x50.
    tcp[12] = static_cast<uint8_t>((kTcpSize / 4) << 4);
    tcp[13] = s.flags;
    Put16(tcp, 14, kWindow);
    if (len > 0) std::memcpy(tcp.data() + kTcpSize, data, len);
    // Comes last because it covers the ports, numbers, flags and payload, with its own field still
    // zero from the vector's construction.
    Put16(tcp, 16, TransportChecksum(*s.src, *s.dst, kProtoTcp, tcp));
    WritePacket(*s.src, *s.dst, kProtoTcp, tcp);
}

void PcapWriter::WritePacket(const Endpoint& src, const Endpoint& dst, uint8_t protocol,
                             const std::vector<uint8_t>& transport) {
    std::vector<uint8_t> pkt(kEthernetSize + kIpv4Size);
    PutMac(pkt, 0, dst.ip);
    PutMac(pkt, 6, src.ip);
    Put16(pkt, 12, kEtherTypeIpv4);
    const size_t ip = kEthernetSize;
    pkt[ip] = 0x45;  // version 4, 20-byte header
    Put16(pkt, ip + 2, static_cast<uint16_t>(kIpv4Size + transport.size()));
    // One counter serves all streams and datagrams and wraps from 65535 to 0.
    Put16(pkt, ip + 4, m_ipId++);
    Put16(pkt, ip + 6, kDontFragment);
    pkt[ip + 8] = kTtl;
    pkt[ip + 9] = protocol;
    Put32(pkt, ip + 12, src.ip);
    Put32(pkt, ip + 16, dst.ip);
    // The IPv4 checksum covers only the 20 header bytes, and must follow every other field of that
    // header.
    Put16(pkt, ip + 10, FoldChecksum(SumWords(pkt.data() + ip, kIpv4Size, 0)));
    pkt.insert(pkt.end(), transport.begin(), transport.end());

    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    WriteLE32(m_file, static_cast<uint32_t>(now.tv_sec));
    WriteLE32(m_file, static_cast<uint32_t>(now.tv_nsec / 1000));
    // First the length stored, then the length on the wire; they are equal because nothing is cut
    // at this stage.
    WriteLE32(m_file, static_cast<uint32_t>(pkt.size()));
    WriteLE32(m_file, static_cast<uint32_t>(pkt.size()));
    std::fwrite(pkt.data(), 1, pkt.size(), m_file);
    // Flushing per packet keeps the file readable up to the last packet if the process is killed.
    std::fflush(m_file);
}

}  // namespace devsim
