/*
 * Lists the host's serial ports and moves bytes over one open port under deadlines. Opening tries
 * the library first and falls back to a plain terminal; both ways end in a file descriptor, so
 * reading and writing share one path. Reads and writes wait in short slices and release the mutex
 * between them, which is how a close from another thread gets in. After that close, the next slice
 * finds closed_ set and throws.
 */
#include "rf/serial_port.h"

#include <fcntl.h>
#include <libserialport.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/net.h"

namespace rf {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A read or write waits in slices this long, so a close from another thread is seen soon.
constexpr milliseconds SLICE{50};

std::string sp_error() {
    char* text = sp_last_error_message();
    // The library allocates the message, so it is copied before being freed.
    std::string out = text ? text : "unknown error";
    sp_free_error_message(text);
    return out;
}

std::string text_or_empty(const char* s) { return s ? s : ""; }

speed_t speed(int baud) {
    switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 921600: return B921600;
    // A rate outside the table, such as 250000, is set as 115200 rather than refused.
    default: return B115200;
    }
}

// A terminal the library does not know (a pseudo-terminal), raw 8N1.
int open_tty(const std::string& name, int baud) {
    // O_NOCTTY keeps the device from becoming the process's controlling terminal, and O_NONBLOCK
    // keeps open and later reads from hanging; the waiting is done by wait_ready.
    int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw SerialError("open", name + ": " + std::strerror(errno));
    termios t{};
    if (!::isatty(fd) || ::tcgetattr(fd, &t) != 0) {
        ::close(fd);
        throw SerialError("open", name + ": not a serial port");
    }
    ::cfmakeraw(&t);
    // CLOCAL ignores the modem status lines and CREAD enables the receiver. Hardware flow control
    // is cleared separately because cfmakeraw leaves it alone.
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~CRTSCTS;
    ::cfsetispeed(&t, speed(baud));
    ::cfsetospeed(&t, speed(baud));
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
        // Saved first, because close may overwrite errno.
        int err = errno;
        ::close(fd);
        throw SerialError("open", name + ": " + std::strerror(err));
    }
    return fd;
}

}  // namespace

std::optional<std::vector<PortInfo>> list_serial_ports() {
    sp_port** ports = nullptr;
    // A failed listing gives nullopt, while a host without ports gives an empty list; detect words
    // its note differently for the two.
    if (sp_list_ports(&ports) != SP_OK) return std::nullopt;
    std::vector<PortInfo> out;
    // The array ends with a null pointer, not a count.
    for (sp_port** p = ports; *p; ++p) {
        PortInfo info;
        info.name = text_or_empty(sp_get_port_name(*p));
        info.description = text_or_empty(sp_get_port_description(*p));
        if (sp_get_port_transport(*p) == SP_TRANSPORT_USB) {
            info.manufacturer = text_or_empty(sp_get_port_usb_manufacturer(*p));
            int vid = 0, pid = 0;
            if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
                info.usb_vid = vid;
                info.usb_pid = pid;
            }
        }
        out.push_back(std::move(info));
    }
    // The texts were copied into strings above, so nothing in out points into the list.
    sp_free_port_list(ports);
    return out;
}

std::optional<std::vector<std::string>> list_serial_port_names() {
    auto ports = list_serial_ports();
    if (!ports) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& p : *ports) names.push_back(p.name);
    return names;
}

SerialPort::SerialPort(std::string name, int fd, sp_port* port) : name_(std::move(name)), fd_(fd), port_(port) {}

SerialPort::~SerialPort() { close(); }

std::unique_ptr<SerialPort> SerialPort::open(const std::string& name, int baud) {
    sp_port* port = nullptr;
    if (sp_get_port_by_name(name.c_str(), &port) != SP_OK) {
        // Not a port the library can see: a pseudo-terminal, or nothing usable.
        int fd = open_tty(name, baud);
        return std::unique_ptr<SerialPort>(new SerialPort(name, fd, nullptr));
    }
    // For failures after sp_open has succeeded: closes, frees and throws, so control does not
    // return to the caller. The message is fetched first because closing can replace the last
    // error.
    auto fail = [&](const char* kind) {
        std::string why = name + ": " + sp_error();
        sp_close(port);
        sp_free_port(port);
        throw SerialError(kind, why);
    };
    if (sp_open(port, SP_MODE_READ_WRITE) != SP_OK) {
        std::string why = name + ": " + sp_error();
        sp_free_port(port);
        throw SerialError("open", why);
    }
    // The chain stops at the first setting refused, so the error text belongs to that setting.
    if (sp_set_baudrate(port, baud) != SP_OK || sp_set_bits(port, 8) != SP_OK ||
        sp_set_parity(port, SP_PARITY_NONE) != SP_OK || sp_set_stopbits(port, 1) != SP_OK ||
        sp_set_flowcontrol(port, SP_FLOWCONTROL_NONE) != SP_OK)
        fail("config");
    // The descriptor is borrowed: the library still owns it, which is why close uses sp_close for
    // such a port.
    int fd = -1;
    if (sp_get_port_handle(port, &fd) != SP_OK || fd < 0) fail("open");
    return std::unique_ptr<SerialPort>(new SerialPort(name, fd, port));
}

int SerialPort::_fd_or_throw() const {
    // closed_ is tested as well as fd_ because close sets it before it has the mutex, while fd_
    // still looks valid.
    if (closed_ || fd_ < 0) throw SerialError("closed", name_ + ": port closed");
    return fd_;
}

void SerialPort::set_dtr_rts(bool on) {
    std::lock_guard lock(mutex_);
    int fd = _fd_or_throw();
    if (port_) {
        sp_set_dtr(port_, on ? SP_DTR_ON : SP_DTR_OFF);
        sp_set_rts(port_, on ? SP_RTS_ON : SP_RTS_OFF);
        return;
    }
    // These requests raise or clear only the bits named and leave the other modem lines as they
    // are.
    int bits = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits);   // a pseudo-terminal refuses; nothing to do
}

void SerialPort::discard_input() {
    std::lock_guard lock(mutex_);
    ::tcflush(_fd_or_throw(), TCIFLUSH);
}

std::string SerialPort::read(size_t max, milliseconds timeout) {
    // Returns after the first successful read and does not wait to fill max. A time-out of 120 ms
    // is waited as slices of about 50, 50 and 20 ms.
    const auto deadline = Clock::now() + timeout;
    std::string out(max, '\0');
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // Fetched anew in each slice, since the port may have been closed while the mutex was
            // free.
            int fd = _fd_or_throw();
            auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            // The lower clamp turns a passed deadline into a wait of zero, so even a zero time-out
            // polls once.
            if (common::wait_ready(fd, POLLIN, std::clamp(left, milliseconds{0}, SLICE))) {
                ssize_t n = ::read(fd, out.data(), max);
                if (n > 0) {
                    out.resize(static_cast<size_t>(n));
                    return out;
                }
                // Ready but with no bytes is taken as a hang-up. EAGAIN and EINTR fall through to
                // the deadline check and another slice.
                if (n == 0 || (errno != EAGAIN && errno != EINTR))
                    throw SerialError("read", name_ + ": " + (n == 0 ? "device gone" : std::strerror(errno)));
            }
        }
        if (Clock::now() >= deadline) return {};
    }
}

void SerialPort::write(std::string_view bytes, milliseconds timeout) {
    // One deadline covers the whole text, however many partial writes it takes.
    const auto deadline = Clock::now() + timeout;
    while (!bytes.empty()) {
        {
            std::lock_guard lock(mutex_);
            int fd = _fd_or_throw();
            auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            if (common::wait_ready(fd, POLLOUT, std::clamp(left, milliseconds{0}, SLICE))) {
                ssize_t n = ::write(fd, bytes.data(), bytes.size());
                if (n > 0) {
                    // The device may accept only part: of 100 bytes with 60 taken, the last 40 go
                    // next round. Continuing skips the deadline check, so a write that finishes
                    // late is not reported as timed out.
                    bytes.remove_prefix(static_cast<size_t>(n));
                    continue;
                }
                if (n < 0 && errno != EAGAIN && errno != EINTR)
                    throw SerialError("write", name_ + ": " + std::strerror(errno));
            }
        }
        if (Clock::now() >= deadline) throw SerialError("write", name_ + ": write timed out");
    }
}

void SerialPort::close() {
    // Set before waiting for the mutex, so a reader that retakes the lock first still stops at its
    // next slice.
    closed_ = true;
    std::lock_guard lock(mutex_);
    // A library port owns its descriptor and is released through the library alone; closing fd_
    // too would close it twice. Clearing both fields makes a repeated close harmless.
    if (port_) {
        sp_close(port_);
        sp_free_port(port_);
        port_ = nullptr;
    } else if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
}

}  // namespace rf
