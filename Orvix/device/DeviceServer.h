// COrvixServer: the device listener. Turns every socket the TCP listener accepts into a device
// connection with the sink, the registry, the send threads' waker and the default request
// time-out it was given, enters it in the registry and starts it.
#pragma once

#include "device/DeviceSettings.h"
#include "net/TCPServer.h"

class CDeviceMgr;
class CDeviceSink;
class CSendWaker;

class COrvixServer : public CTCPServer {
public:
    // registry, sink, settings and waker outlive the server and its connections.
    COrvixServer(CDeviceMgr& registry, CDeviceSink& sink, const DeviceSettings& settings,
                 CSendWaker& waker);
    ~COrvixServer() override = default;

    // Accept thread.
    void OnConnect(int socket, const sockaddr_in& peer) override;

private:
    CDeviceMgr& m_registry;
    CDeviceSink& m_sink;
    const DeviceSettings& m_settings;
    CSendWaker& m_waker;
};
