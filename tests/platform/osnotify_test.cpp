/*
 * Checks the texts and argument lists built for Windows toasts, macOS osascript and notify-send.
 * Most tests call the builders directly and compare strings, so nothing is shown on screen; the
 * last test alone goes through notify. Text passes through several layers, a cut by length, XML
 * escaping, PowerShell quoting and Base64, and the expected strings pin down how these combine.
 * decode_command undoes the last layer so that a test can read the script inside a finished
 * command.
 */
#include "platform/osnotify.h"
#include "platform/quoting.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>

#include "support/temp_dir.h"

namespace platform {
namespace {

// Decodes -EncodedCommand text back to UTF-8 (ASCII and BMP characters are enough here).
std::string decode_command(const std::string& b64) {
    // Gives the six bits a Base64 character stands for, or -1 for anything else. The padding sign
    // '=' falls in the second group, which is how the loop below finds the end.
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    std::string bytes;
    int buf = 0, bits = 0;
    for (char c : b64) {
        int v = value(c);
        if (v < 0) break;
        buf = (buf << 6) | v;
        bits += 6;
        // A byte is ready once eight bits have gathered; the rest wait for the next character.
        // "QQA=" gives 16, 16, 0: after two characters 12 bits hold 0x41 with four left over, and
        // the third completes 0x00. The mask drops bits already used.
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((buf >> bits) & 0xFF);
        }
    }
    std::string out;
    // Two bytes make one UTF-16 unit, low byte first. An odd byte at the end is ignored, and empty
    // input skips the loop.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // Without the unsigned casts a byte from 0x80 up could be sign-extended and spoil the
        // other half of the unit.
        unsigned u = static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else if (u < 0x800) {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            // Three bytes from 0x800 up: U+2019 becomes E2 80 99.
            out += static_cast<char>(0xE0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

TEST(Toast, TextsAreEscapedAndCut) {
    std::string xml = toast_xml("Rock & \"Roll\" <Live>", std::string(500, 'b'));
    EXPECT_EQ(xml,
              "<toast><visual><binding template=\"ToastGeneric\"><text>Rock &amp; &quot;Roll&quot; &lt;Live&gt;</text>"
              "<text>" + std::string(200, 'b') + "</text></binding></visual></toast>");
    // Cut by characters before escaping: 200 "é" stay whole, the 201st goes.
    std::string accents;
    // Each "é" is two bytes in UTF-8, so 200 characters are 400 bytes and a cut by bytes would
    // keep only 100 of them.
    for (int i = 0; i < 201; ++i) accents += "\xC3\xA9";
    // The closing tag right after the 400 bytes shows that no ellipsis or other mark is added at
    // the cut.
    EXPECT_NE(toast_xml(accents, "").find("<text>" + accents.substr(0, 400) + "</text>"), std::string::npos);
    EXPECT_EQ(toast_xml(accents, "").find(accents.substr(0, 402)), std::string::npos);
}

TEST(Toast, ImageOnlyForAnIconOutsideTheTempFolder) {
    support::TempDir data;     // stands in for the data folder
    support::TempDir temp;     // stands in for the system temp folder
    // The space in the name is deliberate: it must come out as %20 in the URL below.
    support::write_text(data.path() / "Cuelark toast.png", "png");
    support::write_text(temp.path() / "icon.png", "png");
    auto kept = toast_image(data.path() / "Cuelark toast.png", temp.path());
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, file_url((data.path() / "Cuelark toast.png").string()));
    EXPECT_NE(kept->find("Cuelark%20toast.png"), std::string::npos);
    // This file exists, so only its folder rules it out; the next path is in the right folder but
    // has no file.
    EXPECT_FALSE(toast_image(temp.path() / "icon.png", temp.path()));
    EXPECT_FALSE(toast_image(data.path() / "missing.png", temp.path()));
    EXPECT_FALSE(toast_image("", temp.path()));
    // The URL sits in an XML attribute, so its & needs escaping there as well.
    std::string xml = toast_xml("t", "b", std::string("file:///C:/a&b.png"));
    EXPECT_NE(xml.find("<image placement=\"appLogoOverride\" src=\"file:///C:/a&amp;b.png\"/></binding>"),
              std::string::npos);
}

TEST(Toast, TempFolderTestByFolderAndCase) {
    support::TempDir temp;
    std::string upper = temp.path().string();   // Windows compares folders without case
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(in_temp_folder(temp.path() / "sub" / "x.png", temp.path()));
    // The ".." has to be resolved before comparing, and this test creates neither "sub" nor the
    // file.
    EXPECT_TRUE(in_temp_folder(temp.path() / "sub" / ".." / "x.png", upper));
    // A plain comparison of leading characters would wrongly accept this path.
    EXPECT_FALSE(in_temp_folder(temp.path().string() + "-other/x.png", temp.path()));   // a sibling, not inside
    EXPECT_FALSE(in_temp_folder("", temp.path()));
}

TEST(Toast, FileUrls) {
    EXPECT_EQ(file_url("C:\\Users\\Ann Lee\\AppData\\Cuelark_toast.png"),
              "file:///C:/Users/Ann%20Lee/AppData/Cuelark_toast.png");
    // A bare # would start the fragment of the URL and cut the path short, so it becomes %23.
    EXPECT_EQ(file_url("/home/ann/data/icon#1.png"), "file:/home/ann/data/icon%231.png");
}

TEST(PowerShell, LiteralDoublesEverySingleQuote) {
    EXPECT_EQ(ps_literal("plain"), "'plain'");
    // Inside a single-quoted PowerShell string two quotes stand for one, so text cannot end the
    // literal early.
    EXPECT_EQ(ps_literal("it's"), "'it''s'");
    // U+2018 to U+201B each doubled; U+201C (a double quote) left alone.
    EXPECT_EQ(ps_literal("\u2018a\u2019b\u201Ac\u201Bd\u201C"),
              "'\u2018\u2018a\u2019\u2019b\u201A\u201Ac\u201B\u201Bd\u201C'");
    EXPECT_EQ(ps_literal(""), "''");
}

TEST(PowerShell, CommandCarriesTheWholeScriptEncoded) {
    auto cmd = toast_command("Cuelark", "Ann's mic: low RF <now> & \u2019quoted\u2019");
    ASSERT_EQ(cmd.size(), 7u);
    // The last argument is left out here because it is the encoded script, which is decoded and
    // searched below.
    EXPECT_EQ(std::vector<std::string>(cmd.begin(), cmd.end() - 1),
              (std::vector<std::string>{"powershell", "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden",
                                        "-EncodedCommand"}));
    std::string script = decode_command(cmd.back());
    // XML escaping comes first and quote doubling second: < arrives as &lt;, while the apostrophe
    // is doubled for PowerShell.
    EXPECT_NE(script.find("$xml.LoadXml('<toast><visual><binding template=\"ToastGeneric\"><text>Cuelark</text>"
                          "<text>Ann''s mic: low RF &lt;now&gt; &amp; \u2019\u2019quoted\u2019\u2019</text>"),
              std::string::npos)
        << script;
    EXPECT_NE(script.find("CreateToastNotifier('Wrenfold.Cuelark.app').Show($toast)"), std::string::npos);
    EXPECT_EQ(encode_command("A"), "QQA=");   // UTF-16LE 41 00
    // The pair is D83C DFA4, stored as 3C D8 A4 DF; four bytes leave one over after a group of
    // three, hence two padding signs.
    EXPECT_EQ(encode_command("\xF0\x9F\x8E\xA4"), "PNik3w==");   // U+1F3A4 as a surrogate pair
}

TEST(AppleScript, QuotingAndCuts) {
    EXPECT_EQ(applescript_string("say \"hi\" \\ bye"), "\"say \\\"hi\\\" \\\\ bye\"");
    auto cmd = osascript_command("Cue \"A\"", std::string(500, 'b'));
    ASSERT_EQ(cmd.size(), 3u);
    EXPECT_EQ(cmd[0], "osascript");
    EXPECT_EQ(cmd[1], "-e");
    // The body comes before the title in the script and is cut to 400 characters here, against 200
    // for a toast.
    EXPECT_EQ(cmd[2], "display notification \"" + std::string(400, 'b') + "\" with title \"Cue \\\"A\\\"\"");
}

TEST(NotifySend, TitleAndBodyAsTwoArgumentsCutTo200) {
    // The semicolon must stay plain text inside the title's own argument, with nothing escaped or
    // split.
    auto cmd = notify_send_command("T; rm -rf /", std::string(500, 'b'));
    EXPECT_EQ(cmd, (std::vector<std::string>{"notify-send", "T; rm -rf /", std::string(200, 'b')}));
}

TEST(Notify, ReturnsAtOnceWhateverTheSystemHas) {
    // A steady clock keeps a change of the system time from upsetting the measurement.
    auto start = std::chrono::steady_clock::now();
    notify("Cuelark", "Vox 1: low RF");
    notify("Cuelark");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace platform
