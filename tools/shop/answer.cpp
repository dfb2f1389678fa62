/*
 * Writes HTTP/1.1 answers straight to a socket. applyRange narrows a complete 200 body to one byte
 * range. connectionSocket finds the server's descriptor for a connection by scanning this
 * process's open descriptors. writeRaw sends the head and body with the chosen framing and an
 * optional stall, then shuts the connection down. applyRange works on the Answer before writeRaw
 * sends it.
 */
#include "answer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdlib>

namespace kestrive::shop {

namespace {

// Any unlisted code gets the generic phrase "Status", so every status still yields a complete
// status line.
const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 410:
            return "Gone";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// The whole text must be decimal digits. Empty text, a sign, trailing characters or overflow all
// fail, so "12x" is rejected rather than read as 12.
bool parseNumber(std::string_view text, std::uint64_t& out) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error return instead of
// SIGPIPE, and a result of zero or less stops the loop with false.
bool sendAll(int socket, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Frames bytes as one chunk with a hex size: 26 bytes give "1a\r\n…\r\n". Empty input gives
// nothing, because a zero-size chunk would end the body.
std::string chunk(std::string_view bytes) {
    if (bytes.empty()) return {};
    char size[32];
    auto [end, ec] = std::to_chars(size, size + sizeof size, bytes.size(), 16);
    (void)ec;
    return std::string(size, end) + "\r\n" + std::string(bytes) + "\r\n";
}

}  // namespace

void applyRange(Answer& answer, const std::string& rangeHeader) {
    const std::string_view prefix = "bytes=";
    std::string_view spec = rangeHeader;
    // Only a 200 answer with a "bytes=" header is changed; anything else leaves the answer as it
    // was.
    if (answer.status != 200 || spec.substr(0, prefix.size()) != prefix) return;
    spec.remove_prefix(prefix.size());
    if (spec.find(',') != std::string_view::npos) return;
    std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return;
    const std::uint64_t size = answer.body.size();
    std::uint64_t first = 0, last = 0;
    // On a 1000-byte body, "bytes=-300" gives 700–999, and a suffix longer than the body gives the
    // whole body. "-0" sets first to size, which leads to 416.
    if (dash == 0) {  // the last n bytes
        std::uint64_t n = 0;
        if (!parseNumber(spec.substr(1), n)) return;
        if (n == 0)
            first = size;  // unsatisfiable
        else
            first = n >= size ? 0 : size - n;
        last = size ? size - 1 : 0;
    } else {
        // On a 1000-byte body, "bytes=100-" gives 100–999 and "bytes=0-5000" is clamped to 0–999.
        // An end before the start leaves the answer unchanged.
        if (!parseNumber(spec.substr(0, dash), first)) return;
        std::string_view end = spec.substr(dash + 1);
        last = size ? size - 1 : 0;
        if (!end.empty()) {
            std::uint64_t e = 0;
            if (!parseNumber(end, e) || e < first) return;
            if (e < last) last = e;
        }
    }
    answer.headers.emplace_back("Accept-Ranges", "bytes");
    // An empty body makes every range answer 416, since first is always at least 0, which equals
    // size.
    if (first >= size) {
        answer.status = 416;
        answer.body.clear();
        answer.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return;
    }
    answer.status = 206;
    answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                     std::to_string(last) + "/" + std::to_string(size));
    answer.body = answer.body.substr(first, last - first + 1);
}

// Skips entries that are not plain numbers, such as "." and "..". getsockname fails on
// non-sockets, so they drop out too. The first IPv4 descriptor whose local and peer ports both
// match wins; addresses are not compared.
int connectionSocket(int localPort, int remotePort) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end) continue;
        sockaddr_in local{}, peer{};
        socklen_t length = sizeof local;
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != localPort)
            continue;
        length = sizeof peer;
        if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
            ntohs(peer.sin_port) != remotePort)
            continue;
        found = static_cast<int>(fd);
        break;
    }
    ::closedir(dir);
    return found;
}

void writeRaw(int socket, const Answer& answer, const Delivery& delivery) {
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n";
    if (!answer.contentType.empty()) head += "Content-Type: " + answer.contentType + "\r\n";
    for (const auto& [name, value] : answer.headers)
        head += name + ": " + value + "\r\n";
    // "close" sends neither Content-Length nor chunked framing. A non-empty delivery.length is
    // sent verbatim, so it need not match the body.
    const bool chunked = delivery.framing == "chunked";
    if (chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else if (delivery.framing != "close")
        head += "Content-Length: " +
                (delivery.length.empty() ? std::to_string(answer.body.size()) : delivery.length) + "\r\n";
    head += "Connection: close\r\n\r\n";

    std::string_view body = answer.body;
    bool ok = sendAll(socket, head);
    // Only the first stallAfter body bytes go out, as a single chunk when chunked and without a
    // terminating chunk; then stall runs and the socket is shut. A stallAfter past the end sends
    // the whole body, because substr clamps the length.
    if (ok && delivery.stallAfter >= 0) {
        std::string_view first = body.substr(0, static_cast<std::size_t>(delivery.stallAfter));
        std::string part = chunked ? chunk(first) : std::string(first);
        if (sendAll(socket, part) && delivery.stall) delivery.stall();
        closeWithoutAnswer(socket);  // a stalled body never completes
        return;
    }
    if (ok) sendAll(socket, chunked ? chunk(body) + "0\r\n\r\n" : std::string(body));
    closeWithoutAnswer(socket);
}

// shutdown rather than close: the descriptor stays open for its owner, but both directions end, so
// the peer sees end of stream.
void closeWithoutAnswer(int socket) {
    if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
}

}  // namespace kestrive::shop
