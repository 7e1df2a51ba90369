// CTCPServer: a TCP listener with one accept thread that hands every accepted socket (with
// the keep-alive options it inherits from the listening socket) to OnConnect, which a subclass
// overrides (the device layer's COrvixServer turns each accepted socket into a device connection).
// It knows nothing of frames or devices.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "support/LogText.h"

class CTCPServer {
public:
    static constexpr int kBacklog = SOMAXCONN;  // the system's maximum: a storm of devices
                                                // connecting at once is not turned away
    static constexpr int kAcceptRetryMs = 10;   // pause after a failed accept
    static constexpr int kAcceptBatch = 256;    // connections taken after one poll at most

    CTCPServer() = default;
    virtual ~CTCPServer();
    CTCPServer(const CTCPServer&) = delete;
    CTCPServer& operator=(const CTCPServer&) = delete;

    // Listens on the port (host order) and starts the accept thread. Returns 1 when listening,
    // 0 on failure (logged). A running listener returns 1 and changes nothing. Not thread safe.
    int StartServer(uint16_t port);
    // Asks the accept thread to end and wakes it (shuts the listening socket down: no more
    // connections are taken). Returns 1. Thread safe.
    virtual int Close();
    virtual int IsOpen() { return m_running.load(); }
    // Ends the accept thread, waits for it and closes the listening socket. Not thread safe.
    virtual void Release();
    // Takes over an accepted socket (closes it when it cannot be used). Accept thread.
    virtual void OnConnect(int socket, const sockaddr_in& peer);

    // The port actually bound (differs from the one asked for when that was 0).
    uint16_t BoundPort() const { return m_boundPort; }

    static int InitSocket();
    static int UnInitSocket();

private:
    static void* ListenThread(void* self);
    void AcceptLoop();
    // Accepts one connection; false when none is waiting (or accepting failed).
    bool AcceptOne();
    int Fail(const LogText::Entry& text, int line);

    int m_listenSocket = -1;
    uint16_t m_port = 0;
    std::atomic<int> m_running{0};
    uint16_t m_boundPort = 0;
    pthread_t m_thread{};
    bool m_threadStarted = false;
};
