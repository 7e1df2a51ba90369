/*
 * Turns device JSON into single lines of name=value fields. Each reader copies its text into a
 * writable buffer, has the library fill a fixed record or build a JSON tree from it, and formats
 * the members with the FIELD macros and Join. HeadFields and DataFields walk the tree themselves;
 * the other readers use a record converter. No state is kept here between calls.
 */
#include "Decode.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "Output.h"
#include "orvix.h"
#include "orvix_json.h"
#include "orvix_records.h"

namespace host {

namespace {

// A writable, NUL-terminated copy of a text, for the converters and the parser.
std::vector<char> Writable(const std::string& text) {
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    return copy;
}

std::string Int(const char* name, long long value) {
    return std::string(name) + "=" + std::to_string(value);
}

std::string Text(const char* name, const char* field, size_t size) {
    return std::string(name) + "=" + QuoteField(field, size);
}

// The # operator makes the label from the member's own name: FIELD_TEXT(rec, ip) becomes
// Text("ip", rec.ip, sizeof rec.ip). Renaming a record member therefore changes the printed
// output. The member must be a char array, since for a pointer sizeof would give the pointer's
// size.
#define FIELD_TEXT(rec, f) Text(#f, (rec).f, sizeof((rec).f))
// Widening to long long keeps a large unsigned 32-bit value positive: 4294967295 does not turn
// into -1.
#define FIELD_INT(rec, f) Int(#f, static_cast<long long>((rec).f))

// Empty parts are dropped so that they leave no double space: {"a=1", "", "b=2"} gives "a=1 b=2".
std::string Join(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& p : parts) {
        if (p.empty()) continue;
        if (!out.empty()) out += ' ';
        out += p;
    }
    return out;
}

// The fields of an answer head; errorCode and errorMessage only when result is not 0.
template <typename Head>
std::string HeadOf(const Head& rec) {
    // Accepts any record type with members of these four names, so ReadTimeFields can pass its
    // record straight in.
    std::string out = Join({FIELD_TEXT(rec, command), FIELD_INT(rec, result)});
    if (rec.result != 0) {
        out += ' ' + Join({FIELD_INT(rec, errorCode), FIELD_TEXT(rec, errorMessage)});
    }
    return out;
}

// Objects and arrays are shown by their size only, without recursion, which keeps a deeply nested
// answer on one short line.
std::string NodeValue(const nx_json* node) {
    char buf[64];
    switch (node->type) {
        case NX_JSON_STRING:
            return Quote(node->text != nullptr ? node->text : "");
        case NX_JSON_INTEGER:
            return std::to_string(node->int_value);
        case NX_JSON_DOUBLE:
            // %g keeps six significant digits, so 3.14159265 prints as 3.14159.
            std::snprintf(buf, sizeof buf, "%g", node->double_value);
            return buf;
        case NX_JSON_BOOL:
            return node->int_value != 0 ? "true" : "false";
        case NX_JSON_OBJECT:
            return "{" + std::to_string(node->child_count) + " members}";
        case NX_JSON_ARRAY:
            return "[" + std::to_string(node->child_count) + " elements]";
        // Leaves the switch instead of returning, so a type value outside the listed cases also
        // ends at "null" below.
        case NX_JSON_NULL:
            break;
    }
    return "null";
}

}  // namespace

std::string ResultName(int code) {
    switch (code) {
        case ORVIX_OK:
            return "ORVIX_OK";
        case ORVIX_NO_DEVICE:
            return "ORVIX_NO_DEVICE";
        case ORVIX_TIMEOUT:
            return "ORVIX_TIMEOUT";
        case ORVIX_FAILED:
            return "ORVIX_FAILED";
        case ORVIX_NOT_INIT:
            return "ORVIX_NOT_INIT";
        case ORVIX_BUFFER_SMALL:
            return "ORVIX_BUFFER_SMALL";
        case ORVIX_BAD_REQUEST:
            return "ORVIX_BAD_REQUEST";
        case ORVIX_ONLINE:
            return "ORVIX_ONLINE";
        case ORVIX_SEARCH_FAILED:
            return "ORVIX_SEARCH_FAILED";
        case ORVIX_CONN_LOST:
            return "ORVIX_CONN_LOST";
        case ORVIX_EXCEPTION:
            return "ORVIX_EXCEPTION";
        case ORVIX_IN_CALLBACK:
            return "ORVIX_IN_CALLBACK";
        default:
            return "code " + std::to_string(code);
    }
}

std::string HeadFields(const std::string& answer) {
    // Read like the library's answer readers: "result" first, the error members only when it
    // is not 0.
    std::vector<char> text = Writable(answer);
    const nx_json* root = my_char_to_json(text.data());
    if (root == nullptr) return "unparsable answer";
    ResponseHead head;
    // Zeroed first because the error members are filled only for a result other than 0.
    std::memset(&head, 0, sizeof head);
    int64_t value = 0;
    my_nx_json_get_int(root, "result", &value);
    head.result = static_cast<int>(value);
    if (head.result != 0) {
        my_nx_json_get_int(root, "errorCode", &value);
        head.errorCode = static_cast<unsigned int>(value);
        my_nx_json_get_string(root, "errorMessage", head.errorMessage, 255);
    }
    my_nx_json_get_string(root, "command", head.command, sizeof head.command);
    // head holds its own copies by now, so the tree can be freed before HeadOf formats them.
    freeMyJson(root);
    return HeadOf(head);
}

// An unparsable text and a "data" that is no array both give an empty string. With
// "data":[{"a":1,"b":true},{"a":2}] the result is "a=1 b=true"; the second element is ignored.
std::string DataFields(const std::string& answer) {
    std::vector<char> text = Writable(answer);
    const nx_json* root = my_char_to_json(text.data());
    if (root == nullptr) return std::string();
    std::string out;
    const nx_json* data = my_nx_json_get(root, "data");
    if (data->type == NX_JSON_ARRAY) {
        const nx_json* first = my_nx_json_item(data, 0);
        for (const nx_json* m = first->first_child; m != nullptr; m = m->next_sibling) {
            if (!out.empty()) out += ' ';
            out += std::string(m->name != nullptr ? m->name : "?") + "=" + NodeValue(m);
        }
    }
    freeMyJson(root);
    return out;
}

std::string ReadTimeFields(const std::string& answer) {
    std::vector<char> text = Writable(answer);
    ReadTimeResponse rec;
    CharToReadTime(&rec, text.data());
    return Join({HeadOf(rec), FIELD_TEXT(rec, time)});
}

std::string DeviceInfoFields(const std::string& answer) {
    // The device-information reader fills the identity but not the answer's result, so the
    // head comes from the answer envelope.
    std::vector<char> text = Writable(answer);
    DeviceInfo rec;
    CharToDeviceInfo(&rec, text.data());
    // HeadFields gets the untouched answer and parses it a second time, because the converter may
    // already have rewritten the buffer in text.
    return Join({HeadFields(answer), FIELD_INT(rec, type), FIELD_INT(rec, hasInit),
                 FIELD_TEXT(rec, deviceID), FIELD_TEXT(rec, manufacturer), FIELD_INT(rec, macNO),
                 FIELD_TEXT(rec, name), FIELD_TEXT(rec, ip), FIELD_TEXT(rec, mask),
                 FIELD_TEXT(rec, gateWay), FIELD_TEXT(rec, mac), FIELD_TEXT(rec, version)});
}

// deviceID is left out: the registration event line prints the identifier ahead of these fields.
// HostState also keeps this string for each accepted device.
std::string RegistrationFields(const std::string& message) {
    std::vector<char> text = Writable(message);
    DeviceInfo rec;
    CharToDeviceRegister(&rec, text.data());
    return Join({FIELD_INT(rec, type), FIELD_TEXT(rec, name), FIELD_TEXT(rec, manufacturer),
                 FIELD_TEXT(rec, ip), FIELD_TEXT(rec, mac), FIELD_TEXT(rec, version)});
}

std::string RecordFields(const std::string& report) {
    std::vector<char> text = Writable(report);
    RecordUploadReport rec;
    CharToRecordUploadSend(&rec, text.data());
    std::string pictures;
    // The index is tested before the name is read, so a full array ends the loop without reading
    // past it. The first empty name ends the list too: with names in slots 0, 1 and 3, only the
    // first two are printed.
    for (int i = 0; i < ORVIX_PICTURES && rec.picName[i][0] != '\0'; ++i) {
        pictures += (i == 0 ? "" : ",") + QuoteField(rec.picName[i], sizeof rec.picName[i]);
    }
    return Join({FIELD_INT(rec, eventCode), FIELD_TEXT(rec, recordTime), FIELD_INT(rec, recordType),
                 FIELD_INT(rec, credenceType), FIELD_TEXT(rec, credenceNo), FIELD_TEXT(rec, userID),
                 FIELD_INT(rec, userType), FIELD_INT(rec, gateOpenMode),
                 FIELD_TEXT(rec, recCarNOColor), FIELD_TEXT(rec, carLogo), FIELD_TEXT(rec, carType),
                 FIELD_INT(rec, deviceEntryType), "picName=[" + pictures + "]"});
}

std::string StatusFields(const std::string& report) {
    std::vector<char> text = Writable(report);
    DeviceStateReport rec;
    CharToReportDeviceState(&rec, text.data());
    std::string out = FIELD_INT(rec, count);
    // count is printed as the record has it, but the loop also stops at the array's capacity, so a
    // larger count is followed by fewer bracketed groups than it announces. A count of 0 or less
    // prints no group.
    for (int i = 0; i < rec.count && i < ORVIX_DEVICE_STATES; ++i) {
        const DeviceState& s = rec.deviceState[i];
        out +=
            " [" +
            Join({FIELD_INT(s, deviceType), FIELD_TEXT(s, deviceID), FIELD_INT(s, deviceStatus)}) +
            "]";
    }
    return out;
}

std::string EventFields(const std::string& report) {
    std::vector<char> text = Writable(report);
    EventReport rec;
    CharToEventReportSend(&rec, text.data());
    return Join({FIELD_INT(rec, eventCode), FIELD_INT(rec, eventType), FIELD_TEXT(rec, address),
                 FIELD_TEXT(rec, time), FIELD_TEXT(rec, description), FIELD_TEXT(rec, picID)});
}

// Uses the same converter as DeviceInfoFields, but prints no answer head and leaves out hasInit,
// manufacturer and macNO.
std::string DiscoveryFields(const std::string& answer) {
    std::vector<char> text = Writable(answer);
    DeviceInfo rec;
    CharToDeviceInfo(&rec, text.data());
    return Join({FIELD_TEXT(rec, deviceID), FIELD_INT(rec, type), FIELD_TEXT(rec, name),
                 FIELD_TEXT(rec, ip), FIELD_TEXT(rec, mask), FIELD_TEXT(rec, gateWay),
                 FIELD_TEXT(rec, mac), FIELD_TEXT(rec, version)});
}

}  // namespace host
