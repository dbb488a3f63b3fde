// Serial ports named for an analyzer the port list does not show (a serial adapter without
// USB ids, a pseudo-terminal of the rig simulator): one set on the RF sheet and kept in
// analyzer_port.json in the data folder, and one from CUELARK_ANALYZER_PORT for tests and
// headless hosts. Both drivers probe a named port whatever it reports about itself.
//
// A name is outside input that becomes a path the monitor opens, so only a terminal device is
// taken: an absolute path without "." or ".." parts and without control characters that
// resolves, links followed, to a character device named like a serial port or terminal
// (/dev/ttyS0, /dev/ttyUSB0, /dev/pts/<n>, /dev/rfcomm0, /dev/cu.*; not the program's own
// /dev/tty nor a console /dev/tty<n>). The resolved path is what is opened.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/mutex.h"

namespace rf {

inline constexpr const char* ANALYZER_PORT_FILE = "analyzer_port.json";
inline constexpr const char* ANALYZER_PORT_ENV = "CUELARK_ANALYZER_PORT";
constexpr size_t ANALYZER_PORT_MAX_CHARS = 200;

// The terminal device a name stands for, links followed; nullopt with why when it is none.
std::optional<std::string> terminal_device(const std::string& name, std::string& why);

// The environment's name ("" when CUELARK_ANALYZER_PORT is unset).
std::string env_analyzer_port();

struct NamedPort {
    std::string name;   // as named
    std::string path;   // the terminal device it resolves to now; "" when it does not
    std::string why;    // why not, when path is ""
};

// Threads: any; one mutex guards the stored name.
class NamedPorts {
public:
    // data_dir: where the stored name lives ("" keeps it in memory only); env_name: the
    // environment's name ("" for none). Reads the stored name.
    NamedPorts(std::filesystem::path data_dir, std::string env_name);

    std::string stored() const;
    const std::string& env_name() const { return env_name_; }
    // The stored name, then the environment's when it differs, each resolved now.
    std::vector<NamedPort> ports() const;
    // Stores a name ("" forgets it). False with why when the name is not a terminal device
    // now or the file could not be written (the name then applies until the program ends).
    bool set(const std::string& name, std::string& why);

private:
    const std::filesystem::path data_dir_;
    const std::string env_name_;
    mutable common::Mutex mutex_;
    std::string stored_ GUARDED_BY(mutex_);
};

}  // namespace rf
