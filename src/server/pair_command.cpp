/*
 * Turns the server's own answer to GET /net into a link a phone can open, and draws that link as a
 * QR code out of text characters. The pair command asks the server over the loopback address,
 * reads address, port and token from the JSON, then prints link and code. A failure on the way
 * travels up as an empty optional, and run_pair alone turns it into a message and an exit status.
 */
#include "server/pair_command.h"

#include <qrencode.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/json.h"
#include "common/net.h"
#include "common/numbers.h"
#include "common/text.h"
#include "server/app.h"
#include "server/lan.h"
#include "server/qr_png.h"

namespace server {

using namespace std::chrono_literals;

std::string join_link(const std::string& ip, uint16_t port, const std::string& token) {
    return "http://" + ip + ":" + std::to_string(port) + "/?k=" + token;
}

// A missing key, a wrong type or text that is not JSON throws inside the try, so each ends as
// nullopt just like an empty address or token.
std::optional<std::string> join_link_from_net(const std::string& net_answer) {
    try {
        Json net = common::parse_json(net_answer);
        std::vector<std::string> ips = net.at("ips").get<std::vector<std::string>>();
        PhoneNet chosen{net.at("device_ip").get<std::string>(), net.at("phone_ip").get<std::string>()};
        std::string ip = qr_ip(chosen, ips, net.at("preferred").get<std::string>());
        std::string token = net.at("token").get<std::string>();
        int port = net.at("port").get<int>();
        // Checked while still an int: cast first, 65537 would wrap to port 1 and pass.
        if (ip.empty() || token.empty() || port <= 0 || port > 65535) return std::nullopt;
        return join_link(ip, static_cast<uint16_t>(port), token);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Each text line carries two rows of modules, the upper and lower half of a character cell. A code
// 25 modules wide with a margin of 4 has side 33 and takes 17 lines; the last one's lower half
// lies past the end.
std::optional<std::string> qr_text(const std::string& text, bool ansi) {
    std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
    if (!code) return std::nullopt;
    const int width = code->width;
    const int side = width + 2 * QR_QUIET_MODULES;
    auto light = [&](int x, int y) {
        x -= QR_QUIET_MODULES;
        y -= QR_QUIET_MODULES;
        if (x < 0 || y < 0 || x >= width || y >= width) return true;   // the quiet zone
        // The lowest bit of a module's byte is set when it is dark; the other bits are
        // libqrencode's own.
        return !(code->data[y * width + x] & 1);
    };
    std::string out;
    for (int y = 0; y < side; y += 2) {
        // Light modules are drawn in the foreground colour, so white on black is forced here; the
        // reset comes before the newline to keep the background off the rest of the line.
        if (ansi) out += "\x1b[97;40m";
        for (int x = 0; x < side; ++x) {
            bool top = light(x, y), bottom = light(x, y + 1);   // a row past the end is light
            out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
        }
        if (ansi) out += "\x1b[0m";
        out += "\n";
    }
    return out;
}

// Without a terminal the link, and so the token in it, stays out of the text.
std::string pairing_lines(const std::string& link, bool terminal) {
    if (!terminal)
        return "  To pair the first phone, run `cuelark pair` on this machine: it prints the join link\n"
               "  and its QR code.\n\n";
    std::string out = "  Pair a phone: scan this code, or open " + link + "\n\n";
    if (auto qr = qr_text(link, true)) out += *qr + "\n";
    return out;
}

namespace {

// The body of GET path from the server on 127.0.0.1 and port, when it answers 200.
std::optional<std::string> local_get(uint16_t port, const std::string& path) {
    auto to = common::ipv4_endpoint("127.0.0.1", port);
    if (!to) return std::nullopt;
    std::error_code ec;
    common::Fd fd = common::connect_within(*to, 2s, ec);
    if (!fd) return std::nullopt;
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
    if (!common::write_all(fd.get(), request, 2s)) return std::nullopt;
    std::string answer;
    char buf[4096];
    for (;;) {
        // Looked at before each read, so a complete body returns at once without waiting for the
        // server to close.
        size_t head_end = answer.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            if (answer.compare(0, 13, "HTTP/1.1 200 ") != 0) return std::nullopt;
            std::string head = common::to_lower_ascii(answer.substr(0, head_end));
            size_t at = head.find("\r\ncontent-length:");
            if (at == std::string::npos) return std::nullopt;
            // 17 is the length of the searched text with its line break: from "\r\ncontent-length:
            // 42" this leaves " 42", trimmed to 42. When it is the last header, the oversized
            // count is clamped to the end.
            auto length = common::parse_int(common::trim(head.substr(at + 17, head.find("\r\n", at + 2) - at - 17)));
            if (!length || *length < 0 || *length > (1 << 20)) return std::nullopt;   // no /net answer is that long
            size_t want = head_end + 4 + static_cast<size_t>(*length);
            if (answer.size() >= want) return answer.substr(head_end + 4, static_cast<size_t>(*length));
        } else if (answer.size() > 65536) {
            return std::nullopt;
        }
        long n = common::read_within(fd.get(), buf, sizeof buf, 5s);
        // A close or timeout before the full length gives nothing, never a short body.
        if (n <= 0) return std::nullopt;
        answer.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

// Returns 2 for an unusable port setting, 1 when no answer or link came, 0 once printed.
int run_pair() {
    std::string port_error;
    auto wanted = port_from_env(port_error);
    if (!wanted) {
        std::fprintf(stderr, "cuelark pair: %s\n", port_error.c_str());
        return 2;
    }
    const uint16_t port = *wanted;
    auto net = local_get(port, "/net");
    if (!net) {
        std::fprintf(stderr,
                     "cuelark pair: no Cuelark answers on port %u of this machine.\n"
                     "Start it first (on a headless box: sudo systemctl enable --now cuelark), or set\n"
                     "TALLYDECK_PORT to the port it serves on.\n",
                     port);
        return 1;
    }
    auto link = join_link_from_net(*net);
    if (!link) {
        std::fprintf(stderr, "cuelark pair: the server on port %u gave no join link.\n", port);
        return 1;
    }
    // Colour codes only for a terminal; if no code can be made, the link is still printed.
    auto qr = qr_text(*link, isatty(STDOUT_FILENO) == 1);
    std::printf("\n  Join link (it carries this host's pairing key; share it only with the crew):\n\n  %s\n\n%s\n",
                link->c_str(), qr ? qr->c_str() : "");
    std::printf("  Scan the code with the phone's camera, or open the link on a device on the same network.\n\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace server
