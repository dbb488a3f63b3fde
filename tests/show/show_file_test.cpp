/*
 * Checks the show file: export, import, save, open, new show, autosave and what happens to the
 * open file at a restart. An export gathers cards, settings, chat, view and scenes into one JSON
 * document, where photos are named by their SHA-1 and their bytes are stored once under blobs. An
 * import writes that document into a second host, so the tests compare two hosts member by member.
 * Opening and saving also set the current file and clear the unsaved flag, which ChangeTracker
 * keeps on disk. The last groups cover Base64, the blob table, a very large photo and a damaged
 * file.
 */
#include "show/show_file.h"

#include <gtest/gtest.h>

#include "common/settings_file.h"
#include "show/photo_blobs.h"
#include "show_host.h"

namespace show {
namespace {

using testing::ShowHost;
namespace fs = std::filesystem;

// A show with every member filled in.
void build_show(ShowHost& h) {
    h.people.set_label("10.0.0.1:1", "Ana");
    h.people.set_label("10.0.0.1:2", "Ben");
    h.people.set_color("10.0.0.1:1", "#f5b301");
    h.people.set_group("10.0.0.1:2", "Brass");
    h.photo("10_0_0_1_1", "SAME-FACE");
    h.photo("10_0_0_1_2", "SAME-FACE");   // shared: stored once
    h.photo("10_0_0_1_3", "OTHER-FACE");
    h.thresholds = Thresholds{30, 90, 3, -70};
    h.location = Json{{"zip", "90210"}, {"lat", 34.1}, {"lon", -118.4}, {"radius_km", 80}, {"hd", true}};
    h.backups = {518.4, 600.125};
    // Written straight to the data folder, as the host has no setter for it here; the import is
    // later compared by the same file.
    common::write_settings(h.data / "dante.json", Json{{"10.0.0.1:1", {{"device", 2}, {"channel", 1}}}});
    h.chat.add("Host", "doors at 7", true, "127.0.0.1", 100);
    h.view = Json{{"hidden", {"10.0.0.1:3"}}, {"order", {"10.0.0.1:2", "10.0.0.1:1"}}, {"size", "l"}, {"sortMode", "custom"}, {"type", Json::array()}};
    // The order matters: Act 1 is captured while the card says Ana, Act 2 after it was changed to
    // Cleo. Recalling Act 1 at the end brings Ana back, so a lost scene label cannot hide behind
    // the card's.
    ASSERT_TRUE(h.scenes.save_scene("Act 1"));
    h.people.set_label("10.0.0.1:1", "Cleo");
    ASSERT_TRUE(h.scenes.save_scene("Act 2"));
    // The numbers are reversed against the order of capture. Act 1 thus has number 2, and an
    // import that simply counted the scenes would be found out.
    h.scenes.renumber_scenes({"Act 2", "Act 1"});
    ASSERT_TRUE(h.scenes.load_scene("Act 1"));
}

TEST(ShowFile, ExportThenImportOnAnotherHostRestoresEveryMember) {
    ShowHost a;
    build_show(a);
    Json doc = common::parse_json(a.show_files.export_show_text().value());
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    // The member order is part of the check: the Json type keeps the order of insertion, and the
    // two late members come after blobs.
    EXPECT_EQ(keys, (std::vector<std::string>{"lrk", "app", "version", "saved", "labels", "colors", "groups", "thresholds",
                                              "location", "backups", "patches", "photos", "chat", "view", "scenes", "blobs",
                                              "format", "current_scene"}));
    EXPECT_EQ(doc["blobs"].size(), 2u);   // two distinct images across cards and scenes
    // A card's photo entry holds the hash, and the bytes are found under that hash in blobs.
    EXPECT_EQ(doc["photos"]["10_0_0_1_1"], sha1_hex("SAME-FACE"));

    ShowHost b;
    // Differs from the 80 in the exporting host, so that the check below can tell whose radius
    // remains.
    b.location["radius_km"] = 20;
    // Dumped and parsed once more, so that the import gets what it would read from a file.
    Json result = b.show_files.import_show(common::parse_json(common::dump_json(doc)));
    // Photos are counted by card, hence 3, although two of them share one blob.
    EXPECT_EQ(common::dump_json(result),
              R"({"ok": true, "applied": {"labels": 2, "colors": 1, "groups": 1, "photos": 3, "backups": 2, "scenes": 2}})");
    EXPECT_EQ(b.people.labels(), (Json{{"10.0.0.1:1", "Ana"}, {"10.0.0.1:2", "Ben"}}));
    EXPECT_EQ(b.people.colors(), a.people.colors());
    EXPECT_EQ(b.people.groups(), a.people.groups());
    EXPECT_EQ(b.photo_on_disk("10_0_0_1_2"), "SAME-FACE");
    EXPECT_EQ(b.photo_on_disk("10_0_0_1_3"), "OTHER-FACE");
    EXPECT_EQ(thresholds_json(b.thresholds), thresholds_json(a.thresholds));
    EXPECT_EQ(b.location["zip"], "90210");
    EXPECT_EQ(b.location["hd"], true);
    EXPECT_EQ(b.location["radius_km"], 20);   // the host's own
    EXPECT_EQ(b.backups, (std::vector<double>{518.4, 600.125}));
    EXPECT_EQ(common::read_settings(b.data / "dante.json"), common::read_settings(a.data / "dante.json"));
    EXPECT_EQ(b.chat.messages(), a.chat.messages());
    EXPECT_EQ(b.view, a.view);
    EXPECT_EQ(b.scenes.scenes_list(), a.scenes.scenes_list());
    EXPECT_EQ(b.scenes.current(), (Json{{"name", "Act 1"}, {"n", 2}}));

    // Recalling the other scene shows that scene labels and photos arrived too, beyond what the
    // cards themselves showed.
    ASSERT_TRUE(b.scenes.load_scene("Act 2"));
    EXPECT_EQ(b.people.labels()["10.0.0.1:1"], "Cleo");
    EXPECT_EQ(b.photo_on_disk("10_0_0_1_1"), "SAME-FACE");
}

// The older form has no blobs: photo entries hold the Base64 itself, on the cards and inside the
// scenes.
TEST(ShowFile, FormatOneInlinePhotosOpen) {
    ShowHost h;
    Json doc = {{"lrk", 1}, {"photos", {{"10_0_0_1_1", base64_encode("INLINE")}, {"../../escape", base64_encode("X")}, {"bad", "!!"}}},
                {"scenes", {{{"name", "Old"}, {"meta", {{"n", 4}}}, {"photos", {{"10_0_0_1_1", base64_encode("SCENE")}}}}}}};
    Json r = h.show_files.import_show(doc);
    // The third entry is not valid Base64 and is skipped without failing the import.
    EXPECT_EQ(r["applied"]["photos"], 2);
    EXPECT_EQ(h.photo_on_disk("10_0_0_1_1"), "INLINE");
    // The six characters of "../../" each turn into an underscore, so the entry becomes a plain
    // file name.
    EXPECT_EQ(h.photo_on_disk("______escape"), "X");   // the name stays inside the photos folder
    EXPECT_EQ(h.scenes.scenes_list(), (Json::array({{{"n", 4}, {"name", "Old"}, {"active", false}}})));
    ASSERT_TRUE(h.scenes.load_scene("Old"));
    EXPECT_EQ(h.photo_on_disk("10_0_0_1_1"), "SCENE");
}

TEST(ShowFile, RefusesWhatIsNotAShowAndChangesNothing) {
    ShowHost h;
    h.people.set_label("k", "Keep");
    // A document must be an object with a truthy lrk. The texts cover a zero, a missing member, an
    // array, a bare string and a null; the first two carry a label that must not reach the host.
    for (const char* text : {R"({"lrk": 0, "labels": {"k": "X"}})", R"({"labels": {"k": "X"}})", "[1]", "\"lrk\"", "null"}) {
        Json r = h.show_files.import_show(common::parse_json(text));
        EXPECT_EQ(common::dump_json(r), R"({"ok": false, "error": "not a Cuelark show file"})") << text;
    }
    EXPECT_EQ(h.people.labels()["k"], "Keep");
    // Neither unreadable text nor a missing file may become the current file, or the next save
    // would go to it.
    support::write_text(h.data / "junk.lrk", "not json");
    EXPECT_FALSE(h.show_files.open_show_from((h.data / "junk.lrk").string()));
    EXPECT_FALSE(h.show_files.open_show_from((h.data / "missing.lrk").string()));
    EXPECT_EQ(h.changes.current_file(), std::nullopt);
}

TEST(ShowFile, ImportCapsEveryMember) {
    ShowHost h;
    // One byte past the limit and exactly on it: the first photo is skipped, the second is kept
    // whole.
    std::string big(PHOTO_MAX_BYTES + 1, 'p');
    std::string max(PHOTO_MAX_BYTES, 'q');
    Json doc = {
        {"lrk", true},
        {"labels", {{"a", std::string(70, 'l')}, {"b", 5}}},
        {"colors", {{"a", std::string(20, 'c')}}},
        {"groups", {{"a", "<Brass>/section"}, {"b", ""}, {"c", false}, {"d", "!!"}}},
        {"thresholds", {{"rf", 250}, {"clip", "abc"}, {"batt", 3.9}, {"backup_dbm", -500}}},
        {"backups", {{{"mhz", 470.0004}}, {{"mhz", 469.9996}}, {{"mhz", 608.5}}, {{"mhz", "518.4"}}, {{"mhz", "x"}}, 12}},
        {"photos", {{"big", base64_encode(big)}, {"max", base64_encode(max)}}},
    };
    // Set before the import because the file gives "abc" for it. A value that is no number leaves
    // the host's own in place, so 77 has to remain.
    h.thresholds.clip = 77;
    Json r = h.show_files.import_show(doc);
    // The labels and groups here count the entries in the file, which is why groups says 4
    // although one is stored. Photos and backups count what was accepted.
    EXPECT_EQ(r["applied"], (Json{{"labels", 2}, {"colors", 1}, {"groups", 4}, {"photos", 1}, {"backups", 3}, {"scenes", 0}}));
    // A label of 70 characters is cut to 60, and a number is turned into text.
    EXPECT_EQ(h.people.labels(), (Json{{"a", std::string(60, 'l')}, {"b", "5"}}));
    EXPECT_EQ(h.people.colors()["a"], std::string(16, 'c'));
    // Punctuation is removed from a group name. The empty text, the false and "!!" leave no name,
    // so those cards get no group.
    EXPECT_EQ(h.people.groups(), (Json{{"a", "Brasssection"}}));
    // rf 250 is brought down to 100, batt 3.9 loses its fraction, and backup_dbm -500 is raised to
    // -120. The members after these are not in the file.
    EXPECT_EQ(thresholds_json(h.thresholds), (Json{{"rf", 100}, {"clip", 77}, {"batt", 3}, {"backup_dbm", -120}, {"silence", 3}, {"hold", 10}, {"health", 80},
                                                   {"audio_lost", 30}, {"audio_lost_iem", 0}}));
    // Frequencies are rounded to three decimals, so 470.0004 and 469.9996 both become 470.0, and
    // the duplicate stays. The text "518.4" is read as a number; 608.5, "x" and the bare 12 are
    // dropped.
    EXPECT_EQ(h.backups, (std::vector<double>{470.0, 470.0, 518.4}));
    EXPECT_EQ(h.photo_on_disk("big"), "<none>");
    EXPECT_EQ(h.photo_on_disk("max").size(), PHOTO_MAX_BYTES);
    EXPECT_EQ(h.location_saves, 1);   // saved also without a location member

    // The same photos from a file, as blobs: what the open drops while it parses is what the
    // import would skip, and nothing more.
    ShowHost o;
    fs::path file = o.data / "caps.lrk";
    // Each blob is stored under the hash of its own content, as a saved show has it.
    support::write_text(file, common::dump_json(Json{{"lrk", 1},
                                                     {"photos", {{"big", sha1_hex(big)}, {"max", sha1_hex(max)}}},
                                                     {"blobs", {{sha1_hex(big), base64_encode(big)}, {sha1_hex(max), base64_encode(max)}}}}));
    ASSERT_TRUE(o.show_files.open_show_from(file.string()));
    EXPECT_EQ(o.photo_on_disk("big"), "<none>");
    EXPECT_EQ(o.photo_on_disk("max").size(), PHOTO_MAX_BYTES);
}

TEST(ShowFile, EveryTruncationOpensAsDataOrIsRefused) {
    ShowHost a;
    a.people.set_label("10.0.0.1:1", "Ana");
    a.photo("10_0_0_1_1", "FACE");
    a.chat.add("Host", "hi", true, "127.0.0.1", 1);
    ASSERT_TRUE(a.scenes.save_scene("Act 1"));
    fs::path file = a.data / "show.lrk";
    ASSERT_TRUE(a.show_files.save_show_to(file.string()));
    std::string text = *common::read_file(file);

    ShowHost b;
    fs::path cut = b.data / "cut.lrk";
    // Runs from the empty file to the text short of its last byte. The document ends with its
    // closing brace, so no shorter piece is a whole one and each must be refused.
    for (size_t n = 0; n < text.size(); ++n) {
        support::write_text(cut, text.substr(0, n));
        EXPECT_FALSE(b.show_files.open_show_from(cut.string())) << n;
    }
    // Refused has to mean untouched: even a cut near the end, with the labels already readable,
    // may not leave them behind.
    EXPECT_EQ(b.people.labels(), Json::object());
    // The whole text still opens on the same host, which shows that the cuts caused the refusals
    // and that these did no lasting harm.
    support::write_text(cut, text);
    EXPECT_TRUE(b.show_files.open_show_from(cut.string()));
    EXPECT_EQ(b.people.labels()["10.0.0.1:1"], "Ana");
}

TEST(ShowFile, SaveOpenAndNewSetTheFileAndTheUnsavedFlag) {
    ShowHost h;
    h.people.set_label("k", "Ana");
    EXPECT_TRUE(h.changes.dirty());
    // Another extension is refused. The next path shows that the case of the extension does not
    // matter and that a missing folder is created.
    EXPECT_FALSE(h.show_files.save_show_to((h.data / "show.txt").string()));
    fs::path file = h.data / "My Shows" / "Gig.LRK";
    ASSERT_TRUE(h.show_files.save_show_to(file.string()));
    EXPECT_FALSE(h.changes.dirty());
    EXPECT_EQ(h.changes.current_file(), file.string());
    // The path and the flag are also on disk, which is where a restart finds them.
    EXPECT_EQ(common::read_settings(h.data / "current_file.json"), (Json{{"path", file.string()}, {"dirty", false}}));

    h.people.set_label("k", "Changed");
    ASSERT_TRUE(h.show_files.open_show_from(file.string()));
    EXPECT_FALSE(h.changes.dirty());   // importing marked changes; opening leaves it clean
    EXPECT_EQ(h.people.labels()["k"], "Ana");

    // The new show is expected to treat these two differently: the card size stays as the host had
    // it, while the list of hidden cards belongs to the show and is emptied.
    h.view["size"] = "xl";
    h.view["hidden"] = Json::array({"k"});
    ASSERT_TRUE(h.scenes.save_scene("S"));
    h.chat.add("Host", "hi", true, "127.0.0.1", 1);
    h.photo("k", "FACE");
    // The old show has to be written to the autosave file before it is cleared; the checks at the
    // end read it back from there.
    h.show_files.new_show();
    EXPECT_EQ(h.people.labels(), Json::object());
    EXPECT_EQ(h.chat.last_id(), 0);
    EXPECT_EQ(h.photo_on_disk("k"), "<none>");
    EXPECT_EQ(h.scenes.scene_index(), Json::object());
    EXPECT_EQ(h.view["size"], "xl");
    EXPECT_EQ(h.view["hidden"], Json::array());
    EXPECT_FALSE(h.changes.dirty());
    EXPECT_EQ(h.changes.current_file(), std::nullopt);
    Json autosaved = common::read_settings(h.data / "shows" / "Autosave.lrk");
    EXPECT_EQ(autosaved["labels"]["k"], "Ana");   // the previous show
    EXPECT_EQ(autosaved["scenes"].size(), 1u);
}

TEST(ShowFile, AutosaveWritesOnlyAfterAChange) {
    ShowHost h;
    EXPECT_TRUE(h.show_files.autosave());    // the first round always writes
    EXPECT_FALSE(h.show_files.autosave());
    h.people.set_label("k", "Ana");
    EXPECT_TRUE(h.show_files.autosave());
    EXPECT_FALSE(h.show_files.autosave());
    h.chat.add("P", "hi", false, "10.0.0.9", 1);   // a chat message moves no revision but counts
    EXPECT_TRUE(h.show_files.autosave());
    // Forced: it writes although nothing has changed since the round before.
    EXPECT_TRUE(h.show_files.autosave(true));
    EXPECT_EQ(common::read_settings(h.show_files.autosave_path())["chat"].size(), 1u);
    EXPECT_EQ(h.changes.current_file(), std::nullopt);   // autosave leaves the open file alone
}

TEST(ShowFile, RestartRecallsTheOpenFileAndTheUnsavedFlag) {
    ShowHost h;
    fs::path file = h.data / "Gig.lrk";
    ASSERT_TRUE(h.show_files.save_show_to(file.string()));
    h.people.set_label("k", "Ana");
    {
        // A second tracker on the same folder stands for the program after a restart; it knows
        // nothing until recall_file reads the stored state.
        ChangeTracker after(h.data);
        after.recall_file();
        EXPECT_EQ(after.current_file(), file.string());
        EXPECT_TRUE(after.dirty());
    }
    // With the file gone its path is forgotten, but the flag has to stay set, because Ana was
    // never saved.
    fs::remove(file);
    ChangeTracker after(h.data);
    after.recall_file();
    EXPECT_EQ(after.current_file(), std::nullopt);
    EXPECT_TRUE(after.dirty());
}

TEST(ShowFile, SaveWritesEachPhotoFromItsFileAndOpensItWhole) {
    ShowHost a;
    std::string large(200'001, '\0');   // several pieces of Base64, not a multiple of three
    // The pattern repeats after 251 bytes, which does not line up with buffers of a round size, so
    // a piece lost or swapped would change the content.
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7919 % 251);
    a.photo("10_0_0_1_1", large);
    a.photo("10_0_0_1_2", "SMALL");
    ASSERT_TRUE(a.scenes.save_scene("Act 1"));   // the same photos again: one blob each
    fs::path file = a.data / "show.lrk";
    ASSERT_TRUE(a.show_files.save_show_to(file.string()));
    const std::string text = *common::read_file(file);
    Json doc = common::parse_json(text);
    EXPECT_EQ(common::dump_json(doc), text);   // the system's own form throughout
    // Two blobs, although the cards and the scene refer to four photos in total.
    EXPECT_EQ(doc["blobs"], (Json{{sha1_hex(large), base64_encode(large)}, {sha1_hex("SMALL"), base64_encode("SMALL")}}));

    ShowHost b;
    ASSERT_TRUE(b.show_files.open_show_from(file.string()));
    EXPECT_EQ(b.photo_on_disk("10_0_0_1_1"), large);
    EXPECT_EQ(b.photo_on_disk("10_0_0_1_2"), "SMALL");
}

TEST(PhotoBlobs, ATableRefusesToWriteAPhotoChangedOrGoneSinceItWasAdded) {
    support::TempDir dir;
    fs::path photo = dir.path() / "a.jpg";
    support::write_text(photo, "FACE");
    std::string out;
    // Receives the output piece by piece; returning true asks for the next one.
    auto collect = [&out](std::string_view piece) {
        out += piece;
        return true;
    };
    BlobTable table;
    // Adding a file returns the hash it will be stored under, and a missing file gives no hash.
    // The bytes are read again when the table is written.
    EXPECT_EQ(table.add_file(photo), sha1_hex("FACE"));
    EXPECT_EQ(table.add_file(dir.path() / "missing.jpg"), std::nullopt);
    ASSERT_TRUE(table.write(collect));
    EXPECT_EQ(out, "{\"" + sha1_hex("FACE") + "\": \"" + base64_encode("FACE") + "\"}");
    // The content no longer matches the hash taken above. Writing it would file the new bytes
    // under the old key, so the write has to fail.
    support::write_text(photo, "NEW FACE");
    EXPECT_FALSE(table.write(collect));
    fs::remove(photo);
    EXPECT_FALSE(table.write(collect));
    // A write that fails may already have sent pieces, so the text is emptied before the next
    // comparison.
    out.clear();
    ASSERT_TRUE(BlobTable().write(collect));
    EXPECT_EQ(out, "{}");
}

TEST(PhotoBlobs, Base64RoundTripsAndRejectsJunk) {
    // Lengths 0 to 4 cover the possible paddings. The last input is given with its length, because
    // it starts with a zero byte that would otherwise end it.
    for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)})
        EXPECT_EQ(base64_decode(base64_encode(s)), s) << s;
    // Three characters are not a full group of four; the next text has the right length but a
    // character outside the alphabet.
    EXPECT_EQ(base64_decode("abc"), std::nullopt);
    EXPECT_EQ(base64_decode("ab!="), std::nullopt);
    // The well-known test value of SHA-1 for "abc".
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// The upload takes photos up to the one photo limit, and a show keeps every such photo: a
// 20 MB face comes back whole after a save, a new show and an open.
TEST(ShowFile, ALargePhotoSurvivesSaveAndOpen) {
    ShowHost h;
    std::string face(20'000'000, '\0');
    for (size_t i = 0; i < face.size(); ++i) face[i] = static_cast<char>((i * 131) >> 7);
    h.photo("10_0_0_1_1", face);
    fs::path file = h.data / "Large.lrk";
    ASSERT_TRUE(h.show_files.save_show_to(file.string()));
    h.show_files.new_show();
    // The photo must be gone from the host first, or the last check would pass without the file
    // being read.
    ASSERT_EQ(h.photo_on_disk("10_0_0_1_1"), "<none>");
    ASSERT_TRUE(h.show_files.open_show_from(file.string()));
    // Compared inside EXPECT_TRUE, so that a failure prints the message and not 20 MB of bytes.
    EXPECT_TRUE(h.photo_on_disk("10_0_0_1_1") == face) << "the photo did not come back whole";
}

// An open file that no longer reads whole at start is kept aside under its name and the time,
// and is no longer the file a save writes over without asking; the show is then unsaved.
TEST(ShowFile, ADamagedOpenFileIsSetAsideAtStart) {
    ShowHost h;
    h.people.set_label("k", "Ana");
    fs::path file = h.data / "Gig.lrk";
    ASSERT_TRUE(h.show_files.save_show_to(file.string()));
    std::string text = *common::read_file(file);
    // Half of the text cannot be whole JSON, so it stands for a file damaged while the program was
    // not running.
    support::write_text(file, text.substr(0, text.size() / 2));
    h.load();
    EXPECT_EQ(h.changes.current_file(), std::nullopt);
    EXPECT_TRUE(h.changes.dirty());
    EXPECT_FALSE(fs::exists(file));
    // The newest entry is looked at, since the list may also hold files set aside earlier in the
    // same process.
    auto kept = common::set_aside_files();
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back().file, file);
    EXPECT_EQ(kept.back().kept_as.parent_path(), h.data);
    // The damaged text is kept byte for byte, so that something may still be recovered from it.
    EXPECT_EQ(common::read_file(kept.back().kept_as), text.substr(0, text.size() / 2));
    EXPECT_EQ(h.people.labels()["k"], "Ana");   // the show in the data folder is untouched
}

}  // namespace
}  // namespace show
