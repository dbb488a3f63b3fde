// Pasted backup lists (plain text or a coordination export), the words a paste reports as
// dropped, and the saved backups.json read back whatever it holds.
#include <algorithm>

#include "common/settings_file.h"
#include "fuzz_support.h"
#include "rf/backups.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz::ScratchDir dir;
    const auto input = fuzz::text_of(data, size);
    auto list = rf::parse_backups(input);
    for (size_t i = 0; i < list.size(); ++i) {
        FUZZ_CHECK(list[i].mhz >= rf::BACKUP_LO_MHZ && list[i].mhz <= rf::BACKUP_HI_MHZ);
        for (size_t j = 0; j < i; ++j) FUZZ_CHECK(list[j].mhz != list[i].mhz);
    }
    // A word reported as dropped gave nothing, or only frequencies the list already had.
    const auto refused = rf::paste_refusals(input, {});
    FUZZ_CHECK(refused.size() <= rf::MAX_PASTE_REFUSALS);
    for (const auto& r : refused) {
        FUZZ_CHECK(!r.text.empty() && !r.why.empty());
        if (r.text.size() < 40) FUZZ_CHECK(rf::parse_backups(r.text).empty() || r.why == "already in the list");
    }
    (void)rf::paste_refusals(input, list);

    // What was parsed saves and loads back as it was.
    if (!list.empty()) {
        FUZZ_CHECK(rf::save_backups(dir.path(), list));
        auto back = rf::load_backups(dir.path());
        FUZZ_CHECK(back.size() == list.size());
        for (size_t i = 0; i < list.size(); ++i) FUZZ_CHECK(back[i].mhz == list[i].mhz);
    }
    FUZZ_CHECK(common::write_file_atomic(dir.path() / rf::BACKUPS_FILE, input));
    for (const auto& b : rf::load_backups(dir.path())) FUZZ_CHECK(b.mhz >= rf::BACKUP_LO_MHZ && b.mhz <= rf::BACKUP_HI_MHZ);
    return 0;
}
