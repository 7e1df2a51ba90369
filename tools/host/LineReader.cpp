#include "LineReader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "Output.h"

#ifdef ORVIX_HOST_WITH_LIBEDIT
#include <editline/readline.h>
#endif

namespace host {

namespace {

#ifdef ORVIX_HOST_WITH_LIBEDIT
constexpr int kInputPollMs = 100;  // how often held output is written while editing

// The line the editor's callback handed over, and whether one came (input thread only).
std::string g_editedLine;
bool g_lineDone = false;
bool g_inputEnded = false;

void OnEditedLine(char* line) {
    g_lineDone = true;
    if (line == nullptr) {
        g_inputEnded = true;
    } else {
        g_editedLine = line;
        if (*line != '\0') add_history(line);
        std::free(line);
    }
}
#endif

}  // namespace

LineReader::LineReader(FILE* in, bool interactive, const char* prompt,
                       const std::atomic<bool>& stop)
    : m_in(in),
      m_interactive(interactive),
#ifdef ORVIX_HOST_WITH_LIBEDIT
      m_editing(interactive),
#else
      m_editing(false),
#endif
      m_prompt(prompt),
      m_stop(stop) {
#ifdef ORVIX_HOST_WITH_LIBEDIT
    if (m_editing) using_history();
#endif
}

LineReader::~LineReader() = default;

bool LineReader::Next(std::string& line) { return m_editing ? NextEdited(line) : NextPlain(line); }

bool LineReader::NextPlain(std::string& line) {
    if (m_interactive) ShowPrompt(m_prompt);
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&buf, &cap, m_in);
    if (m_interactive) HidePrompt();
    bool ok = n >= 0 && !m_stop.load();
    if (ok) {
        line.assign(buf, static_cast<size_t>(n));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    std::free(buf);
    return ok;
}

#ifdef ORVIX_HOST_WITH_LIBEDIT
// The editor reads a key at a time when the terminal has one; between keys, the lines that
// the library's threads printed are written above the line being edited, which is drawn again.
bool LineReader::NextEdited(std::string& line) {
    g_lineDone = g_inputEnded = false;
    WriteHeld();
    HoldOutput(true);
    rl_callback_handler_install(m_prompt, OnEditedLine);
    while (!g_lineDone && !m_stop.load()) {
        pollfd p{fileno(m_in), POLLIN, 0};
        int rc = ::poll(&p, 1, kInputPollMs);
        if (rc < 0 && errno != EINTR) break;
        if (rc > 0) rl_callback_read_char();
        if (g_lineDone) break;
        // Over the prompt: back to the start of its line and clear it, then redraw it.
        if (WriteHeld("\r\033[K") > 0) rl_forced_update_display();
    }
    rl_callback_handler_remove();
    HoldOutput(false);
    WriteHeld();
    if (!g_lineDone || g_inputEnded || m_stop.load()) {
        std::fputs("\n", stdout);
        return false;
    }
    line = g_editedLine;
    return true;
}
#else
bool LineReader::NextEdited(std::string& line) { return NextPlain(line); }
#endif

}  // namespace host
