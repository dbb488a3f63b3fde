#include "rf/usband.h"

#include "rf/rf_profiles.h"

namespace rf {

Json country_info(const std::string& code) {
    const Country* c = find_country(code);
    if (!c) c = find_country("US");
    Json info = Json::object();
    info["country"] = c->code;
    info["name"] = c->name;
    info["model"] = c->model;
    info["coordinate"] = std::string(c->model) == "open";
    info["tv"] = c->tv ? Json(c->tv) : Json(nullptr);
    return info;
}

}  // namespace rf
