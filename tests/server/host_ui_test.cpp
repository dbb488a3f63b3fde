// The server reaches the host's desktop only through the HostUi it was given: the show-file
// dialogs of the routes and the desktop notices of the live tick go to the recording fake.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "backends/multi_client.h"
#include "backends/record_json.h"
#include "common/clock.h"
#include "common/json.h"
#include "server/app.h"
#include "server/in_process_app.h"
#include "server/live.h"
#include "server/server_state.h"
#include "support/http_client.h"
#include "support/recording_host_ui.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace support;

namespace {

// Takes the limit first, so a call reads as a sentence, and returns false when pred has not held
// in time.
template <typename Pred>
bool within(double seconds, Pred pred) {
    return support::wait_seconds(pred, seconds);
}

// One receiver whose only channel goes offline when told to.
class SwitchedBackend : public backends::Backend {
public:
    // The map is built anew on each call, so a change of the flag shows in the next snapshot and
    // leaves those already handed out as they were.
    backends::Snapshot snapshot() override {
        Json map = Json::parse(R"({"10.77.0.11": {"ip": "10.77.0.11", "model": "AD4D", "online": true, "channels": {
            "1": {"name": "Vox 1", "frequency": "507.150 MHz", "battery": 4, "rf_level": 80, "audio_level": 50}}}})");
        // The JSON text gives the channel no online value; it is filled in here. The device itself
        // stays online, so only the card changes.
        map["10.77.0.11"]["channels"]["1"]["online"] = online.load();
        return std::make_shared<const backends::DeviceMap>(backends::device_map_from_json(map));
    }
    bool identify(const std::string&, std::optional<int>) override { return false; }
    void start_polling() override {}
    void stop_polling() override {}

    // Atomic because the test writes it while the state's live tick may be taking a snapshot on
    // another thread.
    std::atomic<bool> online{true};
};

}  // namespace

TEST(HostUiWiring, ShowFileRoutesAskTheHostUiForThePathAndAnswerWhatItChose) {
    TempDir data;
    RecordingHostUi host_ui;
    auto app = testing_server::serve_in_process(data.path(), host_ui);
    ASSERT_TRUE(app);
    const uint16_t port = app->port();

    const std::string chosen = (data.path() / "Gig").string();   // the dialog's answer has no extension
    struct Case {
        common::DialogOutcome answer;
        int status;
        const char* body_has;
    };
    // Only busy changes the HTTP status; cancelled and unavailable answer 200 like a success, so a
    // client has to read the body. The chosen case must stay last: it makes the file the open one,
    // and a later dialog would then start with a current file.
    const Case cases[] = {
        {{common::DialogStatus::cancelled, "", ""}, 200, R"("cancelled": 1)"},
        {{common::DialogStatus::busy, "", ""}, 409, R"("busy": 1)"},
        {{common::DialogStatus::unavailable, "", "No display here."}, 200, "No display here."},
        {{common::DialogStatus::chosen, chosen + ".lrk", ""}, 200, R"("ok": 1)"},
    };
    for (const auto& c : cases) {
        // The answer has to be in place before the request, because the route asks for it while it
        // handles the POST.
        host_ui.answer(c.answer);
        auto reply = http_request(port, "POST", "/show/saveas");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status) << reply->body;
        EXPECT_NE(reply->body.find(c.body_has), std::string::npos) << reply->body;
    }
    // The route really wrote the show file and did not merely report success.
    EXPECT_TRUE(std::filesystem::exists(chosen + ".lrk"));

    // Four requests gave four dialogs, so an outcome that saves nothing still asked once. The
    // first was asked before any file was open, hence its empty current file.
    auto dialogs = host_ui.dialogs();
    ASSERT_EQ(dialogs.size(), 4u);
    EXPECT_EQ(dialogs[0].request.kind, "save");
    EXPECT_EQ(dialogs[0].request.extension, "lrk");
    EXPECT_EQ(dialogs[0].places.show_folder, app->state().show_files.show_folder());
    EXPECT_FALSE(dialogs[0].places.current_file);

    // The saved file is now the open one: a plain save writes there without a dialog, and the
    // next dialog starts at it.
    auto save = http_request(port, "POST", "/show/save");
    ASSERT_TRUE(save);
    EXPECT_NE(save->body.find(R"("ok": 1)"), std::string::npos) << save->body;
    // Still four: the plain save asked nothing.
    EXPECT_EQ(host_ui.dialogs().size(), 4u);
    // A default outcome is enough here, as the test looks at what the dialog was asked and not at
    // the reply's status.
    host_ui.answer({});
    ASSERT_TRUE(http_request(port, "POST", "/show/open"));
    ASSERT_EQ(host_ui.dialogs().size(), 5u);
    EXPECT_EQ(host_ui.dialogs()[4].request.kind, "open");
    EXPECT_EQ(host_ui.dialogs()[4].places.current_file, chosen + ".lrk");
    app->stop();
}

TEST(HostUiWiring, ACardGoingOfflineIsNoticedThroughTheHostUi) {
    TempDir data;
    common::Folders folders{data.path(), data.path(), data.path(), false};
    auto backend = std::make_shared<SwitchedBackend>();
    RecordingHostUi host_ui;
    auto state = std::make_unique<server::ServerState>(folders, 1176, [backend] {
        std::vector<backends::NamedBackend> members;
        members.push_back({"Switched", backend});
        return std::make_shared<backends::MultiClient>(std::move(members));
    }, host_ui);
    state->live().demo = false;
    // Live mode must be set before this call, since the tick runs on its own from here on.
    state->start_history();   // the notifier and the live tick

    // The notice is for a change from online to offline. If the flag were switched before the
    // first frame, the card might never have been seen online and there would be no change to
    // notice.
    ASSERT_TRUE(within(5, [&] { return state->live().frame()->generation >= 1; }));   // the card is seen online
    EXPECT_TRUE(host_ui.notices().empty());
    backend->online = false;
    ASSERT_TRUE(within(5, [&] { return !host_ui.notices().empty(); }));
    auto notice = host_ui.notices().front();
    EXPECT_EQ(notice.title, show::NOTIFY_TITLE);
    // rfind with position 0 can match only at the start, so this tests for a prefix: the notice
    // begins with the channel's name.
    EXPECT_EQ(notice.body.rfind("Vox 1: ", 0), 0u) << notice.body;
}
