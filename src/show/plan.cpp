/*
 * Reads a channel list from CSV or JSON into rows with frequencies in whole kHz, writes rows back
 * out, and compares them with the receivers. parse_plan_csv splits the text into records, maps
 * header spellings to columns and refuses the whole file at the first bad row, while
 * plan_from_json drops bad rows and keeps the rest; both send frequencies through frequency_khz,
 * so the same range holds. rig_cards turns the device map into cards, which rig_plan writes out as
 * a plan and check_plan matches with plan rows. PlanStore shares one plan between threads and
 * stays empty until load() or replace() fills it.
 */
#include "show/plan.h"

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstdio>

#include "common/numbers.h"
#include "common/settings_file.h"
#include "common/text.h"

namespace show {

namespace {

// none stands for a header that is unknown or repeats an earlier column; the fields under it are
// skipped.
enum class Column { none, name, frequency, model, band, group };

struct Spelling {
    const char* header;   // lower case, words between single spaces
    Column column;
};
// Compared with the output of header_words by plain equality, so an entry with a capital, a
// bracket or a double space would not match.
constexpr Spelling SPELLINGS[] = {
    {"name", Column::name},           {"channel name", Column::name}, {"ch name", Column::name},
    {"label", Column::name},          {"frequency", Column::frequency}, {"freq", Column::frequency},
    {"mhz", Column::frequency},       {"khz", Column::frequency},   {"frequency mhz", Column::frequency},
    {"freq mhz", Column::frequency},  {"frequency khz", Column::frequency}, {"freq khz", Column::frequency},
    {"model", Column::model},         {"device", Column::model},    {"receiver", Column::model},
    {"type", Column::model},          {"band", Column::band},       {"tuning band", Column::band},
    {"range", Column::band},          {"group", Column::group},     {"zone", Column::group},
};

// Lower case, every run of other characters than letters and digits one space, trimmed:
// "Frequency (MHz)" -> "frequency mhz".
std::string header_words(std::string_view h) {
    std::string out;
    // A gap is written when the next letter or digit arrives, which is why leading and trailing
    // punctuation leaves no space. Bytes from 0x80 up count as letters and keep UTF-8 words in one
    // piece.
    bool gap = false;
    for (unsigned char c : h) {
        if (std::isalnum(c) || c >= 0x80) {
            if (gap && !out.empty()) out += ' ';
            gap = false;
            out += static_cast<char>(std::tolower(c));
        } else {
            gap = true;
        }
    }
    return out;
}

// One record of the file: its fields and the line it starts on.
struct Record {
    std::vector<std::string> fields;
    size_t line = 0;
};

// Splits the text into records, honouring quotes (a quoted field may hold the separator, line
// breaks and doubled quotes).
std::vector<Record> records_of(std::string_view text, char sep) {
    std::vector<Record> out;
    Record rec;
    std::string field;
    size_t line = 1;
    rec.line = 1;
    // any tells whether the record holds more than blanks. Empty and space-only lines are dropped,
    // but a line of bare separators counts as a record and later fails for want of a frequency.
    bool quoted = false, any = false;
    auto end_field = [&] {
        rec.fields.push_back(std::move(field));
        field.clear();
    };
    auto end_record = [&] {
        end_field();
        if (any) out.push_back(std::move(rec));
        rec = Record{};
        any = false;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            // Inside quotes a doubled quote is one literal quote, and this test must come before
            // the closing one: "Pack ""A""" reads as Pack "A".
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                // Breaks inside a quoted field move the count on, but rec.line keeps the line the
                // record began on, which is the one errors name.
                if (c == '\n') ++line;
                field += c;
            }
            continue;
        }
        if (c == '"') {
            quoted = any = true;
        } else if (c == sep) {
            end_field();
            any = true;
        } else if (c == '\n' || c == '\r') {
            // CR LF is taken as one break; otherwise each such line would count twice and the line
            // numbers in errors would be off.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            end_record();
            rec.line = ++line;
        } else {
            field += c;
            if (c != ' ' && c != '\t') any = true;
        }
    }
    // Closes a last line that has no break. After a final break this record is blank and any is
    // false, so nothing is added.
    end_record();
    return out;
}

// The separator the header line uses most: comma, semicolon or tab.
char separator_of(std::string_view text) {
    std::string_view head = text.substr(0, text.find('\n'));
    char best = ',';
    size_t most = 0;
    // A tie keeps the earlier candidate, and a header with none of the three falls back to the
    // comma. "Name;Freq, MHz;Band" has two semicolons and one comma, so the semicolon wins.
    for (char c : {',', ';', '\t'}) {
        size_t n = static_cast<size_t>(std::count(head.begin(), head.end(), c));
        if (n > most) most = n, best = c;
    }
    return best;
}

std::string lower(std::string_view s) { return common::to_lower_ascii(s); }

// A text field as kept: trimmed, cut; a leading apostrophe that kept a spreadsheet from
// reading the field as a formula is taken off again.
std::string field_text(std::string_view raw, size_t max_chars) {
    std::string s = common::trim(raw);
    // Undoes the apostrophe csv_field adds: '=A1 becomes =A1, while 'Tis keeps its own. It comes
    // before the cut, so the apostrophe takes no room from the limit.
    if (s.size() >= 2 && s[0] == '\'' && std::string_view("=+-@").find(s[1]) != std::string_view::npos) s.erase(0, 1);
    return common::cut_chars(s, max_chars);
}

// The frequency of a field in kHz; nullopt when it is not one.
std::optional<int64_t> frequency_khz(std::string_view raw, bool header_khz, char sep) {
    std::string s = lower(common::trim(raw));
    // The header's unit is the default and a unit written in the field overrides it: "518.25 MHz"
    // under a kHz header is still 518250 kHz.
    bool khz = header_khz;
    for (const char* unit : {"khz", "mhz"}) {
        // The size test leaves a bare "mhz" whole instead of cutting it to an empty number.
        if (s.size() > 3 && s.compare(s.size() - 3, 3, unit) == 0) {
            khz = std::string_view(unit) == "khz";
            s = common::trim(s.substr(0, s.size() - 3));
            break;
        }
    }
    // A list separated by semicolons may write its decimals with a comma.
    if (sep != ',' && s.find(',') != std::string::npos && s.find('.') == std::string::npos) std::replace(s.begin(), s.end(), ',', '.');
    auto v = common::parse_number(s);
    if (!v || !std::isfinite(*v) || *v <= 0) return std::nullopt;
    // 10000 MHz lies far above PLAN_KHZ_MAX, so reading such numbers as kHz loses no valid MHz
    // value: 518250 in a MHz column is 518250 kHz, the same as 518.25.
    if (!khz && *v >= 10000) khz = true;
    double k = khz ? *v : *v * 1000.0;
    // Checked before rounding, so llround gets a value that fits an integer.
    if (k < PLAN_KHZ_MIN || k > PLAN_KHZ_MAX) return std::nullopt;
    return static_cast<int64_t>(std::llround(k));
}

// The apostrophe goes on before the quoting, so it ends up inside the quotes: =A,1 is written as
// "'=A,1". field_text takes it off again when the file is read back.
std::string csv_field(const std::string& s) {
    std::string v = s;
    // A spreadsheet would read these as a formula: an apostrophe keeps them text.
    if (!v.empty() && std::string_view("=+-@").find(v[0]) != std::string_view::npos) v = "'" + v;
    bool quote = v.find_first_of(",;\t\"\r\n") != std::string::npos || (!v.empty() && (v.front() == ' ' || v.back() == ' '));
    if (!quote) return v;
    std::string out = "\"";
    for (char c : v) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string same_name(std::string_view s) { return lower(common::trim(s)); }

// The card goes by the name: its receiver channel or its label has it.
bool named(const RigCard& card, const std::string& name) {
    // An empty name matches no card; without this test an unnamed row would match every card that
    // lacks a label or a channel name.
    const std::string want = same_name(name);
    return !want.empty() && (same_name(card.channel) == want || same_name(card.label) == want);
}

}  // namespace

// The remainder is padded to three digits, or 518025 would read 518.25 instead of 518.025.
// frequency_khz turns the text back into the same kHz.
std::string mhz_text(int64_t khz) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(khz / 1000), static_cast<long long>(khz % 1000));
    return buf;
}

PlanParse parse_plan_csv(std::string_view text) {
    if (text.size() > PLAN_CSV_MAX_BYTES)
        return {{}, "the file is too long: at most " + std::to_string(PLAN_CSV_MAX_BYTES / 1000) + " kB"};
    // A UTF-8 byte order mark would stick to the first header, since header_words keeps bytes from
    // 0x80 up, and that column would go unrecognised.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    const char sep = separator_of(text);
    std::vector<Record> recs = records_of(text, sep);
    if (recs.empty()) return {{}, "the file is empty: a header line naming the columns comes first"};

    // Blank lines are already gone, so the header may stand below some; head.line still gives its
    // true place.
    const Record& head = recs.front();
    std::vector<Column> columns;
    bool header_khz = false, have_frequency = false;
    for (const auto& h : head.fields) {
        std::string words = header_words(h);
        Column col = Column::none;
        for (const auto& s : SPELLINGS)
            if (words == s.header) col = s.column;
        // This runs before the unit is read, so with both a MHz and a kHz column the first sets
        // the values and the unit alike.
        if (std::find(columns.begin(), columns.end(), col) != columns.end()) col = Column::none;   // the first one counts
        if (col == Column::frequency) {
            have_frequency = true;
            header_khz = words.find("khz") != std::string::npos;
        }
        // Unknown headers are pushed too, because a field finds its column by position.
        columns.push_back(col);
    }
    if (!have_frequency)
        return {{}, "line " + std::to_string(head.line) + ": no frequency column (Frequency, Freq, MHz or kHz) in the header"};

    PlanParse out;
    for (size_t r = 1; r < recs.size(); ++r) {
        const Record& rec = recs[r];
        const std::string at = "line " + std::to_string(rec.line) + ": ";
        if (out.rows.size() >= PLAN_ROWS_MAX) return {{}, at + "more than " + std::to_string(PLAN_ROWS_MAX) + " channels"};
        PlanRow row;
        std::string freq;
        // A short row leaves its last columns empty, and fields beyond the header are ignored.
        for (size_t i = 0; i < rec.fields.size() && i < columns.size(); ++i) {
            const std::string& f = rec.fields[i];
            switch (columns[i]) {
                case Column::name: row.name = field_text(f, PLAN_NAME_MAX); break;
                case Column::frequency: freq = f; break;
                case Column::model: row.model = field_text(f, PLAN_MODEL_MAX); break;
                case Column::band: row.band = field_text(f, PLAN_MODEL_MAX); break;
                case Column::group: row.group = common::clean_name(field_text(f, PLAN_GROUP_MAX * 4), PLAN_GROUP_MAX); break;
                case Column::none: break;
            }
        }
        if (common::trim(freq).empty()) return {{}, at + "no frequency"};
        // sep decides on decimal commas: in a semicolon file "518,25" becomes 518.25 and then
        // 518250 kHz.
        auto khz = frequency_khz(freq, header_khz, sep);
        if (!khz) return {{}, at + "\"" + common::cut_chars(common::trim(freq), 24) + "\" is not a frequency in MHz or kHz"};
        row.freq_khz = *khz;
        out.rows.push_back(std::move(row));
    }
    return out;
}

std::string plan_csv(const Plan& plan) {
    // These headers must stay among SPELLINGS as header_words reduces them ("Frequency (MHz)" to
    // "frequency mhz"), or an exported plan could not be imported again.
    std::string out = "Name,Frequency (MHz),Model,Band,Group\r\n";
    for (const auto& r : plan)
        out += csv_field(r.name) + "," + mhz_text(r.freq_khz) + "," + csv_field(r.model) + "," + csv_field(r.band) + "," +
               csv_field(r.group) + "\r\n";
    return out;
}

Json plan_json(const Plan& plan) {
    Json out = Json::array();
    for (const auto& r : plan)
        out.push_back(Json{{"name", r.name}, {"mhz", mhz_text(r.freq_khz)}, {"model", r.model}, {"band", r.band}, {"group", r.group}});
    return out;
}

Plan plan_from_json(const Json& list) {
    Plan out;
    if (!list.is_array()) return out;
    auto text = [](const Json& row, const char* key, size_t max) {
        // Fetched as Json and tested for its type, so a number or null under the key gives an
        // empty text and the row is kept.
        Json v = row.value(key, Json(""));
        return v.is_string() ? field_text(v.get<std::string>(), max) : std::string();
    };
    for (const auto& row : list) {
        // The limit counts rows kept, not rows read; dropped ones take no place.
        if (out.size() >= PLAN_ROWS_MAX) break;
        if (!row.is_object()) continue;
        Json mhz = row.value("mhz", Json());
        // The added unit marks the value as MHz, and the comma as separator turns off the
        // decimal-comma rule. The number 518.25 becomes "518.250000 MHz" and then 518250 kHz.
        auto khz = mhz.is_string() ? frequency_khz(mhz.get<std::string>() + " MHz", false, ',')
                   : mhz.is_number() ? frequency_khz(std::to_string(mhz.get<double>()) + " MHz", false, ',')
                                     : std::nullopt;
        if (!khz) continue;
        PlanRow r{text(row, "name", PLAN_NAME_MAX), *khz, text(row, "model", PLAN_MODEL_MAX), text(row, "band", PLAN_MODEL_MAX),
                  common::clean_name(text(row, "group", PLAN_GROUP_MAX * 4), PLAN_GROUP_MAX)};
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<RigCard> rig_cards(const backends::DeviceMap& map, const Json& labels, const Json& groups) {
    std::vector<RigCard> out;
    auto text_of = [](const Json& m, const std::string& key) {
        auto it = m.find(key);
        return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    backends::for_each_channel(map, [&](const backends::Device& d, int n, const backends::Channel& ch) {
        if (backends::is_charger_slot(ch)) return;
        RigCard c;
        // The same key finds the card's label and group and later names it in PlanMatch.
        c.card = backends::CardKey{d.ip, n}.text();
        c.label = text_of(labels, c.card);
        c.channel = backends::channel_name(ch);
        if (const std::string* f = ch.text(backends::Key::frequency)) {
            // The first word is the number, in MHz: "518.250 MHz" gives 518250. Text that does not
            // parse leaves freq_khz at 0, no frequency known.
            auto words = common::split_words(*f);
            if (!words.empty())
                if (auto mhz = common::parse_number(words[0]); mhz && std::isfinite(*mhz) && *mhz > 0)
                    c.freq_khz = static_cast<int64_t>(std::llround(*mhz * 1000.0));
        }
        c.model = d.model;
        c.band = ch.details.rf_band.value_or("");
        c.group = text_of(groups, c.card);
        out.push_back(std::move(c));
    });
    return out;
}

// Texts are cut to the limits the readers use, so a rig plan comes back from a save with the same
// names.
Plan rig_plan(const std::vector<RigCard>& cards) {
    Plan out;
    for (const auto& c : cards)
        if (c.freq_khz > 0)
            out.push_back({common::cut_chars(c.shown(), PLAN_NAME_MAX), c.freq_khz, common::cut_chars(c.model, PLAN_MODEL_MAX),
                           common::cut_chars(c.band, PLAN_MODEL_MAX), common::clean_name(c.group, PLAN_GROUP_MAX)});
    return out;
}

// All names are matched before any frequency. Say an unnamed row wants 518.250, a later row wants
// Pack 7 on 518.400, and Pack 7 sits on 518.250: in a single pass the first row would take the
// card and Pack 7 would be reported missing, not drifted.
PlanCheck check_plan(const Plan& plan, const std::vector<RigCard>& cards) {
    PlanCheck out;
    std::vector<bool> taken(cards.size(), false);
    std::vector<std::optional<size_t>> on(plan.size());
    for (size_t r = 0; r < plan.size(); ++r) {
        if (plan[r].name.empty()) continue;
        // The search stops at the first free card. taken gives a card to one row at most, so two
        // rows of the same name go to two different cards.
        for (size_t c = 0; c < cards.size() && !on[r]; ++c)
            if (!taken[c] && named(cards[c], plan[r].name)) taken[c] = true, on[r] = c;
    }
    for (size_t r = 0; r < plan.size(); ++r) {
        for (size_t c = 0; c < cards.size() && !on[r]; ++c)
            if (!taken[c] && cards[c].freq_khz == plan[r].freq_khz) taken[c] = true, on[r] = c;
    }
    for (size_t r = 0; r < plan.size(); ++r) {
        const PlanRow& row = plan[r];
        if (!on[r]) {
            out.missing.push_back((row.name.empty() ? mhz_text(row.freq_khz) : row.name + " (" + mhz_text(row.freq_khz) + ")") +
                                  " is in the plan but on no receiver");
            continue;
        }
        const RigCard& card = cards[*on[r]];
        // The receiver's own channel name comes first here, whereas shown() prefers the label.
        const std::string& pack = card.channel.empty() ? card.shown() : card.channel;
        PlanMatch m{card.card, r, ""};
        // A differing frequency can come only from a name match, and a differing name only from a
        // frequency match. An unnamed row on its frequency has no drift.
        if (card.freq_khz != row.freq_khz)
            m.drift = pack + " is on " + (card.freq_khz ? mhz_text(card.freq_khz) : std::string("no frequency")) +
                      ", the plan says " + mhz_text(row.freq_khz);
        else if (!row.name.empty() && !named(card, row.name))
            m.drift = pack + " on " + mhz_text(card.freq_khz) + ": the plan says " + row.name;
        out.matched.push_back(std::move(m));
    }
    return out;
}

PlanStore::PlanStore(std::filesystem::path data_dir) : file_(std::move(data_dir) / PLAN_FILE) {}

// The file is read before the lock is taken, so readers of the plan do not wait for the disk.
void PlanStore::load() {
    Plan loaded = plan_from_json(common::read_settings(file_));
    std::lock_guard lock(mutex_);
    plan_ = std::move(loaded);
}

// Returns a copy, which the caller may use after the lock is gone.
Plan PlanStore::plan() {
    std::lock_guard lock(mutex_);
    return plan_;
}

// The lock spans the save and the assignment, so two replacements cannot leave the file with one
// plan and memory with the other. Saving comes first: if it throws, plan_ is untouched.
void PlanStore::replace(Plan plan) {
    std::lock_guard lock(mutex_);
    common::keep_settings(file_, plan_json(plan));
    plan_ = std::move(plan);
}

}  // namespace show
