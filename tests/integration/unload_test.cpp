// The shared library is loaded, used with a device, released and unloaded, several times: no
// library thread may outlive Orvix_Release.
#include <dlfcn.h>
#include <sys/socket.h>

#include "HostHarness.h"

namespace {
using InitFn = int (*)(uint16_t, int);
using ReleaseFn = void (*)();
using CommonFn = int (*)(const char*, uint16_t, const char*, int32_t, char*, int32_t*);
using SetNeedResponseFn = void (*)(NeedResponseCallBack);
using SetLogPathFn = void (*)(const char*);

// A port that was free a moment ago.
uint16_t FreePort() {
    // The port in addr stays 0, so the kernel picks one and getsockname reads it back. After the
    // close another process can take it, which is why the caller tries several times.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close(s);
    return ntohs(addr.sin_port);
}

void Accept(const char*, uint16_t, const char*, int32_t, char* answer, int32_t* len) {
    const char text[] = "{\"command\":\"COM_DEV_REGISTER_YX\",\"result\":0}";
    // Copies the closing NUL as well, but the length reported to the library leaves it out.
    memcpy(answer, text, sizeof(text));
    *len = sizeof(text) - 1;
}

template <typename Fn>
Fn Symbol(void* lib, const char* name) {
    // A missing symbol gives a null pointer, which the caller checks before the first call.
    return reinterpret_cast<Fn>(dlsym(lib, name));
}

TEST(Unload, LoadUseReleaseUnloadRepeatedly) {
    const std::string path = std::string(ORVIX_BINARY_DIR) + "/liborvix.so";
    harness::TempDir logs;
    for (int round = 0; round < 3; ++round) {
        // RTLD_NOW resolves every function at load, so an undefined one fails here and not in the
        // middle of a round.
        void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, lib) << dlerror();
        auto init = Symbol<InitFn>(lib, "Orvix_Init");
        auto release = Symbol<ReleaseFn>(lib, "Orvix_Release");
        auto common = Symbol<CommonFn>(lib, "Orvix_Common");
        auto setNeedResponse = Symbol<SetNeedResponseFn>(lib, "Orvix_SetNeedResponseCallBack");
        auto setLogPath = Symbol<SetLogPathFn>(lib, "Orvix_SetLogPath");
        ASSERT_TRUE(init && release && common && setNeedResponse && setLogPath);

        setLogPath(logs.Path().c_str());
        uint16_t port = 0;
        // The port stays 0 if all five candidates are refused, and the assertion below then ends
        // the test.
        for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
            uint16_t candidate = FreePort();
            if (init(candidate, 0) == 1) port = candidate;
        }
        ASSERT_NE(0, port);
        setNeedResponse(&Accept);
        {
            devsim::Options options;
            options.port = port;
            options.id = "UNLOAD0001";
            devsim::DeviceSim device(options);
            ASSERT_TRUE(device.Connect());
            ASSERT_TRUE(device.Register(3000));
            char answer[512];
            // Holds the buffer's capacity on the way in.
            int32_t len = sizeof(answer);
            const char json[] = "{\"command\":\"COM_READ_TIME_YX\"}";
            EXPECT_EQ(0, common("UNLOAD0001", 21, json, sizeof(json) - 1, answer, &len));
            release();  // the device is still connected: its threads end here
        }
        // Once the library is unmapped, a thread of its own that was still running would crash on
        // missing code. The next round then loads it again.
        EXPECT_EQ(0, dlclose(lib));
    }
}
}  // namespace
