// The console's input: one line at a time from a file, a pipe or a terminal. On a terminal,
// when the program was built with libedit, lines are edited with the usual keys and kept in a
// history (up and down arrows; not saved between runs); otherwise they are read as they come
// and the prompt is drawn by Output.
//
// Threads: one input thread calls Next; other threads print through Output meanwhile.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>

namespace host {

class LineReader {
public:
    // interactive: in is a terminal and a prompt is shown. stop: ends a wait for input.
    LineReader(FILE* in, bool interactive, const char* prompt, const std::atomic<bool>& stop);
    ~LineReader();

    // The next line without its line end; false at the end of input or when stop is set.
    bool Next(std::string& line);

    // True when lines are edited with libedit.
    bool Editing() const { return m_editing; }

private:
    bool NextPlain(std::string& line);
    bool NextEdited(std::string& line);

    FILE* const m_in;
    const bool m_interactive;
    const bool m_editing;
    const char* const m_prompt;
    const std::atomic<bool>& m_stop;
};

}  // namespace host
