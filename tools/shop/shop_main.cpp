// kestrive-shop: the local shop service on 127.0.0.1 (usage below, README.md).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/files.h"
#include "shop.h"

#ifndef KESTRIVE_VIP_PORT
// Default ports, which the build may override by defining these macros; --vip-port and
// --tokyo-port override them at run time.
#define KESTRIVE_VIP_PORT 18473
#endif
#ifndef KESTRIVE_TOKYO_PORT
#define KESTRIVE_TOKYO_PORT 18474
#endif

namespace {

// A printf format: the two %d take the default vip and tokyo ports, so it must always be printed
// with both of them.
const char kUsage[] =
    "usage: kestrive-shop --root DIR [options]\n"
    "  --root DIR          publish folder (config-tool/windows/, launchers/, packages/, ...)\n"
    "  --vip-port N        port of the vip origin (default %d; 0: any free port)\n"
    "  --tokyo-port N      port of the tokyo origin (default %d; 0: any free port)\n"
    "  --db FILE           ticket database (owner-only; default: in memory)\n"
    "  --require-key       sessions without a key get \"skipAuth\": false\n"
    "  --ticket-seconds N  ticket lifetime (default 600)\n"
    "  --port-file FILE    write \"vip <origin>\" and \"tokyo <origin>\" lines there once listening\n"
    "                      (the same lines always go to stdout)\n"
    "  --faults FILE       test faults (and keys for /v1/models) to apply from the start\n"
    "                      (JSON, see tools/shop/README.md)\n"
    "  --test-faults       serve POST /_shop/faults and GET /_shop/requests on both origins\n"
    "fault modes: refuse, stall (seconds, after), status, redirect (location), size (bytes), corrupt;\n"
    "framing: length, chunked, close; times: only the next n requests.\n";

// Set by the signal handler and polled by main every 100 ms; sig_atomic_t keeps the write from the
// handler well defined.
volatile std::sig_atomic_t stopping = 0;
void onSignal(int) {
    stopping = 1;
}

// Accepts 0 to 65535, where 0 asks for any free port; empty text, trailing characters such as 80x
// and out-of-range values fail.
bool parsePort(const std::string& text, int& port) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || errno || v < 0 || v > 65535) return false;
    port = static_cast<int>(v);
    return true;
}

// Prints the message and the usage to stderr and gives exit status 2 for main to return.
int usageError(const std::string& message) {
    std::fprintf(stderr, "kestrive-shop: %s\n", message.c_str());
    std::fprintf(stderr, kUsage, KESTRIVE_VIP_PORT, KESTRIVE_TOKYO_PORT);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    kestrive::shop::Options options;
    options.vipPort = KESTRIVE_VIP_PORT;
    options.tokyoPort = KESTRIVE_TOKYO_PORT;
    std::string portFile;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // hasValue is fixed before next() advances i. A value option at the end of the line is
        // caught below, while flags that take no value still work there.
        bool hasValue = i + 1 < argc;
        auto next = [&]() -> std::string { return hasValue ? argv[++i] : std::string(); };
        if (a == "--help") {
            std::printf(kUsage, KESTRIVE_VIP_PORT, KESTRIVE_TOKYO_PORT);
            return 0;
        } else if (a == "--require-key") {
            options.allowWithoutKey = false;
        } else if (a == "--test-faults") {
            options.testControl = true;
        } else if (!hasValue) {
            // Reached only for a last argument, which either takes a value it lacks or is unknown;
            // the message tells the two apart.
            return usageError(a == "--root" || a == "--vip-port" || a == "--tokyo-port" || a == "--db" ||
                                      a == "--ticket-seconds" || a == "--port-file" || a == "--faults"
                                  ? a + " needs a value"
                                  : "unknown option " + a);
        } else if (a == "--root") {
            options.root = next();
        } else if (a == "--vip-port" || a == "--tokyo-port") {
            if (!parsePort(next(), a == "--vip-port" ? options.vipPort : options.tokyoPort))
                return usageError(a + " needs a port number");
        } else if (a == "--db") {
            options.database = next();
        } else if (a == "--ticket-seconds") {
            options.ticketSeconds = std::atoi(next().c_str());
        } else if (a == "--port-file") {
            portFile = next();
        } else if (a == "--faults") {
            // The file is parsed twice, once for faults and once for keys. A later --faults
            // replaces the earlier one's faults, and its keys only when it has a keys member.
            std::string file = next();
            kestrive::ReadResult data = kestrive::regularRead(file);
            if (data.err || !data.bytes) return usageError("cannot read " + file);
            auto faults = kestrive::shop::parseFaults(*data.bytes);
            if (faults.err) return usageError(file + ": " + faults.err.text());
            options.faults = std::move(faults.value);
            auto keys = kestrive::shop::parseTestKeys(*data.bytes);
            if (keys.err) return usageError(file + ": " + keys.err.text());
            if (keys.value) options.keys = std::move(*keys.value);
        } else {
            return usageError("unknown option " + a);
        }
    }
    if (options.root.empty()) return usageError("--root is required");
    // The handlers are installed before start, so a signal during startup still ends the wait
    // loop.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    auto running = kestrive::shop::start(options);
    if (!running.error.empty()) {
        std::fprintf(stderr, "kestrive-shop: %s\n", running.error.c_str());
        return 1;
    }
    const std::string origins = "vip " + running.vip() + "\ntokyo " + running.tokyo() + "\n";
    if (!portFile.empty()) {
        // Written whole under another name first, so that a reader never sees half of it.
        const std::string part = portFile + ".part";
        // A stale .part from an earlier run is removed first; on any write failure the service is
        // stopped and the exit status is 1.
        kestrive::removeFile(part);
        if (kestrive::Error e = kestrive::createPrivate(part, origins)) {
            std::fprintf(stderr, "kestrive-shop: cannot write %s: %s\n", part.c_str(), e.text().c_str());
            kestrive::shop::stop(running);
            return 1;
        }
        if (kestrive::Error e = kestrive::atomicReplace(part, portFile)) {
            std::fprintf(stderr, "kestrive-shop: cannot write %s: %s\n", portFile.c_str(), e.text().c_str());
            kestrive::removeFile(part);
            kestrive::shop::stop(running);
            return 1;
        }
    }
    // Flushed at once, so that a parent reading a pipe sees both origins without waiting for more
    // output.
    std::fputs(origins.c_str(), stdout);
    std::fflush(stdout);
    while (!stopping)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Stopping after the loop wakes any stalls and joins the server threads before the exit status
    // 0.
    kestrive::shop::stop(running);
    return 0;
}
