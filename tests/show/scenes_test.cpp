/*
 * Checks the scene store: capture, recall, rename, renumber, delete and archive, and the remote
 * settings that decide who may recall a scene. A scene lives in two places, an entry in the index
 * and a folder under snapshots with its own meta.json, and the tests compare both after a change.
 * The recalled scene is recorded in current.json, from which a new store on the same folder
 * restores it. A ShowHost supplies the cards, photos, view and change tracking that captures read
 * and recalls write. One test limits file size for the whole process and must restore the limit
 * before it ends.
 */
#include "show/scenes.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <functional>

#include "common/settings_file.h"
#include "show_host.h"

namespace show {
namespace {

using testing::ShowHost;
namespace fs = std::filesystem;

// name -> n of the index, in index order.
std::vector<std::pair<std::string, int>> numbers(SceneStore& s) {
    std::vector<std::pair<std::string, int>> out;
    Json index = s.scene_index();
    // A missing number reads as 0, which no expected list contains, so it shows up as a mismatch.
    for (auto it = index.begin(); it != index.end(); ++it) out.emplace_back(it.key(), it->value("n", 0));
    return out;
}

// Number and name in list order, so that one comparison covers both numbering and sorting.
std::vector<std::string> listed(SceneStore& s) {
    std::vector<std::string> out;
    for (const auto& e : s.scenes_list()) out.push_back(std::to_string(e["n"].get<int>()) + " " + e["name"].get<std::string>());
    return out;
}

TEST(Scenes, NumbersFollowCaptureRenameAndRenumber) {
    ShowHost h;
    for (const char* n : {"A", "B", "C"}) ASSERT_TRUE(h.scenes.save_scene(n));
    using V = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(numbers(h.scenes), (V{{"A", 1}, {"B", 2}, {"C", 3}}));
    EXPECT_TRUE(h.scenes.update_scene("B"));   // re-capture keeps its number and place
    EXPECT_FALSE(h.scenes.update_scene("Nope"));
    EXPECT_EQ(numbers(h.scenes), (V{{"A", 1}, {"B", 2}, {"C", 3}}));

    // A rename keeps the number but moves the entry to the end of the index, which is why Bee
    // comes after C below and still has 2. Index order and scene number are separate things.
    EXPECT_TRUE(h.scenes.rename_scene("B", "Bee"));
    EXPECT_FALSE(h.scenes.rename_scene("Bee", "A"));    // taken
    EXPECT_FALSE(h.scenes.rename_scene("Bee", "!!"));   // not a name
    EXPECT_FALSE(h.scenes.rename_scene("Gone", "X"));
    EXPECT_EQ(numbers(h.scenes), (V{{"A", 1}, {"C", 3}, {"Bee", 2}}));
    Json meta = common::read_settings(h.data / "snapshots" / "B" / "meta.json");   // the folder keeps its slug
    EXPECT_EQ(meta["name"], "Bee");

    // The list gives the new order. The second C and the unknown name are skipped without using up
    // a number, so C, A and Bee become 1, 2 and 3.
    h.scenes.renumber_scenes({"C", "A", "Bee", "C", "unknown"});
    EXPECT_EQ(listed(h.scenes), (std::vector<std::string>{"1 C", "2 A", "3 Bee"}));
    // The number is held in the scene's meta.json as well as in the index, and the two have to
    // agree.
    EXPECT_EQ(common::read_settings(h.data / "snapshots" / "C" / "meta.json")["n"], 1);
    // With no names given, the numbers follow the index, where Bee is last since its rename.
    h.scenes.renumber_scenes({});   // index order
    EXPECT_EQ(listed(h.scenes), (std::vector<std::string>{"1 A", "2 C", "3 Bee"}));

    ASSERT_TRUE(h.scenes.save_scene("D"));
    EXPECT_EQ(numbers(h.scenes).back(), (std::pair<std::string, int>{"D", 4}));
    EXPECT_TRUE(h.scenes.delete_scene("C"));
    EXPECT_FALSE(h.scenes.delete_scene("C"));
    EXPECT_FALSE(fs::exists(h.data / "snapshots" / "C"));
    // A delete leaves a gap: Bee and D keep 3 and 4, so the numbers a crew works by do not shift.
    EXPECT_EQ(listed(h.scenes), (std::vector<std::string>{"1 A", "3 Bee", "4 D"}));
}

TEST(Scenes, NamesAreCleanedAndCut) {
    ShowHost h;
    // Nothing is left of this name after cleaning, so it is refused just like the empty one.
    EXPECT_FALSE(h.scenes.save_scene("!!! ///"));
    EXPECT_FALSE(h.scenes.save_scene(""));
    ASSERT_TRUE(h.scenes.save_scene(std::string(70, 'x')));
    // Brackets, slashes, dots and outer blanks go, which leaves "Act 2"; the slug then replaces
    // the blank with an underscore. The path parts in the name cannot lead out of the snapshots
    // folder.
    ASSERT_TRUE(h.scenes.save_scene("  <Act> 2/../  "));
    Json index = h.scenes.scene_index();
    EXPECT_TRUE(index.contains(std::string(60, 'x')));
    ASSERT_TRUE(index.contains("Act 2"));
    EXPECT_EQ(index["Act 2"]["slug"], "Act_2");
}

// The three names reduce to the slug Act_1. The first scene gets it plain, the later ones a suffix
// counting from 2 in the order they are saved. With one shared folder, the second capture would
// replace the first scene's photo.
TEST(Scenes, NamesSharingASlugKeepTheirOwnFolderAndPhotos) {
    ShowHost h;
    h.photo("10_0_0_1_1", "FACE-ONE");
    ASSERT_TRUE(h.scenes.save_scene("Act 1"));
    h.photo("10_0_0_1_1", "FACE-TWO");
    ASSERT_TRUE(h.scenes.save_scene("Act-1"));
    ASSERT_TRUE(h.scenes.save_scene("Act_1"));
    Json index = h.scenes.scene_index();
    EXPECT_EQ(index["Act 1"]["slug"], "Act_1");
    EXPECT_EQ(index["Act-1"]["slug"], "Act_1_2");
    EXPECT_EQ(index["Act_1"]["slug"], "Act_1_3");

    ASSERT_TRUE(h.scenes.load_scene("Act 1"));
    EXPECT_EQ(h.photo_on_disk("10_0_0_1_1"), "FACE-ONE");
    ASSERT_TRUE(h.scenes.load_scene("Act-1"));
    EXPECT_EQ(h.photo_on_disk("10_0_0_1_1"), "FACE-TWO");

    // A renamed scene's folder stays taken: the name it gave up gets a fresh folder.
    ASSERT_TRUE(h.scenes.rename_scene("Act 1", "Opening"));
    // Opening still uses the folder Act_1, and the suffixes 2 and 3 are taken too, so the new
    // scene gets 4.
    ASSERT_TRUE(h.scenes.save_scene("Act 1"));
    EXPECT_EQ(h.scenes.scene_index()["Act 1"]["slug"], "Act_1_4");
    ASSERT_TRUE(h.scenes.load_scene("Opening"));
    EXPECT_EQ(h.photo_on_disk("10_0_0_1_1"), "FACE-ONE");
}

TEST(Scenes, RecallRestoresTheCardsAndLeavesTheShowClean) {
    ShowHost h;
    h.people.set_label("10.0.0.1:1", "Ana");
    h.people.set_color("10.0.0.1:1", "red");
    h.people.set_group("10.0.0.1:1", "Vox");
    h.photo("10_0_0_1_1", "ANA");
    // The view is filled with values that differ from those set later, and with a type filter that
    // the recall is expected to clear.
    h.view = Json{{"hidden", {"10.0.0.1:2"}}, {"order", {"10.0.0.1:1"}}, {"size", "l"}, {"sortMode", "name"}, {"type", {"mic"}}};
    ASSERT_TRUE(h.scenes.save_scene("Act 1"));

    // Label, color, photos and view size are changed so that the recall has something to undo. The
    // stray photo is one the scene did not capture, and it must be gone afterwards.
    h.people.set_label("10.0.0.1:1", "Ben");
    h.people.set_color("10.0.0.1:1", "none");
    h.people.clear_photo("10_0_0_1_1");
    h.photo("10_0_0_1_9", "STRAY");
    h.view["size"] = "s";
    // The edits above marked the show as changed. Clearing the mark here lets the later check show
    // whether the recall itself sets it.
    h.changes.set_file(std::nullopt);   // clean
    int64_t rev = h.changes.static_rev();

    ASSERT_TRUE(h.scenes.load_scene("Act 1"));
    EXPECT_EQ(h.people.labels(), (Json{{"10.0.0.1:1", "Ana"}}));
    EXPECT_EQ(h.people.colors(), (Json{{"10.0.0.1:1", "red"}}));
    EXPECT_EQ(h.people.groups(), (Json{{"10.0.0.1:1", "Vox"}}));
    EXPECT_EQ(h.photo_on_disk("10_0_0_1_1"), "ANA");
    EXPECT_EQ(h.photo_on_disk("10_0_0_1_9"), "<none>");
    EXPECT_EQ(h.view["size"], "l");
    EXPECT_EQ(h.view["sortMode"], "name");
    EXPECT_EQ(h.view["hidden"], Json::array({"10.0.0.1:2"}));
    EXPECT_EQ(h.view["type"], Json::array());   // the type filter is not part of a scene
    EXPECT_FALSE(h.changes.dirty());
    // The revision has to move although the show stays clean: the two are separate signals.
    EXPECT_GT(h.changes.static_rev(), rev);
    EXPECT_EQ(h.scenes.current(), (Json{{"name", "Act 1"}, {"n", 1}}));
    EXPECT_FALSE(h.scenes.load_scene("Nope"));

    // After a restart the active scene comes back with its number; a vanished one is dropped.
    SceneStore again(h.data, h.people, h.changes, h.view_access());
    // The store does not read the active scene when it is built; this call does. It shares the
    // people and view of the first host, so what is tested is the name and number.
    again.load_current_scene();
    EXPECT_EQ(again.current(), (Json{{"name", "Act 1"}, {"n", 1}}));
    // Deleting the active scene also has to remove current.json, or the next start would find the
    // name of a scene that no longer exists.
    ASSERT_TRUE(h.scenes.delete_scene("Act 1"));
    EXPECT_EQ(h.scenes.current(), no_current_scene());
    EXPECT_FALSE(fs::exists(h.data / "snapshots" / "current.json"));
}

// The switch is checked first, then the name, then the number. A request with neither is answered
// like one for an unknown scene. The results are HTTP status codes.
TEST(Scenes, RemoteRecallAnswersByTheSwitchAndTheIndex) {
    ShowHost h;
    ASSERT_TRUE(h.scenes.save_scene("Intro"));
    ASSERT_TRUE(h.scenes.save_scene("Finale"));
    struct Case {
        bool allow;
        // Optional, so that a request without a number differs from one that sends a number no
        // scene has.
        std::optional<int64_t> n;
        std::optional<std::string> name;
        int status;
        // Name of the scene recalled, empty where the request is turned down.
        const char* recalled;
    };
    const Case cases[] = {
        {false, 1, std::nullopt, 403, ""},
        {true, 1, std::nullopt, 200, "Intro"},
        {true, 2, std::nullopt, 200, "Finale"},
        {true, 99, std::nullopt, 404, ""},
        {true, std::nullopt, std::nullopt, 404, ""},
        {true, 1, std::string("Finale"), 200, "Finale"},   // the name wins
        {true, 1, std::string("Nope"), 404, ""},
    };
    for (const auto& c : cases) {
        h.scenes.update_remote([&](RemoteSettings& r) { r.allow = c.allow; });
        auto got = h.scenes.remote_recall(c.n, c.name);
        EXPECT_EQ(got.status, c.status) << c.allow << " " << c.n.value_or(-1) << " " << c.name.value_or("-");
        EXPECT_EQ(got.name, c.recalled);
    }
    // The last row fails with an unknown name, and a failed recall must leave the scene from the
    // row before it as the current one.
    EXPECT_EQ(common::read_settings(h.data / "snapshots" / "current.json")["name"], "Finale");
    EXPECT_EQ(common::read_settings(h.data / "remote.json")["allow"], true);

    // The index still lists Intro under number 1, so the scene is found; its folder is what cannot
    // be read. That is answered as a failure of the server, 500, and not as an unknown scene, 404.
    fs::remove(h.data / "snapshots" / "Intro" / "meta.json");   // recall then fails
    EXPECT_EQ(h.scenes.remote_recall(1, std::nullopt).status, 500);
}

// With remote recall off the owner is manual, whatever the console settings say. With it on, the
// console owns the scenes if both osc and store are set; one of them alone leaves them with the
// streamdeck.
TEST(Scenes, OwnerFollowsTheRemoteSettings) {
    struct Case { bool allow, osc, store; const char* owner; };
    const Case cases[] = {
        {false, false, false, "manual"}, {false, true, true, "manual"},      {true, false, false, "streamdeck"},
        {true, true, false, "streamdeck"}, {true, false, true, "streamdeck"}, {true, true, true, "console"},
    };
    for (const auto& c : cases) {
        RemoteSettings r;
        r.allow = c.allow;
        r.console.osc = c.osc;
        r.console.store = c.store;
        EXPECT_EQ(scene_owner(r), c.owner) << c.allow << c.osc << c.store;
    }
    EXPECT_EQ(scene_owner(remote_from_json(Json{{"allow", 1}})), "manual");   // only true counts
}

// Without a stored offset the console follower picks its transport's own (1 for OSC, 0 for
// Yamaha and Allen & Heath), so nothing may fill one in on load.
TEST(Scenes, AnOffsetNeverStoredStaysAbsent) {
    support::TempDir t;
    support::write_text(t.path() / "remote.json", R"({"allow": true})");
    EXPECT_FALSE(load_remote(t.path()).console.offset);
    // The gap has to survive writing as well, since a number written here would read back as a
    // choice the user made.
    EXPECT_TRUE(remote_json(load_remote(t.path()))["osc_offset"].is_null());
}

TEST(Scenes, RemoteSettingsLoadOverDefaults) {
    support::TempDir t;
    support::write_text(t.path() / "remote.json", R"({"allow": true, "osc_offset": 0, "source": "old", "extra": 5})");
    // Four rules meet in one file: a stored 0 counts as a value and is kept, the member named
    // source is dropped, an unknown member is carried along, and whatever is absent takes its
    // default.
    Json r = remote_json(load_remote(t.path()));
    EXPECT_EQ(r["allow"], true);
    EXPECT_EQ(r["osc_offset"], 0);
    EXPECT_FALSE(r.contains("source"));
    EXPECT_EQ(r["extra"], 5);
    EXPECT_EQ(r["osc_subscribe"], "/xremote");
    EXPECT_EQ(r["osc_listen_port"], 10023);
    EXPECT_EQ(r["osc_mode"], "poll");
    // The text breaks off inside a value. The result is the full set of defaults, with nothing
    // taken over from the readable part.
    support::write_text(t.path() / "remote.json", "{\"allow\": tr");
    EXPECT_EQ(load_remote(t.path()), RemoteSettings{});
}

TEST(Scenes, ArchiveMovesTheSetAsideAndKeepsEveryIndex) {
    ShowHost h;
    // With no scenes there is nothing to move, and the count says so.
    EXPECT_EQ(h.scenes.archive_scenes(), 0);
    ASSERT_TRUE(h.scenes.save_scene("A"));
    ASSERT_TRUE(h.scenes.save_scene("B"));
    ASSERT_TRUE(h.scenes.load_scene("A"));
    EXPECT_EQ(h.scenes.archive_scenes(), 2);
    EXPECT_EQ(h.scenes.scene_index(), Json::object());
    EXPECT_EQ(h.scenes.current(), no_current_scene());
    ASSERT_TRUE(h.scenes.save_scene("C"));
    EXPECT_EQ(h.scenes.scene_index()["C"]["n"], 1);   // numbering starts again
    // Archives made in the same second still need separate folders. If the second reused the first
    // one's folder, its index would replace that of A and B.
    EXPECT_EQ(h.scenes.archive_scenes(), 1);          // within the same second as the first

    std::vector<Json> archived;
    for (const auto& e : fs::directory_iterator(h.data / "snapshots" / "_archive"))
        archived.push_back(common::read_settings(e.path() / "index.json"));
    ASSERT_EQ(archived.size(), 2u);
    size_t total = archived[0].size() + archived[1].size();
    // Two scenes from the first archive and one from the second.
    EXPECT_EQ(total, 3u);
}

// Files that cannot grow past a few bytes: every change of the store fails its write, throws,
// and leaves the index, the scene folders and the numbers as they were.
TEST(Scenes, AChangeThatCannotBeWrittenLeavesTheStoreAsItWas) {
    ShowHost h;
    ASSERT_TRUE(h.scenes.save_scene("A"));
    ASSERT_TRUE(h.scenes.save_scene("B"));
    // Taken before the limit is set; after each failed change the store is compared with these
    // copies.
    const Json index = h.scenes.scene_index();
    const RemoteSettings remote = h.scenes.remote();

    struct Change {
        const char* what;
        // The calls capture the host by reference and run in the loop below, once the limit is in
        // force.
        std::function<void()> run;
    };
    const std::vector<Change> changes = {
        {"save", [&] { h.scenes.save_scene("C"); }},
        {"re-capture", [&] { h.scenes.update_scene("A"); }},
        {"delete", [&] { h.scenes.delete_scene("A"); }},
        {"rename", [&] { h.scenes.rename_scene("A", "Z"); }},
        {"renumber", [&] { h.scenes.renumber_scenes({"B", "A"}); }},
        {"archive", [&] { h.scenes.archive_scenes(); }},
        {"remote switch", [&] { h.scenes.update_remote([](RemoteSettings& r) { r.allow = true; }); }},
    };
    // Writing past the limit raises SIGXFSZ, whose default action ends the process. When it is
    // ignored, the write returns an error instead, which the store can report as WriteError.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards.
    small.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The checks in this loop are EXPECT on purpose: an ASSERT would leave the test before the
    // limit is restored, and the tests that follow would run with it.
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        EXPECT_THROW(change.run(), common::WriteError);
        EXPECT_EQ(h.scenes.scene_index(), index);
        EXPECT_EQ(h.scenes.remote(), remote);
        // The files are read as well, since the index in memory could look right while a folder is
        // half changed. A still has its name despite the rename, and B its number despite the
        // renumbering.
        EXPECT_EQ(common::read_settings(h.data / "snapshots" / "A" / "meta.json").value("name", ""), "A");
        EXPECT_EQ(common::read_settings(h.data / "snapshots" / "B" / "meta.json").value("n", 0), 2);
    }
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    std::error_code ec;
    // With an error code the iterator of a missing folder equals the end, so the distance is 0
    // whether the archive folder is absent or empty.
    EXPECT_EQ(std::distance(fs::directory_iterator(h.data / "snapshots" / "_archive", ec), fs::directory_iterator()), 0);
    EXPECT_EQ(h.scenes.archive_scenes(), 2);   // writable again: the same set archives whole
}

}  // namespace
}  // namespace show
