/*
 * Checks how the audio code picks inputs, stores which input each card listens to, and shares
 * captures between listeners. The hub tests use a temporary folder with either FakeCapture or a
 * system without capture, so they need no sound hardware. FakeCaptureCounts is declared before the
 * hub, outlives it and shows what was opened and closed. Sound arrives while a test is running, so
 * the tests wait with eventually for a condition instead of sleeping for a fixed time.
 */
#include "audio/dante.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/fake_capture.h"
#include "common/settings_file.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace audio;
using audio_test::FakeCapture;
using audio_test::FakeCaptureCounts;

namespace {

// Waits up to two seconds for cond; the tests then assert on what they waited for.
template <class F>
bool eventually(F cond) {
    return support::wait_until(cond, std::chrono::seconds{2}, std::chrono::milliseconds{10});
}

// Reduces the answer to index and name, so one comparison covers both the choice and its order.
std::vector<std::pair<int, std::string>> picked(const DeviceLists& lists) {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& in : pick_inputs(lists)) out.emplace_back(in.index, in.name);
    return out;
}

}  // namespace

TEST(PickInputs, WindowsListsEachInputOncePerApiAndWasapiWins) {
    DeviceLists lists;
    lists.apis = {{"MME"}, {"Windows DirectSound"}, {"Windows WASAPI"}, {"Windows WDM-KS"}};
    // Each entry is name, API index, input channels and rate. A device's own index is its position
    // in this list, counted from 0.
    lists.devices = {
        {"Microsoft Sound Mapper - Input", 0, 2, 44100},
        {"Microphone (Realtek High Defini", 0, 2, 44100},
        {"Speakers (Realtek)", 0, 0, 44100},
        {"Primary Sound Capture Driver", 1, 2, 44100},
        {"Microphone (Realtek High Definition Audio)", 1, 2, 44100},
        {" Microphone (Realtek High Definition Audio) ", 2, 2, 48000},
        {"Line In (Realtek)", 2, 2, 48000},
        {"Line In (Realtek)", 3, 2, 48000},
        {"Speakers (Realtek)", 2, 0, 48000},
    };
    // The API with index 2 wins, so the microphone at position 5 comes back with its outer spaces
    // trimmed, next to the line input at 6. The copies under the other APIs are left out, and the
    // speakers at 8 drop out for having no input channels. The order is by name, not by position.
    auto want = std::vector<std::pair<int, std::string>>{{6, "Line In (Realtek)"},
                                                         {5, "Microphone (Realtek High Definition Audio)"}};
    EXPECT_EQ(picked(lists), want);
}

TEST(PickInputs, FallsBackToTheFirstApiWithInputsAndFillsMissingValues) {
    DeviceLists lists;
    // WASAPI is listed but has only pseudo-devices and outputs; JACK comes before OSS.
    lists.apis = {{"Windows WASAPI"}, {"OSS"}, {"JACK Audio Connection Kit"}};
    lists.devices = {
        {"microsoft sound mapper", 0, 2, 48000},
        {"Speakers", 0, 0, 48000},
        {"zeta", 2, 0, 0},         // output only
        {"  ", 2, 2, 48000},       // no name
        {"beta", 2, 4, 0},         // no rate: 48 000
        {"Alpha", 2, 2, 96000},
        {"dsp", 1, 2, 44100},
    };
    auto inputs = pick_inputs(lists);
    ASSERT_EQ(inputs.size(), 1u);   // OSS (index 1) is the smallest candidate
    EXPECT_EQ(inputs[0].name, "dsp");

    // dsp was the one OSS input, so without it the choice moves on to JACK. The output-only and
    // the blank-named entries there still do not count, which leaves two.
    lists.devices.pop_back();   // now only JACK has inputs
    inputs = pick_inputs(lists);
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].name, "Alpha");   // by name, ignoring case
    EXPECT_EQ(inputs[1].name, "beta");
    EXPECT_EQ(inputs[1].rate, 48000);
    EXPECT_EQ(inputs[1].channels, 4);
}

TEST(InputsJson, TheToneComesFirstEvenWithoutHardware) {
    support::TempDir dir;
    AudioHub hub(dir.path(), make_no_capture_system());
    // The raw string needs the delimiter j because the tone's name puts a parenthesis right before
    // a quote, which would end a plain one. Comparing text also fixes the order of the members.
    EXPECT_EQ(common::dump_json(hub.devices_answer()),
              R"j({"available": true, "inputs": [{"index": "tone", "name": "Test tone (1 kHz)", "channels": 1, "rate": 24000}]})j");
}

TEST(SetPatch, CleansTheRequestAndSavesAtOnce) {
    support::TempDir dir;
    FakeCaptureCounts counts;
    // An empty optional stands for a field missing from the request, as opposed to an empty text.
    AudioHub hub(dir.path(), std::make_unique<FakeCapture>(audio_test::dante_at(7), counts));
    using O = std::optional<std::string_view>;
    struct Case {
        const char* what;
        O device, channel, name;
        const char* want;   // the card's stored record, "" for no patch
    };
    // Ten characters over the 120 that are kept.
    const std::string long_name(130, 'n');
    // The cases share one hub and one key, so each replaces what the one before stored, and "none"
    // has a patch to remove. The fake lists its device at index 7, which is why 7 gains a name and
    // 3 does not.
    const Case cases[] = {
        {"the tone has no name", "tone", "1", {}, R"({"device": "tone", "channel": 1})"},
        {"digits are an index; a missing channel is 1", "3", {}, {}, R"({"device": 3, "channel": 1})"},
        {"channel text becomes a number", " 3 ", "2", {}, R"({"device": 3, "channel": 2})"},
        {"the listed name is stored", "7", "", {}, R"({"device": 7, "channel": 1, "name": "Dante Virtual Soundcard"})"},
        {"the page's not-found marker goes", "7", "4", " Dante Virtual Soundcard (NOT found) ",
         R"({"device": 7, "channel": 4, "name": "Dante Virtual Soundcard"})"},
        {"other text is kept as given", "hw:1", "2", {}, R"({"device": "hw:1", "channel": 2})"},
        {"names are cut", "7", "1", long_name, ""},
        {"none removes", "none", "1", {}, ""},
        {"an empty device removes", "", {}, {}, ""},
        {"an absent device removes", {}, {}, {}, ""},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(hub.set_patch("10.0.0.1:1", c.device, c.channel, c.name)) << c.what;
        Json saved = common::read_settings(dir.path() / "dante.json");
        ASSERT_TRUE(saved.is_object()) << c.what;
        // Picked out by its name, because its empty want would otherwise be taken to mean that no
        // patch is stored.
        if (c.name && *c.name == long_name) {
            EXPECT_EQ(saved["10.0.0.1:1"]["name"], std::string(120, 'n'));
        } else if (*c.want) {
            EXPECT_EQ(common::dump_json(saved["10.0.0.1:1"]), c.want) << c.what;
        } else {
            EXPECT_FALSE(saved.contains("10.0.0.1:1")) << c.what;
        }
        // The file and the hub's own patches must agree after each request, removals included.
        EXPECT_EQ(saved, hub.patches_json()) << c.what;
    }
}

TEST(SetPatch, RefusesAnEmptyKeyAndABadChannelAndCutsLongKeys) {
    support::TempDir dir;
    AudioHub hub(dir.path(), make_no_capture_system());
    ASSERT_TRUE(hub.set_patch("k", "tone", "2", {}));
    EXPECT_FALSE(hub.set_patch("", "tone", "1", {}));
    EXPECT_FALSE(hub.set_patch("k", "tone", "two", {}));
    EXPECT_EQ(hub.patch_map().at("k").channel, 2);   // unchanged

    // A key of 70 characters is stored under its first 64.
    ASSERT_TRUE(hub.set_patch(std::string(70, 'x'), "tone", "1", {}));
    EXPECT_TRUE(hub.patch_map().count(std::string(64, 'x')));
}

TEST(PatchFile, LoadsWhatItCanAndReadsPlusAsSpace) {
    support::TempDir dir;
    support::write_text(dir.path() / "dante.json",
                        R"({"a": {"device": 7, "channel": 3, "name": "Dante+Virtual+Soundcard"},
                            "b": {"device": "tone"}, "c": {"channel": 1}, "d": [1], "e": {"device": 1.5}})");
    AudioHub hub(dir.path(), make_no_capture_system());
    // c has no device, d is not an object and the device of e is neither a whole number nor text,
    // so just a and b remain. b gets channel 1 by default.
    EXPECT_EQ(common::dump_json(hub.patches_json()),
              R"({"a": {"device": 7, "channel": 3, "name": "Dante Virtual Soundcard"}, "b": {"device": "tone", "channel": 1}})");

    // Every cut of the file loads as data or as nothing, never a crash.
    std::string text = *common::read_file(dir.path() / "dante.json");
    // n stays below the full length, so each cut lacks at least the closing brace and must leave
    // no patches, not even those of the earlier load. The text was read beforehand because the
    // loop overwrites the file.
    for (size_t n = 0; n < text.size(); n += 7) {
        support::write_text(dir.path() / "dante.json", text.substr(0, n));
        hub.reload();
        EXPECT_TRUE(hub.patch_map().empty()) << n;
    }
}

TEST(ResolvePatch, FindsTheDeviceByNameWhenItsIndexMoved) {
    const std::vector<InputEntry> moved = {{5, "Dante Virtual Soundcard", 64, 48000}, {2, "Mic", 1, 48000}};
    const std::vector<InputEntry> gone = {{2, "Mic", 1, 48000}};
    struct Case {
        const char* what;
        Patch patch;
        // A reference, so the two lists above must outlive the cases.
        const std::vector<InputEntry>& inputs;
        bool supported;
        std::string want;
    };
    // The numeric patches all store index 7. A name match in the current list replaces it with 5,
    // provided capture is supported; otherwise 7 stays. The last case carries the name of a listed
    // input to show that this does not turn the tone into a device.
    const Case cases[] = {
        {"found again by name", {7, 1, "Dante Virtual Soundcard"}, moved, true, "5"},
        {"name no longer listed", {7, 1, "Dante Virtual Soundcard"}, gone, true, "7"},
        {"no name keeps the index", {7, 1, ""}, moved, true, "7"},
        {"without capture the index stays", {7, 1, "Dante Virtual Soundcard"}, moved, false, "7"},
        {"the tone is the tone", {std::string("tone"), 1, "Mic"}, moved, true, "tone"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(device_text(resolve_patch(c.patch, c.inputs, c.supported)), c.want) << c.what;
}

TEST(AudioHub, SubscribeOpensTheDeviceFoundByNameAndTakesTheChannel) {
    support::TempDir dir;
    FakeCaptureCounts counts;
    {
        // This hub lives just long enough to save the patch, with the device's name, to the folder
        // the second hub reads.
        AudioHub hub(dir.path(), std::make_unique<FakeCapture>(audio_test::dante_at(7), counts));
        ASSERT_TRUE(hub.set_patch("card:1", "7", "3", {}));
    }
    // The soundcard comes back at index 5 after a restart.
    AudioHub hub(dir.path(), std::make_unique<FakeCapture>(audio_test::dante_at(5), counts));
    // The listener holds its own shares of the list and the mutex, so both last as long as it
    // does.
    auto got = std::make_shared<std::vector<std::string>>();
    auto m = std::make_shared<std::mutex>();
    auto sub = hub.subscribe("card:1", [got, m](std::string_view pcm) {
        std::lock_guard lock(*m);
        got->emplace_back(pcm);
    });
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->rate(), 48000);
    ASSERT_TRUE(eventually([&] { std::lock_guard lock(*m); return !got->empty(); }));
    EXPECT_EQ(counts.last_index, 5);
    // The device is opened with all its 64 channels, and the patched one is taken out of each
    // block.
    EXPECT_EQ(counts.last_channels, 64);
    std::lock_guard lock(*m);
    const std::string& frame = got->front();
    // At 48 000 frames a second, 960 frames are 20 ms of sound.
    ASSERT_EQ(frame.size(), 960u * 2);   // 960 frames at 48 kHz, two bytes each
    // The low byte comes first. 3000 is 0x0BB8, so the bytes are B8 and 0B; without the cast to
    // uint8_t, B8 could be read as negative and spoil the upper half.
    int16_t first = static_cast<int16_t>(static_cast<uint8_t>(frame[0]) | static_cast<uint8_t>(frame[1]) << 8);
    EXPECT_EQ(first, 3000);   // channel 3 of the fake's block

    EXPECT_FALSE(hub.subscribe("card:2", [](std::string_view) {}));   // no patch
}

TEST(AudioHub, ListenersShareOneSourceThatStopsWithTheLastOfThem) {
    support::TempDir dir;
    FakeCaptureCounts counts;
    AudioHub hub(dir.path(), std::make_unique<FakeCapture>(audio_test::dante_at(7), counts));
    ASSERT_TRUE(hub.set_patch("a:1", "7", "2", {}));
    ASSERT_TRUE(hub.set_patch("b:1", "7", "2", {}));   // another card on the same channel
    std::atomic<int> heard_a{0}, heard_b{0};
    auto a = hub.subscribe("a:1", [&](std::string_view) { ++heard_a; });
    auto b = hub.subscribe("b:1", [&](std::string_view) { ++heard_b; });
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(eventually([&] { return counts.opened == 1; }));
    EXPECT_EQ(hub.running_sources(), 1u);
    ASSERT_TRUE(eventually([&] { return heard_a > 0 && heard_b > 0; }));
    // Checked again once both listeners have sound, so a second capture opened for b would show up
    // here.
    EXPECT_EQ(counts.opened, 1);

    // A re-patch meanwhile does not matter: a leaves the source it joined.
    ASSERT_TRUE(hub.set_patch("a:1", "tone", "1", {}));
    a->leave();
    // Read after a has left. Asking for at least four more frames keeps one already on its way
    // from passing for a running source.
    int b_before = heard_b;
    EXPECT_TRUE(eventually([&] { return heard_b > b_before + 3; }));
    EXPECT_EQ(counts.closed, 0);
    EXPECT_EQ(hub.running_sources(), 1u);

    b.reset();
    // Checked without waiting: the capture must be closed by the time the last subscription's
    // reset returns.
    EXPECT_EQ(counts.closed, 1);
    EXPECT_EQ(hub.running_sources(), 0u);

    // The next listener starts a fresh capture.
    auto c = hub.subscribe("b:1", [](std::string_view) {});
    EXPECT_TRUE(eventually([&] { return counts.opened == 2; }));
}

TEST(AudioHub, AFailingListenerDoesNotSilenceTheOthers) {
    support::TempDir dir;
    AudioHub hub(dir.path(), make_no_capture_system());
    ASSERT_TRUE(hub.set_patch("a:1", "7", "1", {}));   // no capture on this host: the tone plays
    std::atomic<int> heard{0};
    // Throws on each frame it gets. Both listeners have the same patch, and the other must still
    // reach three frames.
    auto bad = hub.subscribe("a:1", [](std::string_view) { throw std::runtime_error("gone"); });
    auto good = hub.subscribe("a:1", [&](std::string_view pcm) {
        if (pcm.size() == 2 * TONE_FRAME_SAMPLES) ++heard;
    });
    ASSERT_TRUE(bad && good);
    EXPECT_EQ(good->rate(), TONE_RATE);
    EXPECT_TRUE(eventually([&] { return heard >= 3; }));
}

TEST(AudioHub, ADeviceThatCannotBeOpenedAnnouncesItsRateAndStaysSilent) {
    support::TempDir dir;
    FakeCaptureCounts counts;
    AudioHub hub(dir.path(), std::make_unique<FakeCapture>(audio_test::dante_at(7), counts));
    // The fake has no device at index 42, so the patch is stored but opening it fails.
    ASSERT_TRUE(hub.set_patch("a:1", "42", "1", {}));
    std::atomic<int> heard{0};
    auto sub = hub.subscribe("a:1", [&](std::string_view) { ++heard; });
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->rate(), FALLBACK_RATE);
    // The source ends by itself while sub is still held. The count of frames is checked after
    // that, when no source is left to send any.
    EXPECT_TRUE(eventually([&] { return hub.running_sources() == 0; }));
    EXPECT_EQ(heard, 0);
}

TEST(AudioSolo, MakesOneHubAndRetriesWhenMakingItFails) {
    support::TempDir dir;
    int made = 0;
    AudioSolo solo(dir.path(), [&]() -> std::unique_ptr<CaptureSystem> {
        // Attempts one and two fail and the third succeeds; made counts them all.
        if (++made <= 2) throw std::runtime_error("no audio system");
        return make_no_capture_system();
    });
    EXPECT_TRUE(AudioSolo::available());
    // The patches need no sound library: the live status never starts (or waits for) it.
    EXPECT_EQ(solo.patches(), Json::object());
    AudioHub* hub = solo.hub();
    ASSERT_NE(hub, nullptr);
    EXPECT_EQ(solo.hub(), hub);
    // Neither reading the patches nor getting the hub has asked for a capture system yet.
    EXPECT_EQ(made, 0);
    // The input list starts it, and tries again while it fails; meanwhile the tone is offered.
    EXPECT_TRUE(hub->devices_answer()["inputs"].is_array());
    EXPECT_TRUE(hub->devices_answer()["inputs"].is_array());
    EXPECT_EQ(made, 2);
    // The first of these two calls makes the third attempt, which works, and the second reuses its
    // result, so made stops at 3.
    hub->devices_answer();
    hub->devices_answer();
    EXPECT_EQ(made, 3);   // made once it worked, then kept
}

TEST(AudioHub, ClosingTheHubEndsCaptureEvenWithAListenerLeftOver) {
    support::TempDir dir;
    FakeCaptureCounts counts;
    // Declared outside the block so that it outlives the hub.
    std::optional<Subscription> left_over;
    {
        AudioHub hub(dir.path(), std::make_unique<FakeCapture>(audio_test::dante_at(7), counts));
        ASSERT_TRUE(hub.set_patch("a:1", "7", "1", {}));
        left_over = hub.subscribe("a:1", [](std::string_view) {});
        ASSERT_TRUE(left_over);
        ASSERT_TRUE(eventually([&] { return counts.opened == 1; }));
    }
    EXPECT_EQ(counts.closed, 1);   // before the capture system went
    left_over.reset();             // leaves without reaching the hub
    // Still one: the late leave must not close the capture a second time.
    EXPECT_EQ(counts.closed, 1);
}
