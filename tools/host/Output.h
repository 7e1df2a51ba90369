// Console output of orvix-host. Every line goes through Print, which holds one lock while it
// writes, so that lines from the library's callback threads and from the command loop never
// mix. Thread safe.
#pragma once

#include <string>

namespace host {

// Writes one line (a line feed is added) to standard output and flushes it. When a prompt is
// showing, the line replaces it and the prompt is shown again after the line.
void Print(const std::string& line);

// Print with the local time of day ("hh:mm:ss.mmm ") in front: for events.
void PrintEvent(const std::string& line);

// Shows the prompt (interactive sessions only) until the next line is printed.
void ShowPrompt(const char* prompt);
void HidePrompt();

// While the line editor owns the terminal, lines are kept back instead of written; the input
// thread writes them with WriteHeld between keystrokes (and when editing ends), so no thread
// but the editor's touches the line being edited.
void HoldOutput(bool hold);
// Writes the lines kept back, `before` ahead of the first; returns how many there were.
// Input thread only.
size_t WriteHeld(const char* before = "");

// A text as a double-quoted C-style literal: quote, backslash and control bytes escaped,
// bytes from 0x80 up passed as they are (UTF-8 or GBK).
std::string Quote(const std::string& text);

// The text of a NUL-terminated field of at most size bytes, quoted.
std::string QuoteField(const char* field, size_t size);

// A JSON text on one line: line breaks and the indentation after them left out.
std::string OneLine(const std::string& json);

}  // namespace host
