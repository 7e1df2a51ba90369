// Shared steps of the payload converters (ProtocolTranslate.cpp and the Translate*.cpp groups).
//
// Builders assemble a request tree { "command": ..., "data": [ { payload } ] } and print it with
// the one JSON writer; readers parse a text in place and copy members into fixed-size record
// fields, every text bounded by its field. Everything here is reentrant and keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "orvix_json.h"
#include "orvix_records.h"

namespace translate {

// Frees a tree when it leaves scope.
struct TreeFree {
    void operator()(const nx_json* node) const { freeMyJson(node); }
};
using Tree = std::unique_ptr<nx_json, TreeFree>;          // a tree being built
using Parsed = std::unique_ptr<const nx_json, TreeFree>;  // a parsed text

// ---- Building ----

// A new root; the caller appends members and then calls Write.
inline Tree NewRoot() { return Tree(initMyJson()); }

// Appends "command" (the record's text, unchanged) to the root.
inline void PutCommand(nx_json* root, const char* command) {
    addMyJson_string("command", command, root);
}

// Appends the array "data" with one unnamed object and returns that object.
inline nx_json* PutDataObject(nx_json* root) {
    return addMyJson_object(nullptr, createMyJson_array("data", root));
}

// The request envelope: root with "command", and "data" holding one object, returned in
// *payload.
inline Tree NewRequest(const char* command, nx_json** payload) {
    Tree root = NewRoot();
    PutCommand(root.get(), command);
    *payload = PutDataObject(root.get());
    return root;
}

inline void PutText(nx_json* object, const char* name, const char* text) {
    addMyJson_string(name, text, object);
}
inline void PutInt(nx_json* object, const char* name, int value) {
    addMyJson_int(name, static_cast<int64_t>(value), object);  // sign-extended
}
inline void PutUInt(nx_json* object, const char* name, unsigned int value) {
    addMyJson_int(name, static_cast<int64_t>(static_cast<uint64_t>(value)), object);
}
inline void PutInt64(nx_json* object, const char* name, int64_t value) {
    addMyJson_int(name, value, object);
}

// Prints the tree into text, stores the text's length and frees the tree.
inline void Write(Tree root, char* text, int* length) {
    my_json_to_char(root.get(), text);
    *length = static_cast<int>(strlen(text));
}

// A request whose payload is the record's one text under the given member name.
inline void TextRequestToChar(const TextRequest* rec, const char* member, char* text, int* length) {
    if (rec == nullptr) return;
    nx_json* payload = nullptr;
    Tree root = NewRequest(rec->command, &payload);
    PutText(payload, member, rec->content);
    Write(std::move(root), text, length);
}

// ---- Reading ----

// Parses text in place; null for a null text or one that does not parse.
inline Parsed Parse(char* text) {
    return Parsed(text == nullptr ? nullptr : my_char_to_json(text));
}

// A text member into a field of width N: at most N - 1 bytes, NUL-terminated. A missing member
// or one that is not a string leaves the field as it was (cleared by every reader).
template <std::size_t N>
inline void GetText(const nx_json* node, const char* name, char (&field)[N]) {
    static_assert(N > 1 && N < 4096, "text fields are small arrays");
    my_nx_json_get_string(node, name, field, static_cast<int>(N));
}

// A text member into one of the 256-byte fields (errorMessage, aesKey, content, fileID,
// imageID), which keep at most 254 bytes.
inline void GetLongText(const nx_json* node, const char* name, char (&field)[256]) {
    my_nx_json_get_string(node, name, field, 255);
}

inline int64_t GetInt64(const nx_json* node, const char* name) {
    int64_t value = 0;
    my_nx_json_get_int(node, name, &value);
    return value;
}
// The low 32 bits of an integer member (0 when missing).
inline int GetInt(const nx_json* node, const char* name) {
    return static_cast<int>(static_cast<uint32_t>(GetInt64(node, name)));
}
inline unsigned int GetUInt(const nx_json* node, const char* name) {
    return static_cast<uint32_t>(GetInt64(node, name));
}

// The element at index of the member "data" when "data" is an array (the empty node past its
// end), or null when "data" is missing or of another kind.
inline const nx_json* DataElement(const nx_json* root, int index) {
    const nx_json* data = my_nx_json_get(root, "data");
    if (data->type != NX_JSON_ARRAY) return nullptr;
    return my_nx_json_item(data, index);
}

// The number of elements of "data" to read into a list of the given capacity: 0 when "data"
// is missing or not an array.
inline int DataCount(const nx_json* root, int capacity) {
    const nx_json* data = my_nx_json_get(root, "data");
    if (data->type != NX_JSON_ARRAY) return 0;
    return data->child_count < capacity ? data->child_count : capacity;
}

// Steps shared by the answer readers: "result", then "errorCode" and "errorMessage" when the
// result is not 0 (or always, for the registration answer), then "command". R is any answer
// record, all of which begin with the ResponseHead fields.
template <class R>
inline void GetAnswerHead(const nx_json* root, R* rec, bool errorAlways = false) {
    rec->result = GetInt(root, "result");
    if (errorAlways || rec->result != 0) {
        rec->errorCode = GetUInt(root, "errorCode");
        GetLongText(root, "errorMessage", rec->errorMessage);
    }
    GetText(root, "command", rec->command);
}

// Clears an answer record, parses text and reads the head. Returns the tree (null when the text
// is null or does not parse, the record then stays all zero) so that the caller reads the
// payload from DataElement(tree, 0).
template <class R>
inline Parsed ReadAnswer(R* rec, char* text) {
    memset(rec, 0, sizeof(*rec));
    Parsed root = Parse(text);
    if (root) GetAnswerHead(root.get(), rec);
    return root;
}

// Clears any record and parses text (for the flat readers and the device messages).
template <class R>
inline Parsed ReadCleared(R* rec, char* text) {
    memset(rec, 0, sizeof(*rec));
    return Parse(text);
}

// Record layout checks shared by the group files.
template <class R>
constexpr bool BeginsWithResponseHead() {
    return offsetof(R, command) == offsetof(ResponseHead, command) &&
           offsetof(R, result) == offsetof(ResponseHead, result) &&
           offsetof(R, errorCode) == offsetof(ResponseHead, errorCode) &&
           offsetof(R, errorMessage) == offsetof(ResponseHead, errorMessage);
}
template <class R>
constexpr bool BeginsWithRequestHead() {
    return offsetof(R, command) == offsetof(RequestHead, command) &&
           offsetof(R, reserved) == offsetof(RequestHead, reserved);
}

}  // namespace translate
