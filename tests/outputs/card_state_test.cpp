// Cards as the outputs tell them: the friendly name over the channel's, mute from on_air, the
// open alerts' kinds, charger bays left out; the plain-text forms for button labels; the
// OSC messages of what changed.
#include <gtest/gtest.h>

#include "console/osc.h"
#include "outputs/card_state.h"
#include "outputs/osc_out.h"
#include "outputs/output_rig.h"

using namespace outputs;

TEST(CardState, FromMapLabelsAndAlerts) {
    auto map = test_rig::two_cards_and_a_bay();
    Json labels{{"10.0.0.1:1", "Vox"}};
    show::Alert a;
    a.id = 1, a.card = "10.0.0.1:1", a.kind = "batt";
    auto cards = card_states(*map, labels, {a});
    ASSERT_EQ(cards.size(), 2u);   // the bay is no card here
    EXPECT_EQ(cards[0].key, "10.0.0.1:1");
    EXPECT_EQ(cards[0].name, "Vox");
    EXPECT_EQ(cards[0].battery, 1);
    EXPECT_EQ(cards[0].muted, false);
    EXPECT_EQ(cards[0].alerts, std::vector<std::string>{"batt"});
    EXPECT_EQ(cards[1].name, "Guitar");
    // An absent reading stays distinct from a number, so a card without a battery reading can't
    // pass for one at zero bars.
    EXPECT_EQ(cards[1].battery, std::nullopt);   // "N/A"
    EXPECT_EQ(cards[1].muted, true);
    EXPECT_FALSE(cards[1].online);
    // The whole string is compared, so member order and spacing count here, and the key is not
    // among the members.
    EXPECT_EQ(common::dump_json(card_json(cards[0])),
              R"({"name": "Vox", "frequency": "507.150 MHz", "rf": 80, "audio": 40, "battery": 1, "flags": ["batt"], )"
              R"("muted": false, "online": true})");
}

TEST(CardState, PlainTextForButtons) {
    auto cards = card_states(*test_rig::two_cards_and_a_bay(), Json::object(), {});
    // An empty field asks for the summary: an online card gives name, battery and RF, an offline
    // one just its name and OFFLINE.
    const struct {
        size_t card;
        const char* field;
        const char* text;
    } cases[] = {
        {0, "", "Lead 1/5 RF 80%"},  {0, "battery", "1/5"}, {0, "rf", "80%"},     {0, "mute", "ON"},
        {0, "name", "Lead"},         {1, "", "Guitar OFFLINE"}, {1, "battery", "-"}, {1, "mute", "MUTED"},
        {1, "online", "OFFLINE"},    {0, "alert", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(card_text(cards[c.card], c.field), c.text) << c.field;
    // An unknown field gives no value, unlike the alert field of a card without alerts, which
    // gives an empty text.
    EXPECT_EQ(card_text(cards[0], "colour"), std::nullopt);
}

TEST(OscOut, MessagesCarryOnlyWhatChanged) {
    auto cards = card_states(*test_rig::two_cards_and_a_bay(), Json::object(), {});
    // With no earlier state to compare against, each of the seven values is sent, the name first.
    auto all = osc_messages(cards[0], nullptr);
    ASSERT_EQ(all.size(), 7u);
    auto first = console::decode_osc(all[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->address, "/cuelark/card/10.0.0.1:1/name");
    EXPECT_EQ(first->args, std::vector<console::OscArg>{std::string("Lead")});

    // Starting from a copy leaves two differences: RF goes from 80 to unknown, sent as -1 to stay
    // an integer, and the alert kinds are joined with a comma in the order they stand.
    CardState after = cards[0];
    after.rf = std::nullopt;
    after.alerts = {"rf", "batt"};
    auto changed = osc_messages(after, &cards[0]);
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(*console::decode_osc(changed[0]), (console::OscMessage{"/cuelark/card/10.0.0.1:1/rf", {int32_t(-1)}}));
    EXPECT_EQ(*console::decode_osc(changed[1]), (console::OscMessage{"/cuelark/card/10.0.0.1:1/alert", {std::string("rf,batt")}}));
    EXPECT_TRUE(osc_messages(after, &after).empty());
}
