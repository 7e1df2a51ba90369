// Gateway settings: one table of option names with their setters, used for the command line
// and for the lines of a --config file alike.
#include "GatewayConfig.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <utility>
#include <vector>

namespace gateway {
namespace {

constexpr size_t kMaxConfigBytes = 64 * 1024;
constexpr size_t kMaxLineBytes = 4096;
constexpr size_t kMaxPasswordBytes = 1024;
constexpr size_t kMaxNameBytes = 128;  // gateway id and topic prefix
constexpr int kMaxPublishTimeoutMs = 60000;

using Setter = std::function<bool(Settings&, const std::string&, std::string&)>;

bool ParseInt(const std::string& text, long lo, long hi, long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool ParsePort(const std::string& text, uint16_t& port) {
    long v = 0;
    if (!ParseInt(text, 1, 65535, v)) return false;
    port = static_cast<uint16_t>(v);
    return true;
}

// "HOST:PORT", the host non-empty.
bool ParseHostPort(const std::string& text, std::string& host, uint16_t& port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    if (!ParsePort(text.substr(colon + 1), port)) return false;
    host = text.substr(0, colon);
    return true;
}

// A topic level text: not empty, bounded, without MQTT wildcards.
bool IsTopicSafe(const std::string& text, bool allowSlash) {
    if (text.empty() || text.size() > kMaxNameBytes) return false;
    for (char c : text) {
        if (c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20) return false;
        if (c == '/' && !allowSlash) return false;
    }
    return text.front() != '/' && text.back() != '/';
}

bool Fail(std::string& error, const std::string& name, const std::string& value) {
    error = "bad value for --" + name + ": '" + value + "'";
    return false;
}

const std::vector<std::pair<std::string, Setter>>& Setters() {
    static const std::vector<std::pair<std::string, Setter>> table = {
        {"port", [](Settings& s, const std::string& v,
                    std::string& e) { return ParsePort(v, s.port) || Fail(e, "port", v); }},
        {"mqtt",
         [](Settings& s, const std::string& v, std::string& e) {
             return ParseHostPort(v, s.mqttHost, s.mqttPort) || Fail(e, "mqtt", v);
         }},
        {"id",
         [](Settings& s, const std::string& v, std::string& e) {
             s.id = v;
             return IsTopicSafe(v, false) || Fail(e, "id", v);
         }},
        {"topic-prefix",
         [](Settings& s, const std::string& v, std::string& e) {
             s.topicPrefix = v;
             return IsTopicSafe(v, true) || Fail(e, "topic-prefix", v);
         }},
        {"accept",
         [](Settings& s, const std::string& v, std::string& e) {
             if (v == "all") {
                 s.accept = AcceptMode::All;
             } else if (v == "mqtt") {
                 s.accept = AcceptMode::Mqtt;
             } else if (v.rfind("allow:", 0) == 0 && v.size() > 6) {
                 s.accept = AcceptMode::AllowFile;
                 s.allowFile = v.substr(6);
             } else {
                 return Fail(e, "accept", v);
             }
             return true;
         }},
        {"metrics",
         [](Settings& s, const std::string& v, std::string& e) {
             s.metrics = ParseHostPort(v, s.metricsHost, s.metricsPort);
             return s.metrics || Fail(e, "metrics", v);
         }},
        {"log-dir",
         [](Settings& s, const std::string& v, std::string& e) {
             s.logDir = v;
             return (!v.empty() && v.size() < 1024) || Fail(e, "log-dir", v);
         }},
        {"log-level",
         [](Settings& s, const std::string& v, std::string& e) {
             long level = 0;
             if (!ParseInt(v, 0, 3, level)) return Fail(e, "log-level", v);
             s.logLevel = static_cast<int>(level);
             return true;
         }},
        {"device-charset",
         [](Settings& s, const std::string& v, std::string& e) {
             if (v == "utf-8") {
                 s.charset = DeviceCharset::Utf8;
             } else if (v == "gbk") {
                 s.charset = DeviceCharset::Gbk;
             } else {
                 return Fail(e, "device-charset", v);
             }
             return true;
         }},
        {"mqtt-user",
         [](Settings& s, const std::string& v, std::string&) {
             s.mqttUser = v;
             return true;
         }},
        {"mqtt-password-file",
         [](Settings& s, const std::string& v, std::string&) {
             s.mqttPasswordFile = v;
             return true;
         }},
        {"mqtt-cafile",
         [](Settings& s, const std::string& v, std::string&) {
             s.mqttCafile = v;
             return true;
         }},
        {"publish-timeout-ms",
         [](Settings& s, const std::string& v, std::string& e) {
             long ms = 0;
             if (!ParseInt(v, 1, kMaxPublishTimeoutMs, ms)) return Fail(e, "publish-timeout-ms", v);
             s.publishTimeoutMs = static_cast<int>(ms);
             return true;
         }},
    };
    return table;
}

bool IsOption(const std::string& name) {
    for (const auto& entry : Setters()) {
        if (entry.first == name) return true;
    }
    return false;
}

bool Apply(Settings& s, const std::string& name, const std::string& value, std::string& error) {
    for (const auto& entry : Setters()) {
        if (entry.first == name) return entry.second(s, value, error);
    }
    error = "unknown option --" + name;
    return false;
}

std::string Trim(const std::string& text) {
    size_t b = text.find_first_not_of(" \t\r");
    if (b == std::string::npos) return std::string();
    size_t e = text.find_last_not_of(" \t\r");
    return text.substr(b, e - b + 1);
}

// Reads `name = value` lines; blank lines and lines starting with '#' are skipped.
bool ReadConfigFile(const std::string& path, std::vector<std::pair<std::string, std::string>>& out,
                    std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read config file " + path;
        return false;
    }
    std::string line;
    size_t total = 0, number = 0;
    while (std::getline(in, line)) {
        ++number;
        total += line.size() + 1;
        if (total > kMaxConfigBytes || line.size() > kMaxLineBytes) {
            error = path + ": file or line too long at line " + std::to_string(number);
            return false;
        }
        std::string t = Trim(line);
        if (t.empty() || t[0] == '#') continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos) {
            error = path + ":" + std::to_string(number) + ": expected name = value";
            return false;
        }
        out.emplace_back(Trim(t.substr(0, eq)), Trim(t.substr(eq + 1)));
    }
    return true;
}

bool ReadPassword(const std::string& path, std::string& password, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read password file " + path;
        return false;
    }
    char buf[kMaxPasswordBytes + 1];
    in.read(buf, sizeof buf);
    size_t n = static_cast<size_t>(in.gcount());
    if (n > kMaxPasswordBytes) {
        error = "password file " + path + " is longer than " + std::to_string(kMaxPasswordBytes) +
                " bytes";
        return false;
    }
    password.assign(buf, n);
    size_t end = password.find_first_of("\r\n");
    if (end != std::string::npos) password.resize(end);
    return true;
}

// Reads argv[i] ("--name value" or "--name=value", stepping i past the value) into name and value.
bool ReadArgument(int argc, char** argv, int& i, std::string& name, std::string& value,
                  std::string& error) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) {
        error = "unexpected argument '" + arg + "'";
        return false;
    }
    name = arg.substr(2);
    const size_t eq = name.find('=');
    if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
    }
    if (name != "config" && !IsOption(name)) {
        error = "unknown option --" + name;
        return false;
    }
    if (eq != std::string::npos) return true;
    if (i + 1 >= argc) {
        error = "--" + name + " needs a value";
        return false;
    }
    value = argv[++i];
    return true;
}

}  // namespace

ParseOutcome ParseCommandLine(int argc, char** argv, Settings& settings, std::string& error) {
    std::vector<std::pair<std::string, std::string>> given;
    std::string configPath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return ParseOutcome::Help;
        std::string name, value;
        if (!ReadArgument(argc, argv, i, name, value, error)) return ParseOutcome::Error;
        if (name == "config") {
            configPath = value;
        } else {
            given.emplace_back(name, value);
        }
    }
    std::vector<std::pair<std::string, std::string>> all;
    if (!configPath.empty() && !ReadConfigFile(configPath, all, error)) return ParseOutcome::Error;
    all.insert(all.end(), given.begin(), given.end());
    for (const auto& nv : all) {
        if (!Apply(settings, nv.first, nv.second, error)) return ParseOutcome::Error;
    }
    return ParseOutcome::Run;
}

bool CompleteSettings(Settings& settings, std::string& error) {
    if (settings.id.empty()) {
        char host[HOST_NAME_MAX + 1] = {0};
        if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
            error = "no --id given and the host name is unknown";
            return false;
        }
        settings.id = host;
        std::string ignored;
        if (!Apply(settings, "id", settings.id, ignored)) {
            error = "the host name '" + settings.id + "' cannot be a gateway id; give --id";
            return false;
        }
    }
    if (!settings.mqttPasswordFile.empty() &&
        !ReadPassword(settings.mqttPasswordFile, settings.mqttPassword, error)) {
        return false;
    }
    if (!settings.mqttPasswordFile.empty() && settings.mqttUser.empty()) {
        error = "--mqtt-password-file needs --mqtt-user";
        return false;
    }
    return true;
}

const char* UsageText() {
    return "usage: orvix-gateway [--config FILE] [--port P] [--mqtt HOST:PORT] [--id NAME]\n"
           "         [--topic-prefix P] [--accept all|allow:FILE|mqtt] [--metrics HOST:PORT]\n"
           "         [--log-dir DIR] [--log-level 0-3] [--device-charset utf-8|gbk]\n"
           "         [--mqtt-user NAME] [--mqtt-password-file FILE] [--mqtt-cafile FILE]\n"
           "         [--publish-timeout-ms MS]\n"
           "Bridges field devices (TCP port --port, default 20001) to an MQTT broker (default\n"
           "127.0.0.1:1883). A --config file holds `name = value` lines with the same names;\n"
           "the command line wins. SIGHUP re-reads an allow file; SIGTERM or SIGINT stop.\n"
           "See docs/GATEWAY.md for the topics, payloads and delivery guarantees.\n";
}

}  // namespace gateway
