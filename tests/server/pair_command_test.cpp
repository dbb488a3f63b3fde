// The join link `cuelark pair` prints, and its QR code as terminal text scanned back.
#include "server/pair_command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "server/qr_png.h"
#include "support/temp_dir.h"

namespace {

// Returns what the command writes to standard output and drops its exit status. A pipe that can't
// be opened gives an empty string, the same as a command that prints nothing.
std::string sh(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// The terminal text back to pixels: each character cell is two modules, one above the other;
// a drawn half is light. 4 x 4 pixels a module.
std::string text_to_png(std::string text) {
    // Colour sequences go first: the loop below knows one-byte spaces and three-byte block
    // characters, and an escape left in would throw the cells after it out of step.
    text = std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
    std::vector<std::vector<bool>> rows;   // light modules
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        std::vector<bool> top, bottom;
        for (size_t i = 0; i < line.size();) {
            // A space draws neither half, so both modules are dark. It is one byte long, where a
            // block character takes three in UTF-8.
            if (line[i] == ' ') {
                top.push_back(false), bottom.push_back(false), ++i;
                continue;
            }
            // The full block lights both modules, the upper half block the top one, the lower half
            // block the bottom one.
            std::string cell = line.substr(i, 3);
            top.push_back(cell == "\u2588" || cell == "\u2580");
            bottom.push_back(cell == "\u2588" || cell == "\u2584");
            i += 3;
        }
        rows.push_back(top), rows.push_back(bottom);
        // A last line without a newline leaves end at npos; substr has already stopped at the end
        // of the text, and start moves there to finish the loop.
        start = end == std::string::npos ? text.size() : end + 1;
    }
    // The first row sets the width for the whole image: 20 lines of 40 cells are 40 rows of 40
    // modules, so 160 x 160 pixels.
    const uint32_t scale = 4, w = static_cast<uint32_t>(rows.at(0).size()) * scale, h = static_cast<uint32_t>(rows.size()) * scale;
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) pixels[static_cast<size_t>(y) * w + x] = rows[y / scale].at(x / scale) ? 255 : 0;
    return server::png_gray(pixels, w, h);
}

TEST(PairCommand, TheJoinLinkNamesTheAddressThePageQrCodeNames) {
    struct Case {
        const char* device_ip;
        const char* phone_ip;
        const char* link;
    };
    // phone_ip wins over device_ip, and device_ip over preferred; an empty string counts as not
    // set.
    const Case cases[] = {
        {"", "", "http://10.0.0.5:1176/?k=TOKEN0123456789AB"},                  // the preferred address
        {"192.168.8.2", "", "http://192.168.8.2:1176/?k=TOKEN0123456789AB"},       // the gear's network
        {"192.168.8.2", "172.20.0.9", "http://172.20.0.9:1176/?k=TOKEN0123456789AB"},   // the phones' own
    };
    for (const Case& c : cases) {
        std::string net = std::string(R"({"ips": ["10.0.0.5", "192.168.8.2", "172.20.0.9"], "preferred": "10.0.0.5", )") +
                          R"("device_ip": ")" + c.device_ip + R"(", "phone_ip": ")" + c.phone_ip +
                          R"(", "port": 1176, "token": "TOKEN0123456789AB"})";
        EXPECT_EQ(server::join_link_from_net(net), c.link) << c.device_ip << " " << c.phone_ip;
    }
    // Text that isn't JSON, an empty address list and a missing token give no link at all, not a
    // half-filled one.
    for (const char* broken : {"", "not json", R"({"ips": [], "preferred": "", "device_ip": "", "phone_ip": "", "port": 1176, "token": "T"})",
                               R"({"ips": ["10.0.0.5"], "preferred": "10.0.0.5", "device_ip": "", "phone_ip": "", "port": 1176})"})
        EXPECT_EQ(server::join_link_from_net(broken), std::nullopt) << broken;
}

TEST(PairCommand, TheTerminalQrCodeScansBackToTheLink) {
    if (sh("command -v zbarimg").empty()) GTEST_SKIP() << "zbarimg is not installed";
    const std::string link = "http://10.77.2.9:1176/?k=" + std::string(43, 'x');
    for (bool ansi : {false, true}) {
        auto text = server::qr_text(link, ansi);
        ASSERT_TRUE(text);
        support::TempDir dir;
        // The unnamed stream closes at the end of this statement, so the file is complete before
        // zbarimg opens it.
        std::ofstream(dir.path() / "qr.png", std::ios::binary) << text_to_png(*text);
        EXPECT_EQ(sh("zbarimg --quiet --raw " + (dir.path() / "qr.png").string()), link + "\n") << "ansi " << ansi;
    }
}

TEST(PairCommand, TheLinkAndItsKeyShowOnATerminalOnly) {
    const std::string link = "http://10.0.0.5:1176/?k=SECRETKEY0123456";
    std::string terminal = server::pairing_lines(link, true);
    EXPECT_NE(terminal.find(link), std::string::npos);
    EXPECT_NE(terminal.find("\u2588"), std::string::npos);   // the QR code
    std::string log = server::pairing_lines(link, false);
    // Looking for the first part of the key catches a shortened key too.
    EXPECT_EQ(log.find("SECRETKEY"), std::string::npos) << log;
    EXPECT_NE(log.find("cuelark pair"), std::string::npos) << log;
}

}  // namespace
