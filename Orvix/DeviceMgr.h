// CDeviceMgr: the registry of device connections. The listener adds every accepted connection;
// host threads find a device's live connection by its identifier. Ended connections are reaped
// when new ones arrive, so the registry stays as large as the set of open connections.
#pragma once

#include <list>
#include <mutex>
#include <vector>

#include "Orvix.h"

class CDeviceMgr {
public:
    CDeviceMgr() = default;
    ~CDeviceMgr();
    CDeviceMgr(const CDeviceMgr&) = delete;
    CDeviceMgr& operator=(const CDeviceMgr&) = delete;

    // Appends a connection, after reaping the ended ones that nobody else holds. Thread safe.
    void AddDevice(const OrvixPtr& connection);
    // Removes every entry of this connection. Thread safe.
    void RemoveDevice(const OrvixPtr& connection);
    // The newest open connection whose accepted registration carries exactly this identifier,
    // or null. Thread safe; the caller's reference keeps the connection alive.
    OrvixPtr GetDevice(const char* id);
    // Stops every connection, then waits for all of them, outside the registry lock, and
    // empties the registry. Thread safe; not from a connection thread.
    void Release();

    size_t Count();

private:
    // Takes the ended connections that only the registry holds out of the list. Caller holds
    // m_mutex; the returned ones are joined and freed outside it.
    std::vector<OrvixPtr> TakeEnded();

    std::mutex m_mutex;
    std::list<OrvixPtr> m_entries;
};
