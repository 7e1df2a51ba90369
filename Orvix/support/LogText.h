// The library's log texts as GBK byte strings (generated from LogText.def at build time).
#pragma once

namespace LogText {
#define ORVIX_LOG_TEXT(name, text) inline constexpr char name[] = text;
#include "LogTextGbk.h"
#undef ORVIX_LOG_TEXT
}  // namespace LogText
