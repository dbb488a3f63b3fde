#include "server/host_settings.h"

#include <unistd.h>

#include "common/settings_file.h"
#include "common/text.h"

namespace server {

Json default_view() {
    Json v = Json::object();
    v["hidden"] = Json::array();
    v["order"] = Json::array();
    v["size"] = "m";
    v["sortMode"] = "custom";
    v["type"] = Json::array();
    return v;
}

Json load_view(const std::filesystem::path& data_dir) {
    Json view = default_view();
    Json file = common::read_settings(data_dir / "view.json");
    if (file.is_object())
        for (auto it = file.begin(); it != file.end(); ++it) view[it.key()] = it.value();
    return view;
}

std::string load_host_label(const std::filesystem::path& data_dir) {
    Json file = common::read_settings(data_dir / "host_label.json");
    if (!file.is_object()) return "";
    Json name = file.value("name", Json());
    std::string text;
    if (name.is_string()) text = name.get<std::string>();
    else if (!name.is_null()) text = common::dump_json(name);
    return common::cut_chars(common::trim(text), HOST_LABEL_MAX);
}

std::string machine_host_name() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

std::string host_label(const std::string& stored, bool demo) {
    if (!stored.empty()) return stored;
    return demo ? "Host Name" : machine_host_name();
}

}  // namespace server
