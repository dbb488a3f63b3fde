// The saved G3 meter calibration (g3_cal.json in the data folder): the raw RF and audio values
// that count as 100 percent, each a number or null when not calibrated.
#pragma once

#include <filesystem>
#include <optional>

#include "backends/sennheiser_g3_protocol.h"

namespace backends {

inline const char* const G3_CAL_FILE = "g3_cal.json";

struct SavedG3Cal {
    std::optional<double> rf_max;
    std::optional<double> af_max;
};

// Each value a number; missing, null or 0 reads as not calibrated, and a file that cannot be
// read or holds a value that is not a number reads as neither calibrated.
SavedG3Cal load_g3_cal(const std::filesystem::path& data_dir);
// Writes both values (null when absent); false when the file could not be written.
bool save_g3_cal(const std::filesystem::path& data_dir, const SavedG3Cal& cal);
// Pushes the saved calibration into calibration and answers the points now in force.
G3Cal apply_g3_cal(const std::filesystem::path& data_dir, G3Calibration& calibration);

}  // namespace backends
