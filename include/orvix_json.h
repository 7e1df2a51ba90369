/*
 * liborvix JSON tree: the parser, the builders, the lookups and the writer with which the
 * library reads and writes every payload. C99, usable from C and C++.
 *
 * A tree is made of nx_json nodes. Names and texts are never copied: in a parsed tree they
 * point into the parsed text (which the parser rewrites in place), in a built tree at the
 * strings given to the builders. Those strings must stay alive and unchanged until the tree
 * has been freed (a built tree: at least until it has been written).
 *
 * Threading: every function is reentrant; different trees may be used by different threads at
 * once, one tree by one thread at a time.
 */
#ifndef ORVIX_JSON_H
#define ORVIX_JSON_H

#include <stdint.h>

#include "orvix_export.h"

ORVIX_EXTERN_C_BEGIN

/* Kind of a node (32-bit). */
typedef enum nx_json_type {
    NX_JSON_NULL = 0,
    NX_JSON_OBJECT = 1,
    NX_JSON_ARRAY = 2,
    NX_JSON_STRING = 3,
    NX_JSON_INTEGER = 4,
    NX_JSON_DOUBLE = 5,
    NX_JSON_BOOL = 6
} nx_json_type;

/* One node of a tree. Children keep the order in which they were appended. */
typedef struct nx_json {
    nx_json_type type;
    const char* name;             /* member name, or NULL (array element, root) */
    const char* text;             /* value of a string node, else NULL */
    int64_t int_value;            /* integer; boolean 1/0; integer prefix of a parsed double */
    double double_value;          /* double; a parsed integer converted; else 0 */
    int32_t child_count;          /* number of children */
    struct nx_json* first_child;  /* first child or NULL */
    struct nx_json* next_sibling; /* next child of the same parent or NULL */
    struct nx_json* last_child;   /* last child or NULL */
} nx_json;

/*
 * Encoder for "\u" escapes: writes the code point at p, stores the position after what it
 * wrote into *endp and returns 1; returns 0 if the code point cannot be encoded. It must not
 * write more bytes than the escape it replaces (6, or 12 for a surrogate pair).
 */
typedef int (*nx_json_unicode_encoder)(uint32_t codepoint, char* p, char** endp);

/* The library's UTF-8 encoder, for passing to nx_json_parse. */
ORVIX_API extern const nx_json_unicode_encoder nx_json_unicode_to_utf8;

/*
 * Parses the first JSON value of a writable NUL-terminated text, which is rewritten in place
 * and must outlive the tree; anything after that value is ignored. Returns the root, or NULL
 * on a parse error (one line "NXJSON PARSE ERROR (...): ..." goes to standard error) and for a
 * text that starts with "]". encoder may be NULL: "\u" escapes then stay as they are. Free the
 * result with nx_json_free.
 */
ORVIX_API const nx_json* nx_json_parse(char* text, nx_json_unicode_encoder encoder);

/* nx_json_parse with the UTF-8 encoder. */
ORVIX_API const nx_json* nx_json_parse_utf8(char* text);

/* The parse entry of the library: nx_json_parse_utf8, NULL on any failure. */
ORVIX_API const nx_json* my_char_to_json(char* text);

/* Frees a node and all its descendants (normally a root). NULL and the empty node are ignored. */
ORVIX_API void nx_json_free(const nx_json* js);

/* Same as nx_json_free. */
ORVIX_API void freeMyJson(const nx_json* js);

/*
 * First child of js whose name equals key (case-sensitive). Never NULL: the constant empty
 * node (kind null, no children) when js or key is NULL or nothing matches.
 */
ORVIX_API const nx_json* nx_json_get(const nx_json* js, const char* key);

/* Same as nx_json_get. */
ORVIX_API const nx_json* my_nx_json_get(const nx_json* js, const char* key);

/* Child number idx (0 is the first) of js. Never NULL: the empty node when js is NULL, idx is
 * negative or js has no more than idx children. */
ORVIX_API const nx_json* nx_json_item(const nx_json* js, int32_t idx);

/* Same as nx_json_item. */
ORVIX_API const nx_json* my_nx_json_item(const nx_json* js, int32_t idx);

/*
 * Stores the int_value of member key of js into *out (0 when the member is missing) and
 * returns 1, always.
 */
ORVIX_API int my_nx_json_get_int(const nx_json* js, const char* key, int64_t* out);

/*
 * If member key of js is a string: zero-fills all size bytes of dest, copies at most size - 1
 * bytes of its text (so dest is NUL-terminated, truncated if needed) and returns 1. Otherwise
 * (missing, not a string, size < 1) returns 0 and leaves dest untouched.
 */
ORVIX_API int my_nx_json_get_string(const nx_json* js, const char* key, char* dest, int32_t size);

/* A new root: an object without name and parent. Free it with freeMyJson. */
ORVIX_API nx_json* initMyJson(void);

/*
 * Builders: append a new node as the last child of parent and return it. name may be NULL
 * (array elements). Strings are not copied: name and text must outlive the tree's writing.
 */
ORVIX_API nx_json* addMyJson_object(const char* name, nx_json* parent);
ORVIX_API nx_json* createMyJson_array(const char* name, nx_json* parent);
ORVIX_API nx_json* addMyJson_string(const char* name, const char* text, nx_json* parent);
ORVIX_API nx_json* addMyJson_int(const char* name, int64_t value, nx_json* parent);

/* Appends a node of any kind with all values zero. */
ORVIX_API nx_json* my_create_json(nx_json_type kind, const char* name, nx_json* parent);

/*
 * Writes the text of the tree into buffer, NUL-terminated, in the library's fixed layout (one
 * node per line, two spaces of indentation per level). There is no bound: the buffer must
 * hold the whole text plus two bytes. Returns the position two bytes past the terminator;
 * take the length with strlen. With a NULL tree the buffer receives an empty text and the
 * buffer itself is returned.
 */
ORVIX_API char* my_json_to_char(const nx_json* tree, char* buffer);

ORVIX_EXTERN_C_END

#ifdef __cplusplus
/*
 * The writer's recursive step (C++ symbol): writes node and its subtree at p, indented by
 * indent spaces, followed by "," and a line feed, and stores the position after it into *end.
 * A NULL node writes nothing.
 */
ORVIX_API void my_json_to_char_func(const nx_json* node, char* p, char** end, int32_t indent);
#endif

#endif /* ORVIX_JSON_H */
