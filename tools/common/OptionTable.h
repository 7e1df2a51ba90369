// Command-line options of the tools as a table: each row names an option, the placeholder of
// its value (null for a flag), its help text and what it does to the settings. One parser
// for all tools: --help, an unknown option, a missing or bad value each give one line.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tools {

template <typename Settings>
struct OptionRow {
    const char* name;
    const char* value;
    const char* help;
    std::function<bool(Settings&, const char*)> apply;  // false for a value it does not take
};

enum class ParseOutcome { Run, Help, Bad };

// A whole decimal number within [lo, hi].
inline bool ParseLong(const char* text, long lo, long hi, long& out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

// An option that takes a whole number within [lo, hi] into a field of the settings.
template <typename Settings>
OptionRow<Settings> Number(const char* name, const char* value, long Settings::*field, long lo,
                           long hi, const char* help) {
    return {name, value, help,
            [=](Settings& s, const char* v) { return ParseLong(v, lo, hi, s.*field); }};
}

// An option that takes one of a few words into an enumerated field of the settings.
template <typename Settings, typename Enum>
OptionRow<Settings> Choice(const char* name, const char* value, Enum Settings::*field,
                           std::vector<std::pair<std::string, Enum>> words, const char* help) {
    return {name, value, help, [=](Settings& s, const char* v) {
                for (const auto& w : words) {
                    if (w.first == v) {
                        s.*field = w.second;
                        return true;
                    }
                }
                return false;
            }};
}

// An option without a value that sets a field of the settings.
template <typename Settings>
OptionRow<Settings> Flag(const char* name, bool Settings::*field, const char* help) {
    return {name, nullptr, help, [=](Settings& s, const char*) {
                s.*field = true;
                return true;
            }};
}

// Errors are one line on standard error, starting with the program's name.
template <typename Settings>
ParseOutcome ParseOptions(const char* prog, const std::vector<OptionRow<Settings>>& rows, int argc,
                          char** argv, Settings& s) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") return ParseOutcome::Help;
        const OptionRow<Settings>* row = nullptr;
        for (const OptionRow<Settings>& r : rows)
            if (a == r.name) row = &r;
        if (row == nullptr) {
            std::fprintf(stderr, "%s: unknown option %s (try --help)\n", prog, a.c_str());
            return ParseOutcome::Bad;
        }
        const char* v = nullptr;
        if (row->value != nullptr) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s: %s needs a value %s\n", prog, a.c_str(), row->value);
                return ParseOutcome::Bad;
            }
            v = argv[++i];
        }
        if (!row->apply(s, v)) {
            std::fprintf(stderr, "%s: bad value for %s: %s\n", prog, a.c_str(), v);
            return ParseOutcome::Bad;
        }
    }
    return ParseOutcome::Run;
}

}  // namespace tools
