/*
 * Pins down the OSC byte format and the readers built on it, from single messages through bundles
 * to discovery answers. Encoding is compared with literal bytes, and the same bytes are decoded
 * back, followed by looser forms, cut packets and pseudo-random ones. A packet that cannot be read
 * gives no value, whereas text that is not UTF-8 is repaired and argument types of no use are
 * stepped over. The discovery readers also take the sender's address, which stands in for an IP or
 * a name the answer lacks.
 */
#include "console/osc.h"

#include <gtest/gtest.h>

#include <limits>

#include "console/discovery.h"

namespace console {
namespace {

using namespace std::string_literals;

TEST(OscCodec, EncodesTheWireBytes) {
    struct Case {
        std::string address;
        std::vector<OscArg> args;
        std::string want;
    };
    // Text ends in a zero byte and is padded with zeros to a multiple of four: 5 characters take 8
    // bytes, and so do 4. Numbers are big-endian, so -2 is FF FF FF FE. The s suffix keeps what
    // follows the first zero byte. In the "/x" row the literal is split after \x07, because the
    // hex escape would otherwise take the letters a and b as further digits.
    const Case cases[] = {
        {"/info", {}, "/info\0\0\0,\0\0\0"s},
        {"/abc", {}, "/abc\0\0\0\0,\0\0\0"s},   // 4 characters: a whole word of padding
        {"/x", {int32_t{7}, "ab"s}, "/x\0\0,is\0\0\0\0\x07" "ab\0\0"s},
        {"/n", {int32_t{-2}}, "/n\0\0,i\0\0\xFF\xFF\xFF\xFE"s},
        {"/f", {1.0f}, "/f\0\0,f\0\0\x3F\x80\0\0"s},
        {"/s", {""s}, "/s\0\0,s\0\0\0\0\0\0"s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_osc(c.address, c.args), c.want) << c.address;
        // Decodes the literal and not the encoder's output, so a mistake made alike on both sides
        // cannot cancel out.
        auto back = decode_osc(c.want);
        ASSERT_TRUE(back) << c.address;
        EXPECT_EQ(*back, (OscMessage{c.address, c.args})) << c.address;
    }
    EXPECT_EQ(osc_string("/info"), "/info\0\0\0"s);
    // Even empty text takes a whole word, since its closing zero byte is padded as well.
    EXPECT_EQ(osc_string(""), "\0\0\0\0"s);
    EXPECT_EQ(osc_string("a\0b"s), "a\0\0\0"s);   // OSC text ends at its first zero byte
}

TEST(OscCodec, DecodesWhatConsolesSend) {
    struct Case {
        const char* what;
        std::string bytes;
        OscMessage want;
    };
    // An argument that is not kept must still be measured, or the next one is read from the wrong
    // place. The blob row has length 2, then AA BB, two bytes of padding and only then the integer
    // 9; the 64-bit row steps over eight bytes; T, F and an unknown tag take none. In broken text
    // the lone C3 becomes one EF BF BD, while C0 AF becomes two.
    const Case cases[] = {
        {"no type tags", "/xremote\0\0\0\0"s, {"/xremote", {}}},
        {"last padding left off", "/info\0"s, {"/info", {}}},
        {"UTF-8 text", "/n\0\0,s\0\0Caf\xC3\xA9\0\0\0"s, {"/n", {"Caf\xC3\xA9"s}}},
        {"a byte that is not UTF-8", "/n\0\0,s\0\0Caf\xE9\0\0\0\0"s, {"/n", {"Caf\xEF\xBF\xBD"s}}},
        {"a cut sequence, an overlong form", "/n\0\0,ss\0Caf\xC3\0\0\0\0\xC0\xAF\0\0"s,
         {"/n", {"Caf\xEF\xBF\xBD"s, "\xEF\xBF\xBD\xEF\xBF\xBD"s}}},
        {"tags without data", "/t\0\0,TiF\0\0\0\0\0\0\0\x05"s, {"/t", {int32_t{5}}}},
        {"blob passed over", "/b\0\0,bi\0\0\0\0\x02\xAA\xBB\0\0\0\0\0\x09"s, {"/b", {int32_t{9}}}},
        {"64-bit passed over", "/h\0\0,hs\0\0\0\0\0\0\0\0\x01ok\0\0"s, {"/h", {"ok"s}}},
        {"unknown tag reads nothing", "/u\0\0,zi\0\0\0\0\x03"s, {"/u", {int32_t{3}}}},
        {"scene index", "/-show/prepos/current\0\0\0,i\0\0\0\0\0\x04"s, {"/-show/prepos/current", {int32_t{4}}}},
    };
    for (const auto& c : cases) {
        auto got = decode_osc(c.bytes);
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(*got, c.want) << c.what;
    }
}

// Every prefix of a valid packet, and garbage, decodes to nothing or to a message and never
// reads past the end of the bytes.
TEST(OscCodec, RefusesTruncatedAndGarbagePackets) {
    // The float stands last and needs its four bytes, so no shorter prefix can yield all four
    // arguments.
    const std::string full = encode_osc("/info", {"V2.07"s, "X32 FOH"s, int32_t{7}, 2.5f});
    for (size_t n = 0; n < full.size(); ++n) {
        auto got = decode_osc(full.substr(0, n));
        // Some prefixes do decode: "/info" with a single zero byte is a message without arguments.
        if (got) {
            EXPECT_LT(got->args.size(), 4u) << n;
            EXPECT_EQ(got->address, "/info") << n;
        }
    }
    // Left-off padding is forgiven, but a missing zero byte after text or data cut short is not.
    // The blob length FF FF FF FF also guards the arithmetic: rounded up to a multiple of four in
    // 32 bits it would become 0 and seem to fit.
    const std::string refused[] = {
        ""s,
        "/info"s,                                  // address without its zero byte
        "/a\0\0,s\0\0abc"s,                        // string argument without its zero byte
        "/a\0\0,i\0\0\0\0"s,                       // integer cut short
        "/a\0\0,f"s,                               // tag string without its zero byte
        "/a\0\0,b\0\0\0\0\0\x10\x01"s,             // blob longer than the packet
        "/a\0\0,b\0\0\xFF\xFF\xFF\xFF"s,           // blob length near 4 GB
        "/a\0\0,d\0\0\0\0\0\0"s,                   // double cut short
    };
    for (const auto& bytes : refused) EXPECT_FALSE(decode_osc(bytes)) << testing::PrintToString(bytes);

    uint32_t seed = 12345;
    for (int round = 0; round < 2000; ++round) {
        std::string bytes;
        size_t len = (seed >> 8) % 40;
        for (size_t i = 0; i < len; ++i) {
            seed = seed * 1103515245 + 12345;
            // Mostly structure bytes, so many packets get past the address.
            const char pool[] = {'\0', ',', 'i', 'f', 's', 'b', 'h', '/', 'a', '\x7F', '\xFF'};
            bytes.push_back(pool[(seed >> 16) % sizeof pool]);
        }
        if (auto got = decode_osc(bytes)) {
            // One byte that is not UTF-8 turns into the three bytes EF BF BD, so a repaired
            // address can be up to three times as long as its input.
            EXPECT_LE(got->address.size(), bytes.size() * 3);
        }
    }
}

// Puts the big-endian size in front of a bundle element. Only the low two of its four bytes are
// filled, so elements must stay below 65536 bytes.
std::string element(const std::string& bytes) {
    std::string size = {'\0', '\0', static_cast<char>(bytes.size() >> 8), static_cast<char>(bytes.size() & 0xFF)};
    return size + bytes;
}

TEST(OscCodec, BundlesCarryMessagesAndBundlesInOrder) {
    const std::string a = encode_osc("/a", {int32_t{1}});
    const std::string b = encode_osc("/b", {"Caf\xC3\xA9"s});
    const std::string c = encode_osc("/c");
    const OscMessage ma{"/a", {int32_t{1}}}, mb{"/b", {"Caf\xC3\xA9"s}}, mc{"/c", {}};
    // The sixteen bytes that open a bundle: the marker with its zero byte, then the eight-byte
    // time tag the encoder writes, seven zeros and a one.
    const std::string head = "#bundle\0"s + std::string(7, '\0') + "\x01";
    EXPECT_EQ(encode_osc_bundle({a}), head + element(a));

    using Messages = std::vector<OscMessage>;
    // After the loop, BUNDLE_DEPTH_MAX - 1 bundles surround message c. One more wrap in the table
    // reaches the limit and c is still read; with two more it is passed over, while its neighbour
    // a is kept.
    std::string deep = c;
    for (int i = 0; i < BUNDLE_DEPTH_MAX - 1; ++i) deep = encode_osc_bundle({deep});   // c at the deepest level read
    struct Case {
        const char* what;
        std::string bytes;
        // No value means the packet was refused; an empty list is a valid bundle that holds no
        // messages.
        std::optional<Messages> want;
    };
    // Messages of an inner bundle come out in the place where that bundle stood. An inner element
    // that cannot be read costs only itself. A broken size in the outer bundle refuses the whole
    // packet, even when a complete message came before it, as in the row with the size cut short.
    const Case cases[] = {
        {"a lone message", a, Messages{ma}},
        {"flat", encode_osc_bundle({a, b}), Messages{ma, mb}},
        {"nested in place", encode_osc_bundle({a, encode_osc_bundle({b, encode_osc_bundle({})}), c}), Messages{ma, mb, mc}},
        {"an empty bundle", encode_osc_bundle({}), Messages{}},
        {"as deep as read", encode_osc_bundle({deep, a}), Messages{mc, ma}},
        {"deeper is passed over", encode_osc_bundle({encode_osc_bundle({deep}), a}), Messages{ma}},
        {"a bad element is passed over", encode_osc_bundle({"/x\0\0,i\0\0"s, a}), Messages{ma}},
        {"a bad inner bundle is passed over", encode_osc_bundle({head + "\0\0\0\x09" + a, b}), Messages{mb}},
        {"an element longer than the bundle", head + "\0\0\0\x40" + a, std::nullopt},
        {"a size cut short", head + element(a) + "\0\0"s, std::nullopt},
        {"a size near 4 GB", head + "\xFF\xFF\xFF\xFC" + a, std::nullopt},
        {"no time tag", "#bundle\0\0\0\0\0"s, std::nullopt},
        {"not a bundle: the address #bundle with no zero byte after it", "#bundlex\0\0\0\0"s,
         Messages{{"#bundlex", {}}}},
        {"garbage", "\xFF\xFE"s, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_osc_packet(c.bytes), c.want) << c.what;
}

TEST(OscCodec, NumbersFromArguments) {
    EXPECT_EQ(osc_whole_number(int32_t{-3}), -3);
    EXPECT_EQ(osc_whole_number(4.9f), 4);
    EXPECT_EQ(osc_whole_number(-4.9f), -4);
    // Converting NaN to an integer is undefined in C++, so it has to be caught before the cast.
    // The 3e9 of the next check lies above the largest int32_t, 2147483647.
    EXPECT_EQ(osc_whole_number(std::numeric_limits<float>::quiet_NaN()), std::nullopt);
    EXPECT_EQ(osc_whole_number(3e9f), std::nullopt);
    // Text is not parsed, even when it spells a number.
    EXPECT_EQ(osc_whole_number("4"s), std::nullopt);
    EXPECT_EQ(osc_arg_text(0.5f), "0.5");
    EXPECT_EQ(osc_arg_text(int32_t{12}), "12");
}

TEST(ConsoleDiscovery, ReadsInfoAnswers) {
    auto msg = [](std::vector<OscArg> args) { return OscMessage{"/info", std::move(args)}; };
    // The first argument does not reach the record; the second is the name, and the third and
    // fourth follow it.
    EXPECT_EQ(parse_info_answer(msg({"V2.07"s, "FOH"s, "X32"s, "4.06"s}), "192.168.1.50"),
              (ConsoleRecord{"192.168.1.50", "FOH", "X32", "4.06"}));
    // An empty name is replaced by the sender's address, and so is an integer in the place of the
    // name further down.
    EXPECT_EQ(parse_info_answer(msg({"V2.07"s, ""s, "X32"s, "4.06"s}), "192.168.1.50"),
              (ConsoleRecord{"192.168.1.50", "192.168.1.50", "X32", "4.06"}));
    EXPECT_EQ(parse_info_answer(msg({"V2.07"s, "FOH"s}), "192.168.1.50"),
              (ConsoleRecord{"192.168.1.50", "FOH", "", ""}));
    EXPECT_EQ(parse_info_answer(msg({"V2.07"s, int32_t{3}}), "10.0.0.9"), (ConsoleRecord{"10.0.0.9", "10.0.0.9", "", ""}));
    EXPECT_FALSE(parse_info_answer(OscMessage{"/xinfo", {}}, "10.0.0.9"));
    EXPECT_EQ(decode_osc(info_probe()), (OscMessage{"/info", {}}));
}

TEST(ConsoleDiscovery, ReadsWingReplies) {
    struct Case {
        std::string datagram;
        std::optional<ConsoleRecord> want;
    };
    // Fields are split at commas and trimmed. The fifth, S123 in the first row, is passed over and
    // the sixth is kept. Absent fields at the end become empty, and an empty name becomes the IP.
    // The opening "WING," must match in case and include its comma.
    const Case cases[] = {
        {"WING,10.0.0.5,Stage Left,wing-compact,S123,2.1.0", ConsoleRecord{"10.0.0.5", "Stage Left", "wing-compact", "2.1.0"}},
        {" WING, ,FOH , wing ,S1,3.0 \r\n", ConsoleRecord{"10.0.0.7", "FOH", "wing", "3.0"}},   // empty IP: the sender
        {"WING,10.0.0.5,,", ConsoleRecord{"10.0.0.5", "10.0.0.5", "", ""}},
        {"WING,", ConsoleRecord{"10.0.0.7", "10.0.0.7", "", ""}},
        {"WING?", std::nullopt},
        {"wing,10.0.0.5,FOH", std::nullopt},
        {"\xFF\x00garbage"s, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_wing_reply(c.datagram, "10.0.0.7"), c.want) << c.datagram;
}

TEST(ConsoleDiscovery, BroadcastTargetsAndFinds) {
    // The general broadcast address comes first, then one address ending in 255 for each distinct
    // group of three leading numbers. The two 10.0.1 hosts share one, and the IPv6, three-part and
    // out-of-range entries give none.
    EXPECT_EQ(broadcast_targets({"10.0.1.20", "10.0.1.30", "192.168.7.2", "fe80::1", "1.2.3", "300.1.1.1"}),
              (std::vector<std::string>{"255.255.255.255", "10.0.1.255", "192.168.7.255"}));

    ConsoleFinds finds;
    finds.add({"10.0.0.9", "B", "", ""});
    finds.add({"10.0.0.10", "A", "", ""});
    finds.add({"10.0.0.9", "C", "X32", ""});   // a later answer replaces the earlier one
    auto list = finds.sorted();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].ip, "10.0.0.10");   // sorted as text
    EXPECT_EQ(list[1].name, "C");
    EXPECT_EQ(finds.ip_of("C"), "10.0.0.9");
    // The name B went away with the answer that was replaced, so an old name no longer finds the
    // console.
    EXPECT_EQ(finds.ip_of("B"), std::nullopt);
}

TEST(ConsoleDiscovery, QueryAnswerTakesTheFirstStringOfTheQueriedAddress) {
    const std::string addr = "/-show/showfile/scene/004/name";
    EXPECT_EQ(query_answer({addr, {"Act Two"s}}, addr), "Act Two");
    // The answer is cut to 60 characters, the same limit console_scene_name keeps.
    EXPECT_EQ(query_answer({addr, {std::string(70, 'x')}}, addr), std::string(60, 'x'));
    // Only the first argument counts: with an integer there, the string behind it is not used.
    EXPECT_EQ(query_answer({addr, {int32_t{4}, "Act"s}}, addr), std::nullopt);
    EXPECT_EQ(query_answer({"/other", {"Act"s}}, addr), std::nullopt);
    EXPECT_EQ(query_answer({addr, {}}, addr), std::nullopt);
}

}  // namespace
}  // namespace console
