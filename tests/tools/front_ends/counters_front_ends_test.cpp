// Every connection counter (orvix_counters.h) reaches every place that shows the counters: the
// console's device, short and library lines, the gateway's metrics, and the guides that explain
// them (docs/USING.md, the Orvix_GetStats man page, the metrics table of docs/GATEWAY.md).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "StatsText.h"
#include "orvix.h"
#include "orvix_counters.h"
#ifdef ORVIX_WITH_GATEWAY
#include "Metrics.h"
#endif

namespace {

struct Counter {
    std::string name;
    uint64_t value;  // distinct for every counter, so that a value shown stands for one
};

// Expands the shared counter list into names and values. The value is computed from the size
// before the push, so the counters get 7001, 7011, 7021 and so on in list order.
std::vector<Counter> Counters() {
    std::vector<Counter> counters;
#define ORVIX_TEST_COUNTER(name) counters.push_back({#name, 7001 + 10 * counters.size()});
    ORVIX_CONNECTION_COUNTERS(ORVIX_TEST_COUNTER)
#undef ORVIX_TEST_COUNTER
    return counters;
}

// A record of either kind with every connection counter set to its test value.
template <typename Stats>
Stats Filled() {
    Stats s;
    std::memset(&s, 0, sizeof s);
    // Set after the memset, which would otherwise zero it.
    s.size = sizeof s;
    const std::vector<Counter> counters = Counters();
    size_t i = 0;
// Both expansions walk the same list, so position i here is the same counter as entry i of
// Counters().
#define ORVIX_TEST_FILL(name) s.name = counters[i++].value;
    ORVIX_CONNECTION_COUNTERS(ORVIX_TEST_FILL)
#undef ORVIX_TEST_FILL
    return s;
}

// A file that can't be opened gives an empty string.
std::string ReadSource(const char* path) {
    std::ifstream in(std::string(ORVIX_SOURCE_DIR) + "/" + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The values of "name=value" fields of a console line.
std::set<uint64_t> FieldValues(const std::string& line) {
    // Whole numbers are collected, so a lookup of 7001 can't be satisfied by part of a longer
    // number.
    std::set<uint64_t> values;
    std::regex field(R"([a-z-]+=(\d+))");
    for (std::sregex_iterator it(line.begin(), line.end(), field), end; it != end; ++it)
        values.insert(std::stoull((*it)[1]));
    return values;
}

// Looks for values and not names, so the console may label a counter differently from its field.
TEST(CountersFrontEnds, ConsoleShowsEveryCounter) {
    const std::string device = host::DeviceStatsFields(Filled<OrvixDeviceStats>());
    const std::string library = host::LibraryStatsFields(Filled<OrvixStats>());
    const std::set<uint64_t> deviceValues = FieldValues(device);
    const std::set<uint64_t> libraryValues = FieldValues(library);
    for (const Counter& c : Counters()) {
        EXPECT_EQ(deviceValues.count(c.value), 1u) << c.name << " missing from: " << device;
        EXPECT_EQ(libraryValues.count(c.value), 1u) << c.name << " missing from: " << library;
    }
}

TEST(CountersFrontEnds, ConsoleShortLineCountsEveryDrop) {
    uint64_t dropped = 0;
    // rfind with position 0 is a prefix test. If the second and third counters were the dropped
    // ones, the sum would be 7011 + 7021 = 14032.
    for (const Counter& c : Counters())
        if (c.name.rfind("dropped", 0) == 0) dropped += c.value;
    const std::string brief = host::DeviceStatsBrief(Filled<OrvixDeviceStats>());
    EXPECT_NE(brief.find(" dropped=" + std::to_string(dropped)), std::string::npos) << brief;
}

TEST(CountersFrontEnds, GuidesNameEveryCounter) {
    const std::string guide = ReadSource("docs/USING.md");
    const std::string page = ReadSource("docs/man/Orvix_GetStats.3.scd");
    ASSERT_FALSE(guide.empty());
    ASSERT_FALSE(page.empty());
    for (const Counter& c : Counters()) {
        // The closing backtick, like the closing underscore on the man page, keeps a longer name
        // that starts the same way from counting as this one.
        EXPECT_NE(guide.find("`" + c.name + "`"), std::string::npos) << c.name << ": USING.md";
        EXPECT_NE(page.find("_" + c.name + "_"), std::string::npos) << c.name << ": man page";
    }
}

#ifdef ORVIX_WITH_GATEWAY
TEST(CountersFrontEnds, MetricsExportEveryCounterAndTheTableNamesThem) {
    const OrvixStats stats = Filled<OrvixStats>();
    const std::string text = gateway::Metrics().Render(&stats);
    std::set<uint64_t> values;
    // Matches a sample at the start of a line, with or without labels in braces; lines starting
    // with # don't match. A match ends at the digits and leaves the next newline for the following
    // sample.
    std::regex sample(R"(\n(orvix_[a-z_]+)(?:\{[^}]*\})? (\d+))");
    std::set<std::string> names;
    for (std::sregex_iterator it(text.begin(), text.end(), sample), end; it != end; ++it) {
        values.insert(std::stoull((*it)[2]));
        names.insert((*it)[1]);
    }
    for (const Counter& c : Counters())
        EXPECT_EQ(values.count(c.value), 1u) << c.name << " is not exported";
    const std::string table = ReadSource("docs/GATEWAY.md");
    for (const std::string& name : names) {
        if (name.rfind("orvix_gateway_", 0) == 0) continue;  // the gateway's own
        // A histogram is exported as several series but documented once, so orvix_x_bucket,
        // orvix_x_sum and orvix_x_count all reduce to orvix_x.
        const std::string family = std::regex_replace(name, std::regex("_(bucket|sum|count)$"), "");
        EXPECT_NE(table.find("`" + family + "`"), std::string::npos)
            << family << " is missing from the metrics table of docs/GATEWAY.md";
    }
}
#endif

}  // namespace
