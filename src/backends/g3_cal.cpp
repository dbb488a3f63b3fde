/*
 * Stores the two G3 calibration points in a settings file and hands them to the running
 * calibration object. Saving writes null for an absent point, and loading turns null, 0 or a
 * missing key back into an absent one. Applying is a load followed by set_cal.
 */
#include "backends/g3_cal.h"

#include <cmath>

#include "common/settings_file.h"

namespace backends {

SavedG3Cal load_g3_cal(const std::filesystem::path& data_dir) {
    Json j = common::read_settings(data_dir / G3_CAL_FILE);
    if (!j.is_object()) return {};
    SavedG3Cal out;
    for (auto [key, slot] : {std::pair{"rf_max", &out.rf_max}, std::pair{"af_max", &out.af_max}}) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) continue;
        // Answers a fresh empty record, not out, so a valid rf_max already read is dropped when
        // af_max is bad.
        if (!it->is_number() || !std::isfinite(it->get<double>())) return {};
        double v = it->get<double>();
        if (v != 0) *slot = v;
    }
    return out;
}

bool save_g3_cal(const std::filesystem::path& data_dir, const SavedG3Cal& cal) {
    Json j = Json::object();
    auto value = [](const std::optional<double>& v) {
        if (!v) return Json(nullptr);
        // A whole value is written as an integer, 1200.0 as 1200; the limit keeps the cast within
        // int64_t.
        if (*v == std::floor(*v) && std::fabs(*v) < 1e15) return Json(static_cast<int64_t>(*v));
        return Json(*v);
    };
    j["rf_max"] = value(cal.rf_max);
    j["af_max"] = value(cal.af_max);
    return common::write_settings(data_dir / G3_CAL_FILE, j);
}

G3Cal apply_g3_cal(const std::filesystem::path& data_dir, G3Calibration& calibration) {
    SavedG3Cal saved = load_g3_cal(data_dir);
    return calibration.set_cal(saved.rf_max, saved.af_max);
}

}  // namespace backends
