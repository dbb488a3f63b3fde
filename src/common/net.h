// Sockets with deadlines and the host's own addresses: the one place the program waits on a
// descriptor or asks which addresses it has.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace common {

// Owns one descriptor and closes it once. Threads: one owner at a time.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Waits until fd is ready for events (POLLIN, POLLOUT) or the time runs out; EINTR is retried.
// With a stop token the wait also ends (false) within a tenth of a second of a stop request.
bool wait_ready(int fd, short events, std::chrono::milliseconds timeout, std::stop_token stop = {});

std::optional<sockaddr_in> ipv4_endpoint(std::string_view ip, uint16_t port);
std::string ipv4_text(const in_addr& addr);

// A TCP connection made within the time limit; an invalid Fd and ec set otherwise
// (operation_canceled when stop was requested first).
Fd connect_within(const sockaddr_in& to, std::chrono::milliseconds timeout, std::error_code& ec,
                  std::stop_token stop = {});
// The same from a chosen local address, bound before the connect (port 0: any).
Fd connect_within(const sockaddr_in& to, const sockaddr_in& from, std::chrono::milliseconds timeout,
                  std::error_code& ec, std::stop_token stop = {});

// Starts a TCP connect without waiting, for an event loop: a non-blocking socket, connected
// already when done is set, else connecting until it turns writable (then connect_result says
// how it ended). An invalid Fd and ec set when the connect cannot be started.
Fd connect_start(const sockaddr_in& to, bool& done, std::error_code& ec);
// How the connect on a socket that turned writable ended: empty when connected.
std::error_code connect_result(int fd);

// Writes every byte before the deadline (partial writes continue); false on error or time-out.
bool write_all(int fd, std::string_view data, std::chrono::milliseconds timeout);

// Blocking reads and writes on fd give up after timeout (EAGAIN), for code that does its own
// I/O on the descriptor, such as a TLS library.
void set_io_timeouts(int fd, std::chrono::milliseconds timeout);

// Reads what is there, waiting at most timeout: bytes read, 0 at end of stream, -1 on error or
// time-out (also when stop is requested first).
long read_within(int fd, char* buf, size_t max, std::chrono::milliseconds timeout, std::stop_token stop = {});

// A TCP socket listening on bind_ip ("" for all interfaces) and port (0 for any free one),
// with the address reusable at once after a restart; an invalid Fd and error otherwise.
Fd listen_tcp(const std::string& bind_ip, int port, int backlog, std::error_code& error);

struct UdpOptions {
    bool broadcast = false;       // may send to broadcast addresses
    bool reuse_address = false;   // shares the port with other sockets that also ask for it
    int multicast_ttl = -1;       // hops a multicast send may take; -1 keeps the system's (1)
};
// A UDP socket bound to bind_ip ("" for all interfaces) and port (0 for any free one); an
// invalid Fd and error when it cannot be bound.
Fd open_udp(const std::string& bind_ip, int port, UdpOptions options, std::error_code& error);

// A UDP socket aimed at to: sends go there and only its datagrams are received. Nothing is
// sent by aiming. An invalid Fd and error when it cannot be made.
Fd connect_udp(const sockaddr_in& to, std::error_code& error);

// Joins an IPv4 multicast group on the interface that carries interface_ip ("" for the one the
// system picks); the error when it cannot.
std::error_code join_group(int fd, std::string_view group_ip, std::string_view interface_ip);
// The same on the interface with that kernel index; index 0: the one that carries interface_ip.
// A second join on one interface answers address_in_use.
std::error_code join_group(int fd, std::string_view group_ip, unsigned interface_index, std::string_view interface_ip);

// Multicast sends on fd leave through the interface that carries interface_ip.
std::error_code set_multicast_interface(int fd, std::string_view interface_ip);

// The local port a socket is bound to; 0 when unknown.
int bound_port(int fd);

struct Datagram {
    std::string bytes;
    std::string from_ip;
    uint16_t from_port = 0;
};
enum class Received { datagram, timeout, error };

bool send_datagram(int fd, const sockaddr_in& to, std::string_view bytes);
// The same without waiting for room in the socket's send buffer: a full buffer drops it (false).
bool try_send_datagram(int fd, const sockaddr_in& to, std::string_view bytes);
// Waits up to timeout (ended early by a stop request) for one datagram of at most max bytes.
Received receive_datagram(int fd, Datagram& out, size_t max, std::chrono::milliseconds timeout,
                          std::stop_token stop = {});
// The same over several sockets (invalid ones are left out): one datagram from the first that
// has one.
Received receive_datagram(std::span<const int> fds, Datagram& out, size_t max, std::chrono::milliseconds timeout,
                          std::stop_token stop = {});

struct InterfaceAddress {
    std::string ifname;         // "eth0"
    unsigned ifindex = 0;       // the kernel's interface index (multicast joins use it)
    std::string ip;             // "10.10.21.2"
    int prefix_len = 0;         // 24 for a /24
};

// Every IPv4 address of every interface that is up, in the system's order, loopback included.
std::vector<InterfaceAddress> interface_addresses();

// The index of the interface that carries ip; 0 when none does.
unsigned interface_index_of(std::string_view ip);

// The local address the routing table picks towards target; nothing is sent (an unconnected
// UDP socket is only aimed). "" when there is no route.
std::string route_source(std::string_view target_ip, uint16_t port);

// The IPv4 addresses the host's name resolves to, loopback left out.
std::vector<std::string> host_name_addresses();

// The host's own IPv4 addresses, loopback left out, duplicates once: the interface list first,
// then the addresses of the host name, then the sources of the routes towards LAKE_IP (default
// 192.168.0.10) and towards the public internet. Link-local addresses stay: receivers without
// DHCP live there.
std::vector<std::string> host_addresses();

}  // namespace common
