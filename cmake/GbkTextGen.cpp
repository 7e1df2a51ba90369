// Build-time filter: copies a UTF-8 source fragment and re-encodes it as GBK, writing both
// bytes of every double-byte character as octal escapes so that the result is plain ASCII C++
// that any compiler reads the same way (a GBK trail byte may be 0x5C, a backslash, which must
// never reach a string literal or a comment raw).
#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " input.def output.h\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 1;
    }
    std::string utf8((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    iconv_t cd = iconv_open("GBK", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        std::perror("iconv_open");
        return 1;
    }
    std::string gbk(utf8.size() * 2 + 16, '\0');
    char* src = utf8.data();
    size_t srcLeft = utf8.size();
    char* dst = gbk.data();
    size_t dstLeft = gbk.size();
    if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1)) {
        std::cerr << "cannot convert to GBK at byte " << (src - utf8.data()) << ": "
                  << std::strerror(errno) << "\n";
        return 1;
    }
    iconv_close(cd);
    gbk.resize(gbk.size() - dstLeft);

    std::string out = "// Generated from LogText.def: the log texts as GBK bytes. Do not edit.\n";
    char esc[8];
    // A byte of 0x80 and above begins a double-byte character; its second byte is escaped
    // too, whatever its value.
    bool trail = false;
    for (unsigned char c : gbk) {
        if (c < 0x80 && !trail) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(esc, sizeof esc, "\\%03o", c);
            out += esc;
        }
        trail = !trail && c >= 0x80;
    }
    std::ofstream o(argv[2], std::ios::binary | std::ios::trunc);
    o << out;
    return o ? 0 : 1;
}
