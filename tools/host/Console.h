// The command interpreter of orvix-host: one line in, the library called, the outcome printed.
// Each command builds its JSON with the library's converters, sends it with Orvix_Common and
// prints the answer decoded into its record's fields with the result code by name. Errors are
// one line each, starting "error:". Besides: the command catalogue, the device list with the
// library's counters, and a load generator (Load).
//
// Threads: Execute is called from the console's one input thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "HostState.h"
#include "Load.h"

namespace host {

class Console {
public:
    // timeoutMs: the command time-out in force (for the time-out message). stop: set by the
    // signal handler; waits and sleeps end early when it is set.
    Console(HostState& state, int timeoutMs, const std::atomic<bool>& stop);

    enum class Outcome { Done, Failed, Quit };
    // Runs one line: blank lines and lines starting with '#' do nothing.
    Outcome Execute(const std::string& line);

private:
    using Args = std::vector<std::string>;

    Outcome List();
    Outcome Help(const Args& a);
    Outcome Codes();
    Outcome Devices();
    Outcome Stats(const Args& a);
    Outcome RunLoad(const std::string& line);
    Outcome ReadTime(const Args& a);
    Outcome SetTime(const Args& a, const std::string& text);
    Outcome Gate(const Args& a);
    Outcome LedOrVoice(const Args& a, const std::string& text, bool voice);
    Outcome Space(const Args& a);
    Outcome Info(const Args& a);
    Outcome Raw(const std::string& line);
    Outcome Search();
    Outcome WaitOnline(const Args& a);
    Outcome WaitEvent(const Args& a);
    Outcome Sleep(const Args& a);

    // Sends a command and prints its outcome: the answer line for results 0 and 3 (fields from
    // decode), an error line for the others. name labels the line.
    using Decoder = std::string (*)(const std::string& answer);
    Outcome Send(const std::string& name, const std::string& id, uint16_t cmd,
                 const std::string& json, Decoder decode, bool showText = false);

    HostState& m_state;
    uint64_t m_eventsTaken[kEventKinds] = {};  // events of each kind taken by wait-event
    const int m_timeoutMs;
    const std::atomic<bool>& m_stop;
    Load m_load;  // kept for the console's life: its callbacks may outlast a run
};

}  // namespace host
