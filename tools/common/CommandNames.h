// Command codes by name, for every front end: a decimal code, the catalogue name
// ("COM_READ_TIME_YX"), the C constant ("ORVIX_CMD_READ_TIME") and the short name ("READ_TIME")
// all resolve to the same code. The names come from the library's catalogue
// (Orvix_CommandName); the two shorter forms follow the header's rule: the catalogue name
// without its "COM_" / "PAK_" prefix and "_YX" suffix, with "ORVIX_CMD_" in front for the
// constant.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "orvix.h"

namespace tools {
namespace detail {

constexpr uint32_t kLastCommandCode = 65535;
constexpr size_t kLongestCodeDigits = 5;

// "COM_READ_TIME_YX" -> "READ_TIME"; the name itself when it has no prefix or suffix.
inline std::string ShortCommandName(const std::string& full) {
    std::string s = full;
    for (const char* prefix : {"COM_", "PAK_"}) {
        const std::string p = prefix;
        if (s.compare(0, p.size(), p) == 0) {
            s.erase(0, p.size());
            break;
        }
    }
    const std::string suffix = "_YX";
    if (s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0)
        s.resize(s.size() - suffix.size());
    return s;
}

inline const std::unordered_map<std::string, uint16_t>& CommandCodesByName() {
    static const std::unordered_map<std::string, uint16_t> byName = [] {
        std::unordered_map<std::string, uint16_t> m;
        for (uint32_t code = 0; code <= kLastCommandCode; ++code) {
            const char* name = Orvix_CommandName(static_cast<uint16_t>(code));
            if (name == nullptr) continue;
            const std::string shortName = ShortCommandName(name);
            const auto c = static_cast<uint16_t>(code);
            m.emplace(name, c);
            m.emplace(shortName, c);
            m.emplace("ORVIX_CMD_" + shortName, c);
        }
        return m;
    }();
    return byName;
}

}  // namespace detail

// The code of `name` in any of its forms; false for a name or number the catalogue lacks.
inline bool CommandCodeOf(const std::string& name, uint16_t& code) {
    const auto& byName = detail::CommandCodesByName();
    auto it = byName.find(name);
    if (it != byName.end()) {
        code = it->second;
        return true;
    }
    if (name.empty() || name.size() > detail::kLongestCodeDigits ||
        name.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long v = std::stoul(name);
    if (v > detail::kLastCommandCode || Orvix_CommandName(static_cast<uint16_t>(v)) == nullptr)
        return false;
    code = static_cast<uint16_t>(v);
    return true;
}

// The catalogue name of `code`, or the empty text for a code the catalogue lacks.
inline std::string CommandNameOf(uint16_t code) {
    const char* name = Orvix_CommandName(code);
    return name != nullptr ? name : "";
}

}  // namespace tools
