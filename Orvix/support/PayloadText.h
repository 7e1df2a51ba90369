// Helpers for payload texts: for the log, and the library's own reading of a JSON text.
#pragma once

#include <string>

// The text with the value of every "httpPassword" member left out: the characters between the
// quotes that follow the member's colon are dropped, so the member shows an empty text.
std::string BlankHttpPassword(const char* text);

// The text (at most len bytes, up to its NUL) is one JSON object. Parses a copy.
bool IsJsonObjectText(const char* text, size_t len);

// The text (at most len bytes, up to its NUL) is a JSON object whose "result" is an integer
// that fits 32 bits with its sign. Parses a copy.
bool HasInt32Result(const char* text, size_t len);

// The "result" of an answer (at most len bytes, up to its NUL) as the library decides on it,
// 0 meaning success. An integer that fits 32 bits is itself; an integer outside that range, or
// a number with a fraction or exponent, is 1; a text that does not parse is 1; a missing
// "result" reads as 0 and one of another kind as its integer reading (a text as 0), as
// GetResult reads them. Parses a copy.
int DecidingResult(const char* text, size_t len);
