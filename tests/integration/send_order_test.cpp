// The frames of a connection leave in the order they were queued, also when the socket is full
// and the send thread writes what piled up meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "HostHarness.h"
#include "device/DeviceMgr.h"
#include "orvix.h"

namespace {
using harness::LibraryTest;

constexpr uint16_t kCmd = 21;
constexpr int kFillLimit = 400;  // frames of 60 KB: far more than any socket buffer holds

std::atomic<int> g_answered{0};

// Counts completions whatever their result, so a failed command adds one just like an answered
// one. The commands pass a null user pointer, which is why the count lives in a global.
void OnAnswer(void*, const char*, uint16_t, int, const char*, int32_t) { g_answered.fetch_add(1); }

int SendAsync(const std::string& id, const std::string& text) {
    return Orvix_CommonAsync(id.c_str(), kCmd, text.c_str(), static_cast<int32_t>(text.size()),
                             &OnAnswer, nullptr);
}

class SendOrder : public LibraryTest {};

TEST_F(SendOrder, AsynchronousCommandsBehindAFullSocketArriveInOrder) {
    // The counter is global and would carry over if the test ran again in the same process.
    g_answered = 0;
    devsim::DeviceSim& device = AddDevice("ORDER001");
    OrvixPtr connection = CApplication::m_gpDevMgr->GetDevice("ORDER001");
    ASSERT_TRUE(connection);
    device.StopReading();
    const std::string filler =
        "{\"command\":\"COM_READ_TIME_YX\",\"pad\":\"" + std::string(60000, 'p') + "\"}";
    int sent = 0;
    // The device no longer reads, so fillers pile up until one is seen waiting in the queue. The
    // limit ends the loop after about 24 MB (400 × 60 KB), and the assertion below then fails.
    while (connection->QueuedCount() == 0 && sent < kFillLimit) {
        ASSERT_EQ(ORVIX_OK, SendAsync("ORDER001", filler));
        ++sent;
    }
    ASSERT_GT(connection->QueuedCount(), 0u) << "the socket never filled";
    for (int i = 1; i <= 5; ++i)
        ASSERT_EQ(ORVIX_OK, SendAsync("ORDER001", "{\"command\":\"COM_READ_TIME_YX\",\"n\":" +
                                                      std::to_string(i) + "}"));
    device.ResumeReading();
    // Fillers count too: with 70 of them sent, this waits for 75 commands.
    ASSERT_TRUE(device.WaitCommandsReceived(static_cast<uint64_t>(sent) + 5, 10000));

    std::vector<std::string> last;
    // Fillers carry "pad" but no "n", so only the five numbered commands are kept, in order of
    // arrival.
    for (const devsim::ReceivedCommand& c : device.Commands())
        if (c.text.find("\"n\":") != std::string::npos) last.push_back(c.text);
    ASSERT_EQ(5u, last.size());
    // Position i - 1 must hold number i: last[0] contains "n":1}, last[4] contains "n":5}.
    for (int i = 1; i <= 5; ++i)
        EXPECT_NE(std::string::npos,
                  last[static_cast<size_t>(i - 1)].find("\"n\":" + std::to_string(i) + "}"))
            << last[static_cast<size_t>(i - 1)];
    EXPECT_TRUE(
        harness::Recorder::Get().WaitFor([&] { return g_answered.load() == sent + 5; }, 10000));
}
}  // namespace
