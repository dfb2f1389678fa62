/*
 * Exercises an in-process HTTP server with two loopback origins, "vip" and "tokyo", that serve two
 * published folders, issue single-use installer tickets kept in SQLite, answer model-list and
 * billing requests for configured keys, and inject faults set through test-only control endpoints.
 * Every request goes through talk(), which opens its own connection, sends raw bytes and parses
 * whatever arrives before the server closes or a deadline passes. ShopFixture builds a fresh
 * publish tree and database per test, starts the server in SetUp and stops whatever `running`
 * holds in TearDown. Tests that restart the server must therefore reassign `running`. The last two
 * tests launch the built program as a child process.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "platform/files.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "shop.h"
#include "support/tempdir.h"
#include "update/release.h"

// Passed to posix_spawn so the child program inherits this test's environment.
extern char** environ;

namespace kestrive::shop {
namespace {

using namespace std::chrono_literals;

// One exchange on a connection of its own, read as raw bytes so that framing,
// early closes and stalls are visible.
struct Reply {
    // Every byte received, status line and headers included, kept even when parsing fails so
    // assertions can print it.
    std::string raw;
    bool closed = false;  // the server ended the connection (false: still open when we gave up)
    // Stays 0 when the connect fails, nothing arrives, or the reply does not begin with "HTTP/1.1
    // ".
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;                            // de-chunked
    // An absent header yields an empty string, which lets tests assert that a header is missing by
    // comparing with "". The name must be given in lower case.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Walks hexadecimal size lines until a zero-size chunk or until no CRLF is left, ignoring
// trailers. For example, "4\r\nabcd\r\n0\r\n\r\n" appends "abcd", moves past the data and its
// CRLF, then stops at size 0. A body cut off mid-chunk yields what was received, because substr
// clamps.
std::string dechunk(const std::string& body) {
    std::string out;
    std::size_t at = 0;
    for (;;) {
        std::size_t eol = body.find("\r\n", at);
        if (eol == std::string::npos) return out;
        std::size_t size = std::stoul(body.substr(at, eol - at), nullptr, 16);
        if (size == 0) return out;
        out += body.substr(eol + 2, size);
        // Skips the chunk data plus the CRLF that ends it, landing on the next size line.
        at = eol + 2 + size + 2;
    }
}

// Returns a default Reply with status 0 if the connect fails. Otherwise it reads until the server
// closes (closed becomes true) or the deadline passes (closed stays false), which is how stall
// tests tell a hung server from one that hung up.
Reply talk(int port, const std::string& request, std::chrono::milliseconds wait = 5s) {
    Reply r;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return r;
    }
    // MSG_NOSIGNAL keeps a server that has already closed from killing the test with SIGPIPE. The
    // whole request is expected to go out in one send.
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // The remaining time is recomputed on each pass, so the total wait stays within `wait`
        // however many reads it takes.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // A poll timeout (0) or error (negative) ends reading without marking the connection
        // closed.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is an orderly close. A negative result, such as a reset, is also counted as closed.
        if (n <= 0) {
            r.closed = true;
            break;
        }
        r.raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::size_t end = r.raw.find("\r\n\r\n");
    // Without a status line and a complete header block, only `raw` is filled in.
    if (r.raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
    // The three status digits start at offset 9, right after "HTTP/1.1 ".
    r.status = std::stoi(r.raw.substr(9, 3));
    std::size_t line = r.raw.find("\r\n") + 2;
    while (line < end) {
        std::size_t eol = r.raw.find("\r\n", line);
        std::string h = r.raw.substr(line, eol - line);
        std::string name = h.substr(0, h.find(':'));
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The value starts two characters after the colon, which assumes exactly one space. A
        // repeated header name keeps only its last value.
        r.headers[name] = h.substr(h.find(':') + 2);
        line = eol + 2;
    }
    // The body is everything after the blank line and is not cut to Content-Length, so padded or
    // mislabelled bodies show up whole.
    r.body = r.raw.substr(end + 4);
    // Decoded only when the header is exactly "chunked".
    if (r.header("transfer-encoding") == "chunked") r.body = dechunk(r.body);
    return r;
}

// Connection: close makes the server end the connection after replying, so talk() sees a close
// instead of waiting out its deadline. Extra headers must each end in CRLF.
std::string get(const std::string& path, const std::string& headers = {}) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n";
}

// Content-Length is computed from the body. The caller supplies any other header lines, each
// ending in CRLF.
std::string post(const std::string& path, const std::string& body, const std::string& headers) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
}

// The Origin and JSON content type are the two headers the session endpoint checks, as the session
// test's cases show.
std::string sessionHeaders(const std::string& origin) {
    return "Origin: " + origin + "\r\nContent-Type: application/json\r\n";
}

// Gives "<missing>" on a parse error or an absent member, so a comparison against a real value
// fails visibly. Booleans become "true" or "false", and every other type returns its `text`.
std::string field(const std::string& json, const char* name) {
    auto parsed = parseJson(json);
    const JsonValue* v = parsed.err ? nullptr : jsonMember(parsed.value, name);
    if (!v) return "<missing>";
    if (v->type == JsonValue::Type::boolean) return v->boolean ? "true" : "false";
    return v->text;
}

// Content of the published stable.json. Served bodies are compared with it byte for byte, and the
// "size" fault pads after it.
const std::string kStable = "{\"payload\":\"cGF5bG9hZA==\",\"signature\":\"c2lnbmF0dXJl\"}";

// Each test gets its own temporary folder, database and running server.
struct ShopFixture : ::testing::Test {
    test::TempDir dir;
    Running running;
    void SetUp() override {
        // The assertion treats the result as an error that must be empty once the folder exists.
        ASSERT_FALSE(checkedDirectory(joinPath(dir.path, "publish/config-tool/windows")));
        ASSERT_FALSE(checkedDirectory(joinPath(dir.path, "publish/packages/codex-app")));
        test::writeFile(joinPath(dir.path, "publish/config-tool/windows/stable.json"), kStable);
        test::writeFile(joinPath(dir.path, "publish/packages/codex-app/msix-links.json"),
                        "{\"packages\":{}}");
        // Ten bytes whose digits equal their offsets, so a range or a changed byte can be read
        // straight off the body.
        test::writeFile(joinPath(dir.path, "publish/packages/p.bin"), "0123456789");
        // Lies in the publish root but outside the two served folders. The first test expects it
        // to answer 404.
        test::writeFile(joinPath(dir.path, "publish/secret.txt"), "not served");
        running = start(options());
        ASSERT_EQ(running.error, "");
    }
    // Stops whatever `running` holds at the end, including a server a test started in place of the
    // first.
    void TearDown() override { stop(running); }
    // Test control is on, so the /_shop endpoints exist. The database lives inside the temporary
    // folder.
    Options options() {
        Options o;
        o.root = joinPath(dir.path, "publish");
        o.database = joinPath(dir.path, "tickets.db");
        o.testControl = true;
        return o;
    }
    // "vip" selects the vip port. Any other string selects tokyo.
    int port(const std::string& origin) const {
        return origin == "vip" ? running.vipPort : running.tokyoPort;
    }
    // Asks the vip origin for a session from its own Origin, expects 200, and returns the "ticket"
    // member ("<missing>" if absent).
    std::string ticketFor(const std::string& key) {
        Reply r =
            talk(running.vipPort, post("/installer-api/session",
                                       R"({"apiKey":")" + key + R"(","platform":"windows","route":"server"})",
                                       sessionHeaders(running.vip())));
        EXPECT_EQ(r.status, 200) << r.raw;
        return field(r.body, "ticket");
    }
    // Redeeming sends no Origin header, unlike a session request, and may go to either port.
    Reply redeem(int port, const std::string& ticket) {
        return talk(port, post("/installer-api/redeem", "{\"ticket\":\"" + ticket + "\"}",
                               "Content-Type: application/json\r\n"));
    }
};

// Traversal, percent-encoded traversal, a doubled slash, a bare directory, a missing file and a
// path through the control prefix must all miss on both origins.
TEST_F(ShopFixture, BothOriginsServeOnlyThePublishedFolders) {
    EXPECT_NE(running.vipPort, running.tokyoPort);
    for (int p : {running.vipPort, running.tokyoPort}) {
        Reply ok = talk(p, get("/config-tool/windows/stable.json"));
        EXPECT_EQ(ok.status, 200);
        EXPECT_EQ(ok.body, kStable);
        EXPECT_EQ(talk(p, get("/packages/codex-app/msix-links.json")).body, "{\"packages\":{}}");
        for (const char* path :
             {"/secret.txt", "/config-tool/windows/../../secret.txt", "/config-tool/windows/missing",
              "/config-tool/windows/%2e%2e/%2e%2e/secret.txt", "/config-tool/windows//stable.json",
              "/config-tool/windows/", "/_shop/../secret.txt"})
            EXPECT_EQ(talk(p, get(path)).status, 404) << path;
    }
}

TEST_F(ShopFixture, RangesAreAnsweredExactly) {
    struct Case {
        const char* range;
        int status;
        const char* contentRange;
        const char* body;
    } cases[] = {
        {"bytes=2-4", 206, "bytes 2-4/10", "234"},
        {"bytes=5-", 206, "bytes 5-9/10", "56789"},
        {"bytes=-3", 206, "bytes 7-9/10", "789"},
        {"bytes=-30", 206, "bytes 0-9/10", "0123456789"},
        {"bytes=8-100", 206, "bytes 8-9/10", "89"},  // the end is clamped to the file
        {"bytes=10-", 416, "bytes */10", ""},        // a resume of a complete file
        {"bytes=-0", 416, "bytes */10", ""},
        {"bytes=0-0,2-3", 200, "", "0123456789"},  // several ranges: the whole file
    };
    for (const Case& c : cases) {
        Reply r = talk(running.tokyoPort, get("/packages/p.bin", std::string("Range: ") + c.range + "\r\n"));
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(r.header("content-range"), c.contentRange) << c.range;
        EXPECT_EQ(r.body, c.body) << c.range;
        // Content-Length must match the expected body exactly, so the 416 answers must carry "0".
        EXPECT_EQ(r.header("content-length"), std::to_string(std::string(c.body).size())) << c.range;
    }
}

TEST_F(ShopFixture, TicketsAreRedeemedOnceOnEitherOrigin) {
    std::string ticket = ticketFor("sk-test-key");
    // A ticket is 20 to 256 characters from a URL-safe alphabet and never begins with '-'.
    EXPECT_TRUE(std::regex_match(ticket, std::regex("^[A-Za-z0-9_][A-Za-z0-9_-]{19,255}$"))) << ticket;
    Reply first = redeem(running.tokyoPort, ticket);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(field(first.body, "apiKey"), "sk-test-key");
    // The same ticket on the other origin is already used: 410.
    EXPECT_EQ(redeem(running.vipPort, ticket).status, 410);
    // Well formed but never issued, which also gives 410.
    EXPECT_EQ(redeem(running.vipPort, "AAAAAAAAAAAAAAAAAAAAAAAA").status, 410);
    // Too short to be a ticket at all, which gives 400 rather than 410.
    EXPECT_EQ(redeem(running.vipPort, "short").status, 400);
}

TEST_F(ShopFixture, SessionRequestsAreChecked) {
    const std::string vip = running.vip();
    const std::string good = R"({"apiKey":"sk-1","platform":"windows","route":"server"})";
    struct Case {
        std::string name, headers, body;
        int status;
    } cases[] = {
        {"own origin", sessionHeaders(vip), good, 200},
        {"json with charset", "Origin: " + vip + "\r\nContent-Type: application/json; charset=utf-8\r\n",
         good, 200},
        {"lanzou route, mac", sessionHeaders(vip), R"({"apiKey":"k","platform":"mac","route":"lanzou"})",
         200},
        {"the other origin", sessionHeaders(running.tokyo()), good, 403},
        {"a foreign origin", sessionHeaders("https://evil.example"), good, 403},
        {"no origin", "Content-Type: application/json\r\n", good, 403},
        {"form content type", "Origin: " + vip + "\r\nContent-Type: text/plain\r\n", good, 415},
        {"not json", sessionHeaders(vip), "not json", 400},
        {"an array", sessionHeaders(vip), "[]", 400},
        {"key not a string", sessionHeaders(vip), R"({"apiKey":5,"platform":"windows","route":"server"})",
         400},
        {"unknown platform", sessionHeaders(vip), R"({"apiKey":"k","platform":"linux","route":"server"})",
         400},
        {"unknown route", sessionHeaders(vip), R"({"apiKey":"k","platform":"windows","route":"vip"})", 400},
        {"key with a space", sessionHeaders(vip), R"({"apiKey":"a b","platform":"windows","route":"server"})",
         400},
        {"key of 4096 bytes", sessionHeaders(vip),
         R"({"apiKey":")" + std::string(4096, 'k') + R"(","platform":"windows","route":"server"})", 200},
        {"key of 4097 bytes", sessionHeaders(vip),
         R"({"apiKey":")" + std::string(4097, 'k') + R"(","platform":"windows","route":"server"})", 400},
    };
    for (const Case& c : cases) {
        Reply r = talk(running.vipPort, post("/installer-api/session", c.body, c.headers));
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.raw.substr(0, 300);
        // No answer, whether accepted or refused, may echo the submitted key back.
        EXPECT_EQ(r.body.find("sk-1"), std::string::npos) << c.name;
        if (c.status == 200) {
            // A request carrying a key never reports that installing without one is allowed.
            EXPECT_EQ(field(r.body, "skipAuth"), "false") << c.name;
        }
    }

    // Without a key: "skipAuth" says whether installing without one is allowed.
    const std::string noKey = R"({"platform":"windows","route":"server"})";
    Reply allowed =
        talk(running.tokyoPort, post("/installer-api/session", noKey, sessionHeaders(running.tokyo())));
    EXPECT_EQ(allowed.status, 200);
    EXPECT_EQ(field(allowed.body, "skipAuth"), "true");
    // Starts a second server beside the fixture's, on ports of its own and without a database,
    // with keyless installs switched off.
    Options strict = options();
    strict.database.clear();
    strict.allowWithoutKey = false;
    Running other = start(strict);
    ASSERT_EQ(other.error, "");
    Reply refused = talk(other.vipPort, post("/installer-api/session", noKey, sessionHeaders(other.vip())));
    // A keyless request is still accepted, but skipAuth reports false.
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(field(refused.body, "skipAuth"), "false");
    stop(other);
}

// Every text value of the database, to look for what must not be there.
std::string databaseText(const std::string& path, int& rows) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::string all;
    rows = 0;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT * FROM tickets_by_digest", -1, &st, nullptr), SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
        ++rows;
        for (int i = 0; i < sqlite3_column_count(st); ++i)
            if (const unsigned char* t = sqlite3_column_text(st, i))
                all += std::string(reinterpret_cast<const char*>(t)) + "|";
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return all;
}

TEST_F(ShopFixture, TheStoreKeepsDigestsOfLiveTicketsOwnerOnly) {
    struct stat st {};
    ASSERT_EQ(::stat(options().database.c_str(), &st), 0);
    // The database is created with permissions for its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string ticket = ticketFor("sk-stored");
    int rows = 0;
    std::string text = databaseText(options().database, rows);
    EXPECT_EQ(rows, 1);
    // Only the digest of the ticket is stored, never the ticket itself.
    EXPECT_NE(text.find(digest(ticket)), std::string::npos);
    EXPECT_EQ(text.find(ticket), std::string::npos);
    EXPECT_EQ(redeem(running.vipPort, ticket).status, 200);
    // The server is stopped before the file mode is widened, so the next start is what must narrow
    // it again.
    stop(running);

    // An existing file readable by others is made owner-only; expired rows go
    // at the next write, and an expired ticket is gone.
    ASSERT_EQ(::chmod(options().database.c_str(), 0644), 0);
    Options expiring = options();
    // A negative lifetime makes every ticket expired as soon as it is issued.
    expiring.ticketSeconds = -1;
    running = start(expiring);
    ASSERT_EQ(running.error, "");
    ASSERT_EQ(::stat(options().database.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string expired = ticketFor("sk-old");
    // The second write removes the first, already expired, row, which leaves exactly one.
    ticketFor("sk-older");
    databaseText(options().database, rows);
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(redeem(running.vipPort, expired).status, 410);
    databaseText(options().database, rows);
    // The failed redeem of an expired ticket leaves no row behind.
    EXPECT_EQ(rows, 0);
}

TEST_F(ShopFixture, AStoreFailureIsAnsweredAsOneAndNotAsAnExpiredTicket) {
    std::string ticket = ticketFor("sk-locked");
    stop(running);
    Options quick = options();
    // The server gives up on a locked database after 50 ms, so the requests below fail quickly.
    quick.busyMilliseconds = 50;
    running = start(quick);
    ASSERT_EQ(running.error, "");
    // Another process holds the database.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(options().database.c_str(), &other), SQLITE_OK);
    // An exclusive transaction on a separate connection locks the file until the ROLLBACK below.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    Reply session = talk(running.vipPort, post("/installer-api/session",
                                               R"({"apiKey":"k","platform":"windows","route":"server"})",
                                               sessionHeaders(running.vip())));
    EXPECT_EQ(session.status, 500);
    // A locked store answers 500, not the 410 of an expired or used ticket.
    EXPECT_EQ(redeem(running.vipPort, ticket).status, 500);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // The ticket was not used up by the failed attempt.
    Reply later = redeem(running.vipPort, ticket);
    EXPECT_EQ(later.status, 200);
    EXPECT_EQ(field(later.body, "apiKey"), "sk-locked");
}

TEST_F(ShopFixture, RacingRedeemsThroughTwoServicesHaveOneWinner) {
    // Starts with the same options, so two servers on different ports share one database file.
    Running second = start(options());  // a second process's view of the same database file
    ASSERT_EQ(second.error, "");
    for (int round = 0; round < 10; ++round) {
        std::string ticket = ticketFor("sk-race");
        Reply a, b;
        std::atomic<int> ready{0};
        // Each thread counts itself ready and spins until both are, so the two redeems are sent as
        // close together as possible.
        auto racer = [&](Reply& out, int port) {
            ++ready;
            while (ready < 2)
                std::this_thread::yield();
            out = redeem(port, ticket);
        };
        std::thread t1(racer, std::ref(a), running.vipPort), t2(racer, std::ref(b), second.tokyoPort);
        t1.join();
        t2.join();
        std::multiset<int> statuses = {a.status, b.status};
        // The multiset ignores which server won. Exactly one 200 and one 410 are expected each
        // round.
        EXPECT_EQ(statuses, (std::multiset<int>{200, 410})) << "round " << round;
    }
    stop(second);
}

TEST(Tickets, NeverStartWithADash) {
    const std::regex pattern("^[A-Za-z0-9_-]{20,256}$");
    // 2000 fresh tickets are each checked against the pattern and the rule about the first
    // character.
    for (int i = 0; i < 2000; ++i) {
        std::string t = newTicket();
        ASSERT_TRUE(std::regex_match(t, pattern)) << t;
        ASSERT_NE(t[0], '-');
    }
}

// One fault scenario: the control list to install, the origin whose port gets the request, how
// long talk() waits, and the checks on the reply.
struct FaultCase {
    const char* name;
    std::string faults;  // JSON posted to the control endpoint
    std::string origin;
    std::string request;
    std::chrono::milliseconds wait;
    std::function<void(const Reply&)> check;
};

TEST_F(ShopFixture, FaultModes) {
    const std::string tokyoUrl = running.tokyo();
    const std::string file = "/config-tool/windows/stable.json";
    const std::string session =
        post("/installer-api/session", R"({"apiKey":"sk-1","platform":"windows","route":"server"})",
             sessionHeaders(running.vip()));
    // Each case installs its own fault list through the vip control endpoint before sending its
    // request.
    FaultCase cases[] = {
        {"refuse", R"([{"path":"/config-tool/windows/stable.json","fault":"refuse"}])", "vip", get(file), 5s,
         [](const Reply& r) {
             // A refused request gets its connection closed with no bytes at all.
             EXPECT_TRUE(r.closed);
             EXPECT_EQ(r.raw, "");
         }},
        {"stall before answering", R"([{"path":"/config-tool/windows/stable.json","fault":"stall"}])", "vip",
         get(file), 400ms,
         [](const Reply& r) {
             // With a 400 ms wait the server is still silent and the connection still open.
             EXPECT_FALSE(r.closed);
             EXPECT_EQ(r.raw, "");
         }},
        {"stall in the body", R"([{"path":"/config-tool/windows/stable.json","fault":"stall","after":4}])",
         "vip", get(file), 400ms,
         [](const Reply& r) {
             EXPECT_FALSE(r.closed);
             EXPECT_EQ(r.status, 200);
             // The headers announce the full length, but only the first 4 body bytes arrive before
             // the stall.
             EXPECT_EQ(r.header("content-length"), std::to_string(kStable.size()));
             EXPECT_EQ(r.body, kStable.substr(0, 4));
         }},
        {"status with the normal body",
         R"([{"path":"/config-tool/windows/stable.json","fault":"status","status":206}])", "vip", get(file),
         5s,
         [](const Reply& r) {
             EXPECT_EQ(r.status, 206);
             EXPECT_EQ(r.body, kStable);
         }},
        {"a redirect carrying a valid session answer",
         R"([{"path":"/installer-api/session","fault":"redirect","location":")" + tokyoUrl + R"(/x"}])",
         "vip", session, 5s,
         [&](const Reply& r) {
             // The 302 keeps the normal session body, so a client following the redirect discards
             // a valid answer.
             EXPECT_EQ(r.status, 302);
             EXPECT_EQ(r.header("location"), tokyoUrl + "/x");
             EXPECT_EQ(field(r.body, "skipAuth"), "false");
         }},
        {"one byte over a cap",
         R"([{"path":"/config-tool/windows/stable.json","fault":"size","bytes":32769}])", "tokyo", get(file),
         5s,
         [](const Reply& r) {
             EXPECT_EQ(r.header("content-length"), "32769");
             ASSERT_EQ(r.body.size(), 32769u);
             EXPECT_EQ(r.body.substr(0, kStable.size()), kStable);
             // The body is kStable padded with spaces up to 32769 bytes.
             EXPECT_EQ(r.body.find_first_not_of(' ', kStable.size()), std::string::npos);
         }},
        {"wrong bytes", R"([{"path":"/packages/p.bin","fault":"corrupt"}])", "vip", get("/packages/p.bin"),
         5s,
         [](const Reply& r) {
             ASSERT_EQ(r.body.size(), 10u);
             EXPECT_NE(r.body, "0123456789");
             // Dropping offset 5 from both leaves "012346789", so only byte 5 was changed.
             EXPECT_EQ(r.body.substr(0, 5) + r.body.substr(6), "012346789");
         }},
        {"chunked", R"([{"path":"/config-tool/windows/stable.json","framing":"chunked"}])", "vip", get(file),
         5s,
         [](const Reply& r) {
             EXPECT_EQ(r.header("transfer-encoding"), "chunked");
             EXPECT_EQ(r.header("content-length"), "");
             EXPECT_EQ(r.body, kStable);
         }},
        {"oversize and chunked",
         R"([{"path":"/config-tool/windows/stable.json","fault":"size","bytes":32769,"framing":"chunked"}])",
         "vip", get(file), 5s, [](const Reply& r) { EXPECT_EQ(r.body.size(), 32769u); }},
        {"no length, ended by closing", R"([{"path":"/config-tool/windows/stable.json","framing":"close"}])",
         "vip", get(file), 5s,
         [](const Reply& r) {
             EXPECT_TRUE(r.closed);
             EXPECT_EQ(r.header("content-length"), "");
             EXPECT_EQ(r.body, kStable);
         }},
        {"a length that is not the body's", R"([{"path":"/config-tool/windows/stable.json","length":"7x"}])",
         "vip", get(file), 5s,
         [](const Reply& r) {
             // With a malformed length the server sends the whole body and then closes.
             EXPECT_TRUE(r.closed);
             EXPECT_EQ(r.header("content-length"), "7x");
             EXPECT_EQ(r.body, kStable);
         }},
        {"a prefix, on one origin only",
         R"([{"origin":"tokyo","path":"/packages/*","fault":"status","status":503}])", "vip",
         get("/packages/p.bin"), 5s, [](const Reply& r) { EXPECT_EQ(r.status, 200); }},
        {"a prefix on its origin",
         R"([{"origin":"tokyo","path":"/packages/*","fault":"status","status":503}])", "tokyo",
         get("/packages/p.bin"), 5s, [](const Reply& r) { EXPECT_EQ(r.status, 503); }},
        {"a range of wrong bytes", R"([{"path":"/packages/p.bin","fault":"corrupt"}])", "vip",
         get("/packages/p.bin", "Range: bytes=4-\r\n"), 5s,
         [](const Reply& r) {
             EXPECT_EQ(r.status, 206);
             // With "bytes=4-" the changed byte is the second in the body, because corruption
             // follows the file offset (5), not the position in the response. It is '5' XOR 1.
             EXPECT_EQ(r.body, std::string("4") + static_cast<char>('5' ^ 1) + "6789");
         }},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        Reply set =
            talk(running.vipPort, post("/_shop/faults", c.faults, "Content-Type: application/json\r\n"));
        ASSERT_EQ(set.status, 200) << set.raw;
        c.check(talk(port(c.origin), c.request, c.wait));
    }

    // "times" limits a fault to the next requests; then the path is served again.
    setFaults(running, {Fault{"", file, "status", 503, "", 0, -1, -1, "", 2}});
    for (int expected : {503, 503, 200})
        EXPECT_EQ(talk(running.vipPort, get(file)).status, expected);
}

TEST_F(ShopFixture, TheControlEndpointsExistOnlyForTestsAndRecordNoSecrets) {
    talk(running.vipPort, get("/config-tool/windows/stable.json",
                              "User-Agent: Quorvel-Kestrive/2\r\nCache-Control: no-cache\r\n"));
    ticketFor("sk-never-recorded");
    // Read through the tokyo port, yet the log holds the request made on vip.
    Reply log = talk(running.tokyoPort, get("/_shop/requests"));
    EXPECT_EQ(log.status, 200);
    // The recorded headers object holds exactly Cache-Control and User-Agent, sorted by name,
    // without Host or Connection.
    EXPECT_NE(log.body.find(R"("origin":"vip","method":"GET","path":"/config-tool/windows/stable.json",)"
                            R"("headers":{"Cache-Control":"no-cache","User-Agent":"Quorvel-Kestrive/2"})"),
              std::string::npos)
        << log.body;
    EXPECT_EQ(log.body.find("sk-never-recorded"), std::string::npos);
    std::vector<Seen> seen = requests(running);
    // The log read itself is not among the entries: only the file request and the session.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].path, "/installer-api/session");

    // A misspelled fault name is rejected with 400 and a message naming the problem.
    Reply bad = talk(running.vipPort, post("/_shop/faults", R"([{"path":"/x","fault":"stal"}])", ""));
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.find("unknown fault"), std::string::npos) << bad.body;

    stop(running);
    Options plain = options();
    // With test control off, both control paths answer 404 while published files are still served.
    plain.testControl = false;
    running = start(plain);
    ASSERT_EQ(running.error, "");
    EXPECT_EQ(talk(running.vipPort, post("/_shop/faults", R"([{"path":"*","fault":"refuse"}])", "")).status,
              404);
    EXPECT_EQ(talk(running.vipPort, get("/_shop/requests")).status, 404);
    EXPECT_EQ(talk(running.vipPort, get("/config-tool/windows/stable.json")).status, 200);
}

TEST_F(ShopFixture, ModelListsForTheKeysItWasGiven) {
    // The object form of the control body carries a fault list and a list of test keys with
    // per-key models, status or delay.
    Reply set = talk(running.vipPort,
                     post("/_shop/faults",
                          R"({"faults":[],"keys":[{"key":"sk-models-a","models":["m1","m/2"]},)"
                          R"({"key":"sk-models-b","status":429},{"key":"sk-models-c","seconds":0.3}]})",
                          ""));
    ASSERT_EQ(set.status, 200) << set.raw;
    Reply listed = talk(running.tokyoPort, get("/v1/models", "Authorization: Bearer sk-models-a\r\n"));
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body,
              R"({"object":"list","data":[{"id":"m1","object":"model","owned_by":"kestrive-shop"},)"
              R"({"id":"m/2","object":"model","owned_by":"kestrive-shop"}]})");
    EXPECT_EQ(talk(running.vipPort, get("/v1/models", "Authorization: Bearer sk-models-b\r\n")).status, 429);
    const auto before = std::chrono::steady_clock::now();
    Reply slow = talk(running.vipPort, get("/v1/models", "Authorization: Bearer sk-models-c\r\n"));
    EXPECT_EQ(slow.body, R"({"object":"list","data":[]})");
    // Key c has a delay of 0.3 s, so its empty list arrives no sooner than 300 ms after the
    // request.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
    // Another key, no scheme, a longer key, no header (named by number: test output shows no key).
    const char* const refused[] = {"Authorization: Bearer sk-models-x\r\n", "Authorization: sk-models-a\r\n",
                                   "Authorization: Bearer sk-models-a2\r\n", ""};
    for (std::size_t i = 0; i < std::size(refused); ++i)
        EXPECT_EQ(talk(running.vipPort, get("/v1/models", refused[i])).status, 401) << "case " << i;
    // A fault list without "keys" leaves them; the log never holds the header.
    ASSERT_EQ(talk(running.vipPort, post("/_shop/faults", "[]", "")).status, 200);
    EXPECT_EQ(talk(running.vipPort, get("/v1/models", "Authorization: Bearer sk-models-a\r\n")).status, 200);
    // The log never records the Authorization header.
    EXPECT_EQ(talk(running.vipPort, get("/_shop/requests")).body.find("sk-models"), std::string::npos);
}

TEST_F(ShopFixture, BillingAnswersUnderBothPrefixes) {
    // Configures keys a through f and a 503 fault on the usage path without the /v1 prefix.
    Reply set = talk(running.vipPort,
                     post("/_shop/faults",
                          R"({"faults":[{"path":"/dashboard/billing/usage","fault":"status","status":503}],)"
                          R"("keys":[{"key":"sk-bill-a","quota":20,"used":7.5,"expires":1766232000},)"
                          R"({"key":"sk-bill-b","quota":20,"used":7.5,"semantics":2},)"
                          R"({"key":"sk-bill-c","unlimited":true},{"key":"sk-bill-d","models":["m"]},)"
                          R"({"key":"sk-bill-e","used":1,"billingError":"no quota"},)"
                          R"({"key":"sk-bill-f","quota":1,"status":403}]})",
                          ""));
    ASSERT_EQ(set.status, 200) << set.raw;
    const std::string dates = "?start_date=2026-09-06&end_date=2026-12-15";
    auto bearer = [](const char* key) { return std::string("Authorization: Bearer ") + key + "\r\n"; };
    struct Case {
        const char* path;
        const char* key;
        int status;
        const char* body;
    } cases[] = {
        {"/v1/dashboard/billing/subscription", "sk-bill-a", 200,
         R"({"object":"billing_subscription","has_payment_method":true,"soft_limit_usd":20,"hard_limit_usd":20,)"
         R"("system_hard_limit_usd":20,"access_until":1766232000})"},
        {"/dashboard/billing/subscription", "sk-bill-a", 200,
         R"({"object":"billing_subscription","has_payment_method":true,"soft_limit_usd":20,"hard_limit_usd":20,)"
         R"("system_hard_limit_usd":20,"access_until":1766232000})"},
        {"/v1/dashboard/billing/usage", "sk-bill-a", 200, R"({"object":"list","total_usage":750})"},
        // The fault list names one path: the other prefix is a path of its own.
        {"/dashboard/billing/usage", "sk-bill-a", 503, nullptr},
        {"/v1/dashboard/billing/subscription", "sk-bill-b", 200,
         R"({"object":"billing_subscription","has_payment_method":true,"soft_limit_usd":12.5,"hard_limit_usd":12.5,)"
         R"("system_hard_limit_usd":12.5,"access_until":0})"},
        {"/v1/dashboard/billing/usage", "sk-bill-b", 200, R"({"object":"list","total_usage":7.5})"},
        {"/dashboard/billing/subscription", "sk-bill-c", 200,
         R"({"object":"billing_subscription","has_payment_method":true,"soft_limit_usd":100000000,)"
         R"("hard_limit_usd":100000000,"system_hard_limit_usd":100000000,"access_until":0})"},
        {"/dashboard/billing/subscription", "sk-bill-d", 404, nullptr},
        {"/v1/dashboard/billing/usage", "sk-bill-d", 404, nullptr},
        {"/v1/dashboard/billing/usage", "sk-bill-e", 200,
         R"({"error":{"message":"no quota","type":"kestrive_shop_error"}})"},
        {"/v1/dashboard/billing/subscription", "sk-bill-f", 403, nullptr},
        {"/v1/dashboard/billing/subscription", "sk-bill-x", 401, nullptr},
        {"/v1/dashboard/billing/other", "sk-bill-a", 404, nullptr},
    };
    for (const Case& c : cases) {
        // Only usage paths get the date query appended.
        const std::string path =
            std::string(c.path) + (std::string(c.path).find("usage") != std::string::npos ? dates : "");
        Reply r = talk(running.tokyoPort, get(path, bearer(c.key)));
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.key;
        if (c.body) EXPECT_EQ(r.body, c.body) << c.path << " " << c.key;
    }
    // The former API's usage request carries its dates.
    for (const char* query : {"", "?start_date=2026-09-06", "?start_date=2026-09-06&end_date=tomorrow"})
        EXPECT_EQ(talk(running.vipPort,
                       get(std::string("/v1/dashboard/billing/usage") + query, bearer("sk-bill-a")))
                      .status,
                  400)
            << query;
}

TEST(Faults, MistakesInTheKeyListAreRefused) {
    for (const char* json :
         {R"({"faults":[],"keys":{"key":"k"}})", R"({"faults":[],"keys":[{"models":[]}]})",
          R"({"faults":[],"keys":[{"key":""}]})", R"({"faults":[],"keys":[{"key":"k","model":[]}]})",
          R"({"faults":[],"keys":[{"key":"k","models":[1]}]})",
          R"({"faults":[],"keys":[{"key":"k","status":600}]})",
          R"({"faults":[],"keys":[{"key":"k","seconds":-1}]})",
          R"({"faults":[],"keys":[{"key":"k","quota":-1}]})",
          R"({"faults":[],"keys":[{"key":"k","used":"1"}]})",
          R"({"faults":[],"keys":[{"key":"k","unlimited":1}]})",
          R"({"faults":[],"keys":[{"key":"k","quota":1,"semantics":3}]})",
          R"({"faults":[],"keys":[{"key":"k","quota":1,"billingError":""}]})",
          R"({"faults":[],"keys":[{"key":"k","Quota":1}]})"}) {
        // Every malformed key list must produce an error tagged "KEYS". This includes a misspelled
        // or wrongly cased member and an out-of-range number.
        auto r = parseTestKeys(json);
        EXPECT_TRUE(r.err.has("KEYS")) << json << " gave " << r.err.text();
    }
    // The plain list form carries no key list at all, which is why posting it leaves existing keys
    // in place.
    EXPECT_FALSE(parseTestKeys("[]").value.has_value());
    auto ok =
        parseTestKeys(R"({"faults":[],"keys":[{"key":"k","models":["a"],"status":403,"seconds":1.5}]})");
    ASSERT_FALSE(ok.err) << ok.err.text();
    ASSERT_EQ(ok.value->size(), 1u);
    EXPECT_EQ((*ok.value)[0].models, std::vector<std::string>{"a"});
    EXPECT_EQ((*ok.value)[0].status, 403);
    EXPECT_EQ((*ok.value)[0].seconds, 1.5);
}

TEST(Faults, MistakesInTheListAreRefused) {
    struct Case {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({"faults":[{"path":"/a","fault":"refuse","secs":3}]})", "unknown member \"secs\""},
        {R"([{"path":"/a","fault":"explode"}])", "unknown fault"},
        {R"([{"path":"a","fault":"refuse"}])", "\"path\""},
        {R"([{"path":"/a","origin":"osaka","fault":"refuse"}])", "\"origin\""},
        {R"([{"path":"/a","fault":"status"}])", "needs \"status\""},
        {R"([{"path":"/a","fault":"redirect"}])", "needs \"location\""},
        {R"([{"path":"/a","fault":"redirect","location":"/b","status":200}])", "3xx"},
        {R"([{"path":"/a","fault":"size"}])", "needs \"bytes\""},
        {R"([{"path":"/a","fault":"refuse","after":3}])", "\"after\""},
        {R"([{"path":"/a","framing":"gzip"}])", "unknown framing"},
        {R"([{"path":"/a","framing":"chunked","length":"5"}])", "\"length\""},
        {R"([{"path":"/a","length":"5\r\nX-Other: 1"}])", "\"length\""},
        {R"([{"path":"/a","fault":"stall","seconds":-1}])", "\"seconds\""},
        {R"([{"path":"/a","fault":"status","status":503,"times":0}])", "\"times\""},
        {R"({"path":"/a"})", "a list of faults"},
    };
    for (const Case& c : cases) {
        // Each mistake must produce an error whose text contains the given fragment.
        auto r = parseFaults(c.json);
        EXPECT_TRUE(r.err.has(c.message)) << c.json << " gave " << r.err.text();
    }
    auto ok = parseFaults(R"([{"origin":"vip","path":"/a","fault":"redirect","location":"https://x.test/"},
                              {"path":"*","fault":"stall","seconds":0.5,"after":10,"framing":"chunked","times":3}])");
    ASSERT_FALSE(ok.err) << ok.err.text();
    ASSERT_EQ(ok.value.size(), 2u);
    // A redirect given without a status defaults to 302.
    EXPECT_EQ(ok.value[0].status, 302);
    EXPECT_EQ(ok.value[1].seconds, 0.5);
    EXPECT_EQ(ok.value[1].after, 10);
    EXPECT_EQ(ok.value[1].times, 3);
}

// Other suites start the program itself: free ports, announced in a file.
TEST(ShopProgram, StartsOnFreePortsAndAnnouncesThem) {
    test::TempDir dir;
    ASSERT_FALSE(checkedDirectory(joinPath(dir.path, "publish/config-tool/windows")));
    test::writeFile(joinPath(dir.path, "publish/config-tool/windows/stable.json"), kStable);
    test::writeFile(dir.file("faults.json"),
                    R"([{"origin":"vip","path":"*","fault":"status","status":503}])");
    const std::string portFile = dir.file("ports.txt");
    std::vector<std::string> args = {KESTRIVE_SHOP_EXE,
                                     "--root",
                                     joinPath(dir.path, "publish"),
                                     "--vip-port",
                                     "0",
                                     "--tokyo-port",
                                     "0",
                                     "--port-file",
                                     portFile,
                                     "--faults",
                                     dir.file("faults.json")};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output goes to /dev/null.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, KESTRIVE_SHOP_EXE, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Polls for the port file up to 200 times at 50 ms, about 10 seconds in all.
    for (int i = 0; i < 200 && !test::exists(portFile); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(test::exists(portFile));
    std::smatch m;
    std::string ports = test::readFile(portFile);
    ASSERT_TRUE(std::regex_match(
        ports, m, std::regex("vip http://127\\.0\\.0\\.1:(\\d+)\ntokyo http://127\\.0\\.0\\.1:(\\d+)\n")))
        << ports;
    // The faults file applies only to vip with any path, so vip answers 503 and tokyo serves the
    // file.
    EXPECT_EQ(talk(std::stoi(m[1]), get("/config-tool/windows/stable.json")).status, 503);
    EXPECT_EQ(talk(std::stoi(m[2]), get("/config-tool/windows/stable.json")).body, kStable);
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // SIGTERM must end the program with exit status 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A second shop on ports already taken must not start beside the first and
// share its requests: it says so and exits non-zero.
TEST(ShopProgram, RefusesAPortThatIsTaken) {
    test::TempDir dir;
    ASSERT_FALSE(checkedDirectory(joinPath(dir.path, "publish")));
    Options first;
    first.root = joinPath(dir.path, "publish");
    Running running = start(first);
    ASSERT_TRUE(running.error.empty()) << running.error;
    // The vip port number, taken from the text after the last ':' of its URL.
    const std::string taken = running.vip().substr(running.vip().rfind(':') + 1);
    std::vector<std::string> args = {KESTRIVE_SHOP_EXE, "--root", first.root, "--vip-port", taken,
                                     "--tokyo-port",    "0"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string errors = dir.file("stderr.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Standard error goes to a file so the test can check that the message names the taken
    // address.
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, KESTRIVE_SHOP_EXE, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    pid_t ended = 0;
    // Gives the child up to 100 × 50 ms, about 5 seconds, to exit on its own.
    for (int i = 0; i < 100 && ended == 0; ++i) {
        ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(50ms);
    }
    // Still running means it started despite the taken port, so it is killed and reaped, and the
    // test fails.
    if (ended == 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "a second shop started on port " << taken;
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
        EXPECT_NE(test::readFile(errors).find("127.0.0.1:" + taken), std::string::npos)
            << test::readFile(errors);
    }
    stop(running);
}

}  // namespace
}  // namespace kestrive::shop
