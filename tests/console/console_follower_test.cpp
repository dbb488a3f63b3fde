// The followers and discovery against the simulator's consoles, over real sockets on
// loopback (and on show-network addresses inside the private namespace).
#include "console/console_follower.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "console/finder.h"
#include "console/sockets.h"
#include "common/json.h"
#include "sim/console_peers.h"
#include "sim/rig.h"
#include "support/netns.h"
#include "support/wait.h"

namespace console {
namespace {

using namespace std::chrono_literals;

// A scene store in memory, called from the follower thread while the test reads it.
class Scenes {
public:
    // The set holds the scenes that exist. The default covers numbers 1 to 3, as recalled by most
    // tests here; an empty set makes each reported scene a missing one, which the lockstep tests
    // rely on.
    explicit Scenes(std::set<int64_t> numbers = {1, 2, 3}) : numbers_(std::move(numbers)) {}
    // Read by the follower thread without the mutex, so it has to be atomic.
    std::atomic<bool> allow{true};

    // The callbacks are given by position: may recall, exists, recall, store. Each captures this,
    // so a Scenes must outlive the follower using it. The tests declare it before the follower,
    // and locals are destroyed in reverse order.
    SceneActions actions() {
        return {
            [this] { return allow.load(); },
            [this](int64_t n) {
                std::lock_guard lock(mutex_);
                return numbers_.count(n) > 0;
            },
            [this](int64_t n) {
                std::lock_guard lock(mutex_);
                // Noted before the existence check, so an attempt to recall a missing scene also
                // shows up in recalled(), even though it answers 404.
                recalled_.push_back(n);
                return numbers_.count(n) ? 200 : 404;
            },
            [this](int64_t n, const std::optional<std::string>& name) {
                std::lock_guard lock(mutex_);
                stored_.emplace_back(n, name);
                // From here on the number exists, so a later question about the same scene finds
                // it. The name is kept as an optional to tell "no name given" from a name.
                numbers_.insert(n);
                return true;
            },
        };
    }
    // Returns a copy taken under the lock, as the follower thread may append at any moment. Two
    // calls can therefore give different lists.
    std::vector<int64_t> recalled() {
        std::lock_guard lock(mutex_);
        return recalled_;
    }
    std::vector<std::pair<int64_t, std::optional<std::string>>> stored() {
        std::lock_guard lock(mutex_);
        return stored_;
    }

private:
    std::mutex mutex_;
    std::set<int64_t> numbers_;
    std::vector<int64_t> recalled_;
    std::vector<std::pair<int64_t, std::optional<std::string>>> stored_;
};

// Polls until pred holds, at most limit.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    return support::wait_until(pred, limit);
}

// Sets only the scene callbacks and leaves the other hooks at their defaults. The result refers to
// scenes rather than owning it.
FollowerHooks hooks(Scenes& scenes) {
    FollowerHooks h;
    h.scenes = scenes.actions();
    return h;
}

// Binding to port 0 lets the kernel choose. The number is read while the socket is still open, and
// the socket goes away on return so that the follower can bind the port itself.
int free_udp_port() {
    std::error_code ec;
    common::Fd fd = common::open_udp("127.0.0.1", 0, {}, ec);
    return common::bound_port(fd.get());
}

// Gives an empty string when the result holds something other than text, so a comparison fails
// with a readable message instead of throwing from std::get.
std::string text_of(const ReportResult& r) {
    auto* s = std::get_if<std::string>(&r);
    return s ? *s : "";
}

// One console of each transport, recalled by its own scene numbers (from 1).
struct Console {
    std::function<void(int scene)> recall;
    // Wait for this before recalling: a console reports to the followers it has at that moment.
    std::function<bool()> ready;   // the follower is subscribed or connected
    ConsoleSettings settings;
    std::string seen_addr;         // how the list of heard messages shows a report
    // Keeps the simulator alive under one type for all transports. A shared_ptr<void> still
    // destroys the real object, and a test that needs the simulator's own methods casts it back
    // with static_pointer_cast.
    std::shared_ptr<void> peer;
};

// Starts an OSC console on loopback and wraps it as a Console. Any port in config is replaced by
// 0, so the settings must use the port the simulator reports after start.
Console osc_console(sim::OscConsoleConfig config = {}) {
    config.port = 0;
    auto peer = std::make_shared<sim::OscConsole>(config);
    std::string error;
    EXPECT_TRUE(peer->start(error)) << error;
    Console c;
    // The OSC console counts from index 0 and the tests from scene 1: recall(3) moves it to index
    // 2.
    c.recall = [peer](int scene) { peer->recall(scene - 1); };
    // A polling follower subscribes with /xremote, so once the peer has heard that, it has
    // somewhere to send its reports.
    c.ready = [peer] {
        auto heard = peer->heard();
        return std::find(heard.begin(), heard.end(), "/xremote") != heard.end();
    };
    c.settings.osc = true;
    c.settings.addr = "127.0.0.1:" + std::to_string(peer->port());
    c.seen_addr = std::string(DEFAULT_SCENE_ADDR);
    c.peer = peer;
    return c;
}

// A Yamaha console given names speaks the older form, whose lines carry them.
Console tcp_console(sim::TcpConsoleKind kind, std::shared_ptr<sim::TcpConsole>* keep = nullptr,
                    std::map<int, std::string> names = {}) {
    auto model = names.empty() ? sim::YamahaModel::cl : sim::YamahaModel::legacy;
    auto peer = std::make_shared<sim::TcpConsole>(sim::TcpConsoleConfig{kind, "127.0.0.1", 0, model, names});
    std::string error;
    EXPECT_TRUE(peer->start(error)) << error;
    Console c;
    c.recall = [peer](int scene) { peer->recall(scene); };
    // The reconnect test uses this again after a restart, so it relies on a count of the
    // connections open now, not of all those ever taken.
    c.ready = [peer] { return peer->connections() == 1; };
    c.settings.osc = true;
    c.settings.family = kind == sim::TcpConsoleKind::yamaha ? "yamaha" : "ah";
    c.settings.addr = "127.0.0.1:" + std::to_string(peer->port());
    // The Yamaha line has scene 3 written into it, so it only matches in a test whose last recall
    // is scene 3. The other family shows the same address whatever the scene.
    c.seen_addr = kind == sim::TcpConsoleKind::yamaha ? "NOTIFY sscurrent_ex MIXER:Lib/Scene 3"
                                                      : std::string(MIDI_SEEN_ADDRESS);
    c.peer = peer;
    // Hands out the typed pointer for tests that stop and restart the console or read the lines it
    // received.
    if (keep) *keep = peer;
    return c;
}

// Returns factories rather than running consoles, so each loop iteration gets a fresh simulator
// with no scenes or connections left from the one before.
std::vector<std::pair<std::string, std::function<Console()>>> every_transport() {
    return {
        {"osc", [] { return osc_console(); }},
        {"yamaha", [] { return tcp_console(sim::TcpConsoleKind::yamaha); }},
        {"ah", [] { return tcp_console(sim::TcpConsoleKind::allen_heath); }},
    };
}

TEST(ConsoleFollower, RecallsTheScenesTheConsoleRecallsOnEveryTransport) {
    for (const auto& [name, make] : every_transport()) {
        SCOPED_TRACE(name);
        Scenes scenes;
        Console console = make();
        ConsoleFollower follower(hooks(scenes));
        ASSERT_TRUE(follower.start(console.settings));   // no offset stored: each transport's default
        ASSERT_TRUE(eventually(console.ready));
        // Each recall is waited for before the next, which fixes the order. The OSC console
        // already stands at index 0 when first polled, so scene 1 may be recalled before
        // recall(1); the repeat adds nothing and the list is still 1, 2, 3.
        for (int scene = 1; scene <= 3; ++scene) {
            console.recall(scene);
            EXPECT_TRUE(eventually([&] { return scenes.recalled().size() >= static_cast<size_t>(scene); }, 2s)) << scene;
        }
        EXPECT_EQ(scenes.recalled(), (std::vector<int64_t>{1, 2, 3}));
        FollowerReport r = follower.report();
        EXPECT_EQ(r.n, 3);
        EXPECT_EQ(text_of(r.result), "recalled");
        // The target is the bare address, without the port that the settings carry.
        EXPECT_EQ(r.target, "127.0.0.1");
        EXPECT_TRUE(r.heard);
        auto seen = follower.seen();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().addr, console.seen_addr);
        follower.stop();
        // Checked without waiting: stop() has to have ended the follower by the time it returns.
        EXPECT_FALSE(follower.running());
    }
}

// The follower has heard addr with the integer val.
bool heard(const ConsoleFollower& follower, const std::string& addr, int64_t val) {
    for (const auto& e : follower.seen())
        if (e.addr == addr && e.val == SeenValue{val}) return true;
    return false;
}

TEST(ConsoleFollower, AnX32InCueModeRecallsNoSceneByACuesNumber) {
    Scenes scenes;
    sim::OscConsoleConfig config;
    config.show_control = SHOW_CUES;
    Console console = osc_console(config);
    auto peer = std::static_pointer_cast<sim::OscConsole>(console.peer);
    ConsoleFollower follower(hooks(scenes));
    ASSERT_TRUE(follower.start(console.settings));
    // The mode has to be known before the positions are sent, or the test would not show that it
    // is the mode that holds the recalls back.
    ASSERT_TRUE(eventually([&] { return heard(follower, "/-prefs/show_control", SHOW_CUES); }));
    peer->recall(1);   // cue 1 and cue 2: scenes 2 and 3 exist, and must not be recalled
    peer->recall(2);
    // Waiting for the second position gives the empty list below its meaning; without it the check
    // could pass because nothing had arrived yet.
    ASSERT_TRUE(eventually([&] { return heard(follower, std::string(DEFAULT_SCENE_ADDR), 2); }));
    EXPECT_TRUE(scenes.recalled().empty());
    EXPECT_FALSE(follower.report().n);

    // In scene mode the same position is scene index 2: the follower asks again and follows.
    peer->set_show_control(SHOW_SCENES);
    ASSERT_TRUE(eventually([&] { return !scenes.recalled().empty(); }));
    // Only the current position is followed after the switch: index 2 gives scene 3, and the
    // earlier position 1 is not made up for as scene 2.
    EXPECT_EQ(scenes.recalled(), (std::vector<int64_t>{3}));
}

TEST(ConsoleFollower, YamahaModelsAndBanksRecallTheSceneTheConsoleShows) {
    struct Recall {
        int scene;
        // A recall written with a number alone, such as {30}, is one in bank A.
        char bank = 'A';
    };
    struct Case {
        sim::YamahaModel model;
        char bank;                    // the follower's setting
        std::vector<Recall> recalls;  // on the console, in order
        std::vector<int64_t> want;
        std::string asked;            // a line of the greeting
    };
    // Where a model has banks, only the follower's own bank counts. On the first TF case the
    // console goes A30, B12, A31 and bank A gives {30, 31}; with the setting B, the recalls A30,
    // B12 give {12}.
    const Case cases[] = {
        {sim::YamahaModel::tf, 'A', {{30}, {12, 'B'}, {31}}, {30, 31}, "sscurrent_ex scene_a"},
        {sim::YamahaModel::tf, 'B', {{30}, {12, 'B'}}, {12}, "sscurrent_ex scene_b"},
        {sim::YamahaModel::rivage, 'A', {{8}, {9}}, {8, 9}, "sscurrent_ex MIXER:Lib/Scene"},
        {sim::YamahaModel::legacy, 'A', {{2}}, {2}, "sscurrent_ex MIXER:Lib/Scene"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked + " " + c.bank);
        auto peer = std::make_shared<sim::TcpConsole>(sim::TcpConsoleConfig{sim::TcpConsoleKind::yamaha, "127.0.0.1", 0, c.model});
        std::string error;
        ASSERT_TRUE(peer->start(error)) << error;
        // Every number in the table exists here, so a recall left out was skipped for its bank and
        // not because the scene is missing.
        Scenes scenes({2, 8, 9, 12, 30, 31});
        ConsoleFollower follower(hooks(scenes));
        ConsoleSettings s;
        s.osc = true;
        s.family = "yamaha";
        s.addr = "127.0.0.1:" + std::to_string(peer->port());
        s.bank = c.bank;
        ASSERT_TRUE(follower.start(s));
        // The greeting is two lines. Once the console has both, the follower is connected and has
        // asked its questions, so the recalls can begin.
        ASSERT_TRUE(eventually([&] { return peer->lines().size() == 2; }));
        for (const auto& r : c.recalls) peer->recall(r.scene, r.bank);
        // The last recall of each case is a wanted one, so when the count is reached, an earlier
        // recall that should have been skipped would already be in the list and fail the
        // comparison.
        ASSERT_TRUE(eventually([&] { return scenes.recalled().size() >= c.want.size(); }));
        EXPECT_EQ(scenes.recalled(), c.want);
        auto lines = peer->lines();
        // Looks for the line anywhere in the greeting; which of the two questions comes first is
        // not checked here.
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.asked), lines.end());
    }
}

TEST(ConsoleFollower, StoresAndEditsOnAYamahaConsoleAreNoRecalls) {
    auto peer = std::make_shared<sim::TcpConsole>(sim::TcpConsoleConfig{});
    std::string error;
    ASSERT_TRUE(peer->start(error)) << error;
    // With no scenes at all, each report taken as a recall creates one, so stored() lists exactly
    // what the follower took for a recall.
    Scenes scenes(std::set<int64_t>{});
    ConsoleFollower follower(hooks(scenes));
    ConsoleSettings s;
    s.osc = true;
    s.family = "yamaha";
    s.addr = "127.0.0.1:" + std::to_string(peer->port());
    s.store = true;   // lockstep: a missing scene is created under the name the console gives
    ASSERT_TRUE(follower.start(s));
    ASSERT_TRUE(eventually([&] { return peer->connections() == 1; }));
    peer->recall(4);
    peer->store(7);   // the console's scene 7 written: no scene to follow
    peer->edit();     // scene 4 modified: still scene 4
    // Serves as the end marker. Reports come in order over the one connection, so once scene 5 is
    // stored, the store of 7 and the edit of 4 have been dealt with and would show between 4 and
    // 5.
    peer->recall(5);
    ASSERT_TRUE(eventually([&] { return scenes.stored().size() >= 2; }));
    using Stored = std::pair<int64_t, std::optional<std::string>>;
    EXPECT_EQ(scenes.stored(), (std::vector<Stored>{{4, std::nullopt}, {5, std::nullopt}}));
}

// Names arrive as the console wrote them in UTF-8: an X32 answering in bundles, nested, and
// an older Yamaha peer that sends the name on its line.
TEST(ConsoleFollower, LockstepScenesGetTheConsolesUtf8Names) {
    // The two bytes of é in UTF-8. A hex escape takes in as many hex digits as follow it, so text
    // added straight after \xA9 may need a separate string literal.
    const std::string cafe = "Caf\xC3\xA9";
    sim::OscConsoleConfig config;
    config.bundles = true;
    config.scene_names = {{4, cafe}};   // index 4 is scene 5
    Console x32 = osc_console(config);
    std::shared_ptr<sim::TcpConsole> peer;
    Console yamaha = tcp_console(sim::TcpConsoleKind::yamaha, &peer, {{5, cafe}});
    for (Console* console : {&x32, &yamaha}) {
        SCOPED_TRACE(console->settings.family);
        // Scene 1 exists because the X32 stands at index 0 when first polled. With an empty set,
        // lockstep would store scene 1 first and the expected list would no longer hold only scene
        // 5.
        Scenes scenes({1});
        ConsoleFollower follower(hooks(scenes));
        // Has to be set before start(), which is what hands the settings to the follower.
        console->settings.store = true;
        ASSERT_TRUE(follower.start(console->settings));
        ASSERT_TRUE(eventually(console->ready));
        console->recall(5);
        ASSERT_TRUE(eventually([&] { return !scenes.stored().empty(); }));
        using Stored = std::pair<int64_t, std::optional<std::string>>;
        EXPECT_EQ(scenes.stored(), (std::vector<Stored>{{5, cafe}}));
    }
}

TEST(ConsoleFollower, WithRemoteRecallOffHearsTheConsoleButRecallsNothing) {
    Scenes scenes;
    scenes.allow = false;
    Console console = osc_console();
    ConsoleFollower follower(hooks(scenes));
    ASSERT_TRUE(follower.start(console.settings));
    ASSERT_TRUE(eventually(console.ready));
    console.recall(3);
    // The list of heard messages keeps the console's raw value, so recall(3) appears as index 2
    // and not as scene 3.
    ASSERT_TRUE(eventually([&] {
        auto seen = follower.seen();
        return !seen.empty() && seen.back().val == SeenValue{int64_t{2}};
    }));
    EXPECT_TRUE(follower.report().heard);
    // A report that was heard but not allowed leaves n unset, which tells it apart from a recall.
    EXPECT_FALSE(follower.report().n);
    EXPECT_TRUE(scenes.recalled().empty());
}

TEST(ConsoleFollower, PollingTakesReportsOnlyFromTheConsoleItPolls) {
    Scenes scenes;
    Console console = osc_console();
    auto peer = std::static_pointer_cast<sim::OscConsole>(console.peer);
    ConsoleFollower follower(hooks(scenes));
    ASSERT_TRUE(follower.start(console.settings));
    // Also makes sure the follower has contacted the console, so that subscriber_ports() below has
    // an entry to read.
    ASSERT_TRUE(eventually([&] { return scenes.recalled().size() == 1; }));   // the first poll: index 0
    std::error_code ec;
    // A second loopback address, so the stranger differs from the polled console by its IP address
    // and not just by its port.
    common::Fd stranger = common::open_udp("127.0.0.2", 0, {}, ec);
    ASSERT_TRUE(stranger) << ec.message();
    auto follower_port = peer->subscriber_ports().at(0);
    // Sent straight to the follower's own socket with a valid report of index 2. If it were
    // accepted, scene 3, which exists, would be recalled.
    common::send_datagram(stranger.get(), *common::ipv4_endpoint("127.0.0.1", static_cast<uint16_t>(follower_port)),
                  encode_osc(DEFAULT_SCENE_ADDR, {int32_t{2}}));
    console.recall(2);   // sent after the stranger's report
    ASSERT_TRUE(eventually([&] { return follower.report().n == 2; }));
    // Scene 2 has arrived after the stranger's report on the same socket, so the absence of 3
    // means the report was dropped and not merely late.
    EXPECT_EQ(scenes.recalled(), (std::vector<int64_t>{1, 2}));
}

TEST(ConsoleFollower, TheSameSceneReportedTwiceRecallsOnce) {
    for (const auto& [name, make] : every_transport()) {
        SCOPED_TRACE(name);
        Scenes scenes;
        Console console = make();
        ConsoleFollower follower(hooks(scenes));
        ASSERT_TRUE(follower.start(console.settings));
        ASSERT_TRUE(eventually(console.ready));
        console.recall(2);
        console.recall(2);
        console.recall(3);   // arrives after both repeats
        ASSERT_TRUE(eventually([&] { return follower.report().n == 3; }));
        auto recalled = scenes.recalled();
        // Counts only scene 2, because the full list differs by transport: the OSC console can add
        // scene 1 from the first poll.
        EXPECT_EQ(std::count(recalled.begin(), recalled.end(), 2), 1);
    }
}

TEST(ConsoleFollower, LockstepCreatesMissingScenesNamedByTheConsole) {
    Scenes scenes(std::set<int64_t>{});
    sim::OscConsoleConfig config;
    config.scene_names = {{4, "Verse Two"}};
    Console console = osc_console(config);
    console.settings.store = true;
    ConsoleFollower follower(hooks(scenes));
    ASSERT_TRUE(follower.start(console.settings));
    ASSERT_TRUE(eventually(console.ready));
    // The first poll finds the console at index 0: scene 1 is created without a name.
    ASSERT_TRUE(eventually([&] { return scenes.stored().size() == 1; }));
    console.recall(5);   // index 4, named by the console
    ASSERT_TRUE(eventually([&] { return scenes.stored().size() == 2; }));
    console.recall(7);   // index 6, which has no name
    ASSERT_TRUE(eventually([&] { return scenes.stored().size() == 3; }));

    using Stored = std::pair<int64_t, std::optional<std::string>>;
    EXPECT_EQ(scenes.stored(), (std::vector<Stored>{{1, std::nullopt}, {5, "Verse Two"}, {7, std::nullopt}}));
    // A scene created in lockstep is stored only; it is not recalled as well.
    EXPECT_TRUE(scenes.recalled().empty());
    FollowerReport r = follower.report();
    // The report gives both counts: idx is the console's index from 0, stored the scene number
    // from 1, here 6 and 7.
    EXPECT_EQ(r.idx, 6);
    EXPECT_EQ(r.stored, 7);
    EXPECT_EQ(text_of(r.result), "created");
}

TEST(ConsoleFollower, ListenModeFollowsAConsoleThatSendsToThePort) {
    Scenes scenes;
    // Chosen up front because both sides need it: the console as the port to push to, the follower
    // as the port to listen on.
    const int port = free_udp_port();
    sim::OscConsoleConfig config;
    config.port = 0;
    config.push_host = "127.0.0.1";
    config.push_port = port;
    sim::OscConsole peer(config);
    std::string error;
    ASSERT_TRUE(peer.start(error)) << error;
    ConsoleSettings s;
    s.osc = true;
    s.mode = "listen";   // no family: digico, which counts scenes from 0
    s.listen_port = port;
    ConsoleFollower follower(hooks(scenes));
    ASSERT_TRUE(follower.start(s));
    // The follower sends nothing in listen mode; repeat until its socket is up.
    ASSERT_TRUE(eventually([&] {
        // A datagram sent before the socket is bound is lost, hence the recall inside the polled
        // condition. Extra repeats do no harm, since the same scene reported again is not recalled
        // again.
        peer.recall(0);
        return scenes.recalled().size() == 1;
    }));
    peer.recall(2);
    ASSERT_TRUE(eventually([&] { return scenes.recalled().size() == 2; }));
    // Positions 0 and 2 from the console become scenes 1 and 3.
    EXPECT_EQ(scenes.recalled(), (std::vector<int64_t>{1, 3}));
    // There is no console to address in this mode, so no target is reported, and the console has
    // heard nothing from the follower.
    EXPECT_FALSE(follower.report().target);
    EXPECT_TRUE(peer.heard().empty());
}

TEST(ConsoleFollower, ABusyListenPortIsReportedAndTheFollowerEnds) {
    std::error_code ec;
    common::Fd holder = common::open_udp("", 0, {}, ec);
    ASSERT_TRUE(holder);
    ConsoleSettings s;
    s.osc = true;
    s.mode = "listen";
    s.listen_port = common::bound_port(holder.get());
    Scenes scenes;
    ConsoleFollower follower(hooks(scenes));
    // start() succeeds even though the port is taken. The failure shows later, when the follower
    // ends by itself and leaves the reason in its report.
    ASSERT_TRUE(follower.start(s));
    ASSERT_TRUE(eventually([&] { return !follower.running(); }));
    EXPECT_TRUE(text_of(follower.report().result).starts_with("listen bind failed: ")) << text_of(follower.report().result);
    EXPECT_TRUE(follower.report().ts);

    holder.reset();   // once the port is free, a restart listens
    // The same follower is started again after ending by itself, with no stop() in between.
    ASSERT_TRUE(follower.start(s));
    // Expects the wait to time out, so a passing run takes the full 300 ms. A follower that failed
    // to bind again would end within it.
    EXPECT_FALSE(eventually([&] { return !follower.running(); }, 300ms));
}

TEST(ConsoleFollower, TcpFollowersReconnectWhenTheConsoleComesBack) {
    for (auto kind : {sim::TcpConsoleKind::yamaha, sim::TcpConsoleKind::allen_heath}) {
        std::shared_ptr<sim::TcpConsole> peer;
        Console console = tcp_console(kind, &peer);
        SCOPED_TRACE(console.settings.family);
        Scenes scenes;
        ConsoleFollower follower(hooks(scenes));
        ASSERT_TRUE(follower.start(console.settings));
        ASSERT_TRUE(eventually(console.ready));
        console.recall(1);
        ASSERT_TRUE(eventually([&] { return scenes.recalled().size() == 1; }));

        peer->stop();   // switched off: refused until it is back
        std::string prefix = kind == sim::TcpConsoleKind::yamaha ? "yamaha: " : "a&h: ";
        // The lost connection is reported under the family's prefix. Waiting for it proves that
        // the follower noticed before the console is brought back.
        ASSERT_TRUE(eventually([&] { return text_of(follower.report().result).starts_with(prefix); }));
        std::string error;
        // The follower keeps the address and port it was started with, so the simulator has to
        // return on the same port.
        ASSERT_TRUE(peer->start(error)) << error;
        // Allows more than the usual 5 s, since the follower first has to make a new attempt to
        // connect.
        ASSERT_TRUE(eventually(console.ready, 6s));
        console.recall(2);
        ASSERT_TRUE(eventually([&] { return scenes.recalled().size() == 2; }));
        // The Yamaha console answers the greeting with scene 1 again: not recalled twice.
        EXPECT_EQ(scenes.recalled(), (std::vector<int64_t>{1, 2}));
        // The console's lines carry over the restart, so two full greetings in a row show that the
        // follower asks both questions again on each connection.
        if (kind == sim::TcpConsoleKind::yamaha) {
            const std::vector<std::string> greeting = {"sscurrent_ex MIXER:Lib/Scene", "sscurrent_ex scene_a"};
            std::vector<std::string> twice = greeting;
            twice.insert(twice.end(), greeting.begin(), greeting.end());
            EXPECT_EQ(peer->lines(), twice);
        }
    }
}

TEST(ConsoleFollower, StartsNothingWithoutAConsoleToAddress) {
    Scenes scenes;
    ConsoleFollower follower(hooks(scenes));
    ConsoleSettings s;
    s.osc = true;
    s.family = "yamaha";   // a TCP console needs an address
    // Refused at once by the return value, with no follower left running, unlike a busy listen
    // port, which is found out after the start.
    EXPECT_FALSE(follower.start(s));
    EXPECT_FALSE(follower.running());
}

// Consoles on a show network made inside the private namespace: one test, as the consoles
// share the discovery ports.
TEST(ConsoleDiscovery, FindsConsolesAndFollowsOneByName) {
    if (!support::in_private_namespace()) GTEST_SKIP() << "needs a private network namespace";
    ASSERT_TRUE(support::add_loopback_address("10.77.5.1", 24));
    // The simulators bind to these addresses, so they must exist before any of them starts.
    for (const char* ip : {"10.77.5.20", "10.77.5.21", "10.77.5.22"}) ASSERT_TRUE(support::add_loopback_address(ip));
    std::string error;
    auto osc_at = [](const char* ip, const char* name, const char* model, const char* fw) {
        sim::OscConsoleConfig c;
        c.ip = ip;
        c.hears_broadcast = true;
        c.name = name;
        c.model = model;
        c.fw = fw;
        return c;
    };
    sim::OscConsoleConfig foh_config = osc_at("10.77.5.20", "FOH", "X32", "4.06");
    foh_config.garbage_first = true;
    sim::OscConsole foh(foh_config);
    sim::OscConsole monitors(osc_at("10.77.5.22", "", "M32", ""));   // no name: shown by its address
    sim::WingConfig wing_config;
    wing_config.ip = "10.77.5.21";
    wing_config.hears_broadcast = true;
    wing_config.blank_ip_field = true;   // the sender's address stands in
    sim::WingResponder wing(wing_config);
    ASSERT_TRUE(foh.start(error)) << error;
    ASSERT_TRUE(monitors.start(error)) << error;
    ASSERT_TRUE(wing.start(error)) << error;

    DiscoveryOptions quick;
    quick.window_s = 0.5;
    // Each search lists its own kind: the WING is missing here although it is already running, and
    // the two X32-family consoles are missing from discover_wing below.
    EXPECT_EQ(discover_consoles(quick), (std::vector<ConsoleRecord>{{"10.77.5.20", "FOH", "X32", "4.06"},
                                                                    {"10.77.5.22", "10.77.5.22", "M32", ""}}));
    EXPECT_EQ(discover_wing(quick), (std::vector<ConsoleRecord>{{"10.77.5.21", "WING-FOH", "WING", "3.0.5"}}));

    Scenes scenes;
    ConsoleFollower follower(hooks(scenes));
    ConsoleSettings s;
    s.osc = true;
    // Only a name is given and no address, so the follower has to find the console by discovery;
    // the target checked below is the address it found.
    s.name = "FOH";
    ASSERT_TRUE(follower.start(s));
    ASSERT_TRUE(eventually([&] { return scenes.recalled().size() == 1; }));   // the first poll: index 0
    foh.recall(1);
    ASSERT_TRUE(eventually([&] { return scenes.recalled().size() == 2; }));
    EXPECT_EQ(follower.report().target, "10.77.5.20");
    EXPECT_FALSE(follower.report().unresolved);

    s.name = "Nobody";
    // Started over a running follower with new settings. The checks below also show that the
    // address found for FOH does not linger in the report once the new name cannot be resolved.
    ASSERT_TRUE(follower.start(s));
    ASSERT_TRUE(eventually([&] { return follower.report().unresolved; }));
    EXPECT_FALSE(follower.report().target);
}

// A rig file's console, recalled by the rig's script.
TEST(ConsoleRig, ARigFileConsoleRecallsScenesFromItsScript) {
    std::string error;
    sim::RigConfig config = sim::rig_from_json(common::parse_json(R"({
        "consoles": [{"kind": "ah", "ip": "127.0.0.1"}],
        "events": [{"at_s": 0, "ip": "127.0.0.1", "kind": "scene", "scene": 130}]})"), error);
    ASSERT_TRUE(error.empty()) << error;
    sim::Rig rig(config);
    ASSERT_TRUE(rig.start(error)) << error;
    // Only scene 130 exists. It lies above 128, so it cannot be expressed by a MIDI program number
    // alone and tests the bank as well: 130 - 1 = 1 * 128 + 1.
    Scenes scenes({130});
    ConsoleFollower follower(hooks(scenes));
    ConsoleSettings s;
    s.osc = true;
    s.family = "ah";
    s.addr = "127.0.0.1";   // the family's own port
    ASSERT_TRUE(follower.start(s));
    // The console sends a recall to the connections it has: the follower's is taken first.
    ASSERT_TRUE(eventually([&] { return rig.console_connections("127.0.0.1") == 1; }));
    EXPECT_TRUE(rig.apply(config.events[0]));   // bank 1, program 1
    ASSERT_TRUE(eventually([&] { return scenes.recalled().size() == 1; }));
    EXPECT_EQ(scenes.recalled()[0], 130);
    // An event for an address without a console is refused by the return value. The fields left
    // out of the braces keep their defaults.
    EXPECT_FALSE(rig.apply({0, "127.0.0.9", "scene"}));   // no console there
}

TEST(ConsoleRig, ARigFileNamesTheYamahaModelAndTheBankOfARecall) {
    std::string error;
    sim::RigConfig config = sim::rig_from_json(common::parse_json(R"({
        "consoles": [{"kind": "yamaha", "ip": "127.0.0.3", "model": "tf"}],
        "events": [{"at_s": 0, "ip": "127.0.0.3", "kind": "scene", "scene": 30},
                   {"at_s": 0, "ip": "127.0.0.3", "kind": "scene", "scene": 12, "bank": "B"}]})"), error);
    ASSERT_TRUE(error.empty()) << error;
    sim::Rig rig(config);
    ASSERT_TRUE(rig.start(error)) << error;
    // Both scenes exist, so if 30 is not recalled, the reason is its bank.
    Scenes scenes({12, 30});
    ConsoleFollower follower(hooks(scenes));
    ConsoleSettings s;
    s.osc = true;
    s.family = "yamaha";
    s.addr = "127.0.0.3";
    s.bank = 'B';
    ASSERT_TRUE(follower.start(s));
    // The console has taken the connection once it answers the greeting (an ERROR line for the
    // library's question, which a TF does not keep).
    ASSERT_TRUE(eventually([&] { return !follower.seen().empty(); }));
    // The library question goes out before the one about the bank, so its refusal is the first
    // thing heard.
    EXPECT_TRUE(follower.seen()[0].addr.starts_with("ERROR")) << follower.seen()[0].addr;
    EXPECT_TRUE(rig.apply(config.events[0]));   // scene_a 30: another bank
    // Sent second on purpose: when scene 12 has been recalled, the bank A event has already passed
    // through the same connection, and the exact comparison would show it.
    EXPECT_TRUE(rig.apply(config.events[1]));   // scene_b 12
    ASSERT_TRUE(eventually([&] { return !scenes.recalled().empty(); }));
    EXPECT_EQ(scenes.recalled(), (std::vector<int64_t>{12}));
}

}  // namespace
}  // namespace console
