// --device-charset gbk: device texts reach the broker as UTF-8, and command texts from the
// broker reach the device as GBK.
#include <iconv.h>

#include "GatewayHarness.h"

namespace gwtest {
namespace {

// Independent conversion for the expectations.
std::string Iconv(const char* to, const char* from, const std::string& text) {
    iconv_t cd = iconv_open(to, from);
    std::string out(text.size() * 2 + 8, '\0');
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size(), outLeft = out.size();
    char* o = &out[0];
    iconv(cd, &in, &inLeft, &o, &outLeft);
    iconv_close(cd);
    out.resize(out.size() - outLeft);
    return out;
}

TEST(GatewayCharset, GbkDevicesTalkUtf8ToTheBroker) {
    TempDir dir;
    Broker broker(dir);
    ASSERT_TRUE(broker.Start());
    Gateway gw(dir, broker.Port());
    ASSERT_TRUE(gw.Start({"--device-charset", "gbk"}));
    Client client(broker.Port());
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Subscribe("orvix/#"));
    ASSERT_TRUE(client.Subscribe("c/#"));
    const std::string id = "GBKLANE0000000000001";
    auto dev = Device(gw.DevicePort(), id);
    ASSERT_TRUE(WaitHeld(client, "gw1", id));

    const std::string utf8 =
        "{\"command\":\"COM_UPLOAD_EVENT_YX\",\"data\":[{\"description\":"
        "\"\xe8\xbd\xa6\xe9\x81\x93\"}]}";
    const std::string gbk = Iconv("GBK", "UTF-8", utf8);
    ASSERT_NE(utf8, gbk);
    EXPECT_EQ(0, ResultOf(dev->SendReport(93, gbk, 3000)));
    EXPECT_TRUE(client.WaitPayload("orvix/devices/" + id + "/events/event", utf8));

    const std::string led =
        "{\"command\":\"PAK_LED_DISPLAY_YX\",\"content\":\"\xe6\xac\xa2\xe8\xbf\x8e\"}";
    auto answer = client.Request("orvix/devices/" + id + "/commands/74", led, "c/1", "1");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(0, ResultOf(answer->payload)) << answer->payload;
    ASSERT_EQ(1u, dev->Commands().size());
    EXPECT_EQ(Iconv("GBK", "UTF-8", led), dev->Commands()[0].text);

    // Bytes that are no GBK text: the report is refused, so the device keeps it.
    EXPECT_EQ(1, ResultOf(dev->SendReport(93, "{\"description\":\"\x81\"}", 3000)));
    EXPECT_EQ(0, gw.Stop()) << gw.Log();
}

}  // namespace
}  // namespace gwtest
