// nxjson: the library's JSON tree. The interface is the public orvix_json.h; this header adds
// the limits that the library's own code and tests need.
#pragma once

#include "orvix_json.h"

// Deepest nesting of objects and arrays that the parser accepts. A device text nested deeper
// is refused, so that a hostile payload cannot exhaust the stack of the receive thread (the
// library's threads run on 256 KB stacks).
constexpr int kNxJsonMaxDepth = 64;
