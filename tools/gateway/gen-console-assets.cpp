// gen-console-assets: writes the C++ source that embeds the web console's files in the gateway,
// together with /commands.json, the catalogue the page's command form offers: every command a
// host sends, with its request example from the command reference.
//
//   gen-console-assets OUT.cpp FILE...   (each FILE is served as /its-file-name)
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "CommandNames.h"
#include "CommandTable.h"

namespace {

struct File {
    std::string path;
    std::string type;
    std::string data;
};

std::string TypeOf(const std::string& name) {
    auto ends = [&](const char* ext) {
        const std::string e = ext;
        return name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".png")) return "image/png";
    if (ends(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// [{"code":21,"name":"COM_READ_TIME_YX","short":"READ_TIME","example":"{…}"},…]
std::string Catalogue() {
    std::string out = "[";
    for (const cmdref::CommandRow& row : cmdref::AllCommands()) {
        if (row.direction != cmdref::Direction::kHostToDevice) continue;
        std::string example = "{}";
        if (row.request.example != nullptr) example = row.request.example(row.name).json;
        if (out.size() > 1) out += ",";
        out += "\n{\"code\":" + std::to_string(row.code) + ",\"name\":" + JsonString(row.name) +
               ",\"short\":" + JsonString(tools::detail::ShortCommandName(row.name)) +
               ",\"example\":" + JsonString(example) + "}";
    }
    return out + "\n]\n";
}

bool ReadFile(const std::string& path, std::string& data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    data = s.str();
    return true;
}

void WriteBytes(std::ostream& out, const std::string& data) {
    for (size_t i = 0; i < data.size(); ++i) {
        out << static_cast<int>(static_cast<unsigned char>(data[i])) << ',';
        if (i % 24 == 23) out << '\n';
    }
    out << "0";
}

void WriteSource(std::ostream& out, const std::vector<File>& files) {
    out << "// Made by gen-console-assets; not to be edited.\n#include \"ConsoleAssets.h\"\n\n"
           "namespace gateway {\nnamespace {\n\n";
    for (size_t i = 0; i < files.size(); ++i) {
        out << "const unsigned char kFile" << i << "[] = {\n";
        WriteBytes(out, files[i].data);
        out << "};\n\n";
    }
    out << "const ConsoleAsset kAssets[] = {\n";
    for (size_t i = 0; i < files.size(); ++i) {
        out << "    {" << JsonString(files[i].path) << ", " << JsonString(files[i].type)
            << ", reinterpret_cast<const char*>(kFile" << i << "), " << files[i].data.size()
            << "},\n";
    }
    out << "};\n\n}  // namespace\n\n"
           "const ConsoleAsset* FindConsoleAsset(const std::string& path) {\n"
           "    for (const ConsoleAsset& a : kAssets) {\n"
           "        if (path == a.path) return &a;\n"
           "    }\n"
           "    return nullptr;\n"
           "}\n\n}  // namespace gateway\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: gen-console-assets OUT.cpp FILE...\n";
        return 2;
    }
    std::vector<File> files;
    try {
        files.push_back({"/commands.json", "application/json", Catalogue()});
    } catch (const std::exception& e) {
        std::cerr << "gen-console-assets: " << e.what() << "\n";
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        const std::string path = argv[i];
        File f;
        f.path = "/" + path.substr(path.find_last_of('/') + 1);
        f.type = TypeOf(path);
        if (!ReadFile(path, f.data)) {
            std::cerr << "gen-console-assets: cannot read " << path << "\n";
            return 1;
        }
        files.push_back(std::move(f));
    }
    std::ostringstream source;
    WriteSource(source, files);
    std::ofstream out(argv[1], std::ios::binary);
    out << source.str();
    return out.good() ? 0 : 1;
}
