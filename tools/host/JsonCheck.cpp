/*
 * Checks a JSON text in one pass from left to right with a small recursive parser, and reports the
 * first place where the text stops fitting. The position in the text is the state all the readers
 * share: each one starts at its own first byte, moves the position forward, and hands back false
 * as soon as something fails. Value chooses the reader from the next byte, and Object and Array
 * call Value again for what they contain. No values are kept, so a member name that occurs twice
 * in an object is accepted.
 */
#include "JsonCheck.h"

#include <cstring>

namespace host {

namespace {

// A recursive-descent reader over the text; every method leaves m_pos after what it read,
// or records the first problem and returns false.
class Checker {
public:
    // Keeps a reference, not a copy, so the text must outlive the checker; CheckJson uses it
    // within a single expression.
    explicit Checker(const std::string& text) : m_text(text) {}

    bool Document(JsonProblem* problem) {
        SkipSpace();
        bool ok = Value(0);
        if (ok) {
            SkipSpace();
            if (m_pos != m_text.size()) ok = Fail("the end of the text after the value");
        }
        // Written only on failure; after a success the caller's struct keeps what it held, and a
        // null pointer just drops the details.
        if (!ok && problem != nullptr) *problem = m_problem;
        return ok;
    }

private:
    // The offset is the current position, so a caller that wants to point at a later byte has to
    // move m_pos first. Callers return at once, which keeps the first problem from being
    // overwritten.
    bool Fail(const char* expected) {
        m_problem.offset = m_pos;
        m_problem.what = std::string("expected ") + expected;
        return false;
    }
    bool AtEnd() const { return m_pos >= m_text.size(); }
    char Peek() const { return AtEnd() ? '\0' : m_text[m_pos]; }
    void SkipSpace() {
        while (!AtEnd() && std::strchr(" \t\r\n", m_text[m_pos]) != nullptr) ++m_pos;
    }
    bool Take(char c) {
        // Peek gives '\0' at the end as well as for a real zero byte; AtEnd tells the two apart.
        if (Peek() != c || AtEnd()) return false;
        ++m_pos;
        return true;
    }

    bool Value(int depth) {
        // Scalars count as a level too: a number inside 63 arrays is read at depth 63 and passes,
        // inside 64 arrays it is refused, while 64 nested arrays with nothing in the innermost
        // still pass. The limit bounds the recursion and so the stack.
        if (depth >= kMaxJsonDepth) return Fail("less nesting (at most 64 levels)");
        switch (Peek()) {
            case '{':
                return Object(depth + 1);
            case '[':
                return Array(depth + 1);
            case '"':
                return String();
            case 't':
                return Word("true");
            case 'f':
                return Word("false");
            case 'n':
                return Word("null");
            default:
                return Number();
        }
    }

    bool Object(int depth) {
        ++m_pos;  // '{'
        SkipSpace();
        if (Take('}')) return true;
        for (;;) {
            SkipSpace();
            // Also reached after a comma, so {"a":1,} is refused at the closing brace.
            if (Peek() != '"') return Fail("a member name in double quotes");
            if (!String()) return false;
            SkipSpace();
            if (!Take(':')) return Fail("':' after the member name");
            SkipSpace();
            if (!Value(depth)) return false;
            SkipSpace();
            if (Take('}')) return true;
            if (!Take(',')) return Fail("',' or '}'");
        }
    }

    bool Array(int depth) {
        ++m_pos;  // '['
        SkipSpace();
        if (Take(']')) return true;
        for (;;) {
            SkipSpace();
            if (!Value(depth)) return false;
            SkipSpace();
            if (Take(']')) return true;
            if (!Take(',')) return Fail("',' or ']'");
        }
    }

    bool String() {
        ++m_pos;  // '"'
        while (!AtEnd()) {
            // Unsigned, so that bytes from 0x80 up do not compare as negative and fail the control
            // character test below.
            unsigned char c = static_cast<unsigned char>(m_text[m_pos]);
            if (c == '"') {
                ++m_pos;
                return true;
            }
            if (c < 0x20) return Fail("no control character inside a string");
            if (c == '\\') {
                ++m_pos;
                if (AtEnd()) break;
                char e = m_text[m_pos];
                if (e == 'u') {
                    for (int i = 1; i <= 4; ++i) {
                        if (m_pos + i >= m_text.size() ||
                            std::strchr("0123456789abcdefABCDEF", m_text[m_pos + i]) == nullptr) {
                            // Moves to the digit that does not fit, or to the end of the text, so
                            // that the reported offset points there.
                            m_pos += static_cast<size_t>(i);
                            return Fail("four hexadecimal digits after \\u");
                        }
                    }
                    // Stops on the last hexadecimal digit; the increment shared by all characters
                    // then steps past it.
                    m_pos += 4;
                } else if (std::strchr("\"\\/bfnrt", e) == nullptr) {
                    return Fail("an escape (\\\" \\\\ \\/ \\b \\f \\n \\r \\t \\uXXXX)");
                }
            }
            ++m_pos;
        }
        return Fail("the closing '\"' of the string");
    }

    bool Digits() {
        size_t start = m_pos;
        while (!AtEnd() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') ++m_pos;
        return m_pos > start;
    }

    bool Number() {
        Take('-');
        // For 01 only the 0 is read, and the caller then refuses the 1 because it expects a
        // separator or the end.
        if (Take('0')) {
            // no further digits after a leading zero
        } else if (!Digits()) {
            return Fail("a value (object, array, string, number, true, false or null)");
        }
        if (Take('.') && !Digits()) return Fail("digits after the decimal point");
        if (Take('e') || Take('E')) {
            if (!Take('+')) Take('-');
            if (!Digits()) return Fail("digits of the exponent");
        }
        return true;
    }

    bool Word(const char* word) {
        size_t n = std::strlen(word);
        // Near the end compare sees only the bytes left, so "tru" is unequal to "true" and the
        // offset stays on the t.
        if (m_text.compare(m_pos, n, word) != 0) return Fail(word);
        m_pos += n;
        return true;
    }

    const std::string& m_text;
    size_t m_pos = 0;
    JsonProblem m_problem;
};

}  // namespace

bool CheckJson(const std::string& text, JsonProblem* problem) {
    return Checker(text).Document(problem);
}

}  // namespace host
