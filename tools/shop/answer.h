// Answers as bytes on the connection, for what cpp-httplib's writer cannot do:
// exact single ranges, chosen framing, a stall in the middle of a body, or no
// answer at all.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kestrive::shop {

struct Answer {
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Applies a "Range" header to a complete 200 answer: one satisfiable range gives
// 206 with its part, one that starts past the end 416; several ranges are
// ignored (the whole body, as the protocol allows).
void applyRange(Answer& answer, const std::string& rangeHeader);

// The server side of the connection that the request came in on, found by its
// two ports; -1 when it is gone.
int connectionSocket(int localPort, int remotePort);

// How the raw writer sends an answer.
struct Delivery {
    std::string framing =
        "length";  // "length", "chunked" or "close" (no length, end of body = end of connection)
    std::int64_t stallAfter = -1;  // body bytes sent before a stall; -1: no stall
    std::string length;            // the Content-Length value sent; empty: the body's size
    // Waits for the stall; returns early when the service stops.
    std::function<void()> stall;
};

// Writes the answer to the socket and shuts the connection down, so that the
// library's own answer after the handler goes nowhere.
void writeRaw(int socket, const Answer& answer, const Delivery& delivery);
// Closes the connection without answering.
void closeWithoutAnswer(int socket);

}  // namespace kestrive::shop
