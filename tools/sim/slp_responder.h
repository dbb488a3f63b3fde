// Answers SLP v2 Service Requests for "service:shure" on the SLP group, as networked Shure
// units do: one Service Reply per unit, sent from the unit's own address, carrying its ACN
// attributes (acn-fctn, acn-uacn, cid) in an attribute-list extension.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/net.h"

namespace sim {

constexpr int SLP_PORT = 8427;
inline const char* const SLP_GROUP = "239.255.254.253";

struct SlpUnit {
    std::string ip;
    std::string model;   // acn-fctn
    std::string id;      // acn-uacn
    std::string cid;
};

// A version-2 Service Reply for one unit, echoing the request's transaction id.
std::string slp_reply(const SlpUnit& unit, uint16_t xid);

// The service type of a Service Request, or "" when the datagram is none.
std::string slp_request_service(const std::string& datagram, uint16_t& xid);

// Threads: one receive thread. units() is asked at every request (so a unit that is down
// can stay quiet).
class SlpResponder {
public:
    SlpResponder(std::string interface_ip, std::function<std::vector<SlpUnit>()> units);
    ~SlpResponder();
    bool start(std::string& error);
    void stop();

private:
    void _run(std::stop_token stop);

    const std::string interface_ip_;
    const std::function<std::vector<SlpUnit>()> units_;
    common::Fd fd_;   // set before the thread starts, closed after it ends
    std::jthread thread_;
};

}  // namespace sim
