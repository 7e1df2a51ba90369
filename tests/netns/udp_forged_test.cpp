// Datagrams on the discovery channel that are no discovery answers: anyone on the network can
// send clear frames there, so a forged registration, heartbeat, report or command answer must
// never reach the host's device callback. Each one is dropped, counted and logged with its
// sender; search answers and the address-change answer still get through.
#include "UdpFixture.h"

namespace {

using namespace udptest;

const std::string kModifyText =
    "{\"command\":\"COM_MODIFY_IP_PORT_YX\",\"data\":[{\"deviceID\":\"LANE-01\",\"port\":20001}]}";
const std::string kModifyAnswer = "{\"command\":\"COM_MODIFY_IP_PORT_YX\",\"result\":0}";

struct Forged {
    uint16_t cmd;
    const char* payload;
};

// What a device sends on its TCP connection, and a command answer, sent in clear instead.
const Forged kForged[] = {
    {ORVIX_CMD_DEV_REGISTER, "{\"command\":\"COM_DEV_REGISTER_YX\"}"},
    {ORVIX_CMD_HEARTBEAT, "{\"command\":\"PAK_HEARTBEAT_YX\"}"},
    {ORVIX_CMD_UPLOAD_DEV_STATUS, "{\"command\":\"COM_UPLOAD_DEV_STATUS_YX\"}"},
    {ORVIX_CMD_UPLOAD_RECORD,
     "{\"command\":\"COM_UPLOAD_RECORD_YX\",\"data\":[{\"credenceNo\":\"C0000000001\"}]}"},
    {ORVIX_CMD_UPLOAD_EVENT, "{\"command\":\"COM_UPLOAD_EVENT_YX\"}"},
    {ORVIX_CMD_READ_TIME, "{\"command\":\"COM_READ_TIME_YX\",\"result\":0}"},
};
constexpr size_t kForgedCount = sizeof(kForged) / sizeof(kForged[0]);

uint64_t DatagramsDropped() {
    OrvixStats s;
    memset(&s, 0, sizeof s);
    s.size = sizeof s;
    EXPECT_EQ(ORVIX_OK, Orvix_GetStats(&s));
    return s.datagramsDropped;
}

// The log's line for a dropped datagram of `cmd` from the fake device's port.
std::string DroppedLine(uint16_t cmd, uint16_t fromPort) {
    return LogTail(LogText::kDatagramDropped, static_cast<int>(cmd), "127.0.0.1",
                   static_cast<int>(fromPort));
}

class UdpForged : public LibraryInNetns {
protected:
    void SendForged(const sockaddr_in& to) {
        for (const Forged& f : kForged)
            ASSERT_TRUE(m_device.SendTo(kSearchPort, to, Frame("FORGER-01", f.cmd, 9, f.payload)));
    }
    void ExpectForgedLogged() {
        const std::string log = LogContents();
        for (const Forged& f : kForged)
            EXPECT_EQ(1u, CountOf(log, DroppedLine(f.cmd, kSearchPort))) << "command " << f.cmd;
    }
};

TEST_F(UdpForged, OnlySearchAnswersReachTheCallbackTheRestAreCountedAndLogged) {
    SendForged(Channel());
    // Datagrams are taken in order: once the search answer is heard, the forged ones were seen.
    const std::string answer = "{\"command\":\"COM_DEV_SEARCH_YX\",\"result\":0}";
    ASSERT_TRUE(m_device.SendTo(kSearchPort, Channel(),
                                Frame("DEV-SEARCHED", ORVIX_CMD_DEV_SEARCH, 5, answer)));
    ASSERT_TRUE(CallbackLog::Get().WaitCount(1, 3000));
    const std::vector<Heard> heard = CallbackLog::Get().All();
    ASSERT_EQ(1u, heard.size()) << "forged command " << heard.back().cmd << " was handed on";
    EXPECT_EQ("DEV-SEARCHED", heard[0].id);
    EXPECT_EQ(ORVIX_CMD_DEV_SEARCH, heard[0].cmd);
    EXPECT_EQ(answer, heard[0].payload);
    EXPECT_EQ(kForgedCount, DatagramsDropped());
    ExpectForgedLogged();
}

TEST_F(UdpForged, ForgedDatagramsDoNotCompleteAPendingAddressChangeItsAnswerDoes) {
    auto call = ModifyAsync(kModifyText);
    FakeDevice::Datagram request;
    ASSERT_TRUE(m_device.Receive(kModifyPort, 3000, &request));
    SendForged(request.from);
    ASSERT_TRUE(m_device.SendTo(kSearchPort, request.from,
                                Frame("DEV-MODIFIED", ORVIX_CMD_MODIFY_IP_PORT, 0xFFFFFFFE,
                                      kModifyAnswer)));
    const ModifyResult r = call.get();
    EXPECT_EQ(ORVIX_OK, r.rc);
    ASSERT_EQ(static_cast<int32_t>(kModifyAnswer.size()), r.length);
    EXPECT_EQ(kModifyAnswer, r.buffer.substr(0, kModifyAnswer.size()));
    EXPECT_EQ(kForgedCount, DatagramsDropped());
    EXPECT_EQ(0u, CallbackLog::Get().Count());
    ExpectForgedLogged();
}

}  // namespace
