/*
 * Turns a port name given by an operator or the environment into the path of a terminal device,
 * and keeps the operator's name in memory and in a settings file. terminal_device() is the one
 * gate: set() asks it before storing a name, and ports() asks it again at each call, because a
 * device can come, go or change behind its name. The mutex covers only the stored name, so device
 * checks and file writes run outside it.
 */
#include "rf/analyzer_port.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <string_view>

#include "common/json.h"
#include "common/settings_file.h"
#include "common/text.h"

namespace rf {
namespace {

// Device names of terminals that can be ports: serial ports and USB serial adapters
// (/dev/ttyS0, /dev/ttyUSB0, /dev/ttyACM0), pseudo-terminals, Bluetooth serial links.
constexpr std::array<std::string_view, 4> TERMINAL_PREFIXES = {"/dev/tty", "/dev/pts/", "/dev/rfcomm", "/dev/cu."};

// The prefix that fits decides, and what follows it is judged. "/dev/ttyUSB0" leaves "USB0" and
// passes, "/dev/tty1" leaves "1" and is a console, "/dev/pts/3" passes because "3" is all digits
// while "/dev/pts/ptmx" does not. A further slash refuses the path.
bool named_like_a_terminal(std::string_view path) {
    for (auto prefix : TERMINAL_PREFIXES) {
        if (path.substr(0, prefix.size()) != prefix) continue;
        std::string_view rest = path.substr(prefix.size());
        const bool digits = !rest.empty() && rest.find_first_not_of("0123456789") == std::string_view::npos;
        if (rest.find('/') != std::string_view::npos) return false;
        if (prefix == "/dev/pts/") return digits;
        // /dev/tty is the program's own terminal, /dev/tty<n> a console: neither is a port.
        if (prefix == "/dev/tty") return !rest.empty() && !digits;
        return !rest.empty();
    }
    return false;
}

}  // namespace

std::optional<std::string> terminal_device(const std::string& name, std::string& why) {
    if (name.empty() || name.size() > ANALYZER_PORT_MAX_CHARS || name.front() != '/') {
        why = "give the port's full path, such as /dev/ttyUSB0";
        return std::nullopt;
    }
    // This also refuses a zero byte, at which the C calls below would end the name early.
    for (unsigned char ch : name) {
        if (ch < 0x20 || ch == 0x7f) {
            why = "the path holds a control character";
            return std::nullopt;
        }
    }
    for (const auto& part : std::filesystem::path(name)) {
        if (part == "." || part == "..") {
            why = "the path may not hold . or .. parts";
            return std::nullopt;
        }
    }
    // With a null buffer realpath allocates the result, so it is copied and freed before the
    // checks that can return.
    char* real = ::realpath(name.c_str(), nullptr);
    if (!real) {
        why = "no such device (is it plugged in?)";
        return std::nullopt;
    }
    std::string path = real;
    std::free(real);
    struct stat st {};
    // Both checks look at the resolved path: a link with a harmless name that leads to a disk or a
    // plain file is refused here.
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || !named_like_a_terminal(path)) {
        why = "not a serial port or terminal device";
        return std::nullopt;
    }
    return path;
}

std::string env_analyzer_port() {
    const char* v = std::getenv(ANALYZER_PORT_ENV);
    return v ? v : "";
}

NamedPorts::NamedPorts(std::filesystem::path data_dir, std::string env_name)
    : data_dir_(std::move(data_dir)), env_name_(common::trim(env_name)) {
    if (data_dir_.empty()) return;
    Json j = common::read_settings(data_dir_ / ANALYZER_PORT_FILE);
    if (j.is_object() && j.contains("port") && j["port"].is_string()) {
        // Kept even while its device is unplugged: every use resolves and checks it again.
        std::string name = j["port"].get<std::string>();
        if (name.size() <= ANALYZER_PORT_MAX_CHARS) stored_ = name;
    }
}

std::string NamedPorts::stored() const {
    std::lock_guard lock(mutex_);
    return stored_;
}

std::vector<NamedPort> NamedPorts::ports() const {
    std::vector<NamedPort> out;
    // stored() hands over a copy under the lock. A name that does not resolve is still listed,
    // with an empty path and the reason in why.
    for (const std::string& name : {stored(), env_name_}) {
        if (name.empty() || (!out.empty() && out.front().name == name)) continue;
        NamedPort p{name, "", ""};
        if (auto path = terminal_device(name, p.why)) p.path = *path;
        out.push_back(std::move(p));
    }
    return out;
}

bool NamedPorts::set(const std::string& given, std::string& why) {
    const std::string name = common::trim(given);
    if (!name.empty() && !terminal_device(name, why)) return false;
    {
        // Memory is changed before the file, so a failed write returns false with the new name
        // already in force.
        std::lock_guard lock(mutex_);
        stored_ = name;
    }
    if (data_dir_.empty()) return true;
    if (!common::write_settings(data_dir_ / ANALYZER_PORT_FILE, Json{{"port", name}})) {
        why = std::string("the setting could not be written to ") + ANALYZER_PORT_FILE;
        return false;
    }
    return true;
}

}  // namespace rf
