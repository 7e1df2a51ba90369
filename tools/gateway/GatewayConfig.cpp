// Gateway settings: one table of option names with their setters, used for the command line
// and for the lines of a --config file alike.
#include "GatewayConfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

#include "OptionTable.h"

namespace gateway {
namespace {

constexpr size_t kMaxConfigBytes = 64 * 1024;
// Compared with the raw line before trimming, so white space and comment text count too.
constexpr size_t kMaxLineBytes = 4096;
constexpr size_t kMaxPasswordBytes = 1024;
constexpr size_t kMaxNameBytes = 128;  // gateway id and topic prefix
constexpr size_t kMaxBrokers = 16;
constexpr int kMaxPublishTimeoutMs = 60000;

using Row = tools::OptionRow<Settings>;

// Port 0 is refused, the range makes the cast lossless, and `port` keeps its old value on failure.
bool ParsePort(const std::string& text, uint16_t& port) {
    long v = 0;
    if (!tools::ParseLong(text.c_str(), 1, 65535, v)) return false;
    port = static_cast<uint16_t>(v);
    return true;
}

// "HOST:PORT", the host non-empty.
bool ParseHostPort(const std::string& text, std::string& host, uint16_t& port) {
    // The last colon separates the port, so a host may contain colons itself: "::1:1883" gives
    // host "::1" and port 1883.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    // The host is assigned only after the port has parsed, so a failure leaves both outputs as
    // they were.
    if (!ParsePort(text.substr(colon + 1), port)) return false;
    host = text.substr(0, colon);
    return true;
}

// "HOST:PORT,HOST:PORT,…", at least one, at most kMaxBrokers.
bool ParseBrokerList(const std::string& text, std::vector<BrokerAddress>& out) {
    // Built aside and handed over only when the whole text is good. The result replaces `out`, so
    // a list on the command line supersedes the config file's list and does not extend it.
    std::vector<BrokerAddress> list;
    size_t start = 0;
    while (list.size() < kMaxBrokers) {
        const size_t comma = text.find(',', start);
        BrokerAddress b;
        // For the last entry `comma` is npos and the count is larger than the text, which substr
        // cuts at the end. With "a:1,b:2" the first round takes "a:1" and sets start to 4, the
        // second takes "b:2". An empty entry, as after a trailing comma, fails here.
        if (!ParseHostPort(text.substr(start, comma - start), b.host, b.port)) return false;
        list.push_back(b);
        if (comma == std::string::npos) {
            out = list;
            return true;
        }
        start = comma + 1;
    }
    // Reached when the sixteenth entry is still followed by a comma, so a longer list is refused
    // as a whole and not shortened.
    return false;
}

// A topic level text: not empty, bounded, without MQTT wildcards.
bool IsTopicSafe(const std::string& text, bool allowSlash) {
    if (text.empty() || text.size() > kMaxNameBytes) return false;
    for (char c : text) {
        // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would be
        // negative and count as control characters.
        if (c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20) return false;
        if (c == '/' && !allowSlash) return false;
    }
    // A slash at either end would add an empty topic level. front and back need the non-empty text
    // checked at the top.
    return text.front() != '/' && text.back() != '/';
}

// Builds a row whose setter stores any text, the empty one included, so `--mqtt-user=` on the
// command line clears a name set in the config file. The member pointer is captured by value
// because the setter outlives this call.
Row Text(const char* name, const char* value, std::string Settings::*field, const char* help) {
    return {name, value, help, [=](Settings& s, const char* v) {
                s.*field = v;
                return true;
            }};
}

// Built once, on the first call, and shared by parsing and the help text; the order here is the
// order of the help. Each row holds the name with its dashes, the value's placeholder, the help
// and a setter that returns false for a bad value.
const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = {
        {"--port", "P", "TCP port the devices connect to (default 20001)",
         [](Settings& s, const char* v) { return ParsePort(v, s.port); }},
        {"--mqtt", "HOST:PORT[,HOST:PORT…]",
         "brokers, tried in turn when one fails (default 127.0.0.1:1883)",
         [](Settings& s, const char* v) { return ParseBrokerList(v, s.brokers); }},
        tools::Choice("--mqtt-version", "5|3.1.1", &Settings::mqttVersion,
                      {{"5", MqttVersion::V5}, {"3.1.1", MqttVersion::V311}},
                      "MQTT protocol version (default 5)"),
        {"--id", "NAME", "gateway id in the topics (default: the host name)",
         [](Settings& s, const char* v) {
             // Stored before it is checked, so a refused name stays in the settings; the callers
             // give up at the first failure.
             s.id = v;
             return IsTopicSafe(s.id, false);
         }},
        {"--topic-prefix", "P", "first topic levels (default orvix)",
         [](Settings& s, const char* v) {
             s.topicPrefix = v;
             return IsTopicSafe(s.topicPrefix, true);
         }},
        {"--accept", "all|allow:FILE|mqtt", "registration policy (default all)",
         [](Settings& s, const char* v) {
             const std::string t = v;
             if (t == "all") {
                 s.accept = AcceptMode::All;
             } else if (t == "mqtt") {
                 // The rfind from position 0 tests only the start of the text. "allow:" alone has
                 // 6 characters and is refused; "allow:list.txt" gives the file "list.txt".
                 s.accept = AcceptMode::Mqtt;
             } else if (t.rfind("allow:", 0) == 0 && t.size() > 6) {
                 s.accept = AcceptMode::AllowFile;
                 s.allowFile = t.substr(6);
             } else {
                 return false;
             }
             return true;
         }},
        {"--http", "HOST:PORT",
         "serve the web console, its JSON interface, /metrics and the health answers there",
         [](Settings& s, const char* v) {
             // The result of the parse is also the switch that turns serving on. --http and
             // --metrics write the same fields, so whichever is applied last decides the address.
             s.metrics = ParseHostPort(v, s.metricsHost, s.metricsPort);
             return s.metrics;
         }},
        {"--metrics", "HOST:PORT", "the same as --http (its earlier name)",
         [](Settings& s, const char* v) {
             s.metrics = ParseHostPort(v, s.metricsHost, s.metricsPort);
             return s.metrics;
         }},
        Text("--http-token", "FILE", &Settings::httpTokenFile,
             "bearer token that lets web clients send commands; readable by its owner only "
             "(default: the console is read-only)"),
        {"--log-dir", "DIR", "directory of the library's log files",
         [](Settings& s, const char* v) {
             // An empty directory is refused because Gateway::Start takes an empty logDir as not
             // set.
             s.logDir = v;
             return !s.logDir.empty() && s.logDir.size() < 1024;
         }},
        {"--log-level", "0-3", "0 everything, 1 information, 2 errors, 3 nothing (default 2)",
         [](Settings& s, const char* v) {
             long level = 0;
             if (!tools::ParseLong(v, 0, 3, level)) return false;
             s.logLevel = static_cast<int>(level);
             return true;
         }},
        tools::Choice("--device-charset", "utf-8|gbk", &Settings::charset,
                      {{"utf-8", DeviceCharset::Utf8}, {"gbk", DeviceCharset::Gbk}},
                      "text encoding of the devices (default utf-8)"),
        Text("--mqtt-user", "NAME", &Settings::mqttUser, "broker user name"),
        Text("--mqtt-password-file", "FILE", &Settings::mqttPasswordFile,
             "file whose first line is the broker password"),
        Text("--mqtt-cafile", "FILE", &Settings::mqttCafile, "CA certificates: TLS to the broker"),
        Text("--mqtt-certfile", "FILE", &Settings::mqttCertfile,
             "client certificate (PEM), with --mqtt-keyfile and --mqtt-cafile"),
        Text("--mqtt-keyfile", "FILE", &Settings::mqttKeyfile,
             "private key of the client certificate; readable by its owner only"),
        tools::Number("--mqtt-inflight", "N", &Settings::mqttInflight, 1, 65535,
                      "QoS 1 messages in flight per broker connection (default 4096)"),
        tools::Number("--report-connections", "N", &Settings::reportConnections, 1, 64,
                      "broker connections carrying the devices' reports and commands (default 8)"),
        tools::Number("--max-pending-commands", "N", &Settings::maxPendingCommands, 1, 1000000,
                      "commands waiting for devices; more are answered busy (default 10000)"),
        tools::Choice("--command-subscription", "device|gateway", &Settings::commandSubscription,
                      {{"device", CommandSubscription::PerDevice},
                       {"gateway", CommandSubscription::PerGateway}},
                      "one command subscription per device held (default), or one for all "
                      "devices: every gateway sees every command (for brokers where "
                      "subscriptions are costly)"),
        {"--reply-prefix", "P",
         "response topics must start with P/ (default: any outside the prefix)",
         [](Settings& s, const char* v) {
             // Empty text fails the check, so a prefix from the config file can be replaced on the
             // command line but not cleared there.
             s.replyPrefix = v;
             return IsTopicSafe(s.replyPrefix, true);
         }},
        {"--publish-timeout-ms", "MS",
         "how long a report waits for its PUBACK, a registration for the registrar (default 2000)",
         [](Settings& s, const char* v) {
             // A library callback can block this long for each report, hence the upper bound of
             // 60000 ms.
             long ms = 0;
             if (!tools::ParseLong(v, 1, kMaxPublishTimeoutMs, ms)) return false;
             s.publishTimeoutMs = static_cast<int>(ms);
             return true;
         }},
    };
    return rows;
}

const Row* FindRow(const std::string& name) {
    for (const Row& row : Rows()) {
        // Skips the two dashes of the table's name, so "port" finds "--port". Every row name must
        // therefore begin with "--".
        if (name == row.name + 2) return &row;
    }
    return nullptr;
}

bool IsOption(const std::string& name) { return FindRow(name) != nullptr; }

bool Apply(Settings& s, const std::string& name, const std::string& value, std::string& error) {
    const Row* row = FindRow(name);
    // "config" has no row, so a config file that names another config file ends here as an unknown
    // option.
    if (row == nullptr) {
        error = "unknown option --" + name;
        return false;
    }
    if (row->apply(s, value.c_str())) return true;
    error = "bad value for --" + name + ": '" + value + "'";
    return false;
}

// The carriage return counts as white space because getline removes only the line feed; files with
// CRLF line ends read the same as others.
std::string Trim(const std::string& text) {
    size_t b = text.find_first_not_of(" \t\r");
    // Text of white space only must return here, since substr throws when its start is npos.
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
        // One more for the line end that getline took away, so that a file of empty lines reaches
        // the limit too.
        total += line.size() + 1;
        if (total > kMaxConfigBytes || line.size() > kMaxLineBytes) {
            error = path + ": file or line too long at line " + std::to_string(number);
            return false;
        }
        std::string t = Trim(line);
        if (t.empty() || t[0] == '#') continue;
        // The first '=' separates, so the value may contain more of them: "id = a=b" gives "id"
        // and "a=b". A '#' after the value is not a comment but part of the value.
        size_t eq = t.find('=');
        if (eq == std::string::npos) {
            error = path + ":" + std::to_string(number) + ": expected name = value";
            return false;
        }
        // Names are not checked here but in Apply. Repeated names are all kept in file order, and
        // the last one applied wins.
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
    // One byte more than allowed, so that a full buffer of 1025 bytes reveals a file that is too
    // long. The limit holds for the whole file, not just its first line.
    char buf[kMaxPasswordBytes + 1];
    in.read(buf, sizeof buf);
    // A shorter file sets the stream's fail bit, which is expected; gcount tells how much arrived.
    size_t n = static_cast<size_t>(in.gcount());
    if (n > kMaxPasswordBytes) {
        error = "password file " + path + " is longer than " + std::to_string(kMaxPasswordBytes) +
                " bytes";
        return false;
    }
    password.assign(buf, n);
    // Only the line end is cut off. Spaces around the password stay part of it, unlike the values
    // of a config file.
    size_t end = password.find_first_of("\r\n");
    if (end != std::string::npos) password.resize(end);
    return true;
}

// A client certificate comes with its key and a CA file; the key may be read by its owner only.
bool CheckClientCertificate(const Settings& s, std::string& error) {
    // A CA file alone is TLS without a client certificate and needs no further check.
    if (s.mqttCertfile.empty() && s.mqttKeyfile.empty()) return true;
    // At least one of the two is set at this point, so any empty one among the three means an
    // incomplete set.
    if (s.mqttCertfile.empty() || s.mqttKeyfile.empty() || s.mqttCafile.empty()) {
        error = "--mqtt-certfile and --mqtt-keyfile go together, with --mqtt-cafile";
        return false;
    }
    struct stat st {};
    if (stat(s.mqttKeyfile.c_str(), &st) != 0) {
        error = "cannot read key file " + s.mqttKeyfile + ": " + std::strerror(errno);
        return false;
    }
    // No permission bit for group or others may be set: 0600 and 0400 pass, while 0640 leaves 040
    // and is refused. stat follows symbolic links, so the mode is that of the key file itself.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        error = "key file " + s.mqttKeyfile +
                " may be read or changed by group or others; refused (chmod 600 it)";
        return false;
    }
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
        // The value is copied out before resize cuts it off the name. The first '=' separates, as
        // in the config file.
        value = name.substr(eq + 1);
        name.resize(eq);
    }
    // Checked before the value is looked for, so a mistyped last option is reported as unknown and
    // not as lacking a value. "config" is let through by name because it has no row.
    if (name != "config" && !IsOption(name)) {
        error = "unknown option --" + name;
        return false;
    }
    if (eq != std::string::npos) return true;
    if (i + 1 >= argc) {
        error = "--" + name + " needs a value";
        return false;
    }
    // The next argument is taken as the value whatever it looks like, even if it begins with
    // dashes. Moving i makes the caller's loop go on after it.
    value = argv[++i];
    return true;
}

}  // namespace

// Works in two passes: the arguments are collected first and applied afterwards, because --config
// may stand anywhere on the line and its file must be applied before the other options. After an
// error the settings may be partly changed.
ParseOutcome ParseCommandLine(int argc, char** argv, Settings& settings, std::string& error) {
    std::vector<std::pair<std::string, std::string>> given;
    std::string configPath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Seen only where an option may stand, since ReadArgument steps over values. It returns
        // before any config file is opened, but an error in an earlier argument comes first.
        if (arg == "--help" || arg == "-h") return ParseOutcome::Help;
        std::string name, value;
        if (!ReadArgument(argc, argv, i, name, value, error)) return ParseOutcome::Error;
        if (name == "config") {
            // Of several --config options only the last one's file is read.
            configPath = value;
        } else {
            given.emplace_back(name, value);
        }
    }
    std::vector<std::pair<std::string, std::string>> all;
    if (!configPath.empty() && !ReadConfigFile(configPath, all, error)) return ParseOutcome::Error;
    // File lines first, command line after them: setters overwrite, so with "port = 20001" in the
    // file and "--port 20005" given, the port ends as 20005.
    all.insert(all.end(), given.begin(), given.end());
    for (const auto& nv : all) {
        if (!Apply(settings, nv.first, nv.second, error)) return ParseOutcome::Error;
    }
    return ParseOutcome::Run;
}

// Expects the settings as ParseCommandLine left them, since it fills in defaults and checks
// options that depend on each other, which can be judged only once all are applied.
bool CompleteSettings(Settings& settings, std::string& error) {
    if (settings.id.empty()) {
        // The buffer is zeroed and gethostname is told one byte less, so the name is terminated
        // even if it was cut off.
        char host[HOST_NAME_MAX + 1] = {0};
        if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
            error = "no --id given and the host name is unknown";
            return false;
        }
        settings.id = host;
        std::string ignored;
        // Goes through the setter of --id so that the host name meets the same rules as a given
        // one. Its message is dropped because it would blame an option the user did not give.
        if (!Apply(settings, "id", settings.id, ignored)) {
            error = "the host name '" + settings.id + "' cannot be a gateway id; give --id";
            return false;
        }
    }
    if (!settings.mqttPasswordFile.empty() &&
        !ReadPassword(settings.mqttPasswordFile, settings.mqttPassword, error)) {
        return false;
    }
    // Tested after the file was read, so an unreadable password file is reported before a missing
    // user name.
    if (!settings.mqttPasswordFile.empty() && settings.mqttUser.empty()) {
        error = "--mqtt-password-file needs --mqtt-user";
        return false;
    }
    return CheckClientCertificate(settings, error);
}

std::string UsageText() {
    std::string out =
        "usage: orvix-gateway [--config FILE] [OPTION VALUE]...\n"
        "Bridges field devices to an MQTT broker. A --config file holds `name = value` lines\n"
        "with the option names below (without the dashes); the command line wins. An option\n"
        "may also be written --name=value. SIGHUP re-reads an allow file; SIGTERM or SIGINT\n"
        "stop. See docs/GATEWAY.md for the topics, payloads and delivery guarantees.\n\n";
    // Generated from the table, so a new row appears in the help without a change here; --config,
    // which has no row, is described only in the text above.
    for (const Row& row : Rows()) {
        const std::string head = std::string(row.name) + " " + row.value;
        out += "  " + head + "\n      " + row.help + "\n";
    }
    return out;
}

}  // namespace gateway
