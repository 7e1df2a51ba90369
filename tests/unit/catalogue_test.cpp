// CFuncMgr: the 34 command names and the five codes that devices send on their own.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "wire/FuncMgr.h"

namespace {

// This list is written out separately from the catalogue, so a changed name or code there shows up
// as a difference. Most keys are in hex while the tests also use decimal: 0x5A to 0x5D are 90 to
// 93, and 0x41 is 65.
const std::map<int, std::string> kProtocolCommands = {
    {1, "COM_DEV_SEARCH_YX"},
    {2, "COM_MODIFY_IP_PORT_YX"},
    {3, "COM_DEV_REGISTER_YX"},
    {4, "COM_QUERY_DEV_INFO_YX"},
    {5, "COM_READ_PARAMETER_YX"},
    {6, "COM_SET_PARAMETER_YX"},
    {7, "COM_READ_VOL_YX"},
    {8, "COM_SET_VOL_YX"},
    {0x14, "COM_DEV_RESET_YX"},
    {0x15, "COM_READ_TIME_YX"},
    {0x16, "COM_SET_TIME_YX"},
    {0x17, "COM_CORRECTION_YX"},
    {0x18, "COM_READ_SYSTEM_VERSION_YX"},
    {0x19, "COM_NOTIFY_UPDATE_YX"},
    {0x32, "COM_LOAD_CERTIFICATE_YX"},
    {0x33, "COM_READ_CERTIFICATE_YX"},
    {0x34, "COM_DELETE_CERTIFICATE_YX"},
    {0x35, "COM_LOAD_CERTIFICATE_IN_BATCH_YX"},
    {0x36, "COM_READ_CERTIFICATE_IN_BATCH_YX"},
    {0x37, "COM_DELETE_CERTIFICATE_IN_BATCH_YX"},
    {0x38, "COM_READ_CERTIFICATE_COUNT_YX"},
    {0x3C, "COM_DOWNLOAD_BLACK_AND_WHITE_LIST_YX"},
    {0x41, "PAK_LOAD_LEFT_CAR_SEAT_YX"},
    {0x46, "COM_GATE_CONTROL_YX"},
    {0x47, "COM_MANUAL_THROUGH_YX"},
    {0x48, "COM_SNAP_PICTURE_YX"},
    {0x49, "PAK_RESET_DG_YX"},
    {0x4A, "PAK_LED_DISPLAY_YX"},
    {0x4B, "PAK_LOAD_LED_INFO_YX"},
    {0x4C, "COM_PLAY_VOICE_YX"},
    {0x5A, "COM_HEARTBEAT_YX"},
    {0x5B, "COM_UPLOAD_DEV_STATUS_YX"},
    {0x5C, "COM_UPLOAD_RECORD_YX"},
    {0x5D, "COM_UPLOAD_EVENT_YX"},
};

}  // namespace

TEST(Catalogue, OnlyRegistrationHeartbeatAndReportsAreDeviceSent) {
    CFuncMgr catalogue;
    // The counter is wider than the 16-bit code. A uint16_t would wrap from 65535 to 0 and the
    // loop would never end.
    for (unsigned code = 0; code <= 0xFFFF; ++code) {
        // Both queries must agree for every code: what a device sends on its own is exactly what
        // needs a response.
        const bool deviceSent = code == 3 || (code >= 90 && code <= 93);
        ASSERT_EQ(catalogue.IsDeviceSend(static_cast<uint16_t>(code)), deviceSent) << code;
        ASSERT_EQ(catalogue.IsDeviceNeedResponse(static_cast<uint16_t>(code)), deviceSent) << code;
    }
}

TEST(Catalogue, NamesEveryProtocolCommandAndNothingElse) {
    CFuncMgr catalogue;
    EXPECT_STREQ(catalogue.GetCmdDesc(0x5D), "COM_UPLOAD_EVENT_YX");
    EXPECT_STREQ(catalogue.GetCmdDesc(65), "PAK_LOAD_LEFT_CAR_SEAT_YX");
    // These codes lie just outside the used ranges: before the first, after 8 and after 93.
    for (uint16_t code : {0, 9, 94}) EXPECT_EQ(catalogue.GetCmdDesc(code), nullptr) << code;

    for (unsigned code = 0; code <= 0xFFFF; ++code) {
        const char* name = catalogue.GetCmdDesc(static_cast<uint16_t>(code));
        auto it = kProtocolCommands.find(static_cast<int>(code));
        if (it == kProtocolCommands.end()) {
            ASSERT_EQ(name, nullptr) << code;
        } else {
            // The null check must come first and stop the test, because comparing a null pointer
            // with a std::string is undefined.
            ASSERT_NE(name, nullptr) << code;
            EXPECT_EQ(name, it->second) << code;
        }
    }
    // Looking up codes outside the table adds no entries.
    EXPECT_EQ(catalogue.CmdCount(), 34u);
}
