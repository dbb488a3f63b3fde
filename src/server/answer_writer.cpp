/*
 * Gets answers onto a socket in two ways. A plain answer is laid out by OutgoingAnswer as a list
 * of pieces and sent in as many steps as the socket needs, with sent as the position across them.
 * A stream or an upgrade writes through RawConnection, whose written_ count lets run_stream tell
 * whether the connection can be used again.
 */
#include "server/answer_writer.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>

#include "common/log.h"
#include "common/net.h"
#include "server/answer_head.h"
#include "server/loop_pool.h"

namespace server {

namespace {

constexpr size_t SMALL_BODY = 2048;   // copied behind the header rather than gathered

size_t total_size(std::span<const std::string_view> pieces) {
    size_t n = 0;
    for (std::string_view piece : pieces) n += piece.size();
    return n;
}

}  // namespace

bool RawConnection::write_all(std::string_view data, std::chrono::milliseconds timeout) {
    std::string_view one[] = {data};
    return write_all(std::span<const std::string_view>(one), timeout);
}

// done counts across the pieces as if they were one text. The timeout bounds each wait for the
// socket, not the whole call, and part of the data may be out already when this returns false.
bool RawConnection::write_all(std::span<const std::string_view> pieces, std::chrono::milliseconds timeout) {
    const size_t all = total_size(pieces);
    size_t done = 0;
    while (done < all) {
        long n = frame::send_what_fits(fd_, pieces, done);
        if (n < 0) return false;
        done += static_cast<size_t>(n);
        written_ += static_cast<uint64_t>(n);
        if (done < all && !common::wait_ready(fd_, POLLOUT, timeout)) return false;
    }
    return true;
}

// Gives 0 when the peer has ended its side, and -1 for an error as well as for a timeout.
long RawConnection::read_some(char* buf, size_t max, std::chrono::milliseconds timeout) {
    if (!common::wait_ready(fd_, POLLIN, timeout)) return -1;
    for (;;) {
        // MSG_DONTWAIT keeps a socket that was reported ready but has nothing to read from
        // blocking past the timeout.
        ssize_t n = ::recv(fd_, buf, max, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : static_cast<long>(n);
    }
}

namespace frame {

// The pieces are views into header_block and the response, so neither may change until everything
// is sent. For a HEAD request the head still announces the body's length.
void OutgoingAnswer::lay_out() {
    const Response& r = response;
    header_block.clear();
    append_head(header_block, r, true, closes_after(r));
    const bool own_body = !head && r.shared_body.empty();
    pieces.clear();
    // This must come before the view of header_block is taken, since appending can move its text.
    // A body of 2048 bytes is copied here; one of 2049 becomes a piece of its own.
    if (own_body && r.body.size() <= SMALL_BODY) header_block += r.body;
    pieces.emplace_back(header_block);
    if (own_body && r.body.size() > SMALL_BODY) pieces.emplace_back(r.body);
    if (!head)
        for (const auto& piece : r.shared_body)
            if (piece) pieces.emplace_back(*piece);
    sent = 0;
}

bool OutgoingAnswer::all_sent() const { return sent >= total_size(pieces); }

bool OutgoingAnswer::send_what_fits(int fd) {
    long n = frame::send_what_fits(fd, pieces, sent);
    if (n < 0) return false;
    sent += static_cast<size_t>(n);
    return true;
}

bool OutgoingAnswer::send_rest(int fd, std::chrono::milliseconds timeout) {
    for (;;) {
        if (!send_what_fits(fd)) return false;
        if (all_sent()) return true;
        if (!common::wait_ready(fd, POLLOUT, timeout)) return false;
    }
}

bool OutgoingAnswer::closes_connection() const { return closes_after(response); }

void run_upgrade(RawConnection& raw, OutgoingAnswer& answer, std::string already_read) {
    try {
        answer.response.upgrade(raw, std::move(already_read));
    } catch (const std::exception& e) {
        common::log_line("[HTTP]", "upgrade " + answer.path + " failed: " + e.what());
    }
}

bool run_stream(RawConnection& raw, OutgoingAnswer& answer) {
    const Response& r = answer.response;
    const bool closing = closes_after(r);
    answer.header_block.clear();
    append_head(answer.header_block, r, false, closing);
    if (!raw.write_all(answer.header_block)) return false;
    if (answer.head) return !closing;
    // Taken after the head is out, so the comparison below counts the stream's bytes alone.
    const uint64_t before = raw.written();
    try {
        r.stream(raw);
    } catch (const std::exception& e) {
        common::log_line("[HTTP]", "stream " + answer.path + " failed: " + e.what());
        return false;
    }
    // Not closing means a stream length was given, so it can be read here. If 5000 bytes were
    // announced and 4800 written, the client would take the first 200 of the next answer for the
    // rest of this one; the connection has to end instead.
    return !closing && raw.written() - before == *r.stream_length;
}

}  // namespace frame
}  // namespace server
