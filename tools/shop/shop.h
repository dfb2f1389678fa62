// Local replacement of the shop's service: the update origins' files, installer
// tickets and the bootstrap downloads, on 127.0.0.1 only. One service answers
// as two origins, "vip" and "tokyo", each on a port of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace kestrive::shop {

// What one origin does instead of answering a path normally (tests only).
// The JSON form and its meaning are described in README.md beside this file.
struct Fault {
    std::string origin;  // "vip" or "tokyo"; empty: both
    std::string path;    // exact request path, or a prefix followed by "*"
    std::string mode;    // "", "refuse", "stall", "status", "redirect", "size", "corrupt"
    int status = 0;
    std::string location;
    double seconds = 600;
    std::int64_t after = -1;  // stall: body bytes sent first; -1: before any answer
    std::int64_t bytes = -1;  // size: body length
    std::string framing;      // "length" (default), "chunked", "close"
    int times = -1;           // applies to the next n requests only; -1: always
    // Sent as the Content-Length value instead of the true one (the body then
    // ends with the connection); empty: the true length.
    std::string length;
};
// A JSON array of fault objects, or an object {"faults": [...]}.
Result<std::vector<Fault>> parseFaults(std::string_view json);

// A key the shop's "/v1/models" knows (tests only): the models it lists for
// it, or another status it answers with (403 for a disabled key, 429, ...),
// after waiting `seconds` as a slow relay would. With any of quota, used,
// unlimited or expires it also has the relay's billing answers; without, those
// paths are 404, as on a relay that does not offer them.
struct TestKey {
    std::string key;
    std::vector<std::string> models;
    int status = 200;
    double seconds = 0;
    bool billing = false;
    double quota = 0;  // the whole quota: what is left plus what was used
    double used = 0;   // in the display unit
    bool unlimited = false;
    double expires = 0;        // seconds since 1970; 0: never
    int semantics = 1;         // 2: the older servers' meaning of the figures
    std::string billingError;  // answered as 200 with {"error": {"message": ...}}
};
// The "keys" member of the object form of a fault list; none when it is
// absent (the array form, or an object without it).
Result<std::optional<std::vector<TestKey>>> parseTestKeys(std::string_view json);

struct Options {
    std::string root;      // publish folder: config-tool/, launchers/, packages/, ...
    std::string database;  // SQLite file for tickets; empty: in memory
    int vipPort = 0;       // 0: any free port
    int tokyoPort = 0;
    bool allowWithoutKey = true;  // "skipAuth" for sessions without a key
    int ticketSeconds = 600;
    int busyMilliseconds = 5000;  // how long a write waits for another process's lock
    bool testControl = false;     // serve /_shop/faults and /_shop/requests
    std::vector<Fault> faults;
    std::vector<TestKey> keys;
};

// A request as the shop saw it: a few headers, never a body.
struct Seen {
    std::string origin;  // "vip" or "tokyo"
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
};

struct Service;
struct Running {
    std::shared_ptr<Service> service;
    int vipPort = 0;
    int tokyoPort = 0;
    std::string error;  // set when it could not start
    std::string vip() const { return "http://127.0.0.1:" + std::to_string(vipPort); }
    std::string tokyo() const { return "http://127.0.0.1:" + std::to_string(tokyoPort); }
};

// Starts serving on background threads; stop() ends it, also cutting stalls short.
Running start(const Options& options);
void stop(Running& running);

// Replaces the fault list of a running service.
void setFaults(Running& running, std::vector<Fault> faults);
// Replaces the keys that "/v1/models" knows.
void setKeys(Running& running, std::vector<TestKey> keys);
// Requests seen so far, oldest first.
std::vector<Seen> requests(const Running& running);

// A fresh ticket: 32 characters of [A-Za-z0-9_-], never starting with "-",
// which PowerShell could take for a parameter name.
std::string newTicket();

}  // namespace kestrive::shop
