// The data folder the program cannot write: a full disk and a read-only folder (a small tmpfs
// of the test's own, in a mount namespace the program started from the test shares), a second
// copy on a folder in use, and the command line that must start nothing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/settings_file.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

using namespace support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string CARD = "10.10.21.10:1";   // a demo card

// A tmpfs of a few megabytes mounted at a folder of its own, in a mount namespace of this test
// process: nothing outside the test sees it, and it goes with the process.
class SmallDisk {
public:
    // nullopt (with why) where this process may not make mounts of its own.
    static std::optional<SmallDisk> mount(const fs::path& at, std::string& why) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why = std::string("no mount namespace: ") + std::strerror(errno);
            return std::nullopt;
        }
        fs::create_directories(at);
        if (::mount("cuelark-test", at.c_str(), "tmpfs", 0, "size=4m") != 0) {
            why = std::string("no tmpfs: ") + std::strerror(errno);
            return std::nullopt;
        }
        return SmallDisk(at);
    }
    SmallDisk(SmallDisk&& other) noexcept : at_(std::exchange(other.at_, {})) {}
    ~SmallDisk() {
        if (at_.empty()) return;
        while (::umount2(at_.c_str(), MNT_DETACH) == 0) {   // the read-only view, then the disk
        }
    }

    // Writes a filler until the disk is full.
    void fill() {
        int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        while (::write(fd, block.data(), 1) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        ::close(fd);
    }
    void empty() { fs::remove(at_ / "filler"); }
    // A read-only view of the disk over the folder: what the program has open stays open, every
    // file it opens or makes from now on is refused.
    bool read_only() {
        return ::mount(at_.c_str(), at_.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
               ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }

private:
    explicit SmallDisk(fs::path at) : at_(std::move(at)) {}
    fs::path at_;
};

HttpReply post(uint16_t port, const std::string& target, const std::string& body = "") {
    HttpConnection conn(port);
    auto reply = conn.request("POST", target, {}, body);
    return reply ? *reply : HttpReply{};
}

Json get_json(uint16_t port, const std::string& target) {
    auto reply = http_request(port, "GET", target);
    return reply && reply->status == 200 ? common::parse_json(reply->body) : Json();
}

// The people, thresholds, chat and scenes as the host reports them.
struct Kept {
    Json label, group, colour, rf, chat_last, scenes, allow, view_size;
    bool operator==(const Kept&) const = default;
};

Kept kept(uint16_t port) {
    Json s = get_json(port, "/status");
    Json snapshots = get_json(port, "/snapshots");
    Kept k;
    k.label = s["labels"].value(CARD, Json());
    k.group = s["groups"].value(CARD, Json());
    k.colour = s["colors"].value(CARD, Json());
    k.rf = s["thresholds"]["rf"];
    k.chat_last = s["chat"]["last"];
    for (auto it = snapshots["snapshots"].begin(); it != snapshots["snapshots"].end(); ++it) k.scenes.push_back(it.key());
    k.allow = snapshots["allow_remote"];
    k.view_size = snapshots["view"]["size"];
    return k;
}

void PrintTo(const Kept& k, std::ostream* os) {
    *os << Json{{"label", k.label}, {"group", k.group}, {"colour", k.colour}, {"rf", k.rf}, {"chat", k.chat_last},
                {"scenes", k.scenes}, {"allow", k.allow}, {"size", k.view_size}}.dump();
}

struct Change {
    std::string target;
    std::string body;
    std::string file;   // the file the answer names ("" when it varies)
};

// Every change the page makes to what the host keeps, each named by the file it lands in.
const std::vector<Change> CHANGES = {
    {"/label?key=" + CARD + "&name=Ben", "", "labels.json"},
    {"/color?key=" + CARD + "&c=blue", "", "colors.json"},
    {"/group?key=" + CARD + "&g=Brass", "", "groups.json"},
    {"/thresholds?rf=60", "", "thresholds.json"},
    {"/chat/send?text=second", "", "chat.json"},
    {"/swap?a=" + CARD + "&b=10.10.21.10:2", "", "labels.json"},
    {"/photo?key=" + CARD, std::string(20000, 'j'), "photos/10_10_21_10_1.jpg"},
    {"/view", R"({"size": "l"})", "view.json"},
    {"/remote/allow?on=1", "", "remote.json"},
    {"/snapshots/save?name=B", "", "snapshots/B/meta.json"},
    {"/snapshots/rename?name=A&to=Z", "", "snapshots/A/meta.json"},
    {"/snapshots/delete?name=A", "", "snapshots/index.json"},
    {"/snapshots/archive", "", ""},
    {"/notify/allow?on=0", "", "notify.json"},
    {"/linecheck/start", "", "linecheck.json"},
    {"/show/end?minutes=90", "", "show_end.json"},
    {"/host/label?name=FOH", "", "host_label.json"},
    {"/startup/prompt?on=0", "", "startup.json"},
    {"/audio/patch?key=" + CARD + "&device=tone&channel=1", "", "dante.json"},
};

void make_baseline(uint16_t port) {
    for (const std::string& target : {"/label?key=" + CARD + "&name=Ana", "/color?key=" + CARD + "&c=red",
                                     "/group?key=" + CARD + "&g=Vox", std::string("/thresholds?rf=30"),
                                     std::string("/chat/send?text=first"), std::string("/snapshots/save?name=A")})
        ASSERT_EQ(post(port, target).status, 200) << target;
}

// Every change is answered as not kept, naming its file, and the host still holds what it had.
void expect_none_kept(uint16_t port, int status, const Kept& before) {
    for (const auto& change : CHANGES) {
        SCOPED_TRACE(change.target);
        HttpReply r = post(port, change.target, change.body);
        EXPECT_EQ(r.status, status) << r.body;
        Json body = common::parse_json(r.body);
        EXPECT_EQ(body.value("ok", Json()), 0);
        EXPECT_EQ(body.value("not_kept", Json()), 1);
        if (!change.file.empty()) {
            EXPECT_EQ(body.value("file", Json()), change.file);
        }
        EXPECT_NE(body.value("error", std::string()).find("not kept"), std::string::npos);
        EXPECT_EQ(kept(port), before);
    }
}

class DataFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        auto mounted = SmallDisk::mount(temp.path() / "data", why);
        if (!mounted) GTEST_SKIP() << why;
        disk.emplace(std::move(*mounted));
    }
    TempDir temp;
    std::optional<SmallDisk> disk;
};

TEST_F(DataFolder, AFullDiskKeepsNoChangeItAnswersAsKept) {
    Kept before;
    {
        ServerProcess server({.data_dir = temp.path() / "data"});
        ASSERT_TRUE(server.wait_listening()) << server.stderr_text();
        make_baseline(server.port());
        before = kept(server.port());
        ASSERT_EQ(before.label, "Ana");
        disk->fill();
        expect_none_kept(server.port(), 507, before);
        disk->empty();
        EXPECT_EQ(server.stop(), 0);
    }
    // What the next start reads is what the host said it had.
    ServerProcess again({.data_dir = temp.path() / "data"});
    ASSERT_TRUE(again.wait_listening()) << again.stderr_text();
    Kept after = kept(again.port());
    before.chat_last = 1;   // a start numbers the kept messages from 1
    EXPECT_EQ(after, before);
}

TEST_F(DataFolder, AReadOnlyFolderKeepsNoChangeAndIsRefusedAtStart) {
    {
        ServerProcess server({.data_dir = temp.path() / "data"});
        ASSERT_TRUE(server.wait_listening()) << server.stderr_text();
        make_baseline(server.port());
        Kept before = kept(server.port());
        ASSERT_TRUE(disk->read_only()) << std::strerror(errno);
        expect_none_kept(server.port(), 500, before);
        server.stop();
    }
    ServerProcess refused({.data_dir = temp.path() / "data"});
    EXPECT_EQ(refused.wait_exit(), 1);
    EXPECT_NE(refused.stderr_text().find("the data folder " + (temp.path() / "data").string() + " cannot be written"),
              std::string::npos)
        << refused.stderr_text();
    EXPECT_EQ(refused.stdout_text().find("is running"), std::string::npos) << "it said it runs";
}

TEST(SecondCopy, NamesTheCopyHoldingTheFolderAndEnds) {
    TempDir data;
    ServerProcess first({.data_dir = data.path()});
    ASSERT_TRUE(first.wait_listening()) << first.stderr_text();
    ServerProcess second({.data_dir = data.path()});
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.stderr_text().find("in use by another copy of Cuelark (process " + std::to_string(first.pid()) + ")"),
              std::string::npos)
        << second.stderr_text();
    EXPECT_TRUE(first.running());
}

// Asking for help, the version or a mistyped option prints and ends: no data folder is made,
// no port opened, no receiver searched for.
TEST(CommandLineRun, HelpVersionAndATypoStartNothing) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, "Usage: cuelark [--demo] [--help] [--version]", ""},
        {{"--version"}, 0, "cuelark 0.9.15\n", ""},
        {{"--dmeo"}, 2, "", "cuelark: unknown option --dmeo\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        TempDir scratch;
        fs::path data = scratch.path() / "never-made";
        ServerProcess run({.args = c.args, .data_dir = data});
        EXPECT_EQ(run.wait_exit(), c.status);
        EXPECT_EQ(run.stdout_text().rfind(c.out, 0), 0u) << run.stdout_text();
        EXPECT_EQ(run.stderr_text().rfind(c.err, 0), 0u) << run.stderr_text();
        EXPECT_FALSE(fs::exists(data)) << "it started";
    }
}

}  // namespace
