/*
 * Checks how the MAC address of a device on the local network is found from its IP address. The
 * text comes from the kernel's ARP table or from the arp tool of each system, and either way a
 * usable address comes out in one form: lower case, two digits a group, colons between. Anything
 * else gives no value. Most tests feed in fixed text; the last one runs a small script in place of
 * the tool.
 */
#include "platform/neighbour.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.h"

namespace platform {
namespace {

TEST(Neighbour, NormalisesMacTexts) {
    struct Case {
        const char* text;
        std::optional<std::string> mac;
    };
    // Six groups of one or two hex digits are needed. Broadcast and all-zero addresses are well
    // formed but name no device, so they are refused in every spelling, "0:0:0:0:0:0" included.
    const Case cases[] = {
        {"00:1b:63:84:45:e6", "00:1b:63:84:45:e6"},
        {"0:1B:63:84:5:E6", "00:1b:63:84:05:e6"},   // the BSD arp tool drops leading zeros
        {"00-1B-63-84-45-E6", "00:1b:63:84:45:e6"},
        {"ff:ff:ff:ff:ff:ff", std::nullopt},
        {"FF-FF-FF-FF-FF-FF", std::nullopt},
        {"00:00:00:00:00:00", std::nullopt},
        {"0:0:0:0:0:0", std::nullopt},
        {"00:1b:63:84:45", std::nullopt},
        {"00:1b:63:84:45:e6:01", std::nullopt},
        {"001:b:63:84:45:e6", std::nullopt},
        {"00:1g:63:84:45:e6", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(normalise_mac(c.text), c.mac) << c.text;
}

TEST(Neighbour, ReadsTheArpToolOfEachSystem) {
    struct Case {
        const char* what;
        const char* output;
        std::optional<std::string> mac;
    };
    // In the IPv6 case a search for six short groups anywhere would find "0:0:0:1:2:3" inside the
    // longer address. The groups must be taken as a whole word, which leads on to the real MAC.
    const Case cases[] = {
        {"Windows", "\r\nInterface: 10.0.0.2 --- 0x7\r\n  Internet Address      Physical Address      Type\r\n"
                    "  10.0.0.5              00-1b-63-84-45-e6     dynamic   \r\n",
         "00:1b:63:84:45:e6"},
        {"macOS", "? (10.0.0.5) at 0:1b:63:84:45:e6 on en0 ifscope [ethernet]\n", "00:1b:63:84:45:e6"},
        {"Linux", "Address HWtype HWaddress Flags Mask Iface\n10.0.0.5 ether 00:1b:63:84:45:e6 C eth0\n",
         "00:1b:63:84:45:e6"},
        {"no entry", "? (10.0.0.5) at (incomplete) on en0 ifscope [ethernet]\n", std::nullopt},
        {"the broadcast answer is no MAC", "? (10.0.0.255) at ff:ff:ff:ff:ff:ff on en0 ifscope [ethernet]\n", std::nullopt},
        {"an IPv6 address is no MAC", "fe80:0:0:0:1:2:3:4 at 0:1b:63:84:45:e6\n", "00:1b:63:84:45:e6"},
        {"nothing", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(mac_in_arp_output(c.output), c.mac) << c.what;
    // The flag is true for the Windows form of the command, which lists with -a; the other form
    // uses -n to skip name lookups.
    EXPECT_EQ(arp_command("10.0.0.5", true), (std::vector<std::string>{"arp", "-a", "10.0.0.5"}));
    EXPECT_EQ(arp_command("10.0.0.5", false), (std::vector<std::string>{"arp", "-n", "10.0.0.5"}));
}

TEST(Neighbour, ReadsTheKernelTable) {
    const std::string table =
        "IP address       HW type     Flags       HW address            Mask     Device\n"
        "10.0.0.5         0x1         0x2         00:1b:63:84:45:e6     *        eth0\n"
        "10.0.0.6         0x1         0x0         00:00:00:00:00:00     *        eth0\n"
        "10.0.0.7         0x1         0x0         00:1b:63:84:45:e7     *        eth0\n"
        "10.0.0.8         0x1         0x0         00:00:00:00:00:00     *        eth1\n"
        "10.0.0.8         0x1         0x6         00:1B:63:84:45:E8     *        eth0\n"
        "10.0.0.50        0x1         0x2         00:1b:63:84:45:e9     *        eth0";
    struct Case {
        const char* ip;
        std::optional<std::string> mac;
    };
    const Case cases[] = {
        {"10.0.0.5", "00:1b:63:84:45:e6"},
        {"10.0.0.6", std::nullopt},        // still being resolved
        {"10.0.0.7", std::nullopt},        // not complete
        {"10.0.0.8", "00:1b:63:84:45:e8"},   // the complete one of two entries
        {"10.0.0.50", "00:1b:63:84:45:e9"},  // the last line without its newline
        {"10.0.0.1", std::nullopt},
        {"IP", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(mac_in_proc_arp(table, c.ip), c.mac) << c.ip;
    EXPECT_EQ(mac_in_proc_arp("", "10.0.0.5"), std::nullopt);
}

TEST(Neighbour, RunsTheArpToolWithTheAddressAsOneArgument) {
    support::TempDir dir;
    // A stand-in tool that answers only for the exact argument list.
    support::write_text(dir.path() / "arp",
                        "#!/bin/sh\n[ \"$1\" = -n ] && [ \"$2\" = '10.0.0.5; x' ] && [ $# -eq 2 ] && "
                        "echo '? (10.0.0.5) at 0:1b:63:84:45:e6 on en0'\n");
    // The script is written as plain text and needs the execute permission before it can be
    // started.
    std::filesystem::permissions(dir.path() / "arp", std::filesystem::perms::owner_all);
    ::setenv("PATH", dir.path().c_str(), 1);
    // PATH now holds the temp folder alone, so the name arp can only mean the script, which itself
    // needs nothing but the shell's own commands.
    EXPECT_EQ(arp_tool_mac("10.0.0.5; x", false), "00:1b:63:84:45:e6");
    // With a different address the script's test fails, so it prints nothing and exits with an
    // error.
    EXPECT_EQ(arp_tool_mac("10.0.0.5", false), std::nullopt);
    ::setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ(arp_tool_mac("10.0.0.5; x", false), std::nullopt) << "a missing tool is no MAC";
}

}  // namespace
}  // namespace platform
