// The device listener: accepted sockets become registered, running connections.
#include "device/DeviceServer.h"

#include <unistd.h>

#include <memory>

#include "device/DeviceMgr.h"
#include "device/Orvix.h"

COrvixServer::COrvixServer(CDeviceMgr& registry, CDeviceSink& sink, const DeviceSettings& settings,
                           CSendWaker& waker)
    : m_registry(registry), m_sink(sink), m_settings(settings), m_waker(waker) {}

void COrvixServer::OnConnect(int socket, const sockaddr_in& peer) {
    OrvixPtr connection;
    try {
        const int64_t timeOut = m_settings.commandTimeOut.load();
        connection = std::make_shared<COrvix>(socket, peer, m_sink, static_cast<uint64_t>(timeOut),
                                              &m_waker);
    } catch (...) {
        close(socket);  // the connection object never took the socket over
        throw;
    }
    m_registry.AddDevice(connection);
    if (!connection->Run())
        m_registry.RemoveDevice(connection);  // no thread: closed with the object
}
