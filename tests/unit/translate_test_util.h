// Small fixtures shared by the converter tests: run a builder into a large buffer, run a reader
// on a writable copy of a text, fill record fields, and look at a written text through the
// parser.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "orvix_json.h"
#include "orvix_records.h"

namespace tt {

constexpr std::size_t kTextBuffer = 4 * 81920;

// Runs a builder and returns its text; checks that the length it stores is the text's length.
template <class R>
std::string Build(void (*builder)(const R*, char*, int*), const R& rec) {
    std::vector<char> buffer(kTextBuffer, '\x7f');
    int length = -1;
    builder(&rec, buffer.data(), &length);
    EXPECT_EQ(static_cast<std::size_t>(length), strlen(buffer.data()));
    return std::string(buffer.data(), strlen(buffer.data()));
}

// A record followed by guard bytes, filled with garbage before the reader runs, so that a
// reader that skips clearing or writes past the record shows.
template <class R>
struct Guarded {
    R rec;
    unsigned char guard[64];

    Guarded() { memset(static_cast<void*>(this), 0xA5, sizeof(*this)); }
    bool GuardIntact() const {
        for (unsigned char b : guard) {
            if (b != 0xA5) return false;
        }
        return true;
    }
};

// Runs a reader on a writable copy of text and returns the record.
template <class R>
R Read(void (*reader)(R*, char*), const std::string& text) {
    auto g = std::make_unique<Guarded<R>>();
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    reader(&g->rec, buffer.data());
    EXPECT_TRUE(g->GuardIntact()) << "reader wrote past its record";
    return g->rec;
}

// Stores s into a text field; the test data always fits.
template <std::size_t N>
void Set(char (&field)[N], const std::string& s) {
    ASSERT_LT(s.size(), N);
    memset(field, 0, N);
    memcpy(field, s.data(), s.size());
}

// The field as a string (up to its NUL, never past its width).
template <std::size_t N>
std::string Str(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// True when every byte of the object is zero.
template <class R>
bool AllZero(const R& rec) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&rec);
    for (std::size_t i = 0; i < sizeof(R); ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

inline std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

// Joins the lines of an expected text with line feeds (the last line has none).
inline std::string Lines(std::initializer_list<std::string> lines) {
    std::string out;
    bool first = true;
    for (const std::string& line : lines) {
        if (!first) out += '\n';
        out += line;
        first = false;
    }
    return out;
}

// A parsed copy of a text, for looking at the structure of what a builder wrote.
class Doc {
public:
    explicit Doc(const std::string& text) : m_text(text.begin(), text.end()) {
        m_text.push_back('\0');
        m_root = nx_json_parse_utf8(m_text.data());
    }
    ~Doc() { nx_json_free(m_root); }
    Doc(const Doc&) = delete;
    Doc& operator=(const Doc&) = delete;

    const nx_json* root() const { return m_root; }

private:
    std::vector<char> m_text;
    const nx_json* m_root = nullptr;
};

// The names of a node's children in their order.
inline std::vector<std::string> Names(const nx_json* node) {
    std::vector<std::string> names;
    for (const nx_json* c = node->first_child; c != nullptr; c = c->next_sibling) {
        names.push_back(c->name != nullptr ? c->name : "");
    }
    return names;
}

// A reader with its record type erased, for tables that run every reader on the same text.
struct ReaderCase {
    const char* name;
    std::size_t size;
    void (*read)(void* rec, char* text);
};

template <class R, void (*F)(R*, char*)>
void CallReader(void* rec, char* text) {
    F(static_cast<R*>(rec), text);
}

template <class R, void (*F)(R*, char*)>
ReaderCase MakeReader(const char* name) {
    return ReaderCase{name, sizeof(R), CallReader<R, F>};
}

#define TT_READER(R, F) tt::MakeReader<R, F>(#F)

// Runs a reader on a copy of text into a record filled with 0xA5 and followed by guard bytes.
// Returns the record's bytes; *guardIntact tells whether the guard survived.
inline std::vector<unsigned char> RunReader(const ReaderCase& c, const std::string& text,
                                            bool* guardIntact) {
    constexpr std::size_t kGuard = 64;
    std::vector<unsigned char> memory(c.size + kGuard, 0xA5);
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    c.read(memory.data(), buffer.data());
    *guardIntact = true;
    for (std::size_t i = c.size; i < memory.size(); ++i) {
        if (memory[i] != 0xA5) *guardIntact = false;
    }
    memory.resize(c.size);
    return memory;
}

// Every reader whose record begins with the answer head.
inline std::vector<ReaderCase> AnswerReaders() {
    return {
        TT_READER(DeviceRegisterResponse, CharToDeviceRegisterResponse),
        TT_READER(ReadSubDeviceResponse, CharToReadSubDeviceResponse),
        TT_READER(ReadTimeResponse, CharToReadTime),
        TT_READER(ReadVersionResponse, CharToReadVersionResponse),
        TT_READER(ReadParameterResponse, CharToReadParameter),
        TT_READER(ReadVolResponse, CharToReadVol),
        TT_READER(ReadCertificateResponse, CharToReadCertificateResponse),
        TT_READER(ReadCertificateInBatchResponse, CharToReadCertificateInBatchReceive),
        TT_READER(ReadCertificateCountResponse, CharToReadCertificateTotalCount),
        TT_READER(SnapPictureResponse, CharToSnapPictureReceive),
    };
}

// Every reader of the library.
inline std::vector<ReaderCase> AllReaders() {
    std::vector<ReaderCase> all = AnswerReaders();
    all.insert(all.end(),
               {
                   TT_READER(DeviceInfo, CharToDeviceRegister),
                   TT_READER(DeviceInfo, CharToDeviceInfo),
                   TT_READER(TextRequest, CharToNotifyDeviceUpdate),
                   TT_READER(DeleteCertificateInBatchRequest, CharToDeleteCertificateInBatchSend),
                   TT_READER(RemainSpaceRequest, CharToRemainSpace),
                   TT_READER(GateControlRequest, CharToGateControlSend),
                   TT_READER(TextRequest, CharToTextLedVoice),
                   TT_READER(DeviceStateReport, CharToReportDeviceState),
                   TT_READER(RecordUploadReport, CharToRecordUploadSend),
                   TT_READER(EventReport, CharToEventReportSend),
               });
    return all;
}

}  // namespace tt
