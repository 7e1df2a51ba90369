// LoggedId: a device identifier as log lines and the key log show it. Bytes below 0x20, 0x7F,
// the backslash and the space are written as \xNN, so that no identifier a peer chose can end
// a line, forge the next one or shift the fields of a key-log line; every other byte, and so
// every ordinary identifier, is written as it is. A fixed buffer: nothing is allocated.
#pragma once

#include <cstddef>

class LoggedId {
public:
    static constexpr size_t kMaxIdBytes = 20;  // an identifier is read up to its NUL or 20 bytes

    explicit LoggedId(const char* id);
    const char* c_str() const { return m_text; }

private:
    char m_text[4 * kMaxIdBytes + 1];
};
