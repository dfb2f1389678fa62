#include "platform/http_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cctype>
#include <cstring>

namespace kestrive::test {
namespace {

#ifdef _WIN32
using Socket = SOCKET;
const Socket kNone = INVALID_SOCKET;
void closeSocket(Socket s) {
    ::closesocket(s);
}
const int kSendFlags = 0;
void shutdownSend(Socket s) {
    ::shutdown(s, SD_SEND);
}
struct WinsockInit {
    WinsockInit() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    }
};
void startSockets() {
    static WinsockInit init;
}
#else
using Socket = int;
const Socket kNone = -1;
void closeSocket(Socket s) {
    ::close(s);
}
const int kSendFlags = MSG_NOSIGNAL;  // a client that hung up must not kill the test with SIGPIPE
void shutdownSend(Socket s) {
    ::shutdown(s, SHUT_WR);
}
void startSockets() {}
#endif

Socket listenLoopback(int& port) {
    startSockets();
    Socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == kNone) return kNone;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(s, 16) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        closeSocket(s);
        return kNone;
    }
    port = ntohs(addr.sin_port);
    return s;
}

// Waits up to ms for the socket to be readable.
bool readable(Socket s, int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    return ::select(static_cast<int>(s) + 1, &set, nullptr, nullptr, &tv) > 0;
}

std::string lowerText(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Reads one request; false when the client sent nothing usable in time.
bool readRequest(Socket s, const std::atomic<bool>& stop, ReceivedRequest& out) {
    std::string data;
    std::size_t headerEnd = std::string::npos;
    std::size_t need = 0;
    for (int idle = 0; idle < 250 && !stop;) {
        if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + need) break;
        if (!readable(s, 20)) {
            ++idle;
            continue;
        }
        char buf[4096];
        int n = static_cast<int>(::recv(s, buf, sizeof(buf), 0));
        if (n <= 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
        // Not a request line (a TLS hello, say): hang up at once.
        if (data[0] < 'A' || data[0] > 'Z') return false;
        if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
            std::size_t lineEnd = data.find("\r\n");
            std::string line = data.substr(0, lineEnd);
            std::size_t a = line.find(' ');
            std::size_t b = line.find(' ', a + 1);
            if (a == std::string::npos || b == std::string::npos) return false;
            out.method = line.substr(0, a);
            out.target = line.substr(a + 1, b - a - 1);
            std::size_t pos = lineEnd + 2;
            while (pos < headerEnd) {
                std::size_t eol = data.find("\r\n", pos);
                std::string h = data.substr(pos, eol - pos);
                std::size_t colon = h.find(':');
                std::string name = h.substr(0, colon);
                std::string value = colon == std::string::npos ? "" : h.substr(colon + 1);
                while (!value.empty() && value.front() == ' ')
                    value.erase(0, 1);
                if (lowerText(name) == "content-length") need = std::stoul(value);
                out.headers.emplace_back(name, value);
                pos = eol + 2;
            }
        }
    }
    if (headerEnd == std::string::npos || data.size() < headerEnd + 4 + need) return false;
    out.body = data.substr(headerEnd + 4, need);
    return true;
}

void sendAll(Socket s, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        int n = static_cast<int>(
            ::send(s, bytes.data() + sent, static_cast<int>(bytes.size() - sent), kSendFlags));
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
    Socket s = listenLoopback(port_);
    if (s == kNone) {
        error_ = "cannot listen on 127.0.0.1";
        return;
    }
    listener_ = static_cast<std::uintptr_t>(s);
    thread_ = std::thread([this] { run(); });
}

HttpServer::~HttpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (error_.empty()) closeSocket(static_cast<Socket>(listener_));
}

std::vector<ReceivedRequest> HttpServer::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

void HttpServer::run() {
    Socket listener = static_cast<Socket>(listener_);
    while (!stop_) {
        if (!readable(listener, 20)) continue;
        Socket c = ::accept(listener, nullptr, nullptr);
        if (c == kNone) continue;
        ReceivedRequest request;
        if (readRequest(c, stop_, request)) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(request);
            }
            Reply reply = handler_(request);
            sendAll(c, reply.bytes);
            auto next = std::chrono::steady_clock::now();
            while (reply.drip.count() > 0 && !stop_) {
                next += reply.drip;
                std::this_thread::sleep_until(next);
                sendAll(c, "x");
            }
            while (reply.stall && !stop_)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        shutdownSend(c);
        closeSocket(c);
    }
}

std::string response(int status, const std::string& body, const std::string& extraHeaders) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
}

int closedPort() {
    int port = 0;
    Socket s = listenLoopback(port);
    if (s == kNone) return 0;
    closeSocket(s);
    return port;
}

}  // namespace kestrive::test
