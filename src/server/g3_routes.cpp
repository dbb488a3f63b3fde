// The G3 meter calibration: the 100-percent points from the observed peaks or typed values,
// saved to g3_cal.json and put into force at once.
#include <cmath>
#include <mutex>

#include "backends/g3_cal.h"
#include "common/mutex.h"
#include "common/numbers.h"
#include "common/text.h"
#include "server/query.h"
#include "server/routes.h"
#include "server/server_state.h"

namespace server::handlers {
namespace {

// A query number above 0; missing, empty or 0 (or below) is not given.
std::optional<double> point(const Query& q, const char* key) {
    auto text = query_value(q, key);
    if (!text || common::trim(*text).empty()) return std::nullopt;
    auto v = common::parse_number(*text);
    if (!v || !std::isfinite(*v)) throw std::invalid_argument(std::string(key) + " is not a number: " + common::cut_chars(*text, 40));
    return *v > 0 ? v : std::nullopt;
}

}  // namespace

Response g3_calibrate(RouteContext& c) {
    static common::Mutex file_mutex;   // one read-modify-write of the file at a time
    try {
        backends::G3Calibration& cal = backends::g3_calibration();
        std::optional<double> rf, af;
        if (query_value(c.query, "use_peaks") == "1") {
            backends::G3Peaks peaks = cal.peaks();
            if (peaks.rf > 0) rf = static_cast<double>(peaks.rf);
            if (peaks.af > 0) af = static_cast<double>(peaks.af);
        } else {
            rf = point(c.query, "rf_max");
            af = point(c.query, "af_max");
        }
        std::lock_guard lock(file_mutex);
        backends::SavedG3Cal saved = backends::load_g3_cal(c.state.folders.data);
        if (rf) saved.rf_max = rf;
        if (af) saved.af_max = af;
        if (!backends::save_g3_cal(c.state.folders.data, saved)) throw std::runtime_error("could not write g3_cal.json");
        backends::G3Cal now = cal.set_cal(saved.rf_max, saved.af_max);
        return json_answer(Json{{"ok", 1}, {"cal", backends::g3_cal_json(now)}, {"peaks", backends::g3_peaks_json(cal.peaks())}});
    } catch (const std::exception& e) {
        return json_answer(Json{{"ok", 0}, {"error", common::cut_chars(e.what(), 120)}});
    }
}

}  // namespace server::handlers
