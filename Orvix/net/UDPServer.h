// CUDPServer: the discovery channel's socket. One UDP socket on a port the system chooses
// broadcasts datagrams; its receive thread hands every datagram that arrives, with its sender,
// to the sink it was given. It knows nothing of frames.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "net/DatagramSink.h"

class CUDPServer {
public:
    static constexpr int kPauseMs = 10;  // after every received datagram

    // sink outlives the channel; datagrams longer than largestDatagram bytes are cut there.
    CUDPServer(CDatagramSink& sink, int largestDatagram)
        : m_sink(sink), m_largestDatagram(largestDatagram) {}
    virtual ~CUDPServer();
    CUDPServer(const CUDPServer&) = delete;
    CUDPServer& operator=(const CUDPServer&) = delete;

    // Binds to a system-chosen port and starts the receive thread; port is where BroadcastData
    // sends without a port. Returns 1 running, 0 failed. Not thread safe.
    int StartServer(uint16_t port);
    // Sends one datagram to 255.255.255.255 on the stored or given port. Returns 1 sent, 0 not.
    // logText is what the log line of the broadcast shows of it. Thread safe.
    int BroadcastData(const char* data, int length, const char* logText);
    int BroadcastData(const char* data, int length, uint16_t port, const char* logText);
    // Asks the receive thread to end and wakes it (shuts the socket down). Returns 1. Thread
    // safe.
    virtual int Close();
    virtual int IsOpen() { return m_running.load(); }
    // Ends the receive thread, waits for it and closes the socket. Not thread safe.
    virtual void Release();

    // The port the socket is bound to (host order), 0 before StartServer.
    uint16_t BoundPort() const { return m_boundPort; }

private:
    static void* ReceiveThread(void* self);
    void ReceiveLoop();

    CDatagramSink& m_sink;
    const int m_largestDatagram;
    std::atomic<int> m_socket{-1};
    uint16_t m_port = 0;
    std::atomic<int> m_running{0};
    uint16_t m_boundPort = 0;
    pthread_t m_thread{};
    bool m_threadStarted = false;
};
