/*
 * Turns a Response into the status line and headers sent ahead of its body. append_head does the
 * writing into a string the caller owns, and closes_after decides whether the connection must end;
 * encode_head joins the two for callers that want the head alone.
 */
#include "server/answer_head.h"

#include <string>

namespace server {

std::string_view reason_phrase(int status) {
    switch (status) {
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 413: return "Request Entity Too Large";
        case 421: return "Misdirected Request";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        default: return "Unknown";
    }
}

namespace {

// Fills buf from its end, last digit first: 204 puts down 4, 0, 2. The longest 64-bit number has
// 20 digits, and the do loop makes 0 come out as "0".
void append_number(std::string& out, uint64_t n) {
    char buf[24];
    char* end = buf + sizeof buf;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n);
    out.append(p, static_cast<size_t>(end - p));
}

}  // namespace

void append_head(std::string& out, const Response& r, bool with_length, bool closing) {
    out += "HTTP/1.1 ";
    append_number(out, static_cast<uint64_t>(r.status));
    out += ' ';
    out += reason_phrase(r.status);
    out += "\r\n";
    if (!r.content_type.empty()) out.append("Content-Type: ").append(r.content_type).append("\r\n");
    // An announced stream length wins over the size of the body. A stream without one, written
    // with with_length false, gets no Content-Length, and the end of the connection marks its end.
    if (with_length || r.stream_length) {
        out += "Content-Length: ";
        append_number(out, r.stream_length ? *r.stream_length : r.body_size());
        out += "\r\n";
    }
    if (r.no_store) out += "Cache-Control: no-store\r\n";
    // A Connection header of the answer's own, spelled exactly so, keeps the closing one from
    // being added beside it.
    bool has_connection = false;
    for (const auto& [name, value] : r.headers) {
        out.append(name).append(": ").append(value).append("\r\n");
        has_connection = has_connection || name == "Connection";
    }
    if (closing && !has_connection) out += "Connection: close\r\n";
    out += "\r\n";
}

bool closes_after(const Response& r) { return r.close || (r.stream && !r.stream_length); }

std::string encode_head(const Response& r, bool with_length) {
    std::string head;
    head.reserve(160 + r.content_type.size());
    append_head(head, r, with_length, closes_after(r));
    return head;
}

}  // namespace server
