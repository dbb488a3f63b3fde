/*
 * Checks which paths are taken as an analyzer's serial port, and how a stored name and one from
 * the environment are kept together. Pseudo-terminals stand for the hardware, so the accepting
 * path runs without a device plugged in. terminal_device judges a single path and gives either the
 * resolved device or a reason in words. NamedPorts passes those same reasons on when a name is set
 * or listed, and keeps the stored name in a settings file that later objects on the same directory
 * read back.
 */
#include "rf/analyzer_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "common/settings_file.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A pseudo-terminal, as the rig simulator makes for its analyzers.
struct Pty {
    // O_NOCTTY keeps the new terminal from becoming the test program's controlling terminal.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    std::string path;
    Pty() {
        EXPECT_GE(master, 0);
        // The other end can't be opened until access is granted and the lock released, so both
        // calls come before its path is handed out.
        EXPECT_EQ(::grantpt(master), 0);
        EXPECT_EQ(::unlockpt(master), 0);
        // ptsname returns a buffer that its next call may overwrite. Copying it into a string lets
        // two of these exist side by side.
        path = ::ptsname(master);
    }
    // Closing the master takes the terminal's path away, so the object must live as long as its
    // path is being checked.
    ~Pty() { ::close(master); }
};

TEST(TerminalDevice, OnlyATerminalDeviceIsTaken) {
    Pty pty;
    support::TempDir dir;
    fs::create_symlink(pty.path, dir.path() / "by-id-link");
    fs::create_symlink("/dev/null", dir.path() / "null-link");
    std::string why;
    EXPECT_EQ(rf::terminal_device(pty.path, why), pty.path);
    EXPECT_EQ(rf::terminal_device((dir.path() / "by-id-link").string(), why), pty.path);   // links are followed

    struct Case {
        std::string name, why;
    };
    // Some rows are refused for their form, whatever they lead to: /dev/pts/../null would resolve
    // to an existing device. The last row is one character over the limit and gets the same words
    // as a path that isn't full.
    const Case refused[] = {
        {"", "give the port's full path, such as /dev/ttyUSB0"},
        {"ttyUSB0", "give the port's full path, such as /dev/ttyUSB0"},
        {"/dev/pts/../null", "the path may not hold . or .. parts"},
        {"/dev/./tty", "the path may not hold . or .. parts"},
        {"/dev/tty\n", "the path holds a control character"},
        {"/dev/null", "not a serial port or terminal device"},        // a character device, but no terminal
        {"/dev/tty", "not a serial port or terminal device"},         // the program's own terminal
        {"/dev/ptmx", "not a serial port or terminal device"},
        {(dir.path() / "null-link").string(), "not a serial port or terminal device"},
        {"/etc/hostname", "not a serial port or terminal device"},
        {(dir.path()).string(), "not a serial port or terminal device"},
        {"/dev/ttyNO-SUCH-PORT", "no such device (is it plugged in?)"},
        {"/" + std::string(rf::ANALYZER_PORT_MAX_CHARS, 'x'), "give the port's full path, such as /dev/ttyUSB0"},
    };
    for (const auto& c : refused) {
        // Cleared for each row, so a reason left by the row before can't pass for this one's.
        why.clear();
        EXPECT_FALSE(rf::terminal_device(c.name, why)) << c.name;
        EXPECT_EQ(why, c.why) << c.name;
    }
}

TEST(NamedPorts, StoredNameIsKeptAndTheEnvironmentsAdded) {
    Pty sheet, env;
    support::TempDir dir;
    {
        // The environment's name is given with spaces around it and listed below without them.
        rf::NamedPorts ports(dir.path(), " " + env.path + " ");
        EXPECT_EQ(ports.stored(), "");
        std::string why;
        EXPECT_FALSE(ports.set("/dev/null", why));
        EXPECT_EQ(why, "not a serial port or terminal device");
        EXPECT_TRUE(ports.set(" " + sheet.path, why)) << why;
        auto named = ports.ports();
        ASSERT_EQ(named.size(), 2u);
        // The stored port is listed ahead of the environment's.
        EXPECT_EQ(named[0].path, sheet.path);
        EXPECT_EQ(named[1].name, env.path);
        EXPECT_EQ(named[1].path, env.path);
    }
    // The first object is gone by now, so the name can have come only from the file.
    rf::NamedPorts again(dir.path(), env.path);
    EXPECT_EQ(again.stored(), sheet.path);
    EXPECT_EQ(common::read_settings(dir.path() / rf::ANALYZER_PORT_FILE), Json({{"port", sheet.path}}));

    // A stored name whose device is gone is kept, and reported as it is.
    common::write_settings(dir.path() / rf::ANALYZER_PORT_FILE, Json({{"port", "/dev/ttyGONE"}}));
    rf::NamedPorts gone(dir.path(), env.path);
    auto named = gone.ports();
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[0].path, "");
    EXPECT_EQ(named[0].why, "no such device (is it plugged in?)");
    std::string why;
    // An empty name is accepted and clears the stored one. The fresh object below, given no
    // environment name, lists nothing, which shows that the clearing reached the file.
    EXPECT_TRUE(gone.set("", why));
    EXPECT_EQ(gone.ports().size(), 1u);   // the environment's only
    EXPECT_TRUE(rf::NamedPorts(dir.path(), "").ports().empty());
}

}  // namespace
