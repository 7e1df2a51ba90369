// devsim::PcapWriter: records what simulated devices send and receive as a classic pcap file
// (Ethernet link type) with synthetic Ethernet, IPv4 and TCP or UDP headers, so that a
// capture can be made without the rights to sniff an interface. Each TCP connection gets a
// handshake, sequence and acknowledgement numbers that follow the bytes recorded in each
// direction (so that an analyser reassembles frames across segments) and a closing exchange.
// Every chunk of bytes handed to TcpData becomes one segment (longer ones are cut at
// kMaxSegment), so the capture shows the device's writes as the device made them.
//
// Thread safe: every method takes the writer's lock; packets are written and flushed in the
// order the calls arrive.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace devsim {

// An IPv4 address and port, both in host byte order.
struct Endpoint {
    uint32_t ip = 0;
    uint16_t port = 0;
};

class PcapWriter {
public:
    // Payload bytes per synthetic TCP segment or UDP datagram.
    static constexpr size_t kMaxSegment = 32768;

    PcapWriter() = default;
    ~PcapWriter();  // Close()
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    // Creates (truncates) the file and writes the file header. False, with error set, when
    // the file cannot be written or is already open.
    bool Open(const std::string& path, std::string& error);
    void Close();

    // Starts a TCP connection from client to server with a three-way handshake; returns the
    // stream number to pass to the calls below, or -1 when the file is not open.
    int TcpOpen(const Endpoint& client, const Endpoint& server);
    // One or more segments carrying len bytes in the direction given, PSH|ACK.
    void TcpData(int stream, bool fromClient, const uint8_t* data, size_t len);
    // FIN from the side given, FIN from the other, last ACK; later calls on the stream do
    // nothing.
    void TcpClose(int stream, bool byClient);
    // One datagram; only its first kMaxSegment bytes are recorded.
    void Udp(const Endpoint& src, const Endpoint& dst, const uint8_t* data, size_t len);

private:
    struct Stream {
        Endpoint client;
        Endpoint server;
        uint32_t clientSeq = 0;  // next sequence number of each side
        uint32_t serverSeq = 0;
        bool closed = false;
    };
    struct Segment {
        const Endpoint* src;
        const Endpoint* dst;
        uint32_t seq;
        uint32_t ack;
        uint8_t flags;
    };

    void WriteTcp(const Segment& s, const uint8_t* data, size_t len);
    void WritePacket(const Endpoint& src, const Endpoint& dst, uint8_t protocol,
                     const std::vector<uint8_t>& transport);

    std::mutex m_mutex;
    std::FILE* m_file = nullptr;
    std::map<int, Stream> m_streams;
    int m_nextStream = 0;
    uint16_t m_ipId = 0;
};

}  // namespace devsim
