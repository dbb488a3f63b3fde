// The operator's list of spare frequencies (backups.json), frequency text conversions, and the
// answers built on them: the backup entries of the live status and the /rf/suggest answer.
// Pure functions; the server owns the list and its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backends/record.h"
#include "common/json.h"
#include "rf/rfmon.h"
#include "rf/usband.h"

namespace rf {

constexpr double BACKUP_LO_MHZ = 470.0;
constexpr double BACKUP_HI_MHZ = 608.0;
constexpr size_t BACKUP_BODY_MAX_BYTES = 200'000;   // a longer pasted body is not read: empty text
constexpr int SUGGEST_COUNT = 6;
inline constexpr const char* BACKUPS_FILE = "backups.json";

struct Backup {
    double mhz = 0;   // three decimals, BACKUP_LO_MHZ..BACKUP_HI_MHZ
};
using BackupList = std::vector<Backup>;

// "507.150 MHz" -> 507150000: the first word as MHz, rounded to the nearest hertz; 0 when
// the value is not text starting with a number ("---.--- MHz", empty).
int64_t freq_hz(std::string_view frequency_text);
// A channel's frequency in hertz; 0 when it has none or an unknown one.
int64_t channel_hz(const backends::Channel& ch);
int64_t mhz_to_hz(double mhz);
// The per-frequency key the monitor keeps verdicts under: "507.150 MHz".
std::string mhz_key(double mhz);
std::string hz_key(int64_t hz);
// To three decimals as the value's decimal form reads (518.4004 -> 518.4).
double round_thousandth(double v);

// [{"mhz": 518.4}, ...]
Json backups_json(const BackupList& list);
// The saved list; empty when the file is missing, damaged or any entry is unreadable. Entries
// outside 470-608 MHz are dropped, duplicates kept.
BackupList load_backups(const std::filesystem::path& data_dir);
// False when the file could not be written; the list in memory stays in force.
bool save_backups(const std::filesystem::path& data_dir, const BackupList& list);

// Frequencies out of pasted text, a plain list or a coordination CSV export: every
// "ddd.d" to "ddd.ddd" run (a longer digit run before the point is cut to its last three),
// kept when in 470-608 MHz and not seen before, in order of first appearance.
BackupList parse_backups(std::string_view text);

// A word of a pasted text that gave no backup, and why ("not a frequency", "outside
// 470.000-608.000 MHz", "already in the list", ...).
struct PasteRefusal {
    std::string text;   // the word, cut to 40 characters
    std::string why;
};
constexpr size_t MAX_PASTE_REFUSALS = 50;

// The words of a pasted text that gave no backup, in order, at most MAX_PASTE_REFUSALS. In a
// plain list (words between white space) every such word; in a coordination export (fields
// between commas, tabs or semicolons) only the fields meant as frequencies: numbers with a
// decimal point, and a lone "518,400" written with a decimal comma; its other columns (names,
// channel numbers) are no frequencies. adding_to: the list the paste joins, whose frequencies
// (and a repeat within the paste) are refused as already in the list; empty for a replace.
std::vector<PasteRefusal> paste_refusals(std::string_view text, const BackupList& adding_to);
Json refusals_json(const std::vector<PasteRefusal>& refusals);

std::vector<int64_t> backup_freqs_hz(const BackupList& list);
// The non-zero frequency of every channel of every device in a device map, in map order,
// online or not.
std::vector<int64_t> channel_freqs_hz(const backends::DeviceMap& devices);

// The live status's `backups`: per backup {mhz, risk, why, dbm, tv_channel}. level_at: the
// monitor's measured level, only when a monitor exists and is present (else nullptr).
Json backup_status_entries(const BackupList& list, const MonitorReading& reading, const ScanFn& level_at,
                           const std::vector<int>& occupied, int backup_dbm);

// The /rf/suggest answer for one card key. devices: the current device map; location: the
// stored location record (its country, lat and hd are read); occupied: the occupied TV
// channels there; scan: the monitor's level_at when a monitor exists, else nullptr.
Json suggest_answer(const backends::DeviceMap& devices, std::string_view card_key, const Json& location, bool tv_available,
                    const std::vector<int>& occupied, const BackupList& backups, const ScanFn& scan);

}  // namespace rf
