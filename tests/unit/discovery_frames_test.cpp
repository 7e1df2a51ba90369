// The address-change builder: the largest text that fits the 81920-byte buffer, the ones that do
// not, and the replacement of the pending request by the next address change.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "messages/CallbackSlots.h"
#include "messages/Discovery.h"

namespace {

class AddressChangeBuilder : public ::testing::Test {
protected:
    CCallbackSlots m_slots;
    CDiscovery m_discovery{m_slots};

    // Heap buffer of exactly 81920 bytes, so that the sanitizer sees a write past its end.
    std::vector<char> m_buffer = std::vector<char>(frame::kMaxPayload, 'x');
    int m_count = -1;
};

TEST_F(AddressChangeBuilder, LargestTextFillsTheBufferExactlyWithFrameAndNul) {
    const std::string text(81862, 'a');
    std::shared_ptr<CProtocol> request = m_discovery.GetModifyDeviceIPAndPort(
        m_buffer.data(), &m_count, text.data(), static_cast<int>(text.size()));
    ASSERT_NE(nullptr, request);
    EXPECT_EQ(frame::kMaxPayload, m_count);
    EXPECT_EQ(0, memcmp(m_buffer.data() + frame::kHeadSize, text.data(), text.size()));
    EXPECT_EQ('\0', m_buffer.back());
    EXPECT_EQ(request, m_discovery.PeekPending());
}

TEST_F(AddressChangeBuilder, TextsThatDoNotFitAreRefusedWithoutTouchingTheBuffer) {
    const std::string tooLong(81863, 'a');
    struct Case {
        const char* what;
        const char* text;
        int length;
    };
    const Case cases[] = {
        {"one byte too long", tooLong.data(), 81863},
        {"negative length", tooLong.data(), -1},
        {"largest int", tooLong.data(), INT_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_discovery.SetPending(std::make_shared<CProtocol>());
        EXPECT_EQ(nullptr, m_discovery.GetModifyDeviceIPAndPort(
                               m_buffer.data(), &m_count, c.text, c.length));
        EXPECT_EQ(0, m_count);
        EXPECT_EQ(std::string(m_buffer.size(), 'x'), std::string(m_buffer.begin(), m_buffer.end()));
        // The earlier request is dropped even so: an old answer cannot complete it any more.
        EXPECT_EQ(nullptr, m_discovery.PeekPending());
    }
}

TEST_F(AddressChangeBuilder, NextAddressChangeDestroysAnUnansweredRequest) {
    const std::string text = "{\"command\":\"COM_MODIFY_IP_PORT_YX\"}";
    std::weak_ptr<CProtocol> first = m_discovery.GetModifyDeviceIPAndPort(
        m_buffer.data(), &m_count, text.data(), static_cast<int>(text.size()));
    ASSERT_FALSE(first.expired()) << "the pending slot does not keep the request";

    std::shared_ptr<CProtocol> second = m_discovery.GetModifyDeviceIPAndPort(
        m_buffer.data(), &m_count, text.data(), static_cast<int>(text.size()));
    ASSERT_NE(nullptr, second);
    EXPECT_TRUE(first.expired());
    EXPECT_EQ(second, m_discovery.PeekPending());
}

}  // namespace
