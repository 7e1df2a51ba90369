// The identifiers of the library's reachable devices, for the tools. The list is sized by
// asking the library first, with room for devices that come meanwhile; when more came than
// that, it is taken again (a few times at most).
#pragma once

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orvix.h"

namespace tools {

constexpr int kMostListedDevices = 100000;  // far beyond what one process holds

// At most `most` identifiers, in the library's order. A negative result of the library (the
// library not running) leaves the list empty and its code in *error when given, else 0.
inline std::vector<std::string> ReachableDevices(int* error = nullptr,
                                                 int most = kMostListedDevices) {
    constexpr int kRoom = 64;  // devices that may come between the two calls
    constexpr int kTries = 3;
    if (error != nullptr) *error = 0;
    std::vector<std::string> out;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        const int count = Orvix_ListDevices(nullptr, 0);
        if (count < 0) {
            if (error != nullptr) *error = -count;
            return out;
        }
        const int capacity = std::min(count + kRoom, std::max(most, 0));
        std::vector<char> ids(static_cast<size_t>(capacity) * ORVIX_ID_SIZE + 1, '\0');
        const int listed = capacity > 0 ? Orvix_ListDevices(ids.data(), capacity) : 0;
        if (listed > capacity && capacity < most && attempt + 1 < kTries) continue;
        for (int i = 0; i < std::min(std::max(listed, 0), capacity); ++i) {
            const char* id = ids.data() + static_cast<size_t>(i) * ORVIX_ID_SIZE;
            out.emplace_back(id, strnlen(id, ORVIX_ID_SIZE - 1));
        }
        return out;
    }
    return out;
}

}  // namespace tools
