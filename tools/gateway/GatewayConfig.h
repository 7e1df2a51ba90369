// Gateway settings: the command line and the `name = value` lines of a --config file, which
// take the same names. Parsing only; nothing here opens a socket or a file but the config
// file and the password file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DevicePresence.h"
#include "MqttSession.h"

namespace gateway {

enum class AcceptMode { All, AllowFile, Mqtt };
enum class DeviceCharset { Utf8, Gbk };

struct Settings {
    uint16_t port = 20001;                                    // device TCP port
    std::vector<BrokerAddress> brokers{{"127.0.0.1", 1883}};  // tried in turn
    MqttVersion mqttVersion = MqttVersion::V5;
    std::string id;  // gateway id; the host name when not given
    std::string topicPrefix = "orvix";
    AcceptMode accept = AcceptMode::All;
    std::string allowFile;  // AcceptMode::AllowFile
    bool metrics = false;
    std::string metricsHost;
    uint16_t metricsPort = 0;
    std::string httpTokenFile;  // web clients may send commands with this token
    std::string logDir;         // the library's log files; empty: the library's default
    int logLevel = 2;           // 0 everything, 1 information, 2 errors, 3 none
    DeviceCharset charset = DeviceCharset::Utf8;
    std::string mqttUser;
    std::string mqttPasswordFile;
    std::string mqttPassword;  // read from mqttPasswordFile
    std::string mqttCafile;    // TLS to the broker when set
    std::string mqttCertfile;  // client certificate and its key, with TLS
    std::string mqttKeyfile;
    int publishTimeoutMs = 2000;
    long mqttInflight = 4096;         // QoS 1 messages in flight per broker connection
    long reportConnections = 8;       // broker connections for the devices' reports
    long maxPendingCommands = 10000;  // commands waiting for a device; more are answered busy
    std::string replyPrefix;          // when set, response topics must start with it
    CommandSubscription commandSubscription = CommandSubscription::PerDevice;
};

enum class ParseOutcome { Run, Help, Error };

// Reads the command line (and a --config file it names: values given on the command line win
// over the file's, wherever --config stands). On Error, `error` holds one line.
ParseOutcome ParseCommandLine(int argc, char** argv, Settings& settings, std::string& error);

// Fills the defaults that depend on the machine (gateway id = host name) and reads the password
// file. False with one line in `error` when something is missing or unreadable.
bool CompleteSettings(Settings& settings, std::string& error);

// The usage text of --help, made from the option table.
std::string UsageText();

}  // namespace gateway
