/*
 * Checks a frequency plan on its way through the program: read from CSV, written back, compared
 * with the receivers in the rig, and kept in the data folder and in show files. Frequencies are
 * whole kHz in a Plan and MHz with three decimals in written files and messages, so 518250 appears
 * as 518.250. The CSV and comparison tests call plain functions, while the storage test uses
 * ShowHost to run the stores together.
 */
#include "show/plan.h"

#include <gtest/gtest.h>

#include "show_host.h"

namespace show {
namespace {

using testing::ShowHost;

// The fields are name, kHz, model, band and group. The second row leaves the last two empty, so
// blank cells are tested along with filled ones.
const Plan TWO_PACKS = {{"Pack 7", 518250, "AD4D", "G57", "Cast"}, {"Pack 8", 520125, "ULXD4Q", "", ""}};

// Files of the same plan as coordination tools, spreadsheets and people write them.
TEST(PlanCsv, EverySpellingOfTheColumnsReadsTheSamePlan) {
    struct Case {
        const char* what;
        std::string csv;
        Plan want;
    };
    const Plan names_and_freqs = {{"Pack 7", 518250, "", "", ""}, {"Pack 8", 520125, "", "", ""}};
    // The unit comes from the value, the header or the size of the number: 518250 under a "MHz"
    // header is still taken as kHz. In a semicolon list the comma is a decimal sign, so "518,250"
    // is 518.250 MHz, which is 518250 kHz.
    const Case cases[] = {
        {"as this program writes it", "Name,Frequency (MHz),Model,Band,Group\r\nPack 7,518.250,AD4D,G57,Cast\r\nPack 8,520.125,ULXD4Q,,\r\n",
         TWO_PACKS},
        {"columns in another order, other words",
         "Zone,Freq,Channel Name,Device,Tuning Band\nCast,518.25,Pack 7,AD4D,G57\n,520.125,Pack 8,ULXD4Q,\n", TWO_PACKS},
        {"kHz named in the header", "Label;Frequency [kHz];Type;Range;Group\nPack 7;518250;AD4D;G57;Cast\nPack 8;520125;ULXD4Q;;\n",
         TWO_PACKS},
        {"kHz known by its size", "ch name\tMHz\tReceiver\tBand\tGROUP\nPack 7\t518250\tAD4D\tG57\tCast\nPack 8\t520125\tULXD4Q\t\t\n",
         TWO_PACKS},
        {"units in the values, a byte-order mark, quotes",
         "\xEF\xBB\xBF\"NAME\",\"FREQUENCY\"\n\"Pack 7\",\"518.250 MHz\"\n\"Pack 8\",\"520125 kHz\"\n", names_and_freqs},
        {"decimal commas in a semicolon list", "Name;Frequency\nPack 7;518,250\nPack 8;520,125\n", names_and_freqs},
        {"unknown columns and blank lines", "#,Name,Notes,Freq (MHz)\n1,Pack 7,\"swap, quick\",518.250\n\n2,Pack 8,,520.125\n",
         names_and_freqs},
        {"a quoted line break", "Name,Freq\n\"Pack\n7\",518.250\n", {{"Pack\n7", 518250, "", "", ""}}},
        {"frequency only", "kHz\n518250\n", {{"", 518250, "", "", ""}}},
    };
    for (const auto& c : cases) {
        PlanParse p = parse_plan_csv(c.csv);
        EXPECT_EQ(p.error, "") << c.what;
        EXPECT_EQ(p.rows, c.want) << c.what;
        // Written out and read again, nothing changes.
        EXPECT_EQ(parse_plan_csv(plan_csv(p.rows)).rows, c.want) << c.what;
    }
}

TEST(PlanCsv, AFileThatDoesNotReadWholeSaysWhichLine) {
    struct Case {
        std::string csv;
        std::string error;
    };
    std::string many = "Freq\n";
    for (size_t i = 0; i <= PLAN_ROWS_MAX; ++i) many += "518.250\n";
    const Case cases[] = {
        {"", "the file is empty: a header line naming the columns comes first"},
        {"Name,Channel\nPack 7,3\n", "line 1: no frequency column (Frequency, Freq, MHz or kHz) in the header"},
        {"Name,Freq\nPack 7,518.250\nPack 8,twelve\n", "line 3: \"twelve\" is not a frequency in MHz or kHz"},
        {"Name,Freq\n\"Pack\n7\",518.250\nPack 8,\n", "line 4: no frequency"},   // the quoted break counts
        {"Name,Freq\nPack 7,9000\n", "line 2: \"9000\" is not a frequency in MHz or kHz"},   // 9 GHz
        {"Name,Freq\nPack 7,-518\n", "line 2: \"-518\" is not a frequency in MHz or kHz"},
        {many, "line " + std::to_string(PLAN_ROWS_MAX + 2) + ": more than " + std::to_string(PLAN_ROWS_MAX) + " channels"},
        {std::string(PLAN_CSV_MAX_BYTES + 1, 'x'), "the file is too long: at most 200 kB"},
    };
    for (const auto& c : cases) {
        PlanParse p = parse_plan_csv(c.csv);
        // Some of these files are very long, so only the start is printed when a check fails.
        EXPECT_EQ(p.error, c.error) << c.csv.substr(0, 40);
        EXPECT_TRUE(p.rows.empty()) << "nothing of a failed file is kept";
    }
}

TEST(PlanCsv, FieldsAreBoundedAndFormulasStayText) {
    // Overlong or unwanted text does not fail the file: name and model are cut to their limits,
    // and the group loses the characters <, > and !.
    Plan p = parse_plan_csv("Name,Freq,Group,Model\n" + std::string(80, 'n') + ",518.250,\"Cast <1>!\"," + std::string(50, 'm') + "\n").rows;
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].name, std::string(PLAN_NAME_MAX, 'n'));
    EXPECT_EQ(p[0].group, "Cast 1");
    EXPECT_EQ(p[0].model.size(), PLAN_MODEL_MAX);

    // A spreadsheet would run a cell that starts with = or +, so the writer puts an apostrophe in
    // front. The name also holds quotes, so its field is quoted and they are doubled. Reading
    // removes the apostrophe again, so the plan is unchanged by the round trip.
    Plan formula = {{"=HYPERLINK(\"x\")", 518250, "+1", "", "-"}};
    std::string csv = plan_csv(formula);
    EXPECT_NE(csv.find("\"'=HYPERLINK(\"\"x\"\")\""), std::string::npos) << csv;
    EXPECT_NE(csv.find(",'+1,"), std::string::npos) << csv;
    EXPECT_EQ(parse_plan_csv(csv).rows, (Plan{{"=HYPERLINK(\"x\")", 518250, "+1", "", "-"}}));
}

RigCard card(const char* key, const char* channel, int64_t khz, const char* label = "") {
    RigCard c;
    c.card = key;
    c.channel = channel;
    c.label = label;
    c.freq_khz = khz;
    return c;
}

TEST(PlanCheck, ReceiversThatLeftThePlanAreListed) {
    const Plan plan = {{"Pack 7", 518250, "", "", ""}, {"Lead", 520125, "", "", ""}, {"Pack 9", 530000, "", "", ""},
                       {"", 540000, "", "", ""}};
    // A card is matched by name, ignoring case, or else by frequency. "PACK 7" finds its row
    // although it is on 518400 instead of 518250, and "RX 2" finds Lead through 520125.
    const std::vector<RigCard> rig = {card("a:1", "PACK 7", 518400, "Ben"),   // by its channel's name, retuned
                                      card("a:2", "RX 2", 520125),            // by its frequency, other name
                                      card("a:3", "Spare", 600000),           // not in the plan: not flagged
                                      card("a:4", "RX 4", 540000)};           // frequency only: agrees
    PlanCheck check = check_plan(plan, rig);
    ASSERT_EQ(check.matched.size(), 3u);
    EXPECT_EQ(check.matched[0].card, "a:1");
    EXPECT_EQ(check.matched[0].drift, "PACK 7 is on 518.400, the plan says 518.250");
    EXPECT_EQ(check.matched[1].card, "a:2");
    EXPECT_EQ(check.matched[1].drift, "RX 2 on 520.125: the plan says Lead");
    EXPECT_EQ(check.matched[2].card, "a:4");
    // A plan row without a name has nothing to disagree with, so a match on the frequency alone is
    // no drift.
    EXPECT_EQ(check.matched[2].drift, "");
    // No card has the name Pack 9 or the frequency 530000. The card "Spare" does not fill the gap,
    // as it matches neither.
    EXPECT_EQ(check.missing, (std::vector<std::string>{"Pack 9 (530.000) is in the plan but on no receiver"}));

    // Once the plan's name is the card's label, the card goes by it.
    std::vector<RigCard> labelled = rig;
    // The label counts as the card's name in place of "RX 2", again without regard to case.
    labelled[1].label = "lead";
    EXPECT_EQ(check_plan(plan, labelled).matched[1].drift, "");
}

TEST(PlanStore, KeptInTheDataFolderAndInShowFiles) {
    ShowHost h;
    h.plan.replace(TWO_PACKS);
    // A second store on the same folder only knows what replace() wrote to disk.
    PlanStore again(h.data);
    again.load();
    EXPECT_EQ(again.plan(), TWO_PACKS);

    Json doc = Json::parse(*h.show_files.export_show_text());
    ASSERT_TRUE(doc.contains("plan"));
    auto keys = doc.items();
    std::vector<std::string> order;
    for (const auto& it : keys) order.push_back(it.key());
    // This relies on Json keeping its keys in the order they were added.
    EXPECT_EQ(order.back(), "plan") << "after every member files had before it";

    ShowHost other;
    other.plan.replace({{"Old", 600000, "", "", ""}});
    ASSERT_EQ(other.show_files.import_show(doc)["ok"], true);
    // Importing replaces the plan rather than adding to it, so the row "Old" is gone.
    EXPECT_EQ(other.plan.plan(), TWO_PACKS);
    // A missing plan must clear the one in place, or the previous show's plan would be checked
    // against this show.
    doc.erase("plan");   // a show from before the plan has none
    ASSERT_EQ(other.show_files.import_show(doc)["ok"], true);
    EXPECT_TRUE(other.plan.plan().empty());
    // Filled again, since the import above left it empty and new_show() would have nothing to
    // clear.
    other.plan.replace(TWO_PACKS);
    other.show_files.new_show();
    EXPECT_TRUE(other.plan.plan().empty());
}

}  // namespace
}  // namespace show
