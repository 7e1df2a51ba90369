// The device simulator's discovery responder: its answers on the wire against frames built
// here byte by byte, and the library's search and address change reaching it inside the
// private network namespace, where the answers must read back into the identities' records.
#include <map>
#include <memory>
#include <set>

#include "DiscoveryResponder.h"
#include "Json.h"
#include "UdpFixture.h"

namespace {

using namespace udptest;
using Clock = std::chrono::steady_clock;

const std::string kHostId(20, '0');
// The spaces and line breaks are payload bytes like any others, so the length and the CRC of a
// request cover them.
const std::string kSearchText = "{ \n  \"command\":\"COM_DEV_SEARCH_YX\" \n}";

// CRC of the library's table, an oracle apart from the simulator's bitwise one.
uint16_t TableCrc(const uint8_t* p, size_t n) {
    // The register starts at 0 and shifts right one byte per step, its low byte and the data byte
    // choosing the table entry. An empty payload therefore gives 0.
    uint16_t r = 0;
    for (size_t i = 0; i < n; ++i)
        r = static_cast<uint16_t>((r >> 8) ^ crc16_ccitt_table[(r ^ p[i]) & 0xFF]);
    return r;
}

// A request as the host lays it out: frameType 0, both identifiers twenty '0', the CRC of the
// payload, then one NUL after the frame.
std::vector<uint8_t> HostRequest(uint16_t cmd, uint32_t packetID, const std::string& payload) {
    std::vector<uint8_t> f = Frame(kHostId, cmd, packetID, payload);
    // Offset 44 holds the frame type: 0 marks a request here, while the wire test expects 1 in a
    // device's answer.
    f[44] = 0;
    const uint16_t crc = TableCrc(f.data() + kHead, payload.size());
    // The CRC is stored high byte first: 0xABCD would put 0xAB at offset 55 and 0xCD at 56.
    f[55] = static_cast<uint8_t>(crc >> 8);
    f[56] = static_cast<uint8_t>(crc);
    // Appended after the CRC was taken, so the datagram is one byte longer than the frame and a
    // responder has to accept that surplus byte.
    f.push_back(0);
    return f;
}

// Identities whose every field differs from the others and from the simulator's defaults.
// The first identifier fills all 20 bytes of srcID, without a NUL.
std::vector<devsim::DiscoveryIdentity> Identities(const std::vector<std::string>& ids) {
    std::vector<devsim::DiscoveryIdentity> out;
    int n = 0;
    for (const std::string& id : ids) {
        // Numbering starts at 1 and follows the position in ids, not the identifier, so equal
        // positions in two calls get equal values.
        ++n;
        devsim::DiscoveryIdentity d;
        d.id = id;
        // For n = 1 this is 4294967297, which a cut to 32 bits would turn into 1.
        d.profile.type = 4294967296LL + n;  // needs all 64 bits
        d.profile.hasInit = n % 2;
        d.profile.manufacturer = "maker " + std::to_string(n);
        d.profile.macNO = 100 + n;
        d.profile.locationAddr = "gate " + std::to_string(n);
        d.profile.name = "lane \"" + std::to_string(n) + "\"";  // escaped on the way
        d.profile.gateWay = "10.0." + std::to_string(n) + ".1";
        d.profile.ip = "10.0." + std::to_string(n) + ".20";
        // One digit is appended to a fixed text, so the address keeps its six pairs only for up to
        // nine identities.
        d.profile.mac = "02-00-00-00-00-0" + std::to_string(n);
        d.profile.mask = "255.255.255.0";
        d.profile.version = "fw-" + std::to_string(n);
        d.masterIP = "10.0.0." + std::to_string(200 + n);
        d.port = 20000 + n;
        out.push_back(d);
    }
    return out;
}

// The order matters: the wire test compares answer i with entry i, and the position also fixes the
// values that Identities gives each entry.
const std::vector<std::string> kIds = {"RESPONDER-20-CHARS-X", "RESP-2", "RESP-THREE"};

// The record that CharToDeviceInfo reads from an answer, checked against the identity; the
// members that reader leaves out are checked in the text itself.
void ExpectDeviceInfo(const devsim::DiscoveryIdentity& want, const std::string& payload) {
    // The library's reader takes a writable char pointer, so it works on a copy and the payload
    // stays intact for the checks that follow.
    std::string copy = payload;
    DeviceInfo rec;
    CharToDeviceInfo(&rec, &copy[0]);
    EXPECT_STREQ("COM_DEV_SEARCH_YX", rec.command);
    EXPECT_EQ(want.profile.type, rec.type);
    EXPECT_EQ(want.profile.hasInit, rec.hasInit);
    EXPECT_EQ(want.id, rec.deviceID);
    EXPECT_EQ(want.profile.manufacturer, rec.manufacturer);
    EXPECT_EQ(want.profile.macNO, rec.macNO);
    EXPECT_EQ(want.profile.name, rec.name);
    EXPECT_EQ(want.profile.gateWay, rec.gateWay);
    EXPECT_EQ(want.profile.ip, rec.ip);
    EXPECT_EQ(want.profile.mac, rec.mac);
    EXPECT_EQ(want.profile.mask, rec.mask);
    EXPECT_EQ(want.profile.version, rec.version);
    std::string text;
    int64_t port = 0;
    EXPECT_TRUE(devsim::json::FindString(payload, "locationAddr", text));
    EXPECT_EQ(want.profile.locationAddr, text);
    EXPECT_TRUE(devsim::json::FindString(payload, "masterIP", text));
    EXPECT_EQ(want.masterIP, text);
    EXPECT_TRUE(devsim::json::FindInt(payload, "port", port));
    EXPECT_EQ(want.port, port);
    // GetResult gets a fresh copy, so its outcome does not depend on what the first reader did to
    // its buffer. A search answer must carry result 0.
    copy = payload;
    EXPECT_EQ(0, GetResult(&copy[0]));
}

// A plain socket on 127.0.0.1 that talks to a responder directly.
class Probe {
public:
    // The port stays 0, so the system picks a free one at bind. A constructor cannot use ASSERT,
    // so a failure leaves m_fd at -1 and the test asks Ok() before it sends.
    Probe() {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~Probe() {
        if (m_fd >= 0) close(m_fd);
    }
    bool Ok() const { return m_fd >= 0; }
    bool Send(uint16_t port, const std::vector<uint8_t>& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        // True only if the whole datagram was accepted for sending, which does not yet mean that
        // the responder has read it.
        return sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                      sizeof(to)) == static_cast<ssize_t>(bytes.size());
    }
    // The datagrams that arrive until none has come for quietMs (at most 50 of them).
    std::vector<std::vector<uint8_t>> ReceiveAll(int quietMs) {
        std::vector<std::vector<uint8_t>> out;
        std::vector<uint8_t> buffer(2000);
        pollfd p{m_fd, POLLIN, 0};
        // The quiet time starts anew after each datagram, so a call that gets three answers ends
        // quietMs after the third. A time-out, a poll error or the 50th datagram ends the loop.
        while (out.size() < 50 && poll(&p, 1, quietMs) == 1) {
            ssize_t n = recv(m_fd, buffer.data(), buffer.size(), 0);
            // Only an error ends the loop here. An empty datagram gives n = 0 and is kept as an
            // empty entry, so it still counts as an answer.
            if (n < 0) break;
            out.emplace_back(buffer.begin(), buffer.begin() + n);
        }
        return out;
    }

private:
    int m_fd = -1;
};

// Talks to the responder on 127.0.0.1 and ports of the system's choice: needs no namespace.
TEST(DiscoveryResponderWire, AnswersValidRequestsAndIgnoresTheRest) {
    devsim::DiscoveryOptions options;
    // Port 0 lets the system choose, so the real numbers have to be read from the responder once
    // Start has succeeded.
    options.searchPort = 0;
    options.modifyPort = 0;
    devsim::DiscoveryResponder responder(Identities(kIds), options);
    ASSERT_TRUE(responder.Start()) << responder.LastError();
    // The refused second Start must also leave the running responder working, since the rest of
    // the test talks to it.
    EXPECT_FALSE(responder.Start()) << "a second Start while running";
    ASSERT_NE(0, responder.SearchPort());
    ASSERT_NE(0, responder.ModifyPort());
    Probe probe;
    ASSERT_TRUE(probe.Ok());

    // The packetID has four different bytes, so an answer that swapped their order would not match
    // 0x12345678 below.
    const std::vector<uint8_t> good = HostRequest(1, 0x12345678, kSearchText);
    struct Bad {
        const char* what;
        bool toSearchPort;
        std::vector<uint8_t> bytes;
    };
    // Entries 1 to 3 begin as copies of the good request and are damaged by index below, so a new
    // entry belongs at the end. The first entry stops at 56 bytes, just before the low CRC byte.
    std::vector<Bad> bad = {
        {"shorter than a header", true, std::vector<uint8_t>(good.begin(), good.begin() + 56)},
        {"wrong magic", true, good},
        {"wrong CRC", true, good},
        {"length beyond the datagram", true, good},
        {"address change on the search port", true, HostRequest(2, 0xFFFFFFFE, "{}")},
        {"search on the address-change port", false, HostRequest(1, 0xFFFFFFFF, kSearchText)},
    };
    bad[1].bytes[0] = 'Z';
    // Flipping the lowest bit of the stored CRC always makes it wrong, whatever its value, while
    // the payload stays as it was.
    bad[2].bytes[56] ^= 1;
    memset(bad[3].bytes.data() + 49, 0xFF, 4);  // a CRC taken over that length would overrun
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        ASSERT_TRUE(
            probe.Send(b.toSearchPort ? responder.SearchPort() : responder.ModifyPort(), b.bytes));
        // Each bad request gets 50 ms of silence. An answer that came later would still be caught,
        // as it would raise the number of answers to the good request.
        EXPECT_TRUE(probe.ReceiveAll(50).empty());
    }
    // Sent after all the bad ones, so it also shows that none of them stopped the responder.
    ASSERT_TRUE(probe.Send(responder.SearchPort(), good));
    const auto answers = probe.ReceiveAll(300);
    ASSERT_EQ(kIds.size(), answers.size());

    const auto identities = Identities(kIds);
    for (size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<uint8_t>& a = answers[i];
        // Has to be an ASSERT: the reads below go up to offset 56 and would leave a shorter
        // buffer.
        ASSERT_GE(a.size(), kHead);
        const uint8_t* b = a.data();
        const uint32_t length = LoadBE32(b + 49);
        EXPECT_EQ(kHead + length, a.size()) << "no trailing byte after a device's answer";
        EXPECT_EQ("YUXA", std::string(b, b + 4));
        std::string src = kIds[i];
        src.resize(20, '\0');  // shorter identifiers are padded with NUL bytes
        EXPECT_EQ(src, std::string(b + 4, b + 24));
        EXPECT_EQ(kHostId, std::string(b + 24, b + 44));
        EXPECT_EQ(1, b[44]);
        // The answer repeats the packetID of the request, byte for byte.
        EXPECT_EQ(0x12345678u, LoadBE32(b + 45));
        EXPECT_EQ(1, (b[53] << 8) | b[54]);
        EXPECT_EQ(TableCrc(b + kHead, length), (b[55] << 8) | b[56]);
        ExpectDeviceInfo(identities[i], std::string(b + kHead, b + a.size()));
    }
    // One search gives three answers, one per identity. The six bad requests all count as ignored,
    // including the two valid frames sent to the wrong port, which is why no address change is
    // counted as received.
    const devsim::DiscoveryCounters c = responder.GetCounters();
    EXPECT_EQ(1u, c.searchesReceived);
    EXPECT_EQ(kIds.size(), c.searchAnswersSent);
    EXPECT_EQ(bad.size(), c.ignored);
    EXPECT_EQ(0u, c.addressChangesReceived);

    // The bound shows that Stop does not sit out a long wait for the next datagram.
    const Clock::time_point start = Clock::now();
    responder.Stop();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_FALSE(responder.IsRunning());
    EXPECT_EQ(0, responder.SearchPort());
}

// The library started inside the namespace with the recording device callback, and
// responders on the real discovery ports.
class ResponderInNetns : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_NETNS();
        CallbackLog::Get().Reset();
        ASSERT_FALSE(m_logDir.Path().empty());
        Orvix_SetLogPath(m_logDir.Path().c_str());
        Orvix_SetTimeOut(2000);
        ASSERT_EQ(1, Orvix_Init(0, 0));
        Orvix_SetCallBack(&CallbackLog::OnDevice);
    }
    void TearDown() override {
        // The library goes first, so the callbacks have ended before the responders are stopped.
        Orvix_Release();
        for (auto& r : m_responders) r->Stop();
        // Sets the time-out for later tests in the same process, as the tests here lower it to as
        // little as 300 ms.
        Orvix_SetTimeOut(6000);
    }

    // Only creates the responder; the caller starts it. Each one lives behind a unique_ptr, so a
    // reference returned earlier stays valid when a second Add makes the vector grow.
    devsim::DiscoveryResponder& Add(const std::vector<std::string>& ids) {
        m_responders.push_back(std::make_unique<devsim::DiscoveryResponder>(
            Identities(ids), devsim::DiscoveryOptions()));
        return *m_responders.back();
    }

    // Searches and waits for n answers, then a little longer to see that no more come.
    std::vector<Heard> Search(size_t n) {
        // Clearing the log first keeps answers to an earlier request out of the count. The checks
        // are EXPECT because ASSERT cannot be used in a function that returns a value, so callers
        // check the size of the result themselves.
        CallbackLog::Get().Reset();
        EXPECT_EQ(ORVIX_OK, Orvix_Search());
        EXPECT_TRUE(CallbackLog::Get().WaitCount(n, 3000));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return CallbackLog::Get().All();
    }

    TempDir m_logDir;
    std::vector<std::unique_ptr<devsim::DiscoveryResponder>> m_responders;
};

TEST_F(ResponderInNetns, SearchReachesEveryIdentityAndEachAnswerReadsBackIntoItsRecord) {
    devsim::DiscoveryResponder& responder = Add(kIds);
    ASSERT_TRUE(responder.Start()) << responder.LastError();

    const std::vector<Heard> heard = Search(kIds.size());
    ASSERT_EQ(kIds.size(), heard.size());
    // Answers are matched by identifier, so their order is free. Each match is erased, so a
    // repeated identifier fails the lookup just as an unknown one does.
    std::map<std::string, devsim::DiscoveryIdentity> byId;
    for (const auto& d : Identities(kIds)) byId[d.id] = d;
    for (const Heard& h : heard) {
        SCOPED_TRACE(h.id);
        auto it = byId.find(h.id);
        ASSERT_NE(byId.end(), it) << "unknown or repeated identifier";
        EXPECT_EQ(1, h.cmd);
        EXPECT_EQ(static_cast<int32_t>(h.payload.size()), h.length);
        ExpectDeviceInfo(it->second, h.payload);
        byId.erase(it);
    }
    // One call of Orvix_Search must reach the responder as exactly one request, even though three
    // answers come back.
    EXPECT_EQ(1u, responder.GetCounters().searchesReceived);
}

// The text of an address change that moves device `id` to the given address.
std::string AddressChange(const std::string& id, const char* ip, const char* mask,
                          const char* gateWay, int port) {
    // Zeroed first, so the members not set here go into the text as empty strings and zeros
    // instead of stack contents.
    DeviceInfo rec{};
    snprintf(rec.command, sizeof(rec.command), "COM_MODIFY_IP_PORT_YX");
    snprintf(rec.deviceID, sizeof(rec.deviceID), "%s", id.c_str());
    snprintf(rec.ip, sizeof(rec.ip), "%s", ip);
    snprintf(rec.mask, sizeof(rec.mask), "%s", mask);
    snprintf(rec.gateWay, sizeof(rec.gateWay), "%s", gateWay);
    snprintf(rec.masterIP, sizeof(rec.masterIP), "10.9.9.9");
    rec.port = port;
    std::vector<char> text(16384);
    int len = 0;
    ModifyIpPortSendToChar(&rec, text.data(), &len);
    return std::string(text.data(), static_cast<size_t>(len));
}

TEST_F(ResponderInNetns, AddressChangeIsAnsweredOnlyByTheNamedIdentityWhichTakesTheNewAddress) {
    devsim::DiscoveryResponder& responder = Add(kIds);
    ASSERT_TRUE(responder.Start()) << responder.LastError();
    const auto before = Identities(kIds);

    struct Case {
        const char* what;
        std::string target;  // the identifier named in the request
        int configuredResult;
        int rc;            // of Orvix_ModifyDeviceIPAndPort
        int answerResult;  // GetResult of the answer
        bool changes;
    };
    // The cases share one responder and build on each other: the address taken in the first must
    // still be there after the refusal and after the request for an unknown identifier.
    const Case cases[] = {
        {"20-character identifier", kIds[0], 0, ORVIX_OK, 0, true},
        {"refused with result 4", kIds[2], 4, ORVIX_OK, 4, false},
        {"identifier played by nobody", "RESP-NOBODY", 0, ORVIX_TIMEOUT, 0, false},
    };
    // Carried through all the cases and never reset, so it holds the state the responder should
    // have after each of them.
    std::vector<devsim::DiscoveryIdentity> expected = before;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CallbackLog::Get().Reset();
        responder.SetModifyResult(c.configuredResult);
        // The case that must run into the time-out waits only 300 ms; the others get 2000 ms, so
        // that a slow machine does not fail them.
        Orvix_SetTimeOut(c.rc == ORVIX_TIMEOUT ? 300 : 2000);
        const ModifyResult r =
            Modify(AddressChange(c.target, "192.168.7.21", "255.255.0.0", "192.168.0.254", 20777));
        ASSERT_EQ(c.rc, r.rc);
        // A refusal is also ORVIX_OK, because the device did answer. The refusal itself shows only
        // in the result inside the answer, 4 in the second case.
        if (c.rc == ORVIX_OK) {
            std::string answer = r.buffer.substr(0, static_cast<size_t>(r.length));
            std::string command;
            EXPECT_TRUE(devsim::json::FindString(answer, "command", command));
            EXPECT_EQ("COM_MODIFY_IP_PORT_YX", command);
            EXPECT_EQ(c.answerResult, GetResult(&answer[0]));
        }
        // Only the named identity moves, and only where the case says so. All the others are
        // compared with their old values, which catches a change applied to the wrong one.
        for (auto& e : expected) {
            if (c.changes && e.id == c.target) {
                e.profile.ip = "192.168.7.21";
                e.profile.mask = "255.255.0.0";
                e.profile.gateWay = "192.168.0.254";
                e.port = 20777;
            }
        }
        const auto now = responder.Identities();
        ASSERT_EQ(expected.size(), now.size());
        for (size_t i = 0; i < now.size(); ++i) {
            SCOPED_TRACE(now[i].id);
            EXPECT_EQ(expected[i].profile.ip, now[i].profile.ip);
            EXPECT_EQ(expected[i].profile.mask, now[i].profile.mask);
            EXPECT_EQ(expected[i].profile.gateWay, now[i].profile.gateWay);
            EXPECT_EQ(expected[i].port, now[i].port);
            EXPECT_EQ(expected[i].masterIP, now[i].masterIP)
                << "masterIP is no address of the device";
        }
        // A second answer would reach the device callback, as nothing is pending any more.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(0u, CallbackLog::Get().Count()) << "another identity answered too";
    }
    // The three requests split into one applied, one refused and one that named nobody here, so
    // the last three counters add up to the first.
    const devsim::DiscoveryCounters c = responder.GetCounters();
    EXPECT_EQ(3u, c.addressChangesReceived);
    EXPECT_EQ(1u, c.addressChangesApplied);
    EXPECT_EQ(1u, c.addressChangesRefused);
    EXPECT_EQ(1u, c.addressChangesForOthers);

    // The next search reports the new address.
    Orvix_SetTimeOut(2000);
    const std::vector<Heard> heard = Search(kIds.size());
    ASSERT_EQ(kIds.size(), heard.size());
    for (const Heard& h : heard) {
        for (const auto& e : expected) {
            if (e.id == h.id) ExpectDeviceInfo(e, h.payload);
        }
    }
}

TEST_F(ResponderInNetns, TwoRespondersOnTheSamePortsBothAnswer) {
    devsim::DiscoveryResponder& first = Add({kIds[0], kIds[1]});
    ASSERT_TRUE(first.Start()) << first.LastError();
    devsim::DiscoveryResponder& second = Add({"RESP-OTHER"});
    // This succeeds only if both responders can hold the same two ports at once, as the first is
    // still running.
    ASSERT_TRUE(second.Start()) << second.LastError();

    const std::vector<Heard> heard = Search(3);
    // A multiset keeps repeated identifiers, so an answer delivered twice would fail the
    // comparison where a set would hide it.
    std::multiset<std::string> ids;
    for (const Heard& h : heard) ids.insert(h.id);
    EXPECT_EQ((std::multiset<std::string>{kIds[0], kIds[1], "RESP-OTHER"}), ids);

    CallbackLog::Get().Reset();
    EXPECT_EQ(ORVIX_OK,
              Modify(AddressChange("RESP-OTHER", "10.1.1.1", "255.0.0.0", "10.0.0.1", 1)).rc);
    // RESP-OTHER is the only identity of the second responder, hence index 0.
    EXPECT_EQ("10.1.1.1", second.Identities()[0].profile.ip);
    EXPECT_EQ(1u, second.GetCounters().addressChangesApplied);
    // The single request reaches both responders. The first counts it as meant for others and
    // stays silent; an answer from it would find nothing pending and show up in the callback log
    // checked below.
    EXPECT_EQ(1u, first.GetCounters().addressChangesForOthers);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0u, CallbackLog::Get().Count());
}

}  // namespace
