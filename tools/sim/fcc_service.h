// A stand-in for the FCC's TV Query service over HTTPS on 127.0.0.1: answers
// GET /fcc-bin/tvq?state=XX&list=4 with the pipe-delimited list set for XX (empty when none),
// or with 503 for a jurisdiction told to fail. Its certificate comes from files, typically
// made for a test by a throw-away authority.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "common/net.h"

namespace sim {

// Threads: its own accept thread (one connection at a time); public calls from any thread.
class FccService {
public:
    FccService(std::string cert_file, std::string key_file);
    ~FccService();
    FccService(const FccService&) = delete;
    FccService& operator=(const FccService&) = delete;

    // Listens on 127.0.0.1 at a free port; false with error when it cannot.
    bool start(std::string& error);
    void stop();
    uint16_t port() const { return port_; }
    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

    void set_list(const std::string& state, std::string body);
    void set_failing(const std::string& state, bool failing);
    int requests(const std::string& state) const;

private:
    void _serve(std::stop_token stop);
    void _answer(int fd);

    const std::string cert_file_, key_file_;
    void* ctx_ = nullptr;   // SSL_CTX
    common::Fd listen_fd_;
    uint16_t port_ = 0;

    mutable std::mutex mutex_;
    // Guarded by mutex_.
    std::map<std::string, std::string> lists_;
    std::set<std::string> failing_;
    std::map<std::string, int> requests_;

    std::jthread thread_;
};

}  // namespace sim
