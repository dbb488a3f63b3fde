/*
 * Builds simulated units from JSON, runs them as one rig and answers mDNS queries for them. The
 * constructor picks the unit class by protocol; start() starts the units and then, if one of them
 * wants discovery, a thread that answers service questions with one datagram per matching unit.
 * The remaining calls find a unit by IP address and pass the request on. stop() ends the responder
 * before the units, because its thread walks the same list.
 */
#include "sim/senn_units.h"

#include <arpa/inet.h>

#include <algorithm>
#include <csignal>

#include "common/log.h"
#include "common/net.h"
#include "sim/senn_unit.h"

namespace sim {

// Fields left out of the entry get the defaults given here. The protocol is read before the model
// because the default model depends on it.
SennUnitConfig senn_unit_from_json(const Json& j) {
    SennUnitConfig u;
    u.ip = j.value("ip", "");
    u.protocol = j.value("protocol", "ssc1");
    u.port = j.value("port", 0);
    u.user = j.value("user", "api");
    u.password = j.value("password", "");
    u.model = j.value("model", u.protocol == "ssc2" ? "EW-DX EM 4" : "EM 6000");
    u.serial = j.value("serial", "0000000001");
    u.mdns = j.value("mdns", true);
    u.legacy = j.value("form", "documented") == "legacy";
    if (auto it = j.find("channels"); it != j.end() && it->is_array())
        for (const auto& c : *it) {
            SennChannelConfig ch;
            ch.name = c.value("name", "Ch");
            ch.frequency_khz = c.value("frequency_khz", 0.0);
            ch.rf_dbm = c.value("rf_dbm", -65.0);
            ch.quality = c.value("quality", 90.0);
            ch.audio_dbfs = c.value("audio_dbfs", -20.0);
            ch.mute = c.value("mute", false);
            ch.gauge = c.value("gauge", 80.0);
            ch.lifetime = c.value("lifetime", 240.0);
            ch.bat_type = c.value("bat_type", "BA 70");
            // Whatever number is given, only 1 or 2 comes out: 2 stays 2 and the rest become 1.
            ch.antenna = c.value("antenna", 1) == 2 ? 2 : 1;
            ch.tx_mute = c.value("tx_mute", false);
            u.channels.push_back(ch);
        }
    return u;
}

SennRig::SennRig(std::vector<SennUnitConfig> units) {
    for (auto& u : units) {
        // A protocol other than "ssc2", misspelt ones included, makes an SSC v1 unit.
        if (u.protocol == "ssc2") units_.push_back(make_ssc2_unit(std::move(u)));
        else units_.push_back(make_ssc1_unit(std::move(u)));
    }
}

SennRig::~SennRig() { stop(); }

namespace {

// An mDNS answer naming the service the question asked about.
std::string mdns_answer_bytes(const std::string& query, const std::string& instance) {
    // Skips the 12-byte header and drops the type and class, 4 bytes, at the end. This takes a
    // query of one question with nothing behind it: for _ssc._udp.local the query has 33 bytes and
    // the name 17. The caller's check for more than 16 bytes keeps the length from going below
    // zero.
    std::string name = query.substr(12, query.size() - 12 - 4);   // the question's name, zero byte included
    // Flags 0x84 mark an authoritative answer; the counts say no question and one answer. The
    // explicit length is needed because the text holds zero bytes.
    std::string a("\0\0\x84\0\0\0\0\x01\0\0\0\0", 12);
    a += name;
    // Type PTR, class IN, and a lifetime of 0x78 = 120 seconds.
    a += std::string("\x00\x0c\x00\x01\x00\x00\x00\x78", 8);
    // The instance is one DNS label, its length in front, so it may have at most 63 bytes. "EM
    // 6000" before the 17-byte name gives 8 + 17 = 25 bytes of data.
    std::string rdata = std::string(1, static_cast<char>(instance.size())) + instance + name;
    a.push_back(static_cast<char>(rdata.size() >> 8));
    a.push_back(static_cast<char>(rdata.size() & 0xff));
    return a + rdata;
}

}  // namespace

bool SennRig::start(std::string& error) {
    std::signal(SIGPIPE, SIG_IGN);   // TLS writes to a client that has gone
    // When one unit fails, those started before it keep running until stop().
    for (auto& u : units_)
        if (!u->start(error)) return false;
    bool any_mdns = std::any_of(units_.begin(), units_.end(), [](const auto& u) { return u->config().mdns; });
    if (!any_mdns) return true;
    // Queries reach the responder only where the group is routed (lo with multicast on in a
    // test's namespace); a responder that cannot join leaves discovery to configured addresses.
    std::error_code ec;
    mdns_fd_ = common::open_udp("", 5353, {.reuse_address = true}, ec);
    if (!mdns_fd_ || common::join_group(mdns_fd_.get(), "224.0.0.251", "")) {
        common::log_line("[Sim]", "mDNS responder off: the group cannot be joined here");
        mdns_fd_.reset();
        return true;
    }
    mdns_thread_ = std::jthread([this](std::stop_token stop) { _mdns_loop(stop); });
    return true;
}

void SennRig::_mdns_loop(std::stop_token stop) {
    common::Datagram d;
    while (!stop.stop_requested()) {
        if (common::receive_datagram(mdns_fd_.get(), d, 4096, std::chrono::milliseconds(SENN_POLL_MS)) != common::Received::datagram)
            continue;
        auto from = common::ipv4_endpoint(d.from_ip, d.from_port);
        if (from && d.bytes.size() > 16) _mdns_answer(d.bytes, *from);
    }
}

void SennRig::_mdns_answer(const std::string& q, const sockaddr_in& from) {
    // Bit 0x80 of the third byte marks a response; without this test other responders' answers
    // would be answered too.
    if (static_cast<unsigned char>(q[2]) & 0x80) return;   // an answer, not a question
    for (const auto& u : units_) {
        const auto& c = u->config();
        // Names travel as labels with a length byte in front: 0x0a for the ten characters of
        // "_ssc-https", 4 for "_ssc". The length byte also keeps "_ssc" from matching inside the
        // longer name.
        std::string service = c.protocol == "ssc2" ? "\x0a_ssc-https\x04_tcp" : "\x04_ssc\x04_udp";
        if (!c.mdns || q.find(service) == std::string::npos) continue;
        std::error_code ec;
        // Sent from the unit's own address, so the asker sees the unit as the source, each from a
        // socket opened for this one datagram.
        common::Fd out = common::open_udp(c.ip, 0, {}, ec);
        if (out) common::send_datagram(out.get(), from, mdns_answer_bytes(q, c.model));
    }
}

void SennRig::stop() {
    mdns_thread_.request_stop();
    if (mdns_thread_.joinable()) mdns_thread_.join();
    mdns_fd_.reset();
    for (auto& u : units_) u->stop();
}

// The first unit with the address wins. The callers turn a null into 0, an empty value or no
// action, so apart from go_silent() an unknown address looks like a unit with nothing to tell.
SennUnit* SennRig::_unit(const std::string& ip) const {
    for (const auto& u : units_)
        if (u->config().ip == ip) return u.get();
    return nullptr;
}

int SennRig::identifies(const std::string& ip) const {
    auto* u = _unit(ip);
    return u ? u->identifies() : 0;
}

std::vector<std::string> SennRig::subscribed(const std::string& ip) const {
    auto* u = _unit(ip);
    return u ? u->subscribed() : std::vector<std::string>{};
}

int SennRig::ssc1_refusals(const std::string& ip) const {
    auto* u = _unit(ip);
    return u ? u->refusals() : 0;
}

int SennRig::ssc1_answers(const std::string& ip) const {
    auto* u = _unit(ip);
    return u ? u->answers() : 0;
}

int SennRig::refused(const std::string& ip) const {
    auto* u = _unit(ip);
    return u ? u->refused() : 0;
}

void SennRig::forbid(const std::string& ip, bool on) {
    if (auto* u = _unit(ip)) u->forbid(on);
}

bool SennRig::go_silent(const std::string& ip, double seconds) {
    SennUnit* u = _unit(ip);
    if (u) u->go_silent(seconds);
    return u != nullptr;
}

void SennRig::set_password(const std::string& ip, const std::string& password) {
    if (auto* u = _unit(ip)) u->set_password(password);
}

void SennRig::reset_certificate(const std::string& ip) {
    if (auto* u = _unit(ip)) u->reset_certificate();
}

std::string SennRig::fingerprint(const std::string& ip) const {
    auto* u = _unit(ip);
    return u ? u->fingerprint() : "";
}

}  // namespace sim
