// The per-receiver connections of the Sennheiser SSC backend (its own files only).
#pragma once

#include <atomic>
#include <vector>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "backends/record.h"
#include "backends/sennheiser_protocol.h"
#include "common/mutex.h"
#include "common/net.h"

namespace backends {

class SennheiserClient;

// One receiver's connection thread; runs from attach until the backend stops.
class SennConn {
public:
    SennConn(SennheiserClient& owner, std::string ip) : owner_(owner), ip_(std::move(ip)) {}
    virtual ~SennConn() { join(); }
    void start() { thread_ = std::jthread([this] { run(); }); }
    void stop() { running_ = false; }
    void join() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    virtual bool identify() = 0;

protected:
    virtual void run() = 0;
    bool going() const;

    SennheiserClient& owner_;
    const std::string ip_;
    std::atomic<bool> running_{true};

private:
    std::jthread thread_;
};

class Ssc1Conn : public SennConn {
public:
    using SennConn::SennConn;
    ~Ssc1Conn() override { join(); }
    bool identify() override;

protected:
    void run() override;

private:
    // With sock_mutex_ held.
    bool _open_locked() REQUIRES(sock_mutex_);
    bool _send(const std::string& msg);
    // The answers to one poll: the first within the time-out, then whatever else has come
    // (subscribed meters); nullopt on a read error or an answer that is no JSON.
    std::optional<std::vector<Json>> _read_answers();

    common::Mutex sock_mutex_;   // the socket is shared with identify from request threads
    common::Fd sock_ GUARDED_BY(sock_mutex_);
    std::string subscribe_ GUARDED_BY(sock_mutex_) = ssc1_subscribe(ssc1_known_addresses());
    // The thread's own.
    std::map<int, std::optional<double>> last_audio_;
    Ssc1Framer framer_;   // over TCP
    std::vector<Ssc1Address> asked_ = ssc1_known_addresses();   // less what the receiver does not know
};

class Ssc2Conn : public SennConn {
public:
    Ssc2Conn(SennheiserClient& owner, std::string ip, std::string user, std::string pass)
        : SennConn(owner, std::move(ip)), user_(std::move(user)), pass_(std::move(pass)) {}
    ~Ssc2Conn() override { join(); }
    bool identify() override;

protected:
    void run() override;

private:
    // The cards as the unit's record.
    void _publish();

    const std::string user_, pass_;
    // The thread's own.
    std::string model_ = "Sennheiser EW-DX";
    std::string serial_;
    std::map<int, Channel> cards_;   // card number -> record
    std::set<int> known_;            // wire channels
};

}  // namespace backends
