// The front door of the real program: which pages open in the host's browser get the host's
// powers, and the answers whose connection handling a browser relies on.
#include <gtest/gtest.h>

#include <thread>

#include <unistd.h>

#include "common/json.h"
#include "common/settings_file.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/server_process.h"
#include "support/wait.h"

using namespace support;
using namespace std::chrono_literals;

namespace {

// Checks the server's answers to the headers a browser sends, the way it keeps or closes
// connections, and its handling of photo uploads. Each test builds a Demo, which starts a server
// and reads the pairing token from its data directory. Requests then go out either on a fresh
// connection each, or on one kept open where reuse is the point. The upload tests also look at the
// process from outside, through its output, its peak memory and the stored file.
constexpr const char* OWN_ADDRESS = "10.77.4.1";   // an address of the host's own (on lo, in the namespace)

// A constructor cannot use the fatal assertions, so a server that never listens leaves the token
// empty. The tests therefore check the token or the running state before anything else.
struct Demo {
    ServerProcess server;
    std::string token;
    Demo() {
        if (!server.wait_listening()) return;
        token = common::read_settings(server.data_dir() / "remote_token.json")["token"].get<std::string>();
    }
    // Headers are a list of pairs, not a map, so that a test can send the same name twice.
    std::optional<HttpReply> get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers) {
        return HttpConnection(server.port()).request("GET", target, headers);
    }
};

}  // namespace

TEST(FrontDoor, OnlyPagesOfThisHostGetTheHostsPowers) {
    // The address has to exist before the server is used, or the case with OWN_ADDRESS would not
    // be an origin of this host.
    if (!add_loopback_address(OWN_ADDRESS)) GTEST_SKIP() << "needs a private network namespace (run through make test)";
    Demo demo;
    ASSERT_FALSE(demo.token.empty());
    const std::string port = std::to_string(demo.server.port());
    const std::string host = "127.0.0.1:" + port;
    // A refused origin gets 403 on every request below, even with the token. One treated like a
    // phone reaches the open route but needs the token for /net. One with host powers needs no
    // token.
    enum Trust { refused, like_a_phone, host_powers };
    struct Case { std::string origin; Trust trust; };
    const Case cases[] = {
        {"", host_powers},   // no Origin header
        {"http://127.0.0.1:" + port, host_powers},
        {"http://localhost:" + port, host_powers},
        {std::string("http://") + OWN_ADDRESS + ":" + port, host_powers},
        {"http://192.168.1.20:1176", like_a_phone},
        {"null", like_a_phone},
        {"file://", like_a_phone},
        {"https://evil.example.com", refused},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> headers = {{"Host", host}};
        // An empty origin means that the header is left out, which differs from sending it blank.
        if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
        auto open = demo.get("/remote/scenes", headers);
        auto paired = demo.get("/net", headers);
        auto with_token = demo.get("/net?k=" + demo.token, headers);
        auto host_only = demo.get("/host/label", headers);
        ASSERT_TRUE(open && paired && with_token && host_only) << c.origin;
        EXPECT_EQ(open->status, c.trust == refused ? 403 : 200) << c.origin;
        EXPECT_EQ(open->header("access-control-allow-origin").has_value(), c.trust != refused) << c.origin;
        EXPECT_EQ(paired->status, c.trust == host_powers ? 200 : 403) << c.origin;
        // The answer to /net carries the token itself, so it must not show up for an origin that
        // came without host powers.
        EXPECT_EQ(paired->body.find(demo.token) != std::string::npos, c.trust == host_powers) << c.origin;
        EXPECT_EQ(with_token->status, c.trust == refused ? 403 : 200) << c.origin;
        // Status alone does not separate the last two levels here: an origin treated like a phone
        // gets an empty object from the host's route, and the host gets real content.
        if (c.trust == refused) EXPECT_EQ(host_only->status, 403) << c.origin;
        else EXPECT_EQ(host_only->body == "{}", c.trust == like_a_phone) << c.origin << ": " << host_only->body;
    }
    // A second Host or Origin could say something the check never saw.
    auto two_hosts = demo.get("/net", {{"Host", host}, {"Host", "evil.example.com"}});
    // Either origin alone passes the table above, localhost with host powers and null like a
    // phone, so the 400 comes from sending both.
    auto two_origins = demo.get("/net", {{"Host", host}, {"Origin", "http://localhost:" + port}, {"Origin", "null"}});
    ASSERT_TRUE(two_hosts && two_origins);
    EXPECT_EQ(two_hosts->status, 400);
    EXPECT_EQ(two_origins->status, 400);
}

// From the host's own browser, a page under a LAN name that resolves to the host (DNS
// rebinding) is a phone: it needs the token and never gets the host's own routes.
TEST(FrontDoor, OnlyTheHostsOwnNamesCarryTheHostsPowers) {
    if (!add_loopback_address(OWN_ADDRESS)) GTEST_SKIP() << "needs a private network namespace (run through make test)";
    Demo demo;
    ASSERT_FALSE(demo.token.empty());
    const std::string port = std::to_string(demo.server.port());
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    struct Case { std::string host; bool host_powers; };
    const Case cases[] = {
        {"evil.local:" + port, false},
        {"printer:" + port, false},
        {"127.0.0.1:" + port, true},
        {"localhost:" + port, true},
        {std::string(OWN_ADDRESS) + ":" + port, true},
        {std::string(name) + ".local:" + port, true},
    };
    for (const auto& c : cases) {
        const std::vector<std::pair<std::string, std::string>> headers = {{"Host", c.host}, {"Origin", "http://" + c.host}};
        auto label = HttpConnection(demo.server.port()).request("POST", "/host/label?name=Rebound", headers);
        auto label_paired = HttpConnection(demo.server.port()).request("POST", "/host/label?name=Rebound&k=" + demo.token, headers);
        auto net = demo.get("/net", headers);
        ASSERT_TRUE(label && label_paired && net) << c.host;
        EXPECT_EQ(label->status, c.host_powers ? 200 : 403) << c.host << ": " << label->body;
        EXPECT_EQ(label_paired->status, c.host_powers ? 200 : 403) << c.host << ": " << label_paired->body;
        if (!c.host_powers) {
            EXPECT_NE(label->body.find("Pair with the QR code"), std::string::npos) << c.host;
            EXPECT_NE(label_paired->body.find("The host name is set on the host computer"), std::string::npos) << c.host;
        }
        EXPECT_EQ(net->status, c.host_powers ? 200 : 403) << c.host;
    }
}

// A refused request never waits for its body: the answer comes at once and the connection
// ends, so an unpaired device cannot hold a connection with a body it sends a byte at a time.
TEST(FrontDoor, ARefusedUploadIsAnsweredAtOnceWithoutItsBody) {
    if (!add_loopback_address(OWN_ADDRESS)) GTEST_SKIP() << "needs a private network namespace (run through make test)";
    Demo demo;
    ASSERT_TRUE(demo.server.running());
    for (const char* target : {"/label?key=10.10.21.10:1&name=x", "/no/such/route"}) {
        HttpConnection phone(demo.server.port(), OWN_ADDRESS);   // not the host's loopback: unpaired
        ASSERT_TRUE(phone.send_raw(std::string("POST ") + target + " HTTP/1.1\r\nHost: 10.77.4.1\r\nContent-Length: 1000000\r\n\r\nab"));
        std::string answer = phone.read_until_closed(5s);   // the body's least rate alone would allow minutes
        EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << target << ": " << answer;
        EXPECT_NE(answer.find("Pair with the QR code"), std::string::npos) << target;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << target;
    }
}

TEST(FrontDoor, DownloadsKeepTheConnectionAndTheEventStreamSaysItCloses) {
    Demo demo;
    ASSERT_TRUE(demo.server.running());
    // One connection carries the next three requests. If the server closed it after one of them,
    // the following request would come back without a reply.
    HttpConnection c(demo.server.port());
    auto csv = c.request("GET", "/history.csv?mins=5");
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->status, 200);
    EXPECT_EQ(csv->header("content-length"), std::to_string(csv->body.size()));
    // A reply to HEAD has headers but no body. Stray body bytes would be taken for the start of
    // the /meters reply that follows.
    auto head = c.request("HEAD", "/history.csv?mins=5");
    ASSERT_TRUE(head) << "closed after the download";
    EXPECT_EQ(head->status, 200);
    auto after = c.request("GET", "/meters");
    ASSERT_TRUE(after) << "closed after HEAD of the download";
    EXPECT_EQ(after->status, 200);

    HttpConnection events(demo.server.port());
    ASSERT_TRUE(events.send_raw("HEAD /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // Reads until the server closes, for 3 s at most, so the raw text can be checked for both
    // connection headers.
    std::string answer = events.read_until_closed(3s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("keep-alive"), std::string::npos) << answer;
}

TEST(FrontDoor, PhotoUploadsRefuseBadKeysAndLogWhatCame) {
    Demo demo;
    ASSERT_TRUE(demo.server.running());
    const std::string long_key(300, 'a');
    struct Case { std::string target; std::string body; int status; std::string logged; };
    const Case cases[] = {
        {"/photo?key=" + long_key, "jpeg", 400, "[photo] POST from 127.0.0.1 key=\"" + long_key + "\" len=4 clear=\n"},
        {"/photo?key=10.0.0.9:1&clear=0", "", 413, "[photo] REJECTED key=10_0_0_9_1 len=0\n"},
        {"/photo?key=a%0Ab", "", 413, "[photo] POST from 127.0.0.1 key=\"a\\x0ab\" len= clear=\n"},
    };
    for (const auto& c : cases) {
        auto r = HttpConnection(demo.server.port()).request("POST", c.target, {}, c.body);
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(r->status, c.status) << c.target;
    }
    // The log reaches the program's output a moment after the answer: wait for every line.
    std::string out;
    auto all_logged = [&] {
        out = demo.server.stdout_text();
        for (const auto& c : cases)
            if (out.find(c.logged) == std::string::npos) return false;
        return true;
    };
    support::wait_until(all_logged, 5s);
    for (const auto& c : cases) EXPECT_NE(out.find(c.logged), std::string::npos) << c.logged << "\nin:\n" << out;
}

namespace {

// A line of the server's /proc status in kB ("VmHWM", the peak resident memory).
long proc_kb(pid_t pid, const std::string& field) {
    auto text = common::read_file("/proc/" + std::to_string(pid) + "/status");
    if (!text) return -1;
    auto at = text->find(field + ":");
    // Skips the name and its colon; stol then passes over the blanks and stops at the unit. A
    // missing process or field gives -1, which the caller's check for a positive value catches.
    return at == std::string::npos ? -1 : std::stol(text->substr(at + field.size() + 1));
}

}  // namespace

TEST(FrontDoor, PhotoUploadsAreStreamedToDiskNotHeldInMemory) {
    Demo demo;
    ASSERT_TRUE(demo.server.running());
    // Several large uploads at once, as phones sending camera photos would.
    std::string jpeg(30'000'000, '\0');
    // Varied bytes, beginning 0, 187, 119, so that a lost, repeated or swapped piece of the upload
    // would show in the final comparison.
    for (size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = static_cast<char>((i * 2654435761u) >> 13);
    // VmHWM is a high-water mark that does not fall when memory is freed, so a reading after the
    // uploads still shows their peak.
    long before = proc_kb(demo.server.pid(), "VmHWM");
    ASSERT_GT(before, 0);
    std::vector<std::thread> uploads;
    // Each thread writes only its own slot and the slots are read after the joins, so no lock is
    // needed. A missing reply is stored as -1.
    std::vector<int> statuses(4, 0);
    for (int i = 0; i < 4; ++i)
        uploads.emplace_back([&, i] {
            auto r = HttpConnection(demo.server.port()).request("POST", "/photo?key=10.10.21.10:" + std::to_string(i + 1), {}, jpeg);
            statuses[i] = r ? r->status : -1;
        });
    for (auto& t : uploads) t.join();
    for (int s : statuses) EXPECT_EQ(s, 200);
    long peak = proc_kb(demo.server.pid(), "VmHWM");
    // Held whole, four uploads would cost more than 120 MB; streamed, a few buffers.
    EXPECT_LT(peak - before, 40'000) << "peak resident memory grew by " << (peak - before) << " kB";
    auto stored = common::read_file(demo.server.data_dir() / "photos" / "10_10_21_10_3.jpg");
    ASSERT_TRUE(stored);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two 30 MB strings.
    EXPECT_TRUE(*stored == jpeg) << "the stored photo is the upload, byte for byte";
}
