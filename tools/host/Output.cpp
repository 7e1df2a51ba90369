/*
 * Writes whole lines to standard output for several threads and keeps them apart from a prompt or
 * a line being edited. A line passed to Print is either written at once, with the prompt redrawn
 * after it, or appended to a list while output is held. That list is emptied by WriteHeld, which
 * the input thread calls between keys and after it ends the hold. The prompt, the hold flag and
 * the list share one mutex.
 */
#include "Output.h"

#include <time.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace host {

namespace {

std::mutex g_outputMutex;
const char* g_prompt = nullptr;   // guarded by g_outputMutex
bool g_hold = false;              // guarded by g_outputMutex
std::vector<std::string> g_held;  // guarded by g_outputMutex

// The caller holds g_outputMutex.
void WriteLocked(const std::string& line) {
    // Over the prompt: back to the start of its line and clear it (a terminal, as prompts
    // are shown only there).
    if (g_prompt != nullptr) std::fputs("\r\033[K", stdout);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    if (g_prompt != nullptr) std::fputs(g_prompt, stdout);
    // The prompt has no line feed after it, so without the flush it could stay in the buffer.
    std::fflush(stdout);
}

std::string TimeOfDay() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    char buf[32];
    // Nanoseconds are cut, not rounded, to milliseconds: 999999999 gives 999, so the field never
    // needs a fourth digit.
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03ld ", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<long>(ts.tv_nsec / 1000000));
    return buf;
}

}  // namespace

void Print(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_outputMutex);
    if (g_hold) {
        g_held.push_back(line);
        return;
    }
    WriteLocked(line);
}

// The time is taken before Print, so a line that is held back shows when the event came, not when
// it was written.
void PrintEvent(const std::string& line) { Print(TimeOfDay() + line); }

void HoldOutput(bool hold) {
    std::lock_guard<std::mutex> lock(g_outputMutex);
    // Ending the hold writes nothing by itself; the caller follows with WriteHeld for the lines
    // kept so far.
    g_hold = hold;
}

size_t WriteHeld(const char* before) {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(g_outputMutex);
        // Takes the list in one step, so threads that call Print wait for the swap and not for the
        // terminal.
        lines.swap(g_held);
    }
    // Returns before `before` is written, so the line being edited stays untouched and the caller
    // knows that no redraw is needed.
    if (lines.empty()) return 0;
    std::fputs(before, stdout);
    for (const std::string& line : lines) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
    }
    std::fflush(stdout);
    return lines.size();
}

void ShowPrompt(const char* prompt) {
    std::lock_guard<std::mutex> lock(g_outputMutex);
    // Keeps the pointer, not a copy: the text must stay valid until HidePrompt, as later lines
    // draw it again.
    g_prompt = prompt;
    std::fputs(prompt, stdout);
    std::fflush(stdout);
}

void HidePrompt() {
    std::lock_guard<std::mutex> lock(g_outputMutex);
    // Only stops the redrawing; what is already on the terminal stays there.
    g_prompt = nullptr;
}

std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // A byte 0x07 becomes the four characters \x07.
                if (c < 0x20 || c == 0x7f) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\x%02x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string QuoteField(const char* field, size_t size) {
    // strnlen stops at size, so a field filled to its last byte without a NUL is not read past its
    // end.
    return Quote(std::string(field, strnlen(field, size)));
}

std::string OneLine(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    bool afterBreak = false;
    for (char c : json) {
        if (c == '\n' || c == '\r') {
            afterBreak = true;
            continue;
        }
        // Drops only the indentation that follows a break, so spaces within a line stay: a brace,
        // a break, two spaces and "a": 1 join to {"a": 1. Trailing spaces and NUL bytes are
        // removed after the loop.
        if (afterBreak && (c == ' ' || c == '\t')) continue;
        afterBreak = false;
        out += c;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\0')) out.pop_back();
    return out;
}

}  // namespace host
