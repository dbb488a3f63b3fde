// A Mosquitto broker (Debian's mosquitto) as a child process on a loopback port, and a small
// subscriber that keeps the last message of every topic, for the tests of the broker outputs.
// Run inside the test's own network namespace; the broker listens on 127.0.0.1 only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/temp_dir.h"

struct mosquitto;

namespace support {

using namespace std::chrono_literals;

inline const char* const MOSQUITTO_PROGRAM = "/usr/sbin/mosquitto";

class BrokerProcess {
public:
    // user/password: "" lets anyone in; otherwise only that login. listener: further settings
    // of the listener (certfile, keyfile for TLS).
    explicit BrokerProcess(uint16_t port = 0, std::string user = "", std::string password = "", std::string listener = "");
    const std::filesystem::path& folder() const { return dir_.path(); }
    ~BrokerProcess();
    BrokerProcess(const BrokerProcess&) = delete;
    BrokerProcess& operator=(const BrokerProcess&) = delete;

    // Starts the broker (again, on the same port) and waits (bounded) until it accepts.
    bool start(std::chrono::milliseconds limit = 10s);
    void stop();   // SIGTERM and wait: a broker without persistence forgets what was retained
    uint16_t port() const { return port_; }

private:
    TempDir dir_;
    uint16_t port_;
    pid_t pid_ = -1;
};

// Threads: libmosquitto's thread fills the record; the test thread waits on it.
class Subscriber {
public:
    Subscriber(uint16_t port, const std::string& pattern, std::string user = "", std::string password = "");
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    // Waits (bounded) until done(last message per topic, every message in order) holds.
    bool wait_for(const std::function<bool(const std::map<std::string, std::string>& last,
                                           const std::vector<std::pair<std::string, std::string>>& all)>& done,
                  std::chrono::milliseconds limit = 10s);
    // Waits (bounded) until a message on topic holds every given text.
    bool wait_topic(const std::string& topic, const std::vector<std::string>& parts, std::chrono::milliseconds limit = 10s);

private:
    static void _on_message(mosquitto*, void* self, const void* msg);
    mosquitto* mosq_ = nullptr;
    std::string pattern_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::string> last_;
    std::vector<std::pair<std::string, std::string>> all_;
};

}  // namespace support
