// The TV data files a user drops into the data folder: the station CSV and the ZIP CSV (the
// input split at its first zero byte), gzip-compressed as shipped, or taken as the raw file
// bytes when the first byte is odd (a damaged or foreign file). Then the lookups a venue makes.
// The station part is also read as a TV Query answer: every row kept is a station on a UHF
// channel 14-36 under a code that marks one, and the station file made of them reads back whole.
#include <zlib.h>

#include <cmath>

#include "fuzz_support.h"
#include "rf/tvlookup.h"
#include "rf/tvupdate.h"

namespace {

void write_file(const std::filesystem::path& file, std::string_view bytes, bool compress) {
    if (!compress) {
        FILE* f = std::fopen(file.c_str(), "wb");
        FUZZ_CHECK(f);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return;
    }
    gzFile gz = gzopen(file.c_str(), "wb1");
    FUZZ_CHECK(gz);
    if (!bytes.empty()) FUZZ_CHECK(gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size())) == static_cast<int>(bytes.size()));
    FUZZ_CHECK(gzclose(gz) == Z_OK);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz::ScratchDir dir;
    auto input = fuzz::text_of(data, size);
    if (input.empty()) return 0;
    const bool raw = input[0] & 1;
    input.remove_prefix(1);
    auto [stations, zips] = fuzz::split_at(input, '\0');

    for (const auto& s : rf::parse_stations_csv(stations)) (void)s;
    rf::FccRows fcc;
    fcc.add_response(stations);
    for (const auto& row : fcc.rows()) {
        FUZZ_CHECK(row.channel >= rf::TV_FIRST_CH && row.channel <= rf::TV_LAST_CH);
        FUZZ_CHECK(rf::service_class(row.service) != rf::ServiceClass::none);
        FUZZ_CHECK(std::isfinite(row.lat) && std::isfinite(row.lon) && std::isfinite(row.erp_kw));
    }
    FUZZ_CHECK(rf::parse_stations_csv(rf::stations_csv(fcc.rows())).size() == fcc.rows().size());
    const auto tvdata = dir.path() / rf::TVDATA_DIR;
    std::filesystem::create_directories(tvdata);
    write_file(tvdata / rf::STATIONS_FILE, stations, !raw);
    write_file(tvdata / rf::ZIPS_FILE, zips, !raw);

    rf::TvLookup lookup(dir.path() / "nothing-shipped");
    lookup.set_override_dir(dir.path());
    (void)lookup.available();
    for (const char* zip : {"2134", "19104", "37203", ""}) {
        for (int ch : lookup.active_channels(std::nullopt, std::nullopt, zip)) FUZZ_CHECK(ch >= rf::TV_FIRST_CH && ch <= rf::TV_LAST_CH);
    }
    lookup.set_tv_prefs(500.0, true);
    for (int ch : lookup.active_channels(40.0, -75.0, "")) FUZZ_CHECK(ch >= rf::TV_FIRST_CH && ch <= rf::TV_LAST_CH);
    (void)lookup.occupied_for(Json{{"zip", "19104"}, {"lat", nullptr}, {"lon", nullptr}});
    return 0;
}
