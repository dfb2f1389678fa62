// A tiny HTTP/1.1 server on 127.0.0.1 for the client tests, in the test
// process itself, so the Windows build under Wine talks to it over real
// sockets just as the native build does. Each reply is raw bytes, so a test can
// send what no well-behaved server would: a lying Content-Length, a stall.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrive::test {

struct ReceivedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// What to send back: the bytes; then, with drip set, one more byte of it every
// drip interval; then, with stall set, silence with the connection held open.
// Both last until the server stops.
struct Reply {
    std::string bytes;
    bool stall = false;
    std::chrono::milliseconds drip{0};
};

class HttpServer {
  public:
    using Handler = std::function<Reply(const ReceivedRequest&)>;
    explicit HttpServer(Handler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    // Empty when the server could not listen; tests fail loudly then.
    const std::string& error() const { return error_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<ReceivedRequest> received();

  private:
    void run();
    Handler handler_;
    std::uintptr_t listener_ = ~std::uintptr_t{0};
    int port_ = 0;
    std::string error_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<ReceivedRequest> received_;
    std::thread thread_;
};

// A complete response with a correct Content-Length and "Connection: close".
std::string response(int status, const std::string& body, const std::string& extraHeaders = "");

// A port on 127.0.0.1 that nobody listens on (bound, then closed).
int closedPort();

}  // namespace kestrive::test
