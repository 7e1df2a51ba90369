// Shared helpers of the libFuzzer targets: a check that aborts (so that libFuzzer records the
// input as a crash) and a writable, NUL-terminated copy of an input.
#pragma once

#include <sanitizer/common_interface_defs.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz {

// The largest payload a frame carries; longer inputs teach nothing new and only slow a run.
constexpr size_t kMaxPayload = 81920;

// Aborts with the broken property's name when condition is false. The name goes out through
// the sanitizers' report channel, which libFuzzer keeps open under -close_fd_mask=2.
inline void Check(bool condition, const char* what) {
    if (!condition) {
        __sanitizer_report_error_summary(("fuzz check failed: " + std::string(what)).c_str());
        std::abort();
    }
}

// The bytes as a writable text with a terminator behind them (parsers rewrite in place).
inline std::vector<char> WritableText(const uint8_t* data, size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    return text;
}

}  // namespace fuzz
