/*
 * Runs a real broker and an MQTT client for tests. BrokerProcess writes its settings once, when
 * built, so start and stop can alternate on one port with the same login. Subscriber leaves the
 * connection to libmosquitto's thread, which records messages under a mutex and wakes the waiting
 * test thread. Its constructor does not wait for the subscription, so an unretained message sent
 * right after it may be missed.
 */
#include "support/broker.h"

#include <mosquitto.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "support/http_client.h"
#include "support/server_process.h"

extern char** environ;

namespace support {

BrokerProcess::BrokerProcess(uint16_t port, std::string user, std::string password, std::string listener)
    : port_(port ? port : free_port()) {
    // The extra settings stand directly after the listener line because they belong to that
    // listener; the text must end with a newline, or the persistence line would run into it.
    std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\n" + listener + "persistence false\nlog_dest none\n";
    namespace fs = std::filesystem;
    // Started as root, the broker reads its files as the mosquitto user.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    if (user.empty()) {
        conf += "allow_anonymous true\n";
    } else {
        const auto pw = dir_.path() / "passwords";
        write_text(pw, user + ":" + password + "\n");
        // mosquitto_passwd hashes the plain file in place.
        const std::string cmd = "mosquitto_passwd -U '" + pw.string() + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "mosquitto_passwd failed";
        conf += "allow_anonymous false\npassword_file " + pw.string() + "\n";
        fs::permissions(pw, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
    write_text(dir_.path() / "mosquitto.conf", conf);
}

BrokerProcess::~BrokerProcess() { stop(); }

bool BrokerProcess::start(std::chrono::milliseconds limit) {
    if (pid_ > 0) return true;
    const std::string conf = (dir_.path() / "mosquitto.conf").string();
    std::vector<std::string> args = {MOSQUITTO_PROGRAM, "-c", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns the error number itself, and pid_ is reset since its value is
    // unspecified after a failure.
    if (posix_spawn(&pid_, MOSQUITTO_PROGRAM, nullptr, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
        return false;
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (HttpConnection(port_).connected()) return true;
        int status = 0;
        // An early exit ends the wait at once. The child is reaped here, so pid_ must be cleared
        // or stop() would signal a stale id.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    // The child may still run after a timeout; pid_ stays set so that stop() or the destructor
    // ends it.
    return false;
}

void BrokerProcess::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

Subscriber::Subscriber(uint16_t port, const std::string& pattern, std::string user, std::string password)
    : pattern_(pattern) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(nullptr, true, this);
    if (!user.empty()) mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
    mosquitto_message_callback_set(mosq_, [](mosquitto* m, void* self, const mosquitto_message* msg) {
        _on_message(m, self, msg);
    });
    // Subscribing on each accepted connection renews the subscription after a broker restart,
    // which a clean session would otherwise lose.
    mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
        if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<Subscriber*>(self)->pattern_.c_str(), 1);
    });
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
    mosquitto_loop_start(mosq_);
}

Subscriber::~Subscriber() {
    // Disconnecting first lets the unforced loop_stop join the thread, so no callback runs once
    // the members are destroyed.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

void Subscriber::_on_message(mosquitto*, void* self, const void* m) {
    auto* s = static_cast<Subscriber*>(self);
    auto* msg = static_cast<const mosquitto_message*>(m);
    std::string payload(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
    {
        std::lock_guard lock(s->mutex_);
        s->last_[msg->topic] = payload;
        s->all_.emplace_back(msg->topic, payload);
    }
    s->changed_.notify_all();
}

bool Subscriber::wait_for(const std::function<bool(const std::map<std::string, std::string>&,
                                                   const std::vector<std::pair<std::string, std::string>>&)>& done,
                          std::chrono::milliseconds limit) {
    // The condition is tested before the first wait, so messages already received count. done runs
    // with the mutex held and must not call this Subscriber's waits.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(last_, all_); });
}

bool Subscriber::wait_topic(const std::string& topic, const std::vector<std::string>& parts, std::chrono::milliseconds limit) {
    return wait_for(
        [&](const auto&, const auto& all) {
            // One message must hold all the parts: given a and b, a message with a and another
            // with b do not match. Empty parts accept any message on the topic.
            for (const auto& [t, p] : all) {
                if (t != topic) continue;
                bool every = true;
                for (const auto& part : parts) every = every && p.find(part) != std::string::npos;
                if (every) return true;
            }
            return false;
        },
        limit);
}

}  // namespace support
