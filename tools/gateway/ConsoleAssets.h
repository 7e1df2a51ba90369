// The web console's files, embedded in the program at build time (ConsoleAssets.cpp is made by
// gen-console-assets from tools/gateway/console/ and the command reference's examples).
#pragma once

#include <cstddef>
#include <string>

namespace gateway {

struct ConsoleAsset {
    const char* path;  // "/index.html"
    const char* type;  // its content type
    const char* data;
    size_t size;
};

// The file served at `path`, or null.
const ConsoleAsset* FindConsoleAsset(const std::string& path);

}  // namespace gateway
