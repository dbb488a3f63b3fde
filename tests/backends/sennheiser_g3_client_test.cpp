/*
 * Hands text datagrams and chosen timestamps to a G3 client and checks the device map, health
 * record and settings helpers that result. Datagrams are folded into a working record per sender,
 * a hard frame turns that record into a published receiver, poll_once marks silent receivers
 * offline, and purge_offline removes them. Times are seconds passed in by the test, so the silence
 * limit is checked without waiting. The last test binds real UDP ports and therefore runs in a
 * private network namespace.
 */
#include "backends/sennheiser_g3_client.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "backends/record_json.h"
#include "support/netns.h"

namespace backends {
namespace {

// A client that never opens its socket: datagrams are handed to it as the receive thread would.
struct Fixture {
    // The client keeps the address of cal, so cal is declared first: members are destroyed in
    // reverse order, and the calibration must outlive the client.
    G3Calibration cal;
    SennheiserG3Client client;
    Fixture() : client(G3Options{.own_addresses = std::vector<std::string>{"10.0.0.1", "127.0.0.1"}, .calibration = &cal}) {}
    Json map() { return device_map_json(*client.snapshot()); }
};

TEST(G3Client, RegistersAReceiverOnItsFirstHardFrameOnly) {
    Fixture f;
    f.client.handle_datagram("10.0.0.20", "Name HH 2\r", 10.0);
    EXPECT_TRUE(f.map().empty()) << "a name alone is no receiver";
    // The name from 10.0 waits in the working record until this line, which carries a real value,
    // turns the record into a published receiver.
    f.client.handle_datagram("10.0.0.20", "Frequency 500000 1 1\r", 10.1);
    Json m = f.map();
    ASSERT_TRUE(m.contains("10.0.0.20"));
    EXPECT_EQ(m["10.0.0.20"]["model"], "Sennheiser EM G3");
    EXPECT_EQ(m["10.0.0.20"]["device_id"], "Sennheiser G3");
    EXPECT_EQ(m["10.0.0.20"]["vendor"], "Sennheiser");
    EXPECT_EQ(m["10.0.0.20"]["channels"]["1"]["name"], "HH 2") << "the earlier name is kept";
    // Once heard, a name alone updates the card.
    f.client.handle_datagram("10.0.0.20", "Name HH 3\r", 10.2);
    EXPECT_EQ(f.map()["10.0.0.20"]["channels"]["1"]["name"], "HH 3");
}

TEST(G3Client, IgnoresOwnAddressesEchoesAndUnknownSendersPastTheLimit) {
    Fixture f;
    f.client.handle_datagram("10.0.0.1", "Frequency 500000 1 1\r", 1);   // this host
    f.client.handle_datagram("10.0.0.30", "Name\rFrequency\rPush 40 100 1\r", 1);   // another station
    EXPECT_TRUE(f.map().empty());
    // The other station's probes took no working record: 64 receivers still fit.
    for (int i = 0; i < 70; ++i)
        f.client.handle_datagram("10.0.1." + std::to_string(i), "Name R\r", 1);   // records, no devices
    // Senders 0 to 63 fill the 64 records, so number 3 can still become a device, while number 66
    // finds no room even with a hard frame.
    f.client.handle_datagram("10.0.1.3", "RF 5 0 0\r", 2);
    f.client.handle_datagram("10.0.1.66", "RF 5 0 0\r", 2);   // the 67th sender got no record
    Json m = f.map();
    EXPECT_TRUE(m.contains("10.0.1.3"));
    EXPECT_FALSE(m.contains("10.0.1.66"));
    EXPECT_EQ(m.size(), 1u);
}

TEST(G3Client, GoesOfflineAfterSixSecondsOfSilenceAndBack) {
    Fixture f;
    f.client.handle_datagram("10.0.0.20", "Name V\rFrequency 542900 5 1\rRF 40 0 0\rAF 25\rBat 3\r", 100.0);
    // The two polls straddle the limit: the receiver was last heard at 100.0, so 106.0 is exactly
    // 6.0 s of silence and 106.1 is 6.1 s.
    f.client.poll_once(0, 106.0);
    EXPECT_EQ(f.map()["10.0.0.20"]["online"], true) << "6.0 s is not yet more than 6 s";
    f.client.poll_once(1, 106.1);
    Json ch = f.map()["10.0.0.20"]["channels"]["1"];
    EXPECT_EQ(f.map()["10.0.0.20"]["online"], false);
    EXPECT_EQ(ch["online"], false);
    // Going offline zeroes the meters but keeps the name and frequency, so the card still tells
    // which receiver is missing.
    EXPECT_EQ(ch["rf_level"], 0);
    EXPECT_EQ(ch["audio_level"], 0);
    EXPECT_EQ(ch["name"], "V");
    EXPECT_EQ(ch["frequency"], "542.900 MHz");
    f.client.handle_datagram("10.0.0.20", "RF 40 0 0\r", 107.0);
    ch = f.map()["10.0.0.20"]["channels"]["1"];
    EXPECT_EQ(ch["online"], true);
    EXPECT_EQ(ch["rf_level"], 50);
    // The datagram at 107.0 carried RF only, so this battery value is the one from 100.0, kept
    // through the silence.
    EXPECT_EQ(ch["battery"], 3);
}

TEST(G3Client, PurgeDropsOfflineReceiversWithTheirWorkingRecord) {
    Fixture f;
    f.client.handle_datagram("10.0.0.20", "Name Gone\rRF 40 0 0\r", 100.0);
    f.client.handle_datagram("10.0.0.21", "Name Here\rRF 40 0 0\r", 105.0);
    // purge_offline takes no time, so this poll has to mark the silent receiver first: at 107.0
    // the first one has been quiet for 7 s, the second for 2 s.
    f.client.poll_once(1, 107.0);
    EXPECT_EQ(f.client.purge_offline(), 1);
    EXPECT_EQ(f.client.purge_offline(), 0);
    Json m = f.map();
    EXPECT_FALSE(m.contains("10.0.0.20"));
    EXPECT_TRUE(m.contains("10.0.0.21"));
    // Back after the purge: a fresh record, so a name alone no longer registers it.
    f.client.handle_datagram("10.0.0.20", "Name Gone\r", 108.0);
    EXPECT_FALSE(f.map().contains("10.0.0.20"));
    f.client.handle_datagram("10.0.0.20", "Bat 2\r", 108.1);
    EXPECT_EQ(f.map()["10.0.0.20"]["channels"]["1"]["name"], "Gone");
}

TEST(G3Client, HealthCarriesPeaksAndCalibration) {
    Fixture f;
    f.client.handle_datagram("10.0.0.20", "RF 70 0 0\rAF 45\rBat 4\r", 1);
    f.client.set_cal(70.0, std::nullopt);
    Json h = *f.client.health();
    // Comparing the dumped text pins the key order too. The peaks are the raw readings 70 and 45,
    // not percentages, and af_max stays at 50 because set_cal got no audio value.
    EXPECT_EQ(h.dump(), R"({"name":"SennheiserG3","configured":true,"connected":1,"devices":1,)"
                        R"("peaks":{"rf":70,"af":45},"cal":{"rf_max":70,"af_max":50}})");
    EXPECT_FALSE(f.client.identify("10.0.0.20", 1));
}

TEST(G3Client, SettingsHelpers) {
    // Entries are trimmed, blanks and non-addresses dropped, and a repeated address is kept once
    // at its first place.
    EXPECT_EQ(split_g3_ips(" 10.0.0.5, ,10.0.0.6,bad,10.0.0.5 "), (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
    // Loopback and link-local addresses give no prefix, and the two hosts in 10.1.2 share one.
    EXPECT_EQ(g3_sweep_prefixes({"127.0.0.1", "169.254.3.4", "10.1.2.3", "10.1.2.9", "192.168.5.2"}),
              (std::vector<std::string>{"10.1.2", "192.168.5"}));
}

}  // namespace
}  // namespace backends

namespace backends {
namespace {

TEST(G3Client, APortHeldWithoutAddressReuseDisablesOnlyThisBackend) {
    if (!support::in_private_namespace()) GTEST_SKIP() << "binds UDP ports: run through make test";
    int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // The zeroed port asks the kernel for any free one, and getsockname then writes the chosen
    // number back into addr for the client to collide with. The holder does not set address reuse,
    // so the client cannot share the port even if it asks to.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    G3Calibration cal;
    SennheiserG3Client client(G3Options{.port = ntohs(addr.sin_port), .ips_configured = {"127.0.0.2"}, .calibration = &cal});
    client.start_polling();
    // A failed start shows only in running(), and the stop that follows must be harmless although
    // nothing was started.
    EXPECT_FALSE(client.running());
    client.stop_polling();
    ::close(holder);
    // Free again: it starts, and stops promptly.
    client.start_polling();
    // The same client object is used again, so the failed start must leave nothing behind that
    // blocks a later one.
    EXPECT_TRUE(client.running());
    EXPECT_EQ(client.bound_port(), ntohs(addr.sin_port));
    client.stop_polling();
    EXPECT_FALSE(client.running());
}

}  // namespace
}  // namespace backends
