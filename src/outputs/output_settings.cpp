/*
 * Checks, loads and saves the settings of the two outputs. The same two readers, read_broker and
 * read_osc, take JSON from a POST and from the file, so both pass the same checks; a refused value
 * throws, which the POST path lets through to its caller and the load path turns into defaults for
 * that half. The password travels apart from the rest: it comes from the pass member or the
 * credential store, and settings_json gives out only whether there is one.
 */
#include "outputs/output_settings.h"

#include <cctype>
#include <stdexcept>

#include "common/net.h"
#include "common/settings_file.h"
#include "common/text.h"
#include "common/credential_store.h"

namespace outputs {
namespace fs = std::filesystem;

namespace {

bool host_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':';
}

// A broker address: a name or an address, nothing a resolver would read as something else.
std::string checked_host(const Json& v) {
    if (!v.is_string()) throw std::invalid_argument("The broker address must be text");
    std::string host = common::trim(v.get<std::string>());
    if (host.size() > HOST_MAX) throw std::invalid_argument("The broker address is too long");
    // An empty host passes, and means that no broker is configured.
    for (char c : host)
        if (!host_char(c)) throw std::invalid_argument("The broker address holds a character it cannot have");
    return host;
}

// Takes a JSON integer or a string of digits, as a form field may send: " 8883 " gives 8883, while
// 1.5, "-1" and "" are refused.
int checked_int(const Json& v, int lo, int hi, const char* what) {
    long long n = 0;
    if (v.is_number_integer()) n = v.get<long long>();
    else if (v.is_string()) {
        std::string t = common::trim(v.get<std::string>());
        // Six digits at most keeps stoll from overflowing; the range check below then refuses a
        // value such as 999999 for a port.
        if (t.empty() || t.size() > 6 || t.find_first_not_of("0123456789") != std::string::npos)
            throw std::invalid_argument(std::string(what) + " must be a whole number");
        n = std::stoll(t);
    } else throw std::invalid_argument(std::string(what) + " must be a whole number");
    if (n < lo || n > hi)
        throw std::invalid_argument(std::string(what) + " must be " + std::to_string(lo) + " to " + std::to_string(hi));
    return static_cast<int>(n);
}

// Anything but a string counts as empty, so a null user clears the saved one.
std::string text_of(const Json& v, size_t max) {
    return v.is_string() ? common::cut_chars(common::trim(v.get<std::string>()), max) : std::string();
}

// Members not given stay as they are. A throw can leave b half updated, so callers pass a copy or
// reset it afterwards.
void read_broker(const Json& j, BrokerSettings& b) {
    if (auto i = j.find("host"); i != j.end()) b.host = checked_host(*i);
    if (auto i = j.find("port"); i != j.end()) b.port = checked_int(*i, 1, 65535, "The broker port");
    if (auto i = j.find("tls"); i != j.end()) b.tls = common::json_truthy(*i);
    if (auto i = j.find("user"); i != j.end()) b.user = text_of(*i, USER_MAX);
    if (auto i = j.find("stage"); i != j.end()) b.stage = clean_stage(i->is_string() ? i->get<std::string>() : "");
    if (auto i = j.find("meter_hz"); i != j.end()) b.meter_hz = checked_int(*i, 0, METER_HZ_MAX, "The meter rate");
    if (auto i = j.find("overview"); i != j.end()) b.overview = common::json_truthy(*i);
}

void read_osc(const Json& j, OscTarget& o) {
    if (auto i = j.find("host"); i != j.end()) {
        std::string host = text_of(*i, HOST_MAX);
        // Only the host is being checked, so port 1 just fills the argument.
        if (!host.empty() && !common::ipv4_endpoint(host, 1))
            throw std::invalid_argument("The OSC target must be an IPv4 address");
        o.host = host;
    }
    // A blank port field becomes 0, which leaves the target unconfigured instead of raising an
    // error.
    if (auto i = j.find("port"); i != j.end())
        o.port = (i->is_string() && common::trim(i->get<std::string>()).empty()) ? 0 : checked_int(*i, 0, 65535, "The OSC port");
}

}  // namespace

// "Main Stage/2" becomes "Main-Stage2": the blank turns into '-' and the slash is dropped. Blanks
// at the ends are trimmed first, so they leave no '-'.
std::string clean_stage(std::string_view name) {
    std::string out;
    for (char c : common::trim(name)) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') out += c;
        else if (c == ' ' || c == '\t') out += '-';
        if (out.size() >= STAGE_MAX) break;
    }
    return out.empty() ? "stage" : out;
}

OutputSettings settings_from_json(const Json& body, const OutputSettings& saved) {
    // All changes go to a copy, so a refused value leaves the saved settings as they were.
    OutputSettings next = saved;
    if (!body.is_object()) throw std::invalid_argument("The settings must be a JSON object");
    if (auto m = body.find("mqtt"); m != body.end() && m->is_object()) {
        read_broker(*m, next.mqtt);
        bool typed = false;
        // Without a typed password, next still holds the saved one, which the test below may
        // clear.
        if (auto p = m->find("pass"); p != m->end() && p->is_string() && !p->get_ref<const std::string&>().empty()) {
            next.mqtt.password = common::cut_chars(p->get<std::string>(), PASS_MAX);
            typed = true;
        }
        // The saved password goes only to the broker it was typed for: a new address, port or
        // a switch to the clear needs it typed again.
        const bool moved = next.mqtt.host != saved.mqtt.host || next.mqtt.port != saved.mqtt.port ||
                           (saved.mqtt.tls && !next.mqtt.tls);
        // This has to follow read_broker, since it compares the new address with the saved one.
        // Turning TLS on keeps the password; turning it off clears it unless one was typed in the
        // same request.
        if (moved && !typed) next.mqtt.password.clear();
        // Coming last, clear_pass wins even over a password typed in the same request.
        if (auto c = m->find("clear_pass"); c != m->end() && common::json_truthy(*c)) next.mqtt.password.clear();
    }
    if (auto o = body.find("osc"); o != body.end() && o->is_object()) read_osc(*o, next.osc);
    return next;
}

// Also the base of what save_output_settings writes, so a member added here reaches the file as
// well as the page, and read_broker or read_osc must read it back.
Json settings_json(const OutputSettings& s) {
    return Json{{"mqtt",
                 {{"host", s.mqtt.host},
                  {"port", s.mqtt.port},
                  {"tls", s.mqtt.tls},
                  {"user", s.mqtt.user},
                  {"has_pass", !s.mqtt.password.empty()},
                  {"stage", s.mqtt.stage},
                  {"meter_hz", s.mqtt.meter_hz},
                  {"overview", s.mqtt.overview}}},
                {"osc", {{"host", s.osc.host}, {"port", s.osc.port}}}};
}

OutputSettings load_output_settings(const fs::path& data_folder) {
    OutputSettings s;
    Json j = common::read_settings(data_folder / OUTPUTS_FILE);
    if (j.is_object()) {
        // A damaged member keeps its defaults rather than the whole file's.
        try {
            if (auto m = j.find("mqtt"); m != j.end() && m->is_object()) read_broker(*m, s.mqtt);
        } catch (const std::exception&) {
            // read_broker may have set some members before it threw, so all of them go back. The
            // password is loaded further down and is not lost by this.
            s.mqtt = {};
        }
        try {
            if (auto o = j.find("osc"); o != j.end() && o->is_object()) read_osc(*o, s.osc);
        } catch (const std::exception&) {
            s.osc = {};
        }
    }
    if (auto stored = common::credential_store().load(BROKER_CREDENTIAL_NAME); stored)
        s.mqtt.password = common::cut_chars(*stored, PASS_MAX);
    return s;
}

bool save_output_settings(const fs::path& data_folder, const OutputSettings& s) {
    common::credential_store().save(BROKER_CREDENTIAL_NAME, common::cut_chars(s.mqtt.password, PASS_MAX));
    Json j = settings_json(s);
    // has_pass is worked out for the page; on loading, the credential store decides whether there
    // is a password.
    j["mqtt"].erase("has_pass");
    return common::write_settings(data_folder / OUTPUTS_FILE, j);
}

}  // namespace outputs
