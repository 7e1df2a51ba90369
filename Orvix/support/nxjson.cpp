// nxjson: the JSON tree, its in-place parser, builders, lookups and the writer.
//
// Memory: every node lives in a Slot that also says who owns its memory. Built nodes are one
// zero-filled allocation each. A parsed document takes its nodes from an arena of growing
// blocks, so parsing a payload costs a handful of allocations however many values it holds;
// the arena goes when the document's root is freed.

// The node-allocation assertion below is part of the parser's behaviour in every build type.
#undef NDEBUG
#include "support/nxjson.h"

#include <assert.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/Log.h"

namespace {

// The name under which a failed node allocation is reported.
constexpr const char* kSourceName = "../Orvix/nxjson.cpp";

// Sizes of the arena's node blocks: the first block suits the protocol's payloads, later
// ones double up to a cap.
constexpr size_t kFirstBlockNodes = 16;
constexpr size_t kMaxBlockNodes = 1024;

struct Arena;

struct Slot {
    Arena* arena;  // nullptr: a node of its own; else the arena of its parsed document
    nx_json node;
};

struct Block {
    Block* next;  // the block allocated before this one
    size_t capacity;
    size_t used;
    Slot* Slots() { return reinterpret_cast<Slot*>(this + 1); }
};

struct Arena {
    Block* newest;
    const nx_json* root;
    Block* Embedded() { return reinterpret_cast<Block*>(this + 1); }
};

static_assert(sizeof(Block) % alignof(Slot) == 0, "slots follow a block header");
static_assert(sizeof(Arena) % alignof(Block) == 0, "the first block follows the arena");
static_assert(sizeof(nx_json_type) == 4, "the node kind is a 32-bit enumeration");

// The empty node that lookups return instead of a null pointer. It is never modified or freed.
const Slot kDummySlot = {nullptr, {}};
const nx_json* const dummy = &kDummySlot.node;

Slot* SlotOf(const nx_json* js) {
    return reinterpret_cast<Slot*>(reinterpret_cast<char*>(const_cast<nx_json*>(js)) -
                                   offsetof(Slot, node));
}

void ReleaseArena(Arena* arena) {
    Block* block = arena->newest;
    while (block != arena->Embedded()) {
        Block* older = block->next;
        std::free(block);
        block = older;
    }
    std::free(arena);
}

// State of one parse.
struct Parser {
    nx_json_unicode_encoder encoder;
    Arena* arena;
    int depth;
};

// A zero-filled slot from the parse's arena, or nullptr when memory is exhausted.
Slot* ArenaSlot(Parser& ps) {
    Block* block = ps.arena != nullptr ? ps.arena->newest : nullptr;
    if (block == nullptr || block->used == block->capacity) {
        if (ps.arena == nullptr) {
            void* mem =
                std::malloc(sizeof(Arena) + sizeof(Block) + kFirstBlockNodes * sizeof(Slot));
            if (mem == nullptr) return nullptr;
            ps.arena = static_cast<Arena*>(mem);
            ps.arena->root = nullptr;
            block = ps.arena->Embedded();
            block->next = nullptr;
            block->capacity = kFirstBlockNodes;
        } else {
            size_t capacity = block->capacity * 2;
            if (capacity > kMaxBlockNodes) capacity = kMaxBlockNodes;
            void* mem = std::malloc(sizeof(Block) + capacity * sizeof(Slot));
            if (mem == nullptr) return nullptr;
            Block* fresh = static_cast<Block*>(mem);
            fresh->next = block;
            fresh->capacity = capacity;
            block = fresh;
        }
        block->used = 0;
        ps.arena->newest = block;
    }
    Slot* slot = &block->Slots()[block->used++];
    std::memset(static_cast<void*>(slot), 0, sizeof *slot);
    slot->arena = ps.arena;
    return slot;
}

void Append(nx_json* parent, nx_json* js) {
    if (parent->last_child != nullptr) {
        parent->last_child->next_sibling = js;
    } else {
        parent->first_child = js;
    }
    parent->last_child = js;
    parent->child_count++;
}

// Creates a node and appends it to parent (if any): from the parse's arena when ps is given,
// otherwise as an allocation of its own. A node that cannot be allocated stops the process.
nx_json* create_json(Parser* ps, nx_json_type type, const char* name, nx_json* parent) {
    Slot* slot = ps != nullptr ? ArenaSlot(*ps) : static_cast<Slot*>(std::calloc(1, sizeof(Slot)));
    nx_json* js = slot != nullptr ? &slot->node : nullptr;
    if (js == nullptr) __assert_fail("js", kSourceName, __LINE__, __ASSERT_FUNCTION);
    js->type = type;
    js->name = name;
    if (parent != nullptr) Append(parent, js);
    return js;
}

// One error line per failed parse, showing at most the first 64 bytes of the text from p as
// the parser has left it: a device's text of 80 KB must not flood the host's standard error.
// The same line reaches the log's callbacks as a record (never the log file).
void ReportParseError(int line, const char* msg, const char* at) {
    std::fprintf(stderr, "NXJSON PARSE ERROR (%d): %s at %.64s\n", line, msg, at);
    if (!OrvixLogWants(2)) return;
    char text[CLog::kLineSize];
    CLog::FormatText(text, LogText::kJsonParseError.text, line, msg, at);
    char english[CLog::kLineSize];
    CLog::FormatText(english, LogText::kJsonParseError.english, line, msg, at);
    CLog::Report(2, LogText::kJsonParseError, LogLineFields{}, text, english);
}
#define NX_JSON_REPORT_ERROR(msg, p) ReportParseError(__LINE__, msg, (p))

int unicode_to_utf8(uint32_t codepoint, char* p, char** endp) {
    unsigned char* u = reinterpret_cast<unsigned char*>(p);
    if (codepoint < 0x80) {
        *u++ = static_cast<unsigned char>(codepoint);
    } else if (codepoint < 0x800) {
        *u++ = static_cast<unsigned char>(0xC0 | (codepoint >> 6));
        *u++ = static_cast<unsigned char>(0x80 | (codepoint & 0x3F));
    } else if (codepoint >= 0xD800 && codepoint <= 0xDFFF) {
        return 0;
    } else if (codepoint < 0x10000) {
        *u++ = static_cast<unsigned char>(0xE0 | (codepoint >> 12));
        *u++ = static_cast<unsigned char>(0x80 | ((codepoint >> 6) & 0x3F));
        *u++ = static_cast<unsigned char>(0x80 | (codepoint & 0x3F));
    } else if (codepoint < 0x110000) {
        *u++ = static_cast<unsigned char>(0xF0 | (codepoint >> 18));
        *u++ = static_cast<unsigned char>(0x80 | ((codepoint >> 12) & 0x3F));
        *u++ = static_cast<unsigned char>(0x80 | ((codepoint >> 6) & 0x3F));
        *u++ = static_cast<unsigned char>(0x80 | (codepoint & 0x3F));
    } else {
        return 0;
    }
    *endp = reinterpret_cast<char*>(u);
    return 1;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Value of four hexadecimal digits at s, or -1. Stops at the first other byte, so it never
// reads past a terminator.
int Hex4(const char* s) {
    int value = 0;
    for (int i = 0; i < 4; ++i) {
        int digit = HexDigit(s[i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Unescapes the string whose first byte is at p (after the opening quote) over itself and
// terminates it. Returns its start and stores the position after the closing quote in *next;
// nullptr after reporting an error.
char* unescape_string(const Parser& ps, char* p, char** next) {
    char* start = p;
    // Until the first escape the text already stands where it belongs.
    for (;;) {
        char c = *p;
        if (c == '"') {
            *p = '\0';
            *next = p + 1;
            return start;
        }
        if (c == '\\') break;
        if (c == '\0') {
            NX_JSON_REPORT_ERROR("no closing quote for string", start);
            return nullptr;
        }
        ++p;
    }
    char* out = p;
    for (;;) {
        char c = *p;
        if (c == '"') {
            *out = '\0';
            *next = p + 1;
            return start;
        }
        if (c == '\0') {
            NX_JSON_REPORT_ERROR("no closing quote for string", start);
            return nullptr;
        }
        if (c != '\\') {
            *out++ = c;
            ++p;
            continue;
        }
        switch (p[1]) {
            case '"':
            case '/':
            case '\\':
                *out++ = p[1];
                p += 2;
                continue;
            case 'b':
                *out++ = '\b';
                p += 2;
                continue;
            case 'f':
                *out++ = '\f';
                p += 2;
                continue;
            case 'n':
                *out++ = '\n';
                p += 2;
                continue;
            case 'r':
                *out++ = '\r';
                p += 2;
                continue;
            case 't':
                *out++ = '\t';
                p += 2;
                continue;
            case 'u':
                if (ps.encoder != nullptr) break;
                [[fallthrough]];
            default:
                // An escape without meaning keeps its backslash; the next byte is read as usual.
                *out++ = '\\';
                ++p;
                continue;
        }
        int unit = Hex4(p + 2);
        if (unit < 0) {
            NX_JSON_REPORT_ERROR("invalid unicode escape", p);
            return nullptr;
        }
        uint32_t codepoint = static_cast<uint32_t>(unit);
        char* after = p + 6;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            int low = (p[6] == '\\' && p[7] == 'u') ? Hex4(p + 8) : -1;
            if (low < 0xDC00 || low > 0xDFFF) {
                NX_JSON_REPORT_ERROR("invalid unicode surrogate", p);
                return nullptr;
            }
            codepoint = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                        (static_cast<uint32_t>(low) - 0xDC00);
            after = p + 12;
        }
        if (!ps.encoder(codepoint, out, &out)) {
            NX_JSON_REPORT_ERROR("invalid codepoint", p);
            return nullptr;
        }
        p = after;
    }
}

// p at "/": skips a line or block comment and returns the position after it; nullptr after
// reporting an error.
char* skip_block_comment(char* p) {
    if (p[2] == '\0') {
        NX_JSON_REPORT_ERROR("endless comment", p);
        return nullptr;
    }
    // The closing "/" is searched from the second byte after "/*", so "/*/" stays open.
    for (char* q = p + 3;; ++q) {
        q = std::strchr(q, '/');
        if (q == nullptr) {
            NX_JSON_REPORT_ERROR("endless comment", p);
            return nullptr;
        }
        if (q[-1] == '*') return q + 1;
    }
}

char* SkipComment(char* p) {
    if (p[1] == '/') {
        char* lineFeed = std::strchr(p + 2, '\n');
        if (lineFeed == nullptr) {
            NX_JSON_REPORT_ERROR("endless comment", p);
            return nullptr;
        }
        return lineFeed + 1;
    }
    if (p[1] == '*') return skip_block_comment(p);
    NX_JSON_REPORT_ERROR("unexpected chars", p);
    return nullptr;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// strtol with base 0 over a 64-bit long; plain decimal numbers short enough not to overflow
// are read directly, with the same result.
long long ConvertInteger(char* p, char** end) {
    const char* s = p;
    bool negative = *s == '-';
    if (negative) ++s;
    if (*s >= '1' && *s <= '9') {
        long long value = 0;
        int digits = 0;
        while (IsDigit(*s) && digits < 18) {
            value = value * 10 + (*s - '0');
            ++s;
            ++digits;
        }
        if (!IsDigit(*s)) {
            *end = const_cast<char*>(s);
            return negative ? -value : value;
        }
    } else if (!negative && *s == '0' && !IsDigit(s[1]) && s[1] != 'x' && s[1] != 'X') {
        *end = p + 1;
        return 0;
    }
    static_assert(sizeof(long) == 8, "strtol reads 64-bit values");
    return std::strtol(p, end, 0);
}

char* parse_value(Parser& ps, nx_json* parent, const char* key, char* p);

char* ParseNumber(Parser& ps, nx_json* parent, const char* key, char* p) {
    char* end = nullptr;
    errno = 0;
    long long integer = ConvertInteger(p, &end);
    if (end == p || errno == ERANGE) {
        NX_JSON_REPORT_ERROR("invalid number", p);
        return nullptr;
    }
    nx_json* js = create_json(&ps, NX_JSON_INTEGER, key, parent);
    js->int_value = integer;
    if (*end == '.' || *end == 'e' || *end == 'E') {
        errno = 0;
        double value = std::strtod(p, &end);
        if (end == p || errno == ERANGE) {
            NX_JSON_REPORT_ERROR("invalid number", p);
            return nullptr;
        }
        js->type = NX_JSON_DOUBLE;
        js->double_value = value;
    } else {
        js->double_value = static_cast<double>(integer);
    }
    return end;
}

bool EnterContainer(Parser& ps, char* p) {
    if (ps.depth >= kNxJsonMaxDepth) {
        NX_JSON_REPORT_ERROR("nesting too deep", p);
        return false;
    }
    ++ps.depth;
    return true;
}

bool IsObjectBlank(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x01 && u <= 0x20;
}

// p at "{".
char* ParseObject(Parser& ps, nx_json* parent, const char* key, char* p) {
    if (!EnterContainer(ps, p)) return nullptr;
    nx_json* object = create_json(&ps, NX_JSON_OBJECT, key, parent);
    ++p;
    for (;;) {
        char c = *p;
        if (IsObjectBlank(c) || c == ',') {
            ++p;
        } else if (c == '}') {
            --ps.depth;
            return p + 1;
        } else if (c == '/') {
            p = SkipComment(p);
            if (p == nullptr) return nullptr;
        } else if (c == '"') {
            char* name = unescape_string(ps, p + 1, &p);
            if (name == nullptr) return nullptr;
            while (IsObjectBlank(*p)) ++p;
            if (*p != ':') {
                NX_JSON_REPORT_ERROR("unexpected chars", p);
                return nullptr;
            }
            ++p;
            if (*p == '}') {
                // "name":} ends the object and drops the name.
                --ps.depth;
                return p + 1;
            }
            p = parse_value(ps, object, name, p);
            if (p == nullptr) return nullptr;
        } else {
            NX_JSON_REPORT_ERROR("unexpected chars", p);
            return nullptr;
        }
    }
}

// p at "[".
char* ParseArray(Parser& ps, nx_json* parent, const char* key, char* p) {
    if (!EnterContainer(ps, p)) return nullptr;
    nx_json* array = create_json(&ps, NX_JSON_ARRAY, key, parent);
    ++p;
    for (;;) {
        p = parse_value(ps, array, nullptr, p);
        if (p == nullptr) return nullptr;
        if (*p == ']') {
            --ps.depth;
            return p + 1;
        }
    }
}

char* ParseWord(Parser& ps, nx_json* parent, const char* key, char* p, const char* word,
                nx_json_type type, int64_t value) {
    size_t length = std::strlen(word);
    if (std::strncmp(p, word, length) != 0) {
        NX_JSON_REPORT_ERROR("unexpected chars", p);
        return nullptr;
    }
    create_json(&ps, type, key, parent)->int_value = value;
    return p + length;
}

// Reads one value at p and appends it to parent. Returns the position after it, or the
// position of a "]" that ends the search with no value; nullptr after reporting an error.
char* parse_value(Parser& ps, nx_json* parent, const char* key, char* p) {
    for (;;) {
        switch (*p) {
            case ' ':
            case '\t':
            case '\n':
            case '\r':
            case ',':
                ++p;
                break;
            case '/':
                p = SkipComment(p);
                if (p == nullptr) return nullptr;
                break;
            case '{':
                return ParseObject(ps, parent, key, p);
            case '[':
                return ParseArray(ps, parent, key, p);
            case ']':
                return p;
            case '"': {
                char* next = nullptr;
                char* text = unescape_string(ps, p + 1, &next);
                if (text == nullptr) return nullptr;
                create_json(&ps, NX_JSON_STRING, key, parent)->text = text;
                return next;
            }
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                return ParseNumber(ps, parent, key, p);
            case 't':
                return ParseWord(ps, parent, key, p, "true", NX_JSON_BOOL, 1);
            case 'f':
                return ParseWord(ps, parent, key, p, "false", NX_JSON_BOOL, 0);
            case 'n':
                return ParseWord(ps, parent, key, p, "null", NX_JSON_NULL, 0);
            case '\0':
                NX_JSON_REPORT_ERROR("unexpected end of text", p);
                return nullptr;
            default:
                NX_JSON_REPORT_ERROR("unexpected chars", p);
                return nullptr;
        }
    }
}

void FreeNode(const nx_json* js) {
    if (js == nullptr || js == dummy) return;
    Slot* slot = SlotOf(js);
    if (slot->arena != nullptr) {
        // A parsed document is released as a whole, through its root.
        if (slot->arena->root == js) ReleaseArena(slot->arena);
        return;
    }
    for (const nx_json* child = js->first_child; child != nullptr;) {
        const nx_json* next = child->next_sibling;
        FreeNode(child);
        child = next;
    }
    std::free(slot);
}

// Writer helpers. Each returns the position after what it wrote.

char* WriteSpaces(char* p, int32_t count) {
    if (count <= 0) return p;
    std::memset(p, ' ', static_cast<size_t>(count));
    return p + count;
}

char* WriteBytes(char* p, const char* s, size_t n) {
    std::memcpy(p, s, n);
    return p + n;
}

// Escape letter of each byte: 0 copies it, 'u' writes \u00XX.
struct EscapeTable {
    char letter[256];
    constexpr EscapeTable() : letter() {
        for (int c = 0; c < 0x20; ++c) letter[c] = 'u';
        Set('\b', 'b');
        Set('\f', 'f');
        Set('\n', 'n');
        Set('\r', 'r');
        Set('\t', 't');
        Set('"', '"');
        Set('\\', '\\');
    }
    constexpr void Set(char byte, char escape) {
        letter[static_cast<unsigned char>(byte)] = escape;
    }
};
constexpr EscapeTable kEscape;

// A quoted, escaped text.
char* WriteQuoted(char* p, const char* s) {
    static const char kHex[] = "0123456789abcdef";
    *p++ = '"';
    if (s != nullptr) {
        for (; *s != '\0'; ++s) {
            unsigned char c = static_cast<unsigned char>(*s);
            char letter = kEscape.letter[c];
            if (letter == 0) {
                *p++ = static_cast<char>(c);
            } else if (letter == 'u') {
                p = WriteBytes(p, "\\u00", 4);
                *p++ = kHex[c >> 4];
                *p++ = kHex[c & 0x0F];
            } else {
                *p++ = '\\';
                *p++ = letter;
            }
        }
    }
    *p++ = '"';
    return p;
}

// The value as printf's "%lld" writes it.
char* WriteInteger(char* p, int64_t value) {
    char digits[20];
    int n = 0;
    uint64_t magnitude =
        value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) *p++ = '-';
    while (n > 0) *p++ = digits[--n];
    return p;
}

char* WriteDouble(char* p, double value) {
    char text[64];
    int n = std::snprintf(text, sizeof text, "%le", value);
    if (n < 0) n = 0;
    if (static_cast<size_t>(n) >= sizeof text) n = sizeof text - 1;
    return WriteBytes(p, text, static_cast<size_t>(n));
}

}  // namespace

extern "C" {

const nx_json_unicode_encoder nx_json_unicode_to_utf8 = unicode_to_utf8;

ORVIX_API const nx_json* nx_json_parse(char* text, nx_json_unicode_encoder encoder) {
    if (text == nullptr) return nullptr;
    Parser ps{encoder, nullptr, 0};
    nx_json parent{};
    char* end = parse_value(ps, &parent, nullptr, text);
    if (end == nullptr || parent.first_child == nullptr) {
        if (ps.arena != nullptr) ReleaseArena(ps.arena);
        return nullptr;
    }
    ps.arena->root = parent.first_child;
    return parent.first_child;
}

ORVIX_API const nx_json* nx_json_parse_utf8(char* text) {
    return nx_json_parse(text, unicode_to_utf8);
}

ORVIX_API const nx_json* my_char_to_json(char* text) {
    try {
        return nx_json_parse_utf8(text);
    } catch (...) {
        return nullptr;
    }
}

ORVIX_API void nx_json_free(const nx_json* js) { FreeNode(js); }

ORVIX_API void freeMyJson(const nx_json* js) { FreeNode(js); }

ORVIX_API const nx_json* nx_json_get(const nx_json* js, const char* key) {
    if (js == nullptr || key == nullptr) return dummy;
    for (const nx_json* child = js->first_child; child != nullptr; child = child->next_sibling) {
        if (child->name != nullptr && std::strcmp(child->name, key) == 0) return child;
    }
    return dummy;
}

ORVIX_API const nx_json* my_nx_json_get(const nx_json* js, const char* key) {
    return nx_json_get(js, key);
}

ORVIX_API const nx_json* nx_json_item(const nx_json* js, int32_t idx) {
    if (js == nullptr || idx < 0) return dummy;
    for (const nx_json* child = js->first_child; child != nullptr; child = child->next_sibling) {
        if (idx-- == 0) return child;
    }
    return dummy;
}

ORVIX_API const nx_json* my_nx_json_item(const nx_json* js, int32_t idx) {
    return nx_json_item(js, idx);
}

ORVIX_API int my_nx_json_get_int(const nx_json* js, const char* key, int64_t* out) {
    const nx_json* member = nx_json_get(js, key);
    if (out != nullptr) *out = member->int_value;
    return 1;
}

ORVIX_API int my_nx_json_get_string(const nx_json* js, const char* key, char* dest, int32_t size) {
    const nx_json* member = nx_json_get(js, key);
    if (member->type != NX_JSON_STRING || member->text == nullptr) return 0;
    if (dest == nullptr || size < 1) return 0;
    size_t room = static_cast<size_t>(size);
    std::memset(dest, 0, room);
    std::memcpy(dest, member->text, strnlen(member->text, room - 1));
    return 1;
}

ORVIX_API nx_json* my_create_json(nx_json_type kind, const char* name, nx_json* parent) {
    return create_json(nullptr, kind, name, parent);
}

ORVIX_API nx_json* initMyJson(void) { return my_create_json(NX_JSON_OBJECT, nullptr, nullptr); }

ORVIX_API nx_json* addMyJson_object(const char* name, nx_json* parent) {
    return my_create_json(NX_JSON_OBJECT, name, parent);
}

ORVIX_API nx_json* createMyJson_array(const char* name, nx_json* parent) {
    return my_create_json(NX_JSON_ARRAY, name, parent);
}

ORVIX_API nx_json* addMyJson_string(const char* name, const char* text, nx_json* parent) {
    nx_json* js = my_create_json(NX_JSON_STRING, name, parent);
    js->text = text;
    return js;
}

ORVIX_API nx_json* addMyJson_int(const char* name, int64_t value, nx_json* parent) {
    nx_json* js = my_create_json(NX_JSON_INTEGER, name, parent);
    js->int_value = value;
    return js;
}

ORVIX_API char* my_json_to_char(const nx_json* tree, char* buffer) {
    if (buffer == nullptr) return nullptr;
    if (tree == nullptr) {
        buffer[0] = '\0';
        return buffer;
    }
    char* end = buffer;
    my_json_to_char_func(tree, buffer, &end, 0);
    // The root's closing "," becomes the terminator; its line feed stays behind it.
    end[-2] = '\0';
    return end;
}

}  // extern "C"

ORVIX_API void my_json_to_char_func(const nx_json* node, char* p, char** end, int32_t indent) {
    if (node == nullptr) {
        if (end != nullptr) *end = p;
        return;
    }
    p = WriteSpaces(p, indent);
    if (node->name != nullptr) {
        p = WriteQuoted(p, node->name);
        *p++ = ':';
    }
    switch (node->type) {
        case NX_JSON_OBJECT:
        case NX_JSON_ARRAY: {
            bool object = node->type == NX_JSON_OBJECT;
            *p++ = object ? '{' : '[';
            *p++ = ' ';
            *p++ = '\n';
            for (const nx_json* child = node->first_child; child != nullptr;
                 child = child->next_sibling) {
                my_json_to_char_func(child, p, &p, indent + 2);
            }
            // The last child's "," (or the space after the bracket) becomes a space.
            p[-2] = ' ';
            p = WriteSpaces(p, indent);
            *p++ = object ? '}' : ']';
            break;
        }
        case NX_JSON_STRING:
            p = WriteQuoted(p, node->text);
            break;
        case NX_JSON_INTEGER:
            p = WriteInteger(p, node->int_value);
            break;
        case NX_JSON_DOUBLE:
            p = WriteDouble(p, node->double_value);
            break;
        case NX_JSON_BOOL:
            p = node->int_value != 0 ? WriteBytes(p, "true", 4) : WriteBytes(p, "false", 5);
            break;
        case NX_JSON_NULL:
        default:
            p = WriteBytes(p, "null", 4);
            break;
    }
    *p++ = ',';
    *p++ = '\n';
    if (end != nullptr) *end = p;
}
