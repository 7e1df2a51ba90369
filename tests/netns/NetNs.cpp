/*
 * Moves the calling thread into a new network namespace and makes lo the way out for every
 * address. Enter works in a fixed order: leave the old namespace, prove that the link changed and
 * that lo is the only device, bring lo up, then add the default route, which the kernel refuses
 * over a device that is down. The outcome is kept in two plain globals without a lock, so Enter
 * has to finish before other threads ask for it. SetDefaultRoute does nothing until Enter has
 * succeeded, which keeps it away from the machine's own routes.
 */
#include "NetNs.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace netns {
namespace {

bool g_ready = false;
std::string g_reason = "the namespace was not entered";

std::string NamespaceLink() {
    char link[128] = {};
    // readlink adds no NUL, so the text is cut by the returned length. A failure gives an empty
    // string, which Enter treats as no change.
    ssize_t n = readlink("/proc/self/ns/net", link, sizeof(link) - 1);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

std::string Failed(const char* what) { return std::string(what) + ": " + strerror(errno); }

// True when lo is the only network device: nothing sent here can reach another host.
bool OnlyLoopback() {
    struct if_nameindex* list = if_nameindex();
    // Without a list nothing is proved, so the answer is no.
    if (list == nullptr) return false;
    bool onlyLo = true;
    for (struct if_nameindex* i = list; i->if_index != 0 && i->if_name != nullptr; ++i)
        if (strcmp(i->if_name, "lo") != 0) onlyLo = false;
    if_freenameindex(list);
    return onlyLo;
}

bool BringLoopbackUp(int fd) {
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) return false;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    return ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
}

bool ChangeDefaultRoute(int fd, unsigned long request) {
    rtentry rt{};
    auto* dst = reinterpret_cast<sockaddr_in*>(&rt.rt_dst);
    dst->sin_family = AF_INET;
    dst->sin_addr.s_addr = htonl(INADDR_ANY);
    auto* mask = reinterpret_cast<sockaddr_in*>(&rt.rt_genmask);
    mask->sin_family = AF_INET;
    mask->sin_addr.s_addr = htonl(INADDR_ANY);
    auto* gateway = reinterpret_cast<sockaddr_in*>(&rt.rt_gateway);
    gateway->sin_family = AF_INET;
    char dev[] = "lo";
    rt.rt_dev = dev;
    rt.rt_flags = RTF_UP;
    return ioctl(fd, request, &rt) == 0;
}

}  // namespace

bool Enter() {
    const std::string before = NamespaceLink();
    if (unshare(CLONE_NEWNET) != 0) {
        // Without root, a user namespace grants the rights over a network namespace of its own.
        const int firstError = errno;
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            // Reports why the first attempt failed, not the fallback.
            errno = firstError;
            g_reason = Failed("unshare(CLONE_NEWNET)");
            return false;
        }
    }
    const std::string after = NamespaceLink();
    if (before.empty() || after.empty() || before == after) {
        g_reason = "the network namespace did not change";
        return false;
    }
    if (!OnlyLoopback()) {
        g_reason = "the new namespace has devices other than lo";
        return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        g_reason = Failed("socket");
        return false;
    }
    bool ok = BringLoopbackUp(fd);
    if (!ok) g_reason = Failed("bringing lo up");
    if (ok && !ChangeDefaultRoute(fd, SIOCADDRT)) {
        g_reason = Failed("adding the default route over lo");
        ok = false;
    }
    close(fd);
    g_ready = ok;
    if (ok) g_reason.clear();
    return ok;
}

bool Ready() { return g_ready; }
const std::string& Reason() { return g_reason; }

bool SetDefaultRoute(bool present) {
    if (!g_ready) return false;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    const bool ok = ChangeDefaultRoute(fd, present ? SIOCADDRT : SIOCDELRT);
    close(fd);
    return ok;
}

}  // namespace netns
