#include "show/identity.h"

#include <gtest/gtest.h>

#include <map>

#include "common/settings_file.h"
#include "common/text.h"
#include "support/temp_dir.h"

namespace show {
namespace {

namespace fs = std::filesystem;
using backends::Device;
using backends::DeviceMap;

struct Unit {
    std::string ip;
    std::string device_id;
    std::string cid = "";
    std::string serial = "";
    int channels = 1;
    bool online = true;
};

std::shared_ptr<const Device> device(const Unit& u) {
    auto d = std::make_shared<Device>();
    d->ip = u.ip;
    d->model = "ULXD4Q";
    d->device_id = u.device_id;
    d->online = u.online;
    // An empty string leaves the field unset, but a string of blanks is passed on, so that the
    // keeper's own trimming gets tested.
    if (!u.cid.empty()) d->cid = u.cid;
    if (!u.serial.empty()) d->serial = u.serial;
    // Channels count from 1, like the number at the end of a card key. With channels = 0 the
    // device has none, which stands for a unit that has answered but not yet listed them.
    for (int n = 1; n <= u.channels; ++n) {
        backends::Channel ch;
        ch.set_flag(backends::Key::online, u.online);
        d->channels.emplace_back(n, ch);
    }
    return d;
}

// Each map is a complete snapshot: a unit left out of it is absent from that pass, which is a
// different case from one listed with online = false.
DeviceMap map_of(const std::vector<Unit>& units) {
    DeviceMap m;
    for (const auto& u : units) m.devices.push_back(device(u));
    return m;
}

// A data folder, its people, and a keeper on host 10.0.0.2 whose neighbour table is macs.
class IdentityTest : public ::testing::Test {
protected:
    IdentityTest() : people(dir.path(), dir.path()), keeper(dir.path(), people, hooks()) {
        // Cards written by person() may be counted here too, so a test that wants only the
        // keeper's effect takes the count just before it reconciles.
        people.on_change([this] { ++changes; });
    }

    // The lambdas hold the fixture itself, not copies of its values, so a test can edit macs or
    // move now and a keeper built earlier sees it on its next call.
    IdentityHooks hooks() {
        return IdentityHooks{
            [] { return std::vector<std::string>{"10.0.0.2", "192.168.8.20"}; },
            [this](const std::string& ip) -> std::optional<std::string> {
                // Counted before the search, so a lookup that finds nothing counts as well.
                ++lookups;
                auto it = macs.find(ip);
                return it == macs.end() ? std::nullopt : std::optional<std::string>(it->second);
            },
            [this] { return now; }};
    }

    // A name, colour, group and photo on a card.
    void person(const std::string& key, const std::string& name) {
        people.set_label(key, name);
        // The digit comes from the name's length and stays within a to f, so the colour is valid
        // hex: "Vox 1" has 5 characters, 5 % 6 = 5, giving "#ffffff".
        people.set_color(key, "#" + std::string(6, static_cast<char>('a' + name.size() % 6)));
        people.set_group(key, "G " + name);
        people.save_photo(common::safe_key(key), "jpeg of " + name);
    }
    // A card without an entry reads as "", so the tests can check that a moved card left nothing
    // behind without a separate test for the key.
    std::string label(const std::string& key) { return people.labels().value(key, ""); }
    std::string group(const std::string& key) { return people.groups().value(key, ""); }
    std::string color(const std::string& key) { return people.colors().value(key, ""); }
    std::string photo(const std::string& key) { return people.photo_bytes(common::safe_key(key), false).value_or(""); }
    // Read from disk on every call, so the tests compare what a restarted keeper would find, not
    // what the running one holds.
    Json memory() { return common::read_settings(dir.path() / IDENTITY_FILE); }

    // Members are built in this order: the folder has to exist before people and keeper are given
    // its path, and people before the keeper that refers to it.
    support::TempDir dir;
    std::map<std::string, std::string> macs;
    int lookups = 0;
    // Seconds, as the keeper's clock hook returns them. Time stands still unless a test moves it.
    double now = 100;
    int changes = 0;
    PeopleStore people;
    IdentityKeeper keeper;
};

TEST_F(IdentityTest, PicksTheStrongestIdentityAUnitHas) {
    macs = {{"10.0.0.7", "00:1b:63:84:45:e6"}, {"10.0.1.7", "00:1b:63:84:45:e7"}};
    struct Case {
        const char* what;
        Unit unit;
        std::optional<std::string> uid;
    };
    const Case cases[] = {
        {"a network identity, trimmed and upper-cased, beats everything",
         {"10.0.0.7", "Stage L", " 3f2504e0-4f89-11d3-9a0c-0305e82c3301 ", "SN1"}, "cid:3F2504E0-4F89-11D3-9A0C-0305E82C3301"},
        {"then the serial", {"10.0.0.7", "Stage L", "  ", " 1234567890 "}, "sn:1234567890"},
        {"then the MAC on the host's network", {"10.0.0.7", "Stage L"}, "mac:00:1b:63:84:45:e6"},
        {"a MAC is not looked up beyond the host's /24", {"10.0.1.7", "HH-01"}, "did:HH-01"},
        {"no table entry: the device id", {"10.0.0.8", " HH-01 "}, "did:HH-01"},
        {"a Sennheiser placeholder is an id", {"10.0.0.8", "Sennheiser G3"}, "did:Sennheiser G3"},
        {"a generic id off the host's network: no identity", {"10.0.1.7", "Shure Receiver (Cached)"}, std::nullopt},
        {"a generic id without a MAC: no identity", {"10.0.0.8", "Shure Receiver"}, std::nullopt},
        {"an empty id: no identity", {"10.0.0.8", "  "}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(keeper.device_uid(*device(c.unit)), c.uid) << c.what;
}

TEST_F(IdentityTest, MacLookupsAreCachedForThirtySecondsAMissIncluded) {
    macs = {{"10.0.0.7", "00:1b:63:84:45:e6"}};
    // A generic id makes the result depend on the MAC alone, so a wrong cache answer cannot hide
    // behind a device id.
    const Device found = *device({"10.0.0.7", "Shure Receiver"}), missing = *device({"10.0.0.8", "Shure Receiver"});
    // The passes run at 100, 110 and 120. Both addresses are looked up at 100 and answered from
    // the cache afterwards, which leaves two lookups. The clock ends at 130, when the cached miss
    // is 30 s old and no longer used.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(keeper.device_uid(found), "mac:00:1b:63:84:45:e6");
        EXPECT_EQ(keeper.device_uid(missing), std::nullopt);
        now += 10;
    }
    EXPECT_EQ(lookups, 2);
    macs["10.0.0.8"] = "00:1b:63:84:45:e8";   // the table learned it; the miss is older than 30 s now
    EXPECT_EQ(keeper.device_uid(missing), "mac:00:1b:63:84:45:e8");
    EXPECT_EQ(lookups, 3);
    keeper.device_uid(*device({"10.0.0.9", "Stage", "6fa459ea-ee8a-3ca4-894e-db77e160355e"}));
    keeper.device_uid(*device({"10.9.0.9", "Stage"}));
    EXPECT_EQ(lookups, 3) << "a unit with a network identity or off the host's network needs no lookup";
}

TEST_F(IdentityTest, CardsFollowAUnitToItsNewAddress) {
    person("10.0.0.5:1", "Vox 1");
    person("10.0.0.5:2", "Vox 2");
    person("10.0.0.9:2", "stale");   // a target whose source has data is overwritten
    // The first sighting only records the address, since there is no earlier one to move cards
    // from.
    keeper.reconcile_identity(map_of({{"10.0.0.5", "HH-01", "", "", 2}}));
    EXPECT_EQ(memory(), Json({{"did:HH-01", "10.0.0.5"}}));
    const int before = changes;
    // The same identity at another address than the remembered one triggers the move, for both of
    // the unit's channels.
    keeper.reconcile_identity(map_of({{"10.0.0.9", "HH-01", "", "", 2}}));
    EXPECT_EQ(memory(), Json({{"did:HH-01", "10.0.0.9"}}));
    EXPECT_GT(changes, before) << "the show is marked changed so every client fetches the cards";
    for (const char* n : {"1", "2"}) {
        const std::string from = std::string("10.0.0.5:") + n, to = std::string("10.0.0.9:") + n;
        const std::string name = std::string("Vox ") + n;
        EXPECT_EQ(label(to), name);
        EXPECT_EQ(group(to), "G " + name);
        EXPECT_FALSE(color(to).empty());
        EXPECT_EQ(photo(to), "jpeg of " + name);
        // The old key must end up empty: cards are moved, not copied, or the next unit to get this
        // address would show them.
        EXPECT_EQ(label(from), "");
        EXPECT_EQ(color(from), "");
        EXPECT_EQ(group(from), "");
        EXPECT_FALSE(fs::exists(dir.path() / "photos" / (common::safe_key(from) + ".jpg")));
    }
    EXPECT_TRUE(people.photos(false).contains("10_0_0_9_1"));
    EXPECT_FALSE(people.photos(false).contains("10_0_0_5_1"));
}

TEST_F(IdentityTest, TwoUnitsSwappingAddressesKeepTheirOwnCards) {
    const std::string A = "3f2504e0-4f89-11d3-9a0c-0305e82c3301", B = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
    person("10.0.0.5:1", "Ana");
    person("10.0.0.6:1", "Ben");
    // Both units share the device id "Rack", so only their cids tell them apart.
    keeper.reconcile_identity(map_of({{"10.0.0.5", "Rack", A}, {"10.0.0.6", "Rack", B}}));
    // Both moves have to read their source before either writes. Moving .5 to .6 first would
    // overwrite Ben's card before it had been taken to .5.
    keeper.reconcile_identity(map_of({{"10.0.0.5", "Rack", B}, {"10.0.0.6", "Rack", A}}));
    EXPECT_EQ(label("10.0.0.5:1"), "Ben");
    EXPECT_EQ(photo("10.0.0.5:1"), "jpeg of Ben");
    EXPECT_EQ(group("10.0.0.5:1"), "G Ben");
    EXPECT_EQ(label("10.0.0.6:1"), "Ana");
    EXPECT_EQ(photo("10.0.0.6:1"), "jpeg of Ana");
    EXPECT_EQ(group("10.0.0.6:1"), "G Ana");
}

TEST_F(IdentityTest, AnIdentityOnTwoAddressesMovesAndRemembersNothing) {
    person("10.0.0.5:1", "Ana");
    // One unit alone with this id is unambiguous, so the keeper remembers .5. The cases below must
    // leave that entry as it is.
    keeper.reconcile_identity(map_of({{"10.0.0.5", "ULXD4Q"}}));
    struct Case {
        const char* what;
        std::vector<Unit> units;
    };
    const Case cases[] = {
        {"two live units with one id", {{"10.0.0.6", "ULXD4Q"}, {"10.0.0.7", "ULXD4Q"}}},
        {"an offline unit with the same id may be another unit", {{"10.0.0.5", "ULXD4Q", "", "", 1, false}, {"10.0.0.6", "ULXD4Q"}}},
    };
    for (const auto& c : cases) {
        // Repeated so that an ambiguous identity is shown to stay undecided, rather than being
        // settled by a later pass.
        for (int i = 0; i < 3; ++i) keeper.reconcile_identity(map_of(c.units));
        EXPECT_EQ(memory(), Json({{"did:ULXD4Q", "10.0.0.5"}})) << c.what;
        EXPECT_EQ(label("10.0.0.5:1"), "Ana") << c.what;
        EXPECT_EQ(label("10.0.0.6:1"), "") << c.what;
    }
}

TEST_F(IdentityTest, AChainOfThreeMovesInOneBatch) {
    const std::string X = "3f2504e0-4f89-11d3-9a0c-0305e82c3301", Y = "6fa459ea-ee8a-3ca4-894e-db77e160355e",
                      Z = "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11";
    person("10.0.0.5:1", "X");
    person("10.0.0.6:1", "Y");
    person("10.0.0.7:1", "Z");
    keeper.reconcile_identity(map_of({{"10.0.0.5", "R", X}, {"10.0.0.6", "R", Y}, {"10.0.0.7", "R", Z}}));
    // Each unit takes the next one's address; the last moves to a fresh one.
    keeper.reconcile_identity(map_of({{"10.0.0.6", "R", X}, {"10.0.0.7", "R", Y}, {"10.0.0.8", "R", Z}}));
    // Here .6 and .7 are both a source and a target, so the three moves only work as one batch.
    // Only .5 ends up empty, as no unit moved onto it.
    EXPECT_EQ(label("10.0.0.5:1"), "");
    EXPECT_EQ(label("10.0.0.6:1"), "X");
    EXPECT_EQ(label("10.0.0.7:1"), "Y");
    EXPECT_EQ(label("10.0.0.8:1"), "Z");
    EXPECT_EQ(photo("10.0.0.6:1"), "jpeg of X");
    EXPECT_EQ(photo("10.0.0.7:1"), "jpeg of Y");
    EXPECT_EQ(photo("10.0.0.8:1"), "jpeg of Z");
    EXPECT_EQ(photo("10.0.0.5:1"), "");
}

TEST_F(IdentityTest, AUnitArrivingOnAnotherUnitsCardsWaitsForThatUnit) {
    person("10.0.0.5:1", "X");
    person("10.0.0.6:1", "Y");
    keeper.reconcile_identity(map_of({{"10.0.0.5", "Rack X"}, {"10.0.0.6", "Rack Y"}}));
    // Y is seen on X's old address before X is seen at its new one.
    keeper.reconcile_identity(map_of({{"10.0.0.5", "Rack Y"}}));
    EXPECT_EQ(label("10.0.0.5:1"), "X") << "X's cards are not overwritten";
    // Y's entry has to stay at .6 while it waits. Recording .5 now would make Y look at home
    // there, and its cards would be left at .6.
    EXPECT_EQ(memory()["did:Rack Y"], "10.0.0.6");
    // X's new address is known now, so .5 is freed by the same pass that fills it: X goes from .5
    // to .7 and Y from .6 to .5.
    keeper.reconcile_identity(map_of({{"10.0.0.5", "Rack Y"}, {"10.0.0.7", "Rack X"}}));
    EXPECT_EQ(label("10.0.0.5:1"), "Y");
    EXPECT_EQ(label("10.0.0.7:1"), "X");
    EXPECT_EQ(label("10.0.0.6:1"), "");

    // X waits for the unit last seen on .8, and Y on X's old address waits with it.
    person("10.0.0.8:1", "W");
    keeper.reconcile_identity(map_of({{"10.0.0.8", "Rack W"}}));
    keeper.reconcile_identity(map_of({{"10.0.0.8", "Rack X"}, {"10.0.0.7", "Rack Y"}}));
    // W's cards block X at .8, so X's cards stay at .7 and in turn block Y there. Nothing moves in
    // this pass.
    EXPECT_EQ(label("10.0.0.8:1"), "W");
    EXPECT_EQ(label("10.0.0.7:1"), "X");
    EXPECT_EQ(label("10.0.0.5:1"), "Y");
    keeper.reconcile_identity(map_of({{"10.0.0.5", "Rack Y"}, {"10.0.0.7", "Rack X"}, {"10.0.0.8", "Rack W"}}));   // back

    // A unit that never comes back gives way after a while, and is forgotten at that address.
    now += 1;
    keeper.reconcile_identity(map_of({{"10.0.0.7", "Rack Y"}}));
    EXPECT_EQ(label("10.0.0.7:1"), "X");
    now += OWNER_WAIT_S;
    // OWNER_WAIT_S has passed since the previous pass, where Y was already waiting at .7, and a
    // second more since X was last seen. Y's cards now replace X's.
    keeper.reconcile_identity(map_of({{"10.0.0.7", "Rack Y"}}));
    EXPECT_EQ(label("10.0.0.7:1"), "Y");
    // The two entries left are those of Rack W and Rack Y.
    EXPECT_EQ(memory().size(), 2u) << "Rack X is forgotten: " << memory().dump();
    EXPECT_EQ(memory()["did:Rack Y"], "10.0.0.7");
    // X comes back as a unit never seen before: it has no remembered address, so it gets no cards
    // and takes none from Y.
    keeper.reconcile_identity(map_of({{"10.0.0.7", "Rack Y"}, {"10.0.0.9", "Rack X"}}));
    EXPECT_EQ(label("10.0.0.7:1"), "Y");
    EXPECT_EQ(label("10.0.0.9:1"), "");
}

TEST_F(IdentityTest, AUnitThatHasNotListedItsChannelsYetMovesNoCardsAndIsNotRememberedThere) {
    person("10.0.0.5:1", "X");
    person("10.0.0.5:2", "X2");
    person("10.0.0.6:1", "Y");
    keeper.reconcile_identity(map_of({{"10.0.0.5", "Rack X", "", "", 2}, {"10.0.0.6", "Rack Y"}}));
    // After a switch reboot X answers at its new address before its channels are known, while
    // Y is already on X's old address: X's cards stay, and so Y waits for them.
    keeper.reconcile_identity(map_of({{"10.0.0.7", "Rack X", "", "", 0}, {"10.0.0.5", "Rack Y"}}));
    EXPECT_EQ(label("10.0.0.5:1"), "X") << "X's cards are not overwritten";
    // If .7 were recorded while X has no channels, the next pass would see no change of address
    // and X's cards would never follow it.
    EXPECT_EQ(memory()["did:Rack X"], "10.0.0.5");
    keeper.reconcile_identity(map_of({{"10.0.0.7", "Rack X", "", "", 2}, {"10.0.0.5", "Rack Y"}}));
    EXPECT_EQ(label("10.0.0.7:1"), "X");
    EXPECT_EQ(label("10.0.0.7:2"), "X2");
    EXPECT_EQ(label("10.0.0.5:1"), "Y");
    // Y has one channel, so nothing refills the second card at .5 after X2 has moved to .7.
    EXPECT_EQ(label("10.0.0.5:2"), "");
}

TEST_F(IdentityTest, ABatchWithNothingToMoveWritesNoFile) {
    // The first pair has a source that holds nothing and the second has the same key on both
    // sides. Neither is a change, so the batch returns false.
    EXPECT_FALSE(people.migrate_batch({{"10.0.0.5:1", "10.0.0.9:1"}, {"10.0.0.9:2", "10.0.0.9:2"}}));
    keeper.reconcile_identity(map_of({{"10.0.0.5", "HH-01"}}));
    keeper.reconcile_identity(map_of({{"10.0.0.9", "HH-01"}}));   // moves a card that holds nothing
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(memory(), Json({{"did:HH-01", "10.0.0.9"}}));
    // This test never calls person(), so any of these files could only come from an empty move.
    // The identity file is still written, because the address did change.
    for (const char* f : {"labels.json", "colors.json", "groups.json", "photos"})
        EXPECT_FALSE(fs::exists(dir.path() / f)) << f;
}

TEST_F(IdentityTest, AUnitWhoseIdentityGrowsStrongerMovesOnceAndIsRememberedOnce) {
    const std::string CID = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
    const std::string STRONG = "cid:3F2504E0-4F89-11D3-9A0C-0305E82C3301";
    person("10.0.0.5:1", "Vox 1");
    keeper.reconcile_identity(map_of({{"10.0.0.5", "Stage L"}}));            // before discovery knew its cid
    keeper.reconcile_identity(map_of({{"10.0.0.9", "Stage L"}}));            // a new lease: moved by its id
    EXPECT_EQ(label("10.0.0.9:1"), "Vox 1");
    person("10.0.0.5:1", "Keys");   // another unit took the old address and was named
    keeper.reconcile_identity(map_of({{"10.0.0.9", "Stage L", CID}}));       // then the cid arrives
    EXPECT_EQ(label("10.0.0.9:1"), "Vox 1");
    EXPECT_EQ(label("10.0.0.5:1"), "Keys") << "not moved a second time";
    EXPECT_EQ(memory(), Json({{STRONG, "10.0.0.9"}})) << "one identity, upgraded in place";

    // Remembered by both at one address (its cid was unknown for a while): moved by its id,
    // then not again by its cid.
    support::write_text(dir.path() / IDENTITY_FILE, Json({{STRONG, "10.0.0.9"}, {"did:Stage L", "10.0.0.9"}}).dump());
    // A second keeper on the same folder stands for the program after a restart and has to start
    // from the two entries just written.
    IdentityKeeper restarted(dir.path(), people, hooks());
    restarted.reconcile_identity(map_of({{"10.0.0.10", "Stage L"}}));
    EXPECT_EQ(label("10.0.0.10:1"), "Vox 1");
    person("10.0.0.9:1", "Bass");
    // The cid entry may still name .9 although the unit has already moved to .10 by its device id.
    // Following it would put Bass over Vox 1.
    restarted.reconcile_identity(map_of({{"10.0.0.10", "Stage L", CID}}));
    EXPECT_EQ(label("10.0.0.9:1"), "Bass") << "not moved a second time";
    EXPECT_EQ(label("10.0.0.10:1"), "Vox 1");
    EXPECT_EQ(memory(), Json({{STRONG, "10.0.0.10"}}));

    // Known by its cid, back at a new address where discovery has not yet named the cid.
    restarted.reconcile_identity(map_of({{"10.0.0.12", "Stage L"}}));
    // The device id entry was dropped when the cid took over, so "Stage L" alone is a stranger
    // here and the cards wait at .10 until the cid is known.
    EXPECT_EQ(label("10.0.0.12:1"), "");
    restarted.reconcile_identity(map_of({{"10.0.0.12", "Stage L", CID}}));
    EXPECT_EQ(label("10.0.0.12:1"), "Vox 1");
    EXPECT_EQ(label("10.0.0.10:1"), "");
    EXPECT_EQ(memory(), Json({{STRONG, "10.0.0.12"}}));

    // First seen by its MAC, then by its cid: the MAC entry gives way.
    macs = {{"10.0.0.20", "00:1b:63:84:45:e6"}};
    // The generic device id is no identity, so this unit is remembered by its MAC until its cid
    // arrives.
    restarted.reconcile_identity(map_of({{"10.0.0.20", "Shure Receiver"}}));
    EXPECT_EQ(memory()["mac:00:1b:63:84:45:e6"], "10.0.0.20");
    restarted.reconcile_identity(map_of({{"10.0.0.20", "Shure Receiver", "6fa459ea-ee8a-3ca4-894e-db77e160355e"}}));
    EXPECT_FALSE(memory().contains("mac:00:1b:63:84:45:e6")) << memory().dump();
    EXPECT_EQ(memory()["cid:6FA459EA-EE8A-3CA4-894E-DB77E160355E"], "10.0.0.20");
}

TEST_F(IdentityTest, UnitsBehindOneBridgeAreKnownByTheirIdsNotTheSharedMac) {
    // One MAC answering for two addresses cannot tell the units apart, so the keeper has to pass
    // over it and use the device ids.
    macs = {{"10.0.0.5", "00:1b:63:84:45:e6"}, {"10.0.0.6", "00:1b:63:84:45:e6"}};
    person("10.0.0.5:1", "Left");
    person("10.0.0.6:1", "Right");
    keeper.reconcile_identity(map_of({{"10.0.0.5", "Rack L"}, {"10.0.0.6", "Rack R"}}));
    EXPECT_EQ(memory(), Json({{"did:Rack L", "10.0.0.5"}, {"did:Rack R", "10.0.0.6"}}));
    keeper.reconcile_identity(map_of({{"10.0.0.5", "Rack R"}, {"10.0.0.6", "Rack L"}}));
    EXPECT_EQ(label("10.0.0.5:1"), "Right");
    EXPECT_EQ(label("10.0.0.6:1"), "Left");
}

TEST_F(IdentityTest, AnOfflineRecordAtTheOldAddressIsTheSameUnit) {
    // The backend keeps the unit's old address as an offline record with the same cid.
    const std::string CID = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
    person("10.0.0.5:1", "Vox 1");
    keeper.reconcile_identity(map_of({{"10.0.0.5", "Stage L", CID}}));
    // A shared cid proves that both records are one unit, so the offline one does not block the
    // move. With only a device id in common, the same picture counts as ambiguous.
    keeper.reconcile_identity(map_of({{"10.0.0.5", "Stage L", CID, "", 1, false}, {"10.0.0.9", "Stage L", CID}}));
    EXPECT_EQ(label("10.0.0.9:1"), "Vox 1");
    EXPECT_EQ(label("10.0.0.5:1"), "");
    // An offline unit alone is neither moved nor remembered.
    keeper.reconcile_identity(map_of({{"10.0.0.30", "Stage L", CID, "", 1, false}}));
    EXPECT_EQ(memory()["cid:3F2504E0-4F89-11D3-9A0C-0305E82C3301"], "10.0.0.9");
}

TEST_F(IdentityTest, TwoUnitsLastSeenAtOneAddressLeaveItsCards) {
    person("10.0.0.5:1", "Ana");
    // Both units claim the cards at .5, and nothing says whose they are. The cards stay, while
    // both new addresses are recorded, so later passes have no move from .5 left to make.
    support::write_text(dir.path() / IDENTITY_FILE, R"({"did:Rack A": "10.0.0.5", "did:Rack B": "10.0.0.5"})");
    keeper.reconcile_identity(map_of({{"10.0.0.6", "Rack A"}, {"10.0.0.7", "Rack B"}}));
    EXPECT_EQ(label("10.0.0.5:1"), "Ana");
    EXPECT_EQ(label("10.0.0.6:1"), "");
    EXPECT_EQ(label("10.0.0.7:1"), "");
    EXPECT_EQ(memory(), Json({{"did:Rack A", "10.0.0.6"}, {"did:Rack B", "10.0.0.7"}}));
}

TEST_F(IdentityTest, FailuresNeverReachTheCaller) {
    person("10.0.0.5:1", "Ana");
    support::write_text(dir.path() / IDENTITY_FILE, "{damaged");
    IdentityKeeper keeper2(dir.path(), people,
                           IdentityHooks{[]() -> std::vector<std::string> { throw std::runtime_error("no interfaces"); },
                                         [](const std::string&) -> std::optional<std::string> { throw std::runtime_error("no table"); },
                                         [] { return 0.0; }});
    // Each unit's failure stays its own: HH-01 is still known by its device id, while the generic
    // one needs the MAC lookup that throws and so gets no identity.
    EXPECT_NO_THROW(keeper2.reconcile_identity(map_of({{"10.0.0.9", "HH-01"}, {"10.0.0.10", "Shure Receiver"}})));
    EXPECT_EQ(memory(), Json({{"did:HH-01", "10.0.0.9"}})) << "a damaged memory counts as empty and is replaced";
    EXPECT_EQ(label("10.0.0.5:1"), "Ana");
    // A data folder that cannot be written: the unit is still tracked for this run.
    fs::remove(dir.path() / IDENTITY_FILE);
    // A folder that is not empty, sitting under the file's name, can be neither read as a file nor
    // replaced by one, so saving fails whatever rights the test runs with.
    fs::create_directories(dir.path() / IDENTITY_FILE / "x");
    IdentityKeeper keeper3(dir.path(), people, hooks());
    EXPECT_NO_THROW(keeper3.reconcile_identity(map_of({{"10.0.0.5", "Rack"}})));
    // The address .5 was never saved, so this move depends on what keeper3 itself remembers from
    // the call before.
    EXPECT_NO_THROW(keeper3.reconcile_identity(map_of({{"10.0.0.6", "Rack"}})));
    EXPECT_EQ(label("10.0.0.6:1"), "Ana");
}

}  // namespace
}  // namespace show
