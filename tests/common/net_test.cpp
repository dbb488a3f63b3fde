/*
 * Runs the socket helpers of common against real kernel sockets, over the loopback wherever data
 * flows, so no second process is needed. TCP tests open a Listener, connect to its port through
 * the helper under test and accept the other end to play the peer. UDP tests bind sockets to port
 * 0 and ask bound_port where the kernel put them. Descriptors live in Fd, which closes them at
 * scope end; a test resets one early when the close itself is the event. Time limits are short
 * where silence is expected and long where data must come.
 */
#include "common/net.h"

#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using common::Fd;

namespace {

// A listening socket on 127.0.0.1 with a kernel-chosen port.
struct Listener {
    Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    uint16_t port = 0;
    explicit Listener(int backlog = 8) {
        // Port 0 lets the kernel pick a free port, so tests running side by side do not collide.
        auto addr = *common::ipv4_endpoint("127.0.0.1", 0);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd.get(), backlog), 0);
        // len goes in as the room in addr and comes back as the size written. After the bind addr
        // still says port 0; only getsockname tells the real one.
        socklen_t len = sizeof addr;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    // Blocks until a client is queued, as the socket is a blocking one. The kernel finishes
    // handshakes into the backlog, so a test can connect first and accept afterwards on the same
    // thread.
    Fd accept() { return Fd{::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)}; }
};

}  // namespace

TEST(Fd, ClosesOnceAndMoves) {
    int raw[2];
    ASSERT_EQ(::pipe(raw), 0);
    {
        Fd a{raw[0]};
        Fd b = std::move(a);
        // A moved-from Fd must own nothing, or its destructor would close the number again, when
        // it may already belong to another file.
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), raw[0]);
        Fd c;
        c = std::move(b);
        EXPECT_EQ(c.get(), raw[0]);
    }
    // fcntl fails on a closed number. This works only while nothing opens a descriptor in between,
    // since the kernel hands out the lowest free number again.
    EXPECT_EQ(::fcntl(raw[0], F_GETFD), -1);   // closed by the last owner
    Fd w{raw[1]};
    // release gives the number up without closing it, so w's destructor leaves it open and the
    // close below falls to the test.
    int kept = w.release();
    EXPECT_EQ(kept, raw[1]);
    EXPECT_NE(::fcntl(kept, F_GETFD), -1);
    ::close(kept);
}

TEST(ConnectWithin, ConnectsAndReportsRefusal) {
    Listener l;
    std::error_code ec;
    Fd c = common::connect_within(*common::ipv4_endpoint("127.0.0.1", l.port), 2s, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(c.valid());

    // Copied before the reset. With the listener gone the loopback answers the connect with a
    // reset at once, so the error is a refusal and not a time-out.
    uint16_t closed_port = l.port;
    l.fd.reset();   // nobody listens there now
    Fd refused = common::connect_within(*common::ipv4_endpoint("127.0.0.1", closed_port), 2s, ec);
    EXPECT_FALSE(refused.valid());
    EXPECT_EQ(ec, std::errc::connection_refused);
}

TEST(ConnectWithin, FromAChosenAddressThePeerSeesThatAddress) {
    Listener l;
    std::error_code ec;
    Fd c = common::connect_within(*common::ipv4_endpoint("127.0.0.1", l.port), *common::ipv4_endpoint("127.0.0.7", 0), 2s, ec);
    ASSERT_FALSE(ec) << ec.message();
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Listener::accept drops the peer's address, so accept4 is called directly here.
    Fd accepted{::accept4(l.fd.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC)};
    ASSERT_TRUE(accepted.valid());
    EXPECT_EQ(common::ipv4_text(peer.sin_addr), "127.0.0.7");

    // An address this host does not have cannot be the source.
    Fd none = common::connect_within(*common::ipv4_endpoint("127.0.0.1", l.port), *common::ipv4_endpoint("192.0.2.1", 0), 2s, ec);
    EXPECT_FALSE(none.valid());
    EXPECT_EQ(ec, std::errc::address_not_available);
}

TEST(ConnectStart, ReturnsAtOnceAndTellsHowTheConnectEnded) {
    Listener l;
    // Connected, or connecting until writable: either way without blocking, and the socket
    // stays non-blocking for the caller's event loop.
    auto finish = [](const Fd& fd, bool done) {
        // With done set there is nothing to wait for. Otherwise writability marks the end of the
        // handshake, good or bad, and connect_result tells which.
        if (done) return std::error_code{};
        EXPECT_TRUE(common::wait_ready(fd.get(), POLLOUT, 2s));
        return common::connect_result(fd.get());
    };
    std::error_code ec;
    bool done = false;
    Fd c = common::connect_start(*common::ipv4_endpoint("127.0.0.1", l.port), done, ec);
    // A valid Fd means connected or still connecting; done tells the two apart.
    ASSERT_TRUE(c) << ec.message();
    EXPECT_NE(::fcntl(c.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_FALSE(finish(c, done));
    EXPECT_TRUE(l.accept().valid());

    uint16_t closed_port = l.port;
    l.fd.reset();
    Fd refused = common::connect_start(*common::ipv4_endpoint("127.0.0.1", closed_port), done, ec);
    if (refused) ec = finish(refused, done);   // the kernel may also refuse at once
    // The code arrives by either path: from connect_start when it returns no socket, or from
    // finish when the refusal came later.
    EXPECT_EQ(ec, std::errc::connection_refused);
}

TEST(ReadWithin, PeerThatNeverAnswersTimesOut) {
    Listener l;
    std::error_code ec;
    Fd c = common::connect_within(*common::ipv4_endpoint("127.0.0.1", l.port), 2s, ec);
    Fd s = l.accept();
    char buf[16];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(common::read_within(c.get(), buf, sizeof buf, 150ms), -1);
    // The bound is 10 ms under the limit, which leaves room for timer rounding but still catches a
    // read that returns at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);

    ASSERT_TRUE(common::write_all(s.get(), "hi", 1s));
    // The three results of read_within are all seen here: -1 for a time-out, the byte count for
    // data, and 0 once the peer has closed. The time-out above must leave the connection usable
    // for this.
    EXPECT_EQ(common::read_within(c.get(), buf, sizeof buf, 1s), 2);
    s.reset();
    EXPECT_EQ(common::read_within(c.get(), buf, sizeof buf, 1s), 0);   // end of stream
}

TEST(IoTimeouts, ABlockingReadOfASilentPeerGivesUp) {
    Listener l;
    std::error_code ec;
    Fd c = common::connect_within(*common::ipv4_endpoint("127.0.0.1", l.port), 1s, ec);
    ASSERT_TRUE(c) << ec.message();
    Fd peer = l.accept();
    common::set_io_timeouts(c.get(), 50ms);
    char buf[8];
    // A plain recv with no poll before it, so only the timeout set on the socket can end the call.
    EXPECT_EQ(::recv(c.get(), buf, sizeof buf, 0), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
}

TEST(WriteAll, PartialWritesContinue) {
    Listener l;
    std::error_code ec;
    Fd c = common::connect_within(*common::ipv4_endpoint("127.0.0.1", l.port), 2s, ec);
    Fd s = l.accept();
    // Linux doubles this value for its own bookkeeping: 16384 becomes 32768 bytes, a 32nd of the 1
    // MiB sent below.
    int small = 16384;
    ::setsockopt(c.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    // Far more than the socket buffer holds: the writer must go on after partial sends.
    std::string big(1024 * 1024, 'x');
    size_t got = 0;
    // The reader needs its own thread: without one draining the socket, the write would fill the
    // buffers and run into its deadline. got needs no lock, as it is compared only after the join.
    std::thread reader([&] {
        char buf[65536];
        long n;
        while ((n = common::read_within(s.get(), buf, sizeof buf, 5s)) > 0) got += static_cast<size_t>(n);
    });
    // EXPECT and not ASSERT, because returning here would destroy a joinable thread and end the
    // process. The shutdown that follows gives the reader its end of stream, so its loop stops
    // without waiting out the 5 s.
    EXPECT_TRUE(common::write_all(c.get(), big, 10s));
    ::shutdown(c.get(), SHUT_WR);
    reader.join();
    EXPECT_EQ(got, big.size());
}

TEST(WriteAll, StalledPeerTimesOut) {
    Listener l;
    std::error_code ec;
    // The size has to exceed what the send and receive buffers take together, or the write would
    // succeed with nobody reading.
    std::string big(8 * 1024 * 1024, 'x');
    // Nobody reads: the write gives up at its deadline.
    Fd c2 = common::connect_within(*common::ipv4_endpoint("127.0.0.1", l.port), 2s, ec);
    // Held open but never read. Were it closed, the write would fail because the peer is gone, not
    // because of the deadline.
    Fd s2 = l.accept();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(common::write_all(c2.get(), big, 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(HostAddresses, LeaveOutLoopbackAndRepeats) {
    auto all = common::host_addresses();
    // Compares each pair once. An empty list passes too, as on a host that has only the loopback.
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_FALSE(all[i].starts_with("127.")) << all[i];
        for (size_t j = i + 1; j < all.size(); ++j) EXPECT_NE(all[i], all[j]);
    }
    // interface_addresses does list the loopback, unlike host_addresses. The flag proves that the
    // checks inside the loop ran at all.
    bool loopback_listed = false;
    for (const auto& a : common::interface_addresses())
        if (a.ip == "127.0.0.1") {
            loopback_listed = true;
            EXPECT_EQ(a.prefix_len, 8);
            // Interface indexes count from 1; 0 stands for no interface.
            EXPECT_GT(a.ifindex, 0u);
        }
    EXPECT_TRUE(loopback_listed);
}

TEST(WaitReady, AStopRequestEndsTheWaitEarly) {
    Listener l;
    std::error_code ec;
    Fd c = common::connect_within(*common::ipv4_endpoint("127.0.0.1", l.port), 2s, ec);
    Fd s = l.accept();
    // Nothing will arrive: each wait is ended by the stop, not by its 10-s limit, and not
    // before the stop either (a wait that returned at once would prove nothing).
    auto ended_by_stop = [](auto&& wait) {
        std::stop_source stop;
        // Taken before the stopper starts, so its 150 ms sleep lies wholly inside the measured
        // time and the lower bound cannot fail by scheduling. The upper bound of 2 s is far from
        // both the stop and the 10-s limit.
        const auto start = std::chrono::steady_clock::now();
        std::thread stopper([&] {
            std::this_thread::sleep_for(150ms);
            stop.request_stop();
        });
        wait(stop.get_token());
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, 150ms) << "returned before the stop";
        EXPECT_LT(took, 2s);
        // The stopper uses stop by reference, so it must end before stop goes out of scope.
        stopper.join();
    };
    // A stop gives the same result as a time-out, false here and -1 from read_within below; only
    // the elapsed time tells them apart.
    ended_by_stop([&](std::stop_token stop) { EXPECT_FALSE(common::wait_ready(c.get(), POLLIN, 10s, stop)); });
    char buf[8];
    ended_by_stop([&](std::stop_token stop) { EXPECT_EQ(common::read_within(c.get(), buf, sizeof buf, 10s, stop), -1); });
}

TEST(Udp, ADatagramArrivesWithItsSenderAndSilenceIsATimeOut) {
    std::error_code ec;
    Fd a = common::open_udp("127.0.0.1", 0, {}, ec);
    Fd b = common::open_udp("127.0.0.1", 0, {}, ec);
    ASSERT_TRUE(a && b) << ec.message();
    auto to_b = *common::ipv4_endpoint("127.0.0.1", static_cast<uint16_t>(common::bound_port(b.get())));
    ASSERT_TRUE(common::send_datagram(a.get(), to_b, "ping"));
    common::Datagram d;
    ASSERT_EQ(common::receive_datagram(b.get(), d, 64, 2s), common::Received::datagram);
    EXPECT_EQ(d.bytes, "ping");
    EXPECT_EQ(d.from_ip, "127.0.0.1");
    EXPECT_EQ(d.from_port, common::bound_port(a.get()));
    // The first call consumed the only datagram, so this one finds the queue empty.
    EXPECT_EQ(common::receive_datagram(b.get(), d, 64, 50ms), common::Received::timeout);
}

TEST(Udp, APortIsSharedOnlyWhenEverySocketAsksForReuse) {
    std::error_code ec;
    Fd first = common::open_udp("127.0.0.1", 0, {.reuse_address = true}, ec);
    ASSERT_TRUE(first) << ec.message();
    const int port = common::bound_port(first.get());
    Fd sharing = common::open_udp("0.0.0.0", port, {.reuse_address = true}, ec);
    EXPECT_TRUE(sharing) << ec.message();
    // Without the option this socket is refused, although both holders have it set.
    Fd taking = common::open_udp("0.0.0.0", port, {}, ec);
    EXPECT_FALSE(taking);
    EXPECT_EQ(ec, std::errc::address_in_use);
}

TEST(Udp, SeveralSocketsAreWatchedAtOnceAndAnInvalidOneIsLeftOut) {
    std::error_code ec;
    Fd sender = common::open_udp("127.0.0.1", 0, {}, ec);
    Fd first = common::open_udp("127.0.0.1", 0, {}, ec);
    Fd second = common::open_udp("127.0.0.1", 0, {}, ec);
    ASSERT_TRUE(sender && first && second) << ec.message();
    auto to_second = *common::ipv4_endpoint("127.0.0.1", static_cast<uint16_t>(common::bound_port(second.get())));
    ASSERT_TRUE(common::try_send_datagram(sender.get(), to_second, "on the second"));
    // The -1 stands between the two sockets, so a loop that stopped at it would miss the datagram
    // waiting on the second.
    const int fds[] = {first.get(), -1, second.get()};
    common::Datagram d;
    ASSERT_EQ(common::receive_datagram(fds, d, 64, 2s), common::Received::datagram);
    EXPECT_EQ(d.bytes, "on the second");
    EXPECT_EQ(d.from_port, common::bound_port(sender.get()));
    EXPECT_EQ(common::receive_datagram(fds, d, 64, 50ms), common::Received::timeout);
}

TEST(Udp, AConnectedSocketHearsOnlyItsPeer) {
    std::error_code ec;
    Fd peer = common::open_udp("127.0.0.1", 0, {}, ec);
    Fd stranger = common::open_udp("127.0.0.1", 0, {}, ec);
    ASSERT_TRUE(peer && stranger) << ec.message();
    auto to_peer = *common::ipv4_endpoint("127.0.0.1", static_cast<uint16_t>(common::bound_port(peer.get())));
    Fd aimed = common::connect_udp(to_peer, ec);
    ASSERT_TRUE(aimed) << ec.message();
    ASSERT_TRUE(common::write_all(aimed.get(), "hello", 1s));
    common::Datagram d;
    ASSERT_EQ(common::receive_datagram(peer.get(), d, 64, 2s), common::Received::datagram);
    EXPECT_EQ(d.bytes, "hello");
    auto to_aimed = *common::ipv4_endpoint("127.0.0.1", static_cast<uint16_t>(common::bound_port(aimed.get())));
    // The stranger sends first: if its datagram were let through, it would be the one read below.
    // The send itself succeeds, as the filtering happens on the receiving side.
    ASSERT_TRUE(common::send_datagram(stranger.get(), to_aimed, "not for you"));
    ASSERT_TRUE(common::send_datagram(peer.get(), to_aimed, "reply"));
    char buf[64];
    long n = common::read_within(aimed.get(), buf, sizeof buf, 2s);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "reply");
}

TEST(Multicast, AGroupJoinedByInterfaceIndexHearsSendsLeavingThatInterface) {
    const unsigned lo = common::interface_index_of("127.0.0.1");
    ASSERT_GT(lo, 0u);
    std::error_code ec;
    Fd member = common::open_udp("", 0, {.reuse_address = true}, ec);
    Fd sender = common::open_udp("127.0.0.1", 0, {}, ec);
    ASSERT_TRUE(member && sender) << ec.message();
    // The result is an error code, so false means the join succeeded.
    EXPECT_FALSE(common::join_group(member.get(), "239.255.71.3", lo, ""));
    // The kernel refuses to join the same group twice on one interface, and the helper passes that
    // error on.
    EXPECT_EQ(common::join_group(member.get(), "239.255.71.3", lo, ""), std::errc::address_in_use);
    // Points the sender at the interface the member joined on; otherwise the routing table would
    // choose where the datagram leaves.
    EXPECT_FALSE(common::set_multicast_interface(sender.get(), "127.0.0.1"));
    // Membership covers the address only, so the datagram must also carry the port the member is
    // bound to.
    auto group = *common::ipv4_endpoint("239.255.71.3", static_cast<uint16_t>(common::bound_port(member.get())));
    ASSERT_TRUE(common::send_datagram(sender.get(), group, "to the group"));
    common::Datagram d;
    ASSERT_EQ(common::receive_datagram(member.get(), d, 64, 2s), common::Received::datagram);
    EXPECT_EQ(d.bytes, "to the group");

    EXPECT_TRUE(common::join_group(member.get(), "239.255.71.4", 99999, ""));   // no such interface
    EXPECT_EQ(common::set_multicast_interface(sender.get(), "not an address"), std::errc::invalid_argument);
    EXPECT_TRUE(common::set_multicast_interface(sender.get(), "192.0.2.1"));   // not this host's
}

TEST(Udp, TheMulticastHopLimitIsSetWhenAsked) {
    std::error_code ec;
    Fd plain = common::open_udp("127.0.0.1", 0, {}, ec);
    Fd two_hops = common::open_udp("127.0.0.1", 0, {.multicast_ttl = 2}, ec);
    ASSERT_TRUE(plain && two_hops) << ec.message();
    auto ttl_of = [](int fd) {
        // Starts at 0, so a getsockopt that fails matches neither expected value.
        unsigned char ttl = 0;
        socklen_t len = sizeof ttl;
        ::getsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len);
        return static_cast<int>(ttl);
    };
    // 1 is the system's default for multicast, which keeps datagrams on the local network.
    EXPECT_EQ(ttl_of(plain.get()), 1);
    EXPECT_EQ(ttl_of(two_hops.get()), 2);
}

TEST(ListenTcp, ListensOnTheChosenAddressAndRefusesBadOnes) {
    std::error_code ec;
    Fd listening = common::listen_tcp("127.0.0.1", 0, 4, ec);
    ASSERT_TRUE(listening) << ec.message();
    const int port = common::bound_port(listening.get());
    ASSERT_GT(port, 0);
    // Nobody accepts: the kernel completes the handshake into the backlog, which is enough for the
    // connect to succeed.
    Fd client = common::connect_within(*common::ipv4_endpoint("127.0.0.1", static_cast<uint16_t>(port)), 2s, ec);
    EXPECT_TRUE(client) << ec.message();

    struct Case { const char* ip; int port; };
    // The ports must be checked before they are narrowed to 16 bits, where 70000 would turn into
    // 4464 and -1 into 65535, both ports that can be bound.
    for (const Case& c : {Case{"127.0.0.300", 0}, Case{"127.0.0.1", 70000}, Case{"127.0.0.1", -1}}) {
        EXPECT_FALSE(common::listen_tcp(c.ip, c.port, 4, ec)) << c.ip << ":" << c.port;
        EXPECT_EQ(ec, std::errc::invalid_argument) << c.ip << ":" << c.port;
    }
    EXPECT_EQ(common::join_group(listening.get(), "not an address", ""), std::errc::invalid_argument);
}
