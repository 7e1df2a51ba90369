// libFuzzer target for the JSON parser and writer. Every input is parsed in place; an accepted
// tree must be consistent, must come out of the writer at exactly the length its layout
// gives, and must parse again into the same tree. Run with -close_fd_mask=2 to keep the
// parser's error lines off the terminal (sanitizer reports still appear).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/nxjson.h"
#include "orvix_json.h"

namespace {

// A failed check aborts, which libFuzzer reports as a crash and saves with its input. The message
// goes to stderr, so -close_fd_mask=2 hides it too.
void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "json_fuzz: %s\n", what);
        std::abort();
    }
}

// Starts at 2 for the quotes, so a null or empty string gives 2. The letter a, a line feed and
// byte 0x01 give 2 + 1 + 2 + 6 = 11. The unsigned cast matters: with a signed char, bytes from
// 0x80 up would fall below 0x20 and count six.
size_t QuotedLength(const char* s) {
    size_t n = 2;
    for (; s != nullptr && *s != '\0'; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' ||
            c == '\t') {
            n += 2;
        } else if (c < 0x20) {
            n += 6;
        } else {
            n += 1;
        }
    }
    return n;
}

// Bytes the writer produces for a subtree, its closing "," and line feed included.
size_t WrittenLength(const nx_json* js, int indent) {
    size_t n = static_cast<size_t>(indent) + (js->name != nullptr ? QuotedLength(js->name) + 1 : 0);
    char number[64];
    switch (js->type) {
        case NX_JSON_OBJECT:
        case NX_JSON_ARRAY:
            // The indent counts a second time for the closing line. A root array holding only 7
            // gives 4, plus 2 + 1 + 2 for the child, plus the final 2: 11 bytes.
            n += 3 + static_cast<size_t>(indent) + 1;
            for (const nx_json* c = js->first_child; c != nullptr; c = c->next_sibling) {
                n += WrittenLength(c, indent + 2);
            }
            break;
        case NX_JSON_STRING:
            n += QuotedLength(js->text);
            break;
        case NX_JSON_INTEGER:
            n += static_cast<size_t>(std::snprintf(number, sizeof number, "%lld",
                                                   static_cast<long long>(js->int_value)));
            break;
        case NX_JSON_DOUBLE:
            // CheckTree has already ruled out infinities and NaN, so the longest result, such as
            // -1.797693e+308, fits easily.
            n += static_cast<size_t>(std::snprintf(number, sizeof number, "%le", js->double_value));
            break;
        case NX_JSON_BOOL:
            n += js->int_value != 0 ? 4 : 5;
            break;
        default:
            n += 4;
            break;
    }
    return n + 2;
}

// Names and texts point into the parsed buffer; end lies one past its NUL, so an empty string at
// the terminator still passes. Testing depth first also bounds this recursion.
void CheckTree(const nx_json* js, const char* begin, const char* end, int depth) {
    Check(depth <= kNxJsonMaxDepth, "nesting beyond the limit");
    Check(js->type >= NX_JSON_NULL && js->type <= NX_JSON_BOOL, "kind out of range");
    if (js->name != nullptr) Check(js->name >= begin && js->name < end, "name outside the text");
    Check((js->text != nullptr) == (js->type == NX_JSON_STRING), "text on a non-string");
    if (js->text != nullptr) Check(js->text >= begin && js->text < end, "text outside the text");
    if (js->type == NX_JSON_INTEGER) {
        Check(js->double_value == static_cast<double>(js->int_value), "integer double value");
    }
    if (js->type == NX_JSON_DOUBLE) Check(std::isfinite(js->double_value), "double not finite");
    int32_t count = 0;
    const nx_json* last = nullptr;
    for (const nx_json* c = js->first_child; c != nullptr; c = c->next_sibling) {
        Check(js->type == NX_JSON_OBJECT || js->type == NX_JSON_ARRAY, "children of a scalar");
        Check((c->name != nullptr) == (js->type == NX_JSON_OBJECT), "member names");
        CheckTree(c, begin, end, depth + 1);
        last = c;
        ++count;
    }
    Check(count == js->child_count, "child_count");
    Check(last == js->last_child, "last_child");
}

// The loop tests only x, so it relies on the equal child counts checked before it to keep y from
// running out first.
void CheckSame(const nx_json* a, const nx_json* b) {
    Check(a->type == b->type, "kind changed");
    Check((a->name == nullptr) == (b->name == nullptr), "name presence changed");
    if (a->name != nullptr) Check(std::strcmp(a->name, b->name) == 0, "name changed");
    if (a->text != nullptr) Check(std::strcmp(a->text, b->text) == 0, "text changed");
    Check(a->child_count == b->child_count, "child count changed");
    if (a->type == NX_JSON_DOUBLE) {
        // Six digits after the point leave a relative error of at most about 5e-7: 1.23456789
        // becomes 1.234568. A zero must come back as zero, since its tolerance is zero.
        Check(std::fabs(a->double_value - b->double_value) <= std::fabs(a->double_value) * 1e-6,
              "double changed");
    } else {
        Check(a->int_value == b->int_value, "value changed");
    }
    for (const nx_json *x = a->first_child, *y = b->first_child; x != nullptr;
         x = x->next_sibling, y = y->next_sibling) {
        CheckSame(x, y);
    }
}

void ExerciseLookups(const nx_json* root) {
    char field[8];
    int64_t value = 0;
    my_nx_json_get_int(root, "command", &value);
    // The field starts uninitialised, so a lookup that returns 1 must itself have set the last
    // byte.
    if (my_nx_json_get_string(root, "command", field, sizeof field) == 1) {
        Check(field[sizeof field - 1] == '\0', "string lookup not terminated");
    }
    // Runs one past both ends: with three children, i goes from -1 to 3, and even the outer two
    // must give a non-null item.
    for (int32_t i = -1; i <= root->child_count; ++i) {
        const nx_json* item = nx_json_item(root, i);
        Check(item != nullptr, "item returned null");
        // Duplicate names may find another member, so only a non-null result is required.
        if (item->name != nullptr) Check(nx_json_get(root, item->name) != nullptr, "get null");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 81920) return 0;  // the largest payload a frame carries
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const nx_json* root = my_char_to_json(text.data());
    if (root == nullptr) return 0;
    CheckTree(root, text.data(), text.data() + text.size(), 1);
    ExerciseLookups(root);

    // Sized to the exact byte, so AddressSanitizer catches a writer that goes even one byte
    // further.
    std::vector<char> out(WrittenLength(root, 0));
    char* end = my_json_to_char(root, out.data());
    Check(end == out.data() + out.size(), "writer end position");
    // The last two bytes are counted but lie outside the string, which therefore ends two short of
    // the buffer.
    Check(std::strlen(out.data()) == out.size() - 2, "writer length");
    // Parsing works in place and may change out, so the length checks have to come first.
    const nx_json* again = my_char_to_json(out.data());
    Check(again != nullptr, "written text refused");
    CheckSame(root, again);
    freeMyJson(again);
    freeMyJson(root);
    return 0;
}
