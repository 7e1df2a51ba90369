// Helpers for payload texts written to the log.
#pragma once

#include <string>

// The text with the value of every "httpPassword" member left out: the characters between the
// quotes that follow the member's colon are dropped, so the member shows an empty text.
std::string BlankHttpPassword(const char* text);

// The text (at most len bytes, up to its NUL) is one JSON object. Parses a copy.
bool IsJsonObjectText(const char* text, size_t len);
