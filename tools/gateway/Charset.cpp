// gateway::Charset with iconv; a converted text takes at most twice its input (GBK's two bytes
// become at most three in UTF-8, UTF-8's three at most two in GBK), plus room for a reset.
#include "Charset.h"

#include <iconv.h>

#include <vector>

namespace gateway {
namespace {

const char kGbk[] = "GBK";
const char kUtf8[] = "UTF-8";

bool Convert(const char* to, const char* from, const char* text, size_t len, std::string& out) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::vector<char> buf(len * 2 + 16);
    char* in = const_cast<char*>(text);
    size_t inLeft = len;
    char* outPtr = buf.data();
    size_t outLeft = buf.size();
    bool ok = iconv(cd, &in, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1) &&
              iconv(cd, nullptr, nullptr, &outPtr, &outLeft) != static_cast<size_t>(-1);
    iconv_close(cd);
    if (ok) out.assign(buf.data(), static_cast<size_t>(outPtr - buf.data()));
    return ok;
}

}  // namespace

bool Charset::ToBroker(const char* text, size_t len, std::string& out) const {
    if (m_charset == DeviceCharset::Utf8) {
        out.assign(text, len);
        return true;
    }
    return Convert(kUtf8, kGbk, text, len, out);
}

bool Charset::ToDevice(const std::string& text, std::string& out) const {
    if (m_charset == DeviceCharset::Utf8) {
        out = text;
        return true;
    }
    return Convert(kGbk, kUtf8, text.data(), text.size(), out);
}

}  // namespace gateway
