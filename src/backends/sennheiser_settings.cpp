#include "backends/sennheiser_settings.h"

#include "common/credential_store.h"
#include "common/settings_file.h"
#include "common/text.h"

namespace backends {
namespace fs = std::filesystem;

std::vector<std::string> senn_ips_from(const Json& value) {
    std::vector<std::string> out;
    auto add = [&](std::string_view s) {
        std::string e = common::trim(s);
        if (!e.empty() && out.size() < SENN_MAX_IPS) out.push_back(e);
    };
    if (value.is_string()) {
        const std::string& t = value.get_ref<const std::string&>();
        size_t start = 0;
        // The index runs one past the end so that the last entry, which no separator follows, is
        // added too. "a, b" gives "a", "" (between comma and space) and "b"; add drops the empty
        // one.
        for (size_t i = 0; i <= t.size(); ++i)
            if (i == t.size() || t[i] == ',' || std::isspace(static_cast<unsigned char>(t[i]))) {
                add(std::string_view(t).substr(start, i - start));
                start = i + 1;
            }
    } else if (value.is_array()) {
        // An entry that is no string goes in as its JSON text, so the number 5 becomes "5".
        for (const auto& e : value) add(e.is_string() ? e.get<std::string>() : common::dump_json(e));
    }
    return out;
}

SennSettings load_senn_cfg(const fs::path& data_folder) {
    SennSettings s;
    Json j = common::read_settings(data_folder / SENN_SETTINGS_FILE);
    if (j.is_object()) {
        if (auto i = j.find("ips"); i != j.end()) s.ips = senn_ips_from(*i);
        if (auto i = j.find("v2_user"); i != j.end() && i->is_string() && !i->get_ref<const std::string&>().empty())
            s.v2_user = common::cut_chars(i->get<std::string>(), SENN_MAX_USER);
    }
    if (auto stored = common::credential_store().load(SENN_CREDENTIAL_NAME); stored && !stored->empty()) {
        s.password = common::cut_chars(*stored, SENN_MAX_PASS);
    } else if (j.is_object()) {
        // Files written before the credential store was used kept the password in the clear.
        if (auto i = j.find("v2_pass"); i != j.end() && i->is_string())
            s.password = common::cut_chars(i->get<std::string>(), SENN_MAX_PASS);
    }
    return s;
}

bool save_senn_cfg(const fs::path& data_folder, const SennSettings& s) {
    common::credential_store().save(SENN_CREDENTIAL_NAME, common::cut_chars(s.password, SENN_MAX_PASS));
    Json j = Json::object();
    j["ips"] = s.ips;
    j["v2_user"] = s.v2_user.empty() ? std::string("api") : common::cut_chars(s.v2_user, SENN_MAX_USER);
    return common::write_settings(data_folder / SENN_SETTINGS_FILE, j);
}

SennCerts load_senn_certs(const fs::path& data_folder) {
    SennCerts out;
    Json j = common::read_settings(data_folder / SENN_CERTS_FILE);
    if (j.is_object())
        for (auto it = j.begin(); it != j.end(); ++it)
            if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
    return out;
}

bool save_senn_certs(const fs::path& data_folder, const SennCerts& certs) {
    Json j = Json::object();
    for (const auto& [ip, fp] : certs) j[ip] = fp;
    return common::write_settings(data_folder / SENN_CERTS_FILE, j);
}

}  // namespace backends
