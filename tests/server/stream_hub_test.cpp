/*
 * Runs a StreamHub against a made-up rig and reads its event stream through a socket pair, as a
 * page would. The test thread replaces the rig's map and status, the hub fetches them through the
 * StreamSources callbacks, and a thread in Page serves the stream whose bytes next() cuts back
 * into events. Tests build the rig, then the hub, then the page: each is used by the one after it,
 * and destruction runs in reverse.
 */
#include "server/stream_hub.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backends/record_json.h"

using namespace server;
using namespace std::chrono_literals;

namespace {

struct Event {
    std::string name, data;
};

// A rig whose map and status a test changes between steps.
struct Rig {
    // Guards map and status, which the test replaces while the hub may be reading them.
    std::mutex mutex;
    backends::Snapshot map;
    std::shared_ptr<const std::string> status;

    void set(int rf1, int rf2, int battery2) {
        Json channels = {{"1", {{"name", "Vox"}, {"online", true}, {"rf_level", rf1}, {"audio_level", 40}}},
                         {"2", {{"name", "Keys"}, {"online", true}, {"rf_level", rf2}, {"audio_level", 40}, {"battery", battery2}}}};
        Json devices = {{"10.0.0.5", {{"ip", "10.0.0.5"}, {"model", "AD4D"}, {"online", true}, {"channels", channels}}}};
        std::lock_guard lock(mutex);
        map = std::make_shared<const backends::DeviceMap>(backends::device_map_from_json(devices));
        // The clock follows rf1, so a new rf1 also changes now in the status.
        status = std::make_shared<const std::string>(common::dump_json(Json{{"devices", devices}, {"now", 1.0 * rf1}}));
    }
    StreamSources sources() {
        return {[this] { std::lock_guard l(mutex); return map; },
                [this](bool) { std::lock_guard l(mutex); return status; },
                [] { return Json{{"type", "open_list"}, {"alerts", Json::array()}}; }};
    }
};

// One page on the far end of a socket pair, its stream on a thread of its own.
struct Page {
    int fds[2] = {-1, -1};
    std::thread stream;
    std::string buffer;
    Page(StreamHub& hub) {
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        stream = std::thread([this, &hub] {
            RawConnection conn(fds[0]);
            hub.serve(conn, false, 50ms);   // pings notice a page gone soon
        });
    }
    // Shutting down both ends makes the stream's writes fail, so that serve can return. The
    // descriptors are closed only after the join, since the thread uses fds[0] until then.
    ~Page() {
        ::shutdown(fds[1], SHUT_RDWR);
        ::shutdown(fds[0], SHUT_RDWR);
        if (stream.joinable()) stream.join();
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // The next event (nullopt when none came within 5 s).
    std::optional<Event> next() {
        // One read may bring several events or half of one, so whatever follows the first blank
        // line stays in buffer for the next call.
        for (;;) {
            size_t end = buffer.find("\n\n");
            if (end != std::string::npos) {
                std::string block = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                Event e;
                size_t at = 0;
                while (at < block.size()) {
                    size_t nl = block.find('\n', at);
                    std::string line = block.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
                    at = nl == std::string::npos ? block.size() : nl + 1;
                    if (line.starts_with("event: ")) e.name = line.substr(7);
                    if (line.starts_with("data: ")) e.data = line.substr(6);
                }
                if (!e.name.empty()) return e;
                continue;   // a comment or the retry line
            }
            pollfd p{fds[1], POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
            char buf[4096];
            long n = ::read(fds[1], buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            buffer.append(buf, static_cast<size_t>(n));
        }
    }
    // Drops every event before the named one, so calls must follow the order in which the hub
    // sends.
    Event next_named(const std::string& name) {
        for (auto e = next(); e; e = next())
            if (e->name == name) return *e;
        ADD_FAILURE() << "no " << name << " event";
        return {};
    }
};

// base64 back to bytes (the test's own, as atob).
std::string unbase64(const std::string& in) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=') break;
        // Older bits may run off the top of acc, as only the newest byte is taken. For "Zg==", 25
        // and 32 make the 12 bits of 1632; shifted right by 4 that is 102, the letter f, and the 4
        // spare bits are dropped.
        acc = acc << 6 | static_cast<uint32_t>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(acc >> bits & 0xff);
        }
    }
    return out;
}

TEST(StreamHub, ANewStreamGetsItsIdTheAlertsTheCardsAndTheWholeStatusInThatOrder) {
    Rig rig;
    rig.set(80, 70, 4);
    StreamHub hub(rig.sources(), 20ms);
    Page page(hub);
    std::vector<std::string> names;
    for (int i = 0; i < 4; ++i) {
        auto e = page.next();
        ASSERT_TRUE(e);
        names.push_back(e->name);
        if (e->name == "cards") {
            EXPECT_EQ(Json::parse(e->data), Json({"10.0.0.5:1", "10.0.0.5:2"}));
        }
        // The first status is the source's text byte for byte. Reading rig.status needs no lock
        // here, because set is not called again.
        if (e->name == "status") {
            EXPECT_EQ(e->data, *rig.status);
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"hello", "alert", "cards", "status"}));
}

TEST(StreamHub, MetersGoOnlyForTheShownCardsAndStateChangesForEveryCard) {
    Rig rig;
    rig.set(80, 70, 4);
    StreamHub hub(rig.sources(), 20ms);
    Page page(hub);
    const std::string id = Json::parse(page.next_named("hello").data)["id"];
    page.next_named("status");
    page.next_named("mr");   // the first step sends every card, none shown yet
    // A card the rig does not have is accepted beside a real one, and must add no entry to the
    // frames checked below.
    ASSERT_TRUE(hub.show_cards(id, {"10.0.0.5:2", "10.0.0.9:1"}));
    EXPECT_FALSE(hub.show_cards("no such stream", {"10.0.0.5:1"}));
    rig.set(20, 30, 1);   // both cards' meters move at once, and card 2's battery
    bool saw_delta = false, saw_meters = false;
    // The delta and the meter frame may come in either order, so read on until both were seen.
    while (!(saw_delta && saw_meters)) {
        auto e = page.next();
        ASSERT_TRUE(e) << "the change never came";
        if (e->name == "delta") {
            Json d = Json::parse(e->data);
            if (!d.contains("s")) continue;   // the clock alone
            EXPECT_EQ(d["s"], Json::parse(R"({"devices": {"10.0.0.5": {"channels": {"2": {"battery": 1}}}}})"));
            saw_delta = true;
        } else if (e->name == "m") {
            auto frame = read_meter_frame(unbase64(e->data));
            ASSERT_TRUE(frame);
            ASSERT_EQ(frame->entries.size(), 1u) << "only the shown card";
            EXPECT_EQ(frame->entries[0].index, 1);
            EXPECT_EQ(frame->entries[0].values.rf, 30);
            saw_meters = true;
        }
    }
}

TEST(StreamHub, AnAlertGoesOutAtOnceNotAtTheNextStep) {
    Rig rig;
    rig.set(80, 70, 4);
    StreamHub hub(rig.sources(), 1h);   // after the first, no step comes in this test
    Page page(hub);
    // Reads past the opening alert event with its open_list; otherwise the wait below would take
    // that one for the published alert.
    page.next_named("status");
    hub.publish_alert(Json{{"type", "open"}, {"alert", {{"id", 7}, {"card", "10.0.0.5:2"}}}});
    Event e = page.next_named("alert");
    EXPECT_EQ(Json::parse(e.data)["alert"]["id"], 7);
}

}  // namespace
