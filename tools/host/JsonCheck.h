// A strict syntax check of a JSON text, for the console's raw command: one value (object,
// array, string, number, true, false, null) with nothing but white space around it. It builds
// nothing and allocates nothing; nesting deeper than kMaxJsonDepth is refused.
//
// Threads: reentrant.
#pragma once

#include <cstddef>
#include <string>

namespace host {

constexpr int kMaxJsonDepth = 64;

struct JsonProblem {
    size_t offset = 0;  // byte offset of the first byte that does not fit
    std::string what;   // what was expected there
};

// True when text is one JSON value; otherwise false and *problem says where and why.
bool CheckJson(const std::string& text, JsonProblem* problem);

}  // namespace host
