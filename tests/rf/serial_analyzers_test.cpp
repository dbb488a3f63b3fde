/*
 * Exercises the byte and text handling of two serial spectrum analyzers, and the probing of their
 * ports, without a device attached. For the RF Explorer, bytes go through the configuration parser
 * first, because the step count and offset found there decide how a sweep is read, and the levels
 * then become a trace of frequency and level. tinySA text is first stripped of echo and prompt,
 * then parsed into points or a refusal. The driver tests replace the list, named and open
 * callbacks of a SerialAccess with lambdas, and pass one table of probe counts through successive
 * detect calls.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "rf/rf_explorer.h"
#include "rf/serial_analyzer.h"
#include "rf/tinysa.h"

namespace {

using std::string_literals::operator""s;

// An analyzer's answer in its documented form, byte for byte.
std::string fixture(const std::string& name) {
    // Binary mode matters: text mode may translate the CR LF pairs on some platforms, and the
    // sweep checks depend on exact byte positions.
    std::ifstream in(std::string(CUELARK_SOURCE_DIR) + "/tests/fixtures/devices/analyzers/" + name, std::ios::binary);
    // A fatal ASSERT cannot be used in a function that returns a value, so a missing file is
    // reported by name here and the test goes on with an empty string.
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The levels every sweep fixture carries: -104 dBm but a carrier of -33 dBm at sample 50.
std::vector<double> fixture_levels(double offset_db = 0) {
    // The offset is added to the carrier as well as to the floor, so fixture_levels(10) holds -94
    // and a carrier of -23.
    std::vector<double> v(112, -104.0 + offset_db);
    v[50] = -33.0 + offset_db;
    return v;
}

TEST(RfExplorerProtocol, SpanCommandIsLengthPrefixedWholeKhz) {
    // The second byte is the length of the whole command, itself and the '#' included: 2 + 30
    // characters = 32 = 0x20. The literal is split after \x20 because the C and 2 that follow are
    // hex digits and would be read into the escape.
    EXPECT_EQ(rf::rfe_span_command(470'000'000, 480'000'000), "#\x20" "C2-F:0470000,0480000,-030,-118"s);
    // Hertz below a kHz are dropped, not rounded.
    EXPECT_EQ(rf::rfe_span_command(507'150'999, 507'550'999).substr(2), "C2-F:0507150,0507550,-030,-118");
}

// Fields are read from left to right, and from the first unusable one on the defaults stay: 112
// steps and an offset of 0. With "abc" as the step, the valid 0240 further along is therefore not
// used either.
TEST(RfExplorerProtocol, ConfigurationFieldsStopAtTheFirstBadOne) {
    struct Case {
        std::string bytes;
        std::optional<int64_t> start_khz;
        std::optional<double> step_hz;
        int steps;
        double offset_db;
    };
    // The tag may sit behind other bytes, as in the junk case. The offset is the twelfth field, so
    // -005 gives -5, while a line that ends earlier leaves it at 0.
    const Case cases[] = {
        {fixture("rfe_config_upper.bin"), 507000, 7207, 112, 0},
        {fixture("rfe_config_lower.bin"), 507000, 7207, 112, 10},   // newer firmware's tag
        {"junk$S..#C2-F:0470000,0196428,-030,-118,0112,0,000,0015000,2700000,0600000\r\nmore", 470000, 196428, 112, 0},
        {"#C2-F:0500000,0010000,-030,-118,0240,0,000,0015000,2700000,0600000,00110,-005,000\r\n", 500000, 10000, 240, -5},
        {"#C2-F:0470000,abc,-030,-118,0240,0,000,0,0,0,0,0010\r\n", 470000, std::nullopt, 112, 0},   // step unknown
        {"#C2-F:x,0010000,-030,-118,0240\r\n", std::nullopt, std::nullopt, 112, 0},
        {"#C2-F:9223372036854775807,0010000,-030,-118,0240\r\n", std::nullopt, std::nullopt, 112, 0},   // no such start
        {"#C2-F:0470000,1e300,-030,-118,0240\r\n", 470000, std::nullopt, 112, 0},
        {"#C2-F:0470000,0010000\r\n", 470000, 10000, 112, 0},   // too short for the steps
        {"#C2-F:0470000,0010000,-030,-118,0240", 470000, 10000, 240, 0},   // no line end yet
        {"no configuration here", std::nullopt, std::nullopt, 112, 0},
    };
    for (const auto& c : cases) {
        auto cfg = rf::parse_rfe_config(c.bytes);
        EXPECT_EQ(cfg.start_khz, c.start_khz) << c.bytes;
        EXPECT_EQ(cfg.step_hz, c.step_hz) << c.bytes;
        EXPECT_EQ(cfg.steps, c.steps) << c.bytes;
        EXPECT_EQ(cfg.offset_db, c.offset_db) << c.bytes;
    }
}

// Answers to earlier commands can still arrive after a span change: the configuration for the
// new span wins, else the latest one that arrived whole.
TEST(RfExplorerProtocol, ConfigurationForTheNewSpanIsPicked) {
    const std::string old_cfg = "#C2-F:0506750,0007207,-030,-118,0112\r\n", new_cfg = "#C2-F:0470000,1243243,-030,-118,0112\r\n";
    // The wanted start is in kHz, as in the configuration line, and is what tells the new span's
    // answer from the old one.
    auto found = rf::rfe_find_config("$Sp.." + old_cfg + "$S.." + new_cfg + "$S" + new_cfg, 470'000);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->matches);
    // The old line is 38 bytes, so the match begins at 5 + 38 + 4 = 47. The same configuration
    // comes again later in the input, and the first copy is the one reported.
    EXPECT_EQ(found->at, 5 + old_cfg.size() + 4);
    EXPECT_EQ(found->after, found->at + new_cfg.size());

    // The cut line has the wanted start but no line end, so it does not count as a match. Of the
    // two whole old lines, the second is returned, with matches false.
    auto fallback = rf::rfe_find_config(old_cfg + old_cfg + new_cfg.substr(0, 20), 470'000);   // new one cut short
    ASSERT_TRUE(fallback);
    EXPECT_FALSE(fallback->matches);
    EXPECT_EQ(fallback->at, old_cfg.size());
    // Neither a match nor a fallback exists when no line arrived whole.
    EXPECT_FALSE(rf::rfe_find_config("#C2-F:0470000,12", 470'000));
}

TEST(RfExplorerProtocol, EachSweepFormGivesItsLevelsWithTheOffset) {
    for (const char* name : {"rfe_sweep_S.bin", "rfe_sweep_s.bin", "rfe_sweep_z.bin", "rfe_sweep_cut.bin"}) {
        const std::string bytes = fixture(name);
        rf::RfeConfig cfg = rf::parse_rfe_config(bytes);
        EXPECT_EQ(rf::rfe_sweep_levels(bytes, cfg), fixture_levels()) << name;
        // The offset is applied when the levels are computed, so changing it in the configuration
        // shifts the result of the same bytes by 10 dB.
        cfg.offset_db = 10;
        EXPECT_EQ(rf::rfe_sweep_levels(bytes, cfg), fixture_levels(10)) << name;
    }
}

// A sweep cut short by the end marker, with a wrong count or without its CR LF is damaged:
// its bytes never become levels (the marker's 0xFF 0xFE 0x00 and the next tag's '$' would read
// as carriers of -127, 0 and -18 dBm).
TEST(RfExplorerProtocol, DamagedSweepsAreDropped) {
    const std::string whole = fixture("rfe_sweep_S.bin");
    const std::string cfg_line = fixture("rfe_config_upper.bin");
    // The sweep fixture begins with a configuration line as long as the one in the other fixture;
    // skipping that many bytes leaves the bare sweep to damage.
    const std::string sweep = whole.substr(cfg_line.size());
    const rf::RfeConfig cfg = rf::parse_rfe_config(cfg_line);
    const std::string marker(rf::RFE_END_MARKER);
    struct Case {
        const char* what;
        std::string bytes;
        // When set, the reader must skip the damaged sweep and still find the good one behind it;
        // otherwise it must return nothing.
        bool whole_follows;
    };
    // In the $S form, two tag bytes and one count byte precede the samples, so the first 43 bytes
    // hold 40 samples. The count of 5 is consistent with its own five samples and line end, and is
    // refused only because the configuration says 112.
    const Case cases[] = {
        {"cut short", sweep.substr(0, 43) + marker, false},
        {"cut short, then whole", sweep.substr(0, 43) + marker + sweep, true},
        {"marker where the line end goes", sweep.substr(0, sweep.size() - 2) + marker + sweep, true},
        {"count of 0", "$S"s + '\0' + "\r\n" + sweep, true},
        {"count not the configured steps", "$S"s + '\x05' + "\xd0\xd0\xd0\xd0\xd0\r\n" + sweep, true},
        {"sample lost", sweep.substr(0, 20) + sweep.substr(21) + sweep, true},
        {"no line end", sweep.substr(0, sweep.size() - 2) + "xx" + sweep, true},
    };
    for (const auto& c : cases) {
        auto levels = rf::rfe_sweep_levels(c.bytes, cfg);
        if (c.whole_follows) EXPECT_EQ(levels, fixture_levels()) << c.what;
        else EXPECT_FALSE(levels) << c.what;
    }
    // Bytes as they arrive, cut anywhere: never a level but the whole sweep's.
    const std::string cut = fixture("rfe_sweep_cut.bin");
    // Runs from no bytes to all of them. A prefix may give nothing or the complete sweep, but the
    // full length must give the sweep, since the else branch fails at n == cut.size().
    for (size_t n = 0; n <= cut.size(); ++n) {
        auto levels = rf::rfe_sweep_levels(std::string_view(cut).substr(0, n), cfg);
        if (levels) EXPECT_EQ(*levels, fixture_levels()) << n;
        else EXPECT_LT(n, cut.size()) << "the whole sweep is read";
    }
    // Without a configuration from the device any non-zero count goes.
    auto short_one = rf::rfe_sweep_levels("$S"s + '\x02' + "\x10\x20\r\n", rf::RfeConfig{});
    ASSERT_TRUE(short_one);
    // A sample byte is the level in half dB with the sign dropped: 0x10 is 16, so -8 dBm, and 0x20
    // is 32, so -16 dBm.
    EXPECT_EQ(*short_one, (std::vector<double>{-8.0, -16.0}));
    EXPECT_FALSE(rf::rfe_sweep_levels("$S"s + '\0' + "\x10\x20\r\n", rf::RfeConfig{}));
    EXPECT_FALSE(rf::rfe_sweep_levels("$S", cfg));
}

TEST(RfExplorerProtocol, TraceUsesTheConfigurationOrSpreadsOverTheRequest) {
    const std::vector<double> levels{-100, -90, -80, -70, -60};
    rf::RfeConfig cfg;
    cfg.start_khz = 500'000;
    // Four steps make 100001.6 Hz, which rounds to 100002 above the start. Rounding the step first
    // would end at 500100000 instead.
    cfg.step_hz = 25'000.4;   // a fraction of a hertz adds up over the steps
    // The requested span of 1 to 2 Hz is deliberately absurd: with both start and step known from
    // the configuration it must have no effect.
    auto t = rf::rfe_trace(levels, cfg, 1, 2);
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[0].hz, 500'000'000);
    EXPECT_EQ(t[4].hz, 500'100'002);
    EXPECT_EQ(t[4].dbm, -60);

    // Five levels have four gaps, so the 400 kHz between the truncated ends gives a spacing of 100
    // kHz, with the last level on the end of the span.
    auto spread = rf::rfe_trace(levels, rf::RfeConfig{}, 470'000'500, 470'400'500);
    EXPECT_EQ(spread.front().hz, 470'000'000);   // the requested start in whole kHz
    EXPECT_EQ(spread[1].hz, 470'100'000);
    EXPECT_EQ(spread.back().hz, 470'400'000);
    EXPECT_TRUE(rf::rfe_trace({}, cfg, 1, 2).empty());
}

TEST(TinySaProtocol, ReplyLosesEchoPromptBlankLinesAndNonAscii) {
    struct Case {
        std::string raw, command, reply;
    };
    // Lines are trimmed and joined by a single newline with none at the end. The command is needed
    // to recognise its echo, which is removed only when it is the first line; the 0xB0 byte shows
    // that a stray non-ASCII byte goes without taking its line along.
    const Case cases[] = {
        {"version\r\ntinySA4_v1.4\r\nHW Version:V0.4\r\nch> ", "version", "tinySA4_v1.4\nHW Version:V0.4"},
        {"tinySA\r\n\r\n  \r\nch> \r\n", "version", "tinySA"},                 // no echo
        {"rbw auto\r\nch> ", "rbw auto", ""},
        {"scan 1 2 2 3\r\n1 -90.5 \r\n2 -91\xb0\r\nch>", "scan 1 2 2 3", "1 -90.5\n2 -91"},
        {"other\nversion\nch> ", "version", "other\nversion"},                  // only a first-line echo goes
    };
    for (const auto& c : cases) EXPECT_EQ(rf::clean_tinysa_reply(c.raw, c.command), c.reply) << c.raw;
    // Whitespace may follow the prompt, but other text may not: a prompt with something after it
    // does not mark the end of a reply.
    EXPECT_TRUE(rf::tinysa_prompt_reached("x\r\nch> \r\n"));
    EXPECT_FALSE(rf::tinysa_prompt_reached("ch> 470000000"));
    EXPECT_FALSE(rf::tinysa_prompt_reached(""));
}

TEST(TinySaProtocol, ScanCommandTimeoutAndTrace) {
    EXPECT_EQ(rf::tinysa_scan_command(470'000'000, 608'000'000, 290), "scan 470000000 608000000 290 3");
    // The wait depends on the span: 138 MHz gets 25 s and 0.8 MHz gets 3.28 s.
    EXPECT_DOUBLE_EQ(rf::tinysa_sweep_timeout_s(470'000'000, 608'000'000), 25.0);
    EXPECT_NEAR(rf::tinysa_sweep_timeout_s(507'000'000, 507'800'000), 3.28, 1e-9);
    // Only lines that start with two numbers become points, and further fields are ignored. The
    // result is sorted by frequency, so the 470.0 MHz line comes first although it arrived after
    // 470.1 MHz.
    auto t = rf::parse_tinysa_scan("470100000 -97.5\nusage: scan\n470000000 -1.04e+02 extra\n5\nx -3\n");
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].hz, 470'000'000);
    EXPECT_DOUBLE_EQ(t[0].dbm, -104);
    EXPECT_EQ(t[1].hz, 470'100'000);
    EXPECT_EQ(rf::tinysa_info("tinySA4_v1.4\nHW"), "tinySA4_v1.4");
    EXPECT_EQ(rf::tinysa_info("version 2 of the TINYSA firmware"), "version 2 of the TINYSA firmware");
    // A reply that does not mention the tinySA, in whatever case, does not identify one.
    EXPECT_FALSE(rf::tinysa_info("ok"));
}

TEST(TinySaProtocol, ModelLimitFromTheVersionAndFromARefusal) {
    const std::string basic = rf::clean_tinysa_reply(fixture("tinysa_version_basic.txt"), "version");
    const std::string ultra = rf::clean_tinysa_reply(fixture("tinysa_version_ultra.txt"), "version");
    EXPECT_EQ(rf::tinysa_info(basic), "tinySA_v1.4-105-g39a7fe3");
    EXPECT_EQ(rf::tinysa_max_points(basic), 290);
    EXPECT_EQ(rf::tinysa_info(ultra), "tinySA4_v1.4-143-g864bb27");
    EXPECT_EQ(rf::tinysa_max_points(ultra), 450);
    EXPECT_EQ(rf::tinysa_max_points("tinySA ULTRA firmware"), 450);
    EXPECT_EQ(rf::tinysa_max_points("some other tinySA"), 290);   // unknown: the limit every model takes

    // The request was for 300 points; the limit of 290 is taken from the refusal text itself, and
    // that text must not be mistaken for scan points.
    const std::string refused = rf::clean_tinysa_reply(fixture("tinysa_scan_refused.txt"), "scan 507000000 507800000 300 3");
    EXPECT_EQ(rf::tinysa_points_refused(refused), 290);
    EXPECT_TRUE(rf::parse_tinysa_scan(refused).empty());
    EXPECT_FALSE(rf::tinysa_points_refused("470000000 -93.5"));
    // A refusal that names no number gives no limit.
    EXPECT_FALSE(rf::tinysa_points_refused("sweep points exceeds range"));

    auto scan = rf::parse_tinysa_scan(rf::clean_tinysa_reply(fixture("tinysa_scan.txt"), "scan 470000000 470400000 3 3"));
    ASSERT_EQ(scan.size(), 3u);
    EXPECT_EQ(scan[1].hz, 470'200'000);
    EXPECT_DOUBLE_EQ(scan[1].dbm, -33.0);
}

TEST(SerialDrivers, CandidatesByUsbIdOrName) {
    struct Case {
        rf::PortInfo port;
        bool tinysa, rf_explorer;
    };
    // A USB match needs vendor and product together: 0x0483 with another product is not a tinySA.
    // Without ids, the reported text decides, ignoring case, and the name may be in either text
    // field, as with "TinySA maker".
    const Case cases[] = {
        {{"/dev/ttyACM0", "ChibiOS/RT Virtual COM Port", "STMicroelectronics", 0x0483, 0x5740}, true, false},
        {{"/dev/ttyACM1", "tinySA4", "", std::nullopt, std::nullopt}, true, false},
        {{"/dev/ttyACM2", "USB serial", "TinySA maker", 0x1234, 0x1}, true, false},
        {{"/dev/ttyACM3", "ST device", "STMicroelectronics", 0x0483, 0x1234}, false, false},
        {{"/dev/ttyUSB0", "CP2102 USB to UART Bridge Controller", "", 0x10C4, 0xEA60}, false, true},
        {{"/dev/ttyUSB1", "cp210x bridge", "", std::nullopt, std::nullopt}, false, true},
        {{"/dev/ttyS0", "ttyS0", "", std::nullopt, std::nullopt}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rf::is_tinysa_port(c.port), c.tinysa) << c.port.name;
        EXPECT_EQ(rf::is_rf_explorer_port(c.port), c.rf_explorer) << c.port.name;
    }
}

// A tinySA-looking port that cannot be opened: every detect probes it until the limit.
TEST(SerialDrivers, PortIsProbedSixTimesThenLeftAloneUntilTheCountsClear) {
    int opens = 0;
    rf::SerialAccess access;
    access.list = [] { return std::vector<rf::PortInfo>{{"/dev/ttyACM0", "tinySA4", "", std::nullopt, std::nullopt}}; };
    // The return type is spelled out because the body only throws, and would otherwise be deduced
    // as void.
    access.open = [&](const std::string& name, int) -> std::unique_ptr<rf::SerialPort> {
        ++opens;
        throw rf::SerialError("open failed", name + ": busy");
    };
    rf::TinySa driver(access);
    rf::ProbeCounts attempts;
    for (int i = 0; i < rf::MAX_PROBES; ++i) {
        EXPECT_FALSE(driver.detect(attempts));
        EXPECT_EQ(driver.note(), "/dev/ttyACM0: open failed (busy or not ready; retrying)");
    }
    // The seventh call must not open the port; the check on opens below proves that, as the
    // counter stays at 6.
    EXPECT_FALSE(driver.detect(attempts));
    EXPECT_EQ(driver.note(), "/dev/ttyACM0 never answered (gave up after 6 tries; replug it)");
    EXPECT_EQ(opens, rf::MAX_PROBES);
    // The counts belong to the caller, not the driver, so clearing them makes the same driver try
    // again.
    attempts.clear();
    EXPECT_FALSE(driver.detect(attempts));
    EXPECT_EQ(opens, rf::MAX_PROBES + 1);
}

// A named port is probed first by every driver, whatever it reports about itself, also on a
// host whose ports cannot be listed; one that does not resolve says why.
TEST(SerialDrivers, NamedPortsAreProbedFirstByEveryDriver) {
    const rf::PortInfo usb{"/dev/ttyUSB0", "CP2102 USB to UART Bridge Controller", "", 0x10C4, 0xEA60};
    // A named port is given as the name asked for, the device it resolves to and the error.
    // /dev/ttyS0 is both named and listed yet appears once, in front, while the unresolved
    // /dev/ttyGONE is left out.
    auto looked_at = rf::ports_to_look_at(std::vector<rf::PortInfo>{usb, {"/dev/ttyS0", "ttyS0", "", std::nullopt, std::nullopt}},
                                          {{"/dev/serial/by-id/x", "/dev/ttyS0", ""}, {"/dev/ttyGONE", "", "gone"}});
    ASSERT_TRUE(looked_at);
    ASSERT_EQ(looked_at->size(), 2u);
    EXPECT_EQ((*looked_at)[0].name, "/dev/ttyS0");
    EXPECT_TRUE((*looked_at)[0].named);
    EXPECT_EQ((*looked_at)[1].name, "/dev/ttyUSB0");
    EXPECT_FALSE((*looked_at)[1].named);
    // No listing and no named port is reported as an absent result, not as an empty list.
    EXPECT_FALSE(rf::ports_to_look_at(std::nullopt, {}));

    std::vector<std::string> opened;
    rf::SerialAccess access;
    // An empty optional means listing is impossible, which is different from an empty vector,
    // meaning no ports were found.
    access.list = [] { return std::optional<std::vector<rf::PortInfo>>{}; };   // no listing on this host
    access.named = [] { return std::vector<rf::NamedPort>{{"/dev/pts/7", "/dev/pts/7", ""}, {"/dev/ttyX", "", "gone"}}; };
    access.open = [&](const std::string& name, int) -> std::unique_ptr<rf::SerialPort> {
        // Recorded before the throw, so that failed attempts are seen too.
        opened.push_back(name);
        throw rf::SerialError("open", name + ": busy");
    };
    rf::ProbeCounts attempts;
    rf::TinySa tinysa(access);
    rf::RfExplorer rfe(access);
    EXPECT_FALSE(tinysa.detect(attempts));
    EXPECT_FALSE(rfe.detect(attempts));
    EXPECT_EQ(opened, (std::vector<std::string>{"/dev/pts/7", "/dev/pts/7"}));
    // Both drivers probed this port once, and the count is kept per port name, so the shared table
    // adds them up to 2.
    EXPECT_EQ(attempts["/dev/pts/7"], 2);
    EXPECT_EQ(rf::port_names_to_look_at(access), (std::vector<std::string>{"/dev/pts/7"}));

    access.named = [] { return std::vector<rf::NamedPort>{{"/dev/ttyX", "", "no such device (is it plugged in?)"}}; };
    rf::TinySa missing(access);
    EXPECT_FALSE(missing.detect(attempts));
    // When ports cannot be listed, that reason takes precedence over the named port's own error;
    // the error shows once listing works, as checked next.
    EXPECT_EQ(missing.note(), "tinySA: serial ports cannot be listed on this host");
    access.list = [] { return std::vector<rf::PortInfo>{}; };
    rf::TinySa missing_listed(access);
    EXPECT_FALSE(missing_listed.detect(attempts));
    EXPECT_EQ(missing_listed.note(), "/dev/ttyX: no such device (is it plugged in?)");
}

TEST(SerialDrivers, NotesWhenNothingLooksLikeTheDevice) {
    // The open callback is left unset, since no port here qualifies and none should be opened.
    rf::SerialAccess none;
    none.list = [] { return std::vector<rf::PortInfo>{{"/dev/ttyS0", "ttyS0", "", std::nullopt, std::nullopt}}; };
    rf::ProbeCounts attempts;
    rf::TinySa tinysa(none);
    rf::RfExplorer rfe(none);
    EXPECT_FALSE(tinysa.detect(attempts));
    EXPECT_EQ(tinysa.note(), "no tinySA seen on USB");
    EXPECT_FALSE(rfe.detect(attempts));
    EXPECT_EQ(rfe.note(), "no RF Explorer seen on USB");
    // Ports that are passed over without a probe leave no entry, so they use up none of their
    // tries.
    EXPECT_TRUE(attempts.empty());

    rf::SerialAccess unsupported;
    unsupported.list = [] { return std::optional<std::vector<rf::PortInfo>>{}; };
    rf::TinySa blind(unsupported);
    EXPECT_FALSE(blind.detect(attempts));
    EXPECT_EQ(blind.note(), "tinySA: serial ports cannot be listed on this host");
    EXPECT_THROW(blind.sweep(1, 2, 3), rf::SerialError);   // nothing open
}

}  // namespace
