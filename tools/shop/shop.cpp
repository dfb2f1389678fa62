/*
 * Runs two loopback HTTP servers, the vip and tokyo origins, over one shared Service whose mutex
 * guards the fault list, the test keys, the request log and the stopping flag. Every request goes
 * through handle, which either serves the /_shop/ control paths or records the request, takes a
 * matching fault, and then refuses, stalls or builds a normal answer that the fault reshapes.
 * Normal answers go to the model list, the billing figures, ticket issue and redemption, or a file
 * of the publish folder. Answers are handed to the library unless a range, a stall or changed
 * framing needs them written to the socket directly. start opens the ticket store before binding
 * either port, and stopService wakes stalled handlers before it stops and joins the server
 * threads.
 */
#include "shop.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "answer.h"
#include "platform/base64.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "tickets.h"

namespace kestrive::shop {

// One listening origin; its handler lambda and listen thread hold references to it, so it must
// stay where it is until stopService has joined the thread.
struct OriginServer {
    std::string name;  // "vip" or "tokyo"
    int port = 0;
    std::string url;  // its own origin, which a session request must name
    httplib::Server server;
    std::thread thread;
};

// State shared by both origins' handler threads; the destructor stops and joins the servers before
// any member is destroyed.
struct Service {
    Options options;
    TicketStore tickets;
    OriginServer vip, tokyo;
    std::mutex mutex;  // guards faults, seen and stopping
    // Notified by stopService so that every stall wait ends early once stopping is set.
    std::condition_variable wake;
    bool stopping = false;
    std::vector<Fault> faults;
    std::vector<TestKey> keys;  // guarded by mutex as well
    std::vector<Seen> seen;
    ~Service();
};

namespace {

// Largest session or redeem body accepted; startOrigin lets the library take four times this, so
// that the handlers send the 413 answer themselves.
constexpr std::size_t kMaxRequestBody = 16384;
// Upper bound on an API key in bytes: a 4097-byte key gets KEY_FORMAT.
constexpr std::size_t kMaxKeyBytes = 4096;
// The request log keeps at most this many entries, dropping the oldest first.
constexpr std::size_t kMaxSeen = 1000;
// Beyond the largest asset, so that tests can serve oversized bodies.
constexpr std::uint64_t kMaxPublishedFile = 256u * 1024 * 1024;
// Only paths under one of these prefixes are looked up in the publish folder; anything else gets
// 404 before the disk is touched.
const char* const kServedPrefixes[] = {"/config-tool/windows/", "/launchers/", "/claude-ide/",
                                       "/imagegen-launchers/",  "/packages/",  "/lanzou-download/",
                                       "/network-test/"};
// Headers kept in the request log, each only when the request has it.
const char* const kRecordedHeaders[] = {"User-Agent", "Cache-Control", "Range", "Origin", "Content-Type"};

// Maps a request path below a served prefix to a file of the publish folder,
// refusing anything that could leave it.
bool publishedFile(const std::string& root, const std::string& urlPath, std::string& file) {
    bool served = false;
    for (const char* prefix : kServedPrefixes)
        if (urlPath.rfind(prefix, 0) == 0) served = true;
    if (!served) return false;
    // The leading slash is dropped so that the joined path stays relative to root.
    std::string rel = urlPath.substr(1);
    std::size_t start = 0;
    // Each segment between slashes must be non-empty, not . or .., and free of backslash and NUL:
    // /launchers/a/b.exe splits into launchers, a, b.exe and is accepted, while /launchers/ ends
    // in an empty segment and /launchers//x holds one, so both are refused.
    while (start <= rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        std::string part = rel.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string::npos ||
            part.find('\0') != std::string::npos)
            return false;
        start = end + 1;
    }
    file = joinPath(root, rel);
    return true;
}

Answer jsonAnswer(int status, const JsonValue& body) {
    Answer a;
    a.status = status;
    a.contentType = "application/json";
    a.body = writeJson(body);
    return a;
}

Answer errorAnswer(int status, const std::string& code) {
    JsonValue v = JsonValue::makeObject();
    v.add("error", JsonValue::makeString(code));
    return jsonAnswer(status, v);
}

// The media type without parameters, in lower case.
std::string mediaType(const std::string& header) {
    // Everything from the first semicolon on is cut and blanks are removed, so "Application/JSON;
    // charset=utf-8" becomes application/json.
    std::string t = header.substr(0, header.find(';'));
    t.erase(std::remove_if(t.begin(), t.end(), [](unsigned char c) { return c == ' ' || c == '\t'; }),
            t.end());
    std::transform(t.begin(), t.end(), t.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return t;
}

// An empty key passes; any control byte, space or DEL fails, while bytes from 0x80 up are let
// through.
bool keyFormatOk(const std::string& key) {
    if (key.size() > kMaxKeyBytes) return false;
    return std::none_of(key.begin(), key.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

// Issues an installer ticket. The request must name this origin's exact url and be JSON of at most
// kMaxRequestBody bytes. It must give platform windows or mac and route server or lanzou; apiKey
// may be absent or null, which leaves it empty.
Answer session(Service& s, const OriginServer& o, const httplib::Request& req) {
    // Only the program's own request names this origin; a browser page elsewhere cannot mint tickets.
    if (req.get_header_value("Origin") != o.url) return errorAnswer(403, "ORIGIN");
    if (mediaType(req.get_header_value("Content-Type")) != "application/json")
        return errorAnswer(415, "CONTENT_TYPE");
    if (req.body.size() > kMaxRequestBody) return errorAnswer(413, "TOO_LARGE");
    auto parsed = parseJson(req.body);
    if (parsed.err || !parsed.value.isObject()) return errorAnswer(400, "BAD_REQUEST");
    std::string key, platform, route;
    // A missing or null member keeps its empty string, but any other non-string value is a bad
    // request.
    for (auto [name, field] :
         {std::pair<const char*, std::string*>{"apiKey", &key}, {"platform", &platform}, {"route", &route}}) {
        const JsonValue* v = jsonMember(parsed.value, name);
        if (v && !v->isNull()) {
            if (!v->isString()) return errorAnswer(400, "BAD_REQUEST");
            *field = v->text;
        }
    }
    if ((platform != "windows" && platform != "mac") || (route != "server" && route != "lanzou"))
        return errorAnswer(400, "BAD_REQUEST");
    if (!keyFormatOk(key)) return errorAnswer(400, "KEY_FORMAT");
    JsonValue body = JsonValue::makeObject();
    // Without a key no ticket is stored: the answer has an empty ticket and skipAuth taken from
    // allowWithoutKey.
    if (key.empty()) {
        body.add("skipAuth", JsonValue::makeBool(s.options.allowWithoutKey));
        body.add("ticket", JsonValue::makeString(""));
        return jsonAnswer(200, body);
    }
    // The store's error text becomes the error code of a 500 answer.
    auto ticket = issueTicket(s.tickets, key, platform, route);
    if (ticket.err) return errorAnswer(500, ticket.err.text());
    body.add("skipAuth", JsonValue::makeBool(false));
    body.add("ticket", JsonValue::makeString(ticket.value));
    return jsonAnswer(200, body);
}

// Trades a ticket for its API key. The ticket must be 20 to 256 URL-safe base64 characters, which
// a 32-character newTicket value meets; a body that is not JSON or lacks a string ticket gets 400.
Answer redeem(Service& s, const httplib::Request& req) {
    if (req.body.size() > kMaxRequestBody) return errorAnswer(413, "TOO_LARGE");
    auto parsed = parseJson(req.body);
    const JsonValue* t = parsed.err ? nullptr : jsonMember(parsed.value, "ticket");
    static const std::regex pattern("^[A-Za-z0-9_-]{20,256}$");
    if (!t || !t->isString() || !std::regex_match(t->text, pattern)) return errorAnswer(400, "BAD_REQUEST");
    auto key = redeemTicket(s.tickets, t->text);
    // A store failure is the service's fault, never an expired ticket.
    if (key.err) return errorAnswer(500, key.err.text());
    if (!key.value) return errorAnswer(410, "GONE");
    JsonValue body = JsonValue::makeObject();
    body.add("apiKey", JsonValue::makeString(*key.value));
    return jsonAnswer(200, body);
}

// Declared ahead because models waits with it before its definition below.
void stall(Service& s, double seconds);

// The relay's model list, as an OpenAI-style API answers it, for the keys the
// shop was given; any other key is refused as the relay would refuse it.
// The test key the request's bearer token names.
std::optional<TestKey> knownKey(Service& s, const httplib::Request& req) {
    const std::string auth = req.get_header_value("Authorization");
    const std::string bearer = "Bearer ";
    std::optional<TestKey> known;
    // Keys are compared with everything after "Bearer ". If the list holds the same key twice, the
    // last one wins. The match is a copy, so the lock is released before any stall.
    if (auth.rfind(bearer, 0) == 0) {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (const TestKey& k : s.keys)
            if (auth.compare(bearer.size(), std::string::npos, k.key) == 0) known = k;
    }
    return known;
}

Answer models(Service& s, const httplib::Request& req) {
    std::optional<TestKey> known = knownKey(s, req);
    if (!known) return errorAnswer(401, "INVALID_API_KEY");
    // The wait comes before the status check, so a key with status 429 and seconds 5 answers 429
    // only after five seconds; stop() cuts the wait short.
    if (known->seconds > 0) stall(s, known->seconds);
    if (known->status != 200) return errorAnswer(known->status, "KEY_STATUS");
    JsonValue list = JsonValue::makeArray();
    for (const std::string& id : known->models) {
        JsonValue model = JsonValue::makeObject();
        model.add("id", JsonValue::makeString(id));
        model.add("object", JsonValue::makeString("model"));
        model.add("owned_by", JsonValue::makeString("kestrive-shop"));
        list.items.push_back(std::move(model));
    }
    JsonValue body = JsonValue::makeObject();
    body.add("object", JsonValue::makeString("list"));
    body.add("data", std::move(list));
    return jsonAnswer(200, body);
}

// A JsonValue number built directly from a double, for the fractional billing figures.
JsonValue number(double v) {
    JsonValue n;
    n.type = JsonValue::Type::number;
    n.number = v;
    return n;
}

// The relay's billing answers in the shape of the former OpenAI ones, under
// "/dashboard/billing/" and "/v1/dashboard/billing/". Errors come as 200 with
// an "error" object, as the relays send them.
Answer billing(Service& s, const httplib::Request& req, bool usage) {
    // Unlike models, billing never stalls; unknown keys, keys with a non-200 status and keys
    // without billing figures are refused in that order.
    std::optional<TestKey> known = knownKey(s, req);
    if (!known) return errorAnswer(401, "INVALID_API_KEY");
    if (known->status != 200) return errorAnswer(known->status, "KEY_STATUS");
    if (!known->billing) return errorAnswer(404, "NOT_FOUND");
    JsonValue body = JsonValue::makeObject();
    // A billingError wins over the figures and over the date check of the usage path.
    if (!known->billingError.empty()) {
        JsonValue error = JsonValue::makeObject();
        error.add("message", JsonValue::makeString(known->billingError));
        error.add("type", JsonValue::makeString("kestrive_shop_error"));
        body.add("error", std::move(error));
        return jsonAnswer(200, body);
    }
    // Semantics 1: the limit is what is left plus what was used, the use in hundredths.
    const bool first = known->semantics == 1;
    if (usage) {
        // The relays ignore the range, but the former API refused a request without it.
        static const std::regex date("^[0-9]{4}-[0-9]{2}-[0-9]{2}$");
        // start_date and end_date must each appear exactly once with the digit shape NNNN-NN-NN;
        // the values are not checked further.
        for (const char* name : {"start_date", "end_date"})
            if (req.get_param_value_count(name) != 1 || !std::regex_match(req.get_param_value(name), date))
                return errorAnswer(400, "BAD_DATES");
        body.add("object", JsonValue::makeString("list"));
        // With semantics 1 a used of 2.5 is reported as 250, otherwise as 2.5.
        body.add("total_usage", number(first ? known->used * 100 : known->used));
        return jsonAnswer(200, body);
    }
    // Unlimited keys report 100000000 whatever the semantics; otherwise quota 10 and used 2.5 give
    // 10 under semantics 1 and 7.5 under any other.
    const double limit = known->unlimited ? 100000000 : first ? known->quota : known->quota - known->used;
    body.add("object", JsonValue::makeString("billing_subscription"));
    body.add("has_payment_method", JsonValue::makeBool(true));
    body.add("soft_limit_usd", number(limit));
    body.add("hard_limit_usd", number(limit));
    body.add("system_hard_limit_usd", number(limit));
    body.add("access_until", number(known->expires));
    return jsonAnswer(200, body);
}

// Dispatches by method and exact path in this order: models, billing, session, redeem, then
// published files. A billing path other than subscription or usage falls through to the file
// lookup, which refuses it.
Answer normalAnswer(Service& s, const OriginServer& o, const httplib::Request& req) {
    if (req.method == "GET" && req.path == "/v1/models") return models(s, req);
    for (const char* prefix : {"/dashboard/billing/", "/v1/dashboard/billing/"})
        if (req.method == "GET" && req.path.rfind(prefix, 0) == 0) {
            const std::string rest = req.path.substr(std::string(prefix).size());
            if (rest == "subscription" || rest == "usage") return billing(s, req, rest == "usage");
        }
    if (req.method == "POST" && req.path == "/installer-api/session") return session(s, o, req);
    if (req.method == "POST" && req.path == "/installer-api/redeem") return redeem(s, req);
    std::string file;
    if (req.method != "GET" || !publishedFile(s.options.root, req.path, file))
        return errorAnswer(404, "NOT_FOUND");
    // Files up to kMaxPublishedFile are read whole; a read error or absent data is answered with
    // 404, like a missing file.
    ReadResult data = regularRead(file, kMaxPublishedFile);
    if (data.err || !data.bytes) return errorAnswer(404, "NOT_FOUND");
    Answer a;
    // Only a name ending in .json is served as JSON: index.json is, index.json.sig is not.
    a.contentType = file.size() > 5 && file.compare(file.size() - 5, 5, ".json") == 0
                        ? "application/json"
                        : "application/octet-stream";
    a.body = std::move(*data.bytes);
    return a;
}

bool pathMatches(const std::string& pattern, const std::string& path) {
    if (!pattern.empty() && pattern.back() == '*')
        return path.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
    return pattern == path;
}

// The first fault for this origin and path that still applies, used up once.
std::optional<Fault> takeFault(Service& s, const std::string& origin, const std::string& path) {
    std::lock_guard<std::mutex> lock(s.mutex);
    for (Fault& f : s.faults) {
        // An empty origin matches both origins; a fault whose times is 0 is used up and skipped
        // but stays in the list.
        if ((!f.origin.empty() && f.origin != origin) || !pathMatches(f.path, path) || f.times == 0) continue;
        // A negative times is never decremented, so such a fault applies to every matching
        // request; the copy returned carries the decremented count.
        if (f.times > 0) --f.times;
        return f;
    }
    return std::nullopt;
}

// Changes a normal answer after it is built. status and redirect replace the status, and redirect
// also adds Location. size pads the body with spaces or cuts it to the given length, and corrupt
// changes one byte.
void shape(Answer& a, const Fault& f) {
    if (f.mode == "status" || f.mode == "redirect") a.status = f.status;
    if (f.mode == "redirect") a.headers.emplace_back("Location", f.location);
    if (f.mode == "size") a.body.resize(static_cast<std::size_t>(f.bytes), ' ');
    if (f.mode == "corrupt") {
        // An empty body cannot be flipped, so it becomes one byte; otherwise the low bit of the
        // middle byte flips and the length stays, e.g. abc becomes acc.
        if (a.body.empty())
            a.body = "x";
        else
            a.body[a.body.size() / 2] ^= 0x01;
    }
}

// Waits up to seconds and returns at once if stopping is already set. wait_for releases the mutex
// while waiting, and the predicate keeps a spurious wakeup from ending the wait early.
void stall(Service& s, double seconds) {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.wake.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return s.stopping; });
}

// Every non-control request is logged before any fault is taken, so refused and stalled requests
// appear in requests() too.
void record(Service& s, const OriginServer& o, const httplib::Request& req) {
    Seen seen{o.name, req.method, req.path, {}};
    for (const char* h : kRecordedHeaders)
        if (req.has_header(h)) seen.headers[h] = req.get_header_value(h);
    std::lock_guard<std::mutex> lock(s.mutex);
    // Erasing the front keeps the log at kMaxSeen entries, oldest first.
    if (s.seen.size() >= kMaxSeen) s.seen.erase(s.seen.begin());
    s.seen.push_back(std::move(seen));
}

Answer control(Service& s, const httplib::Request& req) {
    // The same body is parsed for both faults and keys, and nothing changes unless both parse. The
    // faults are always replaced, the keys only when the body carries a keys member.
    if (req.method == "POST" && req.path == "/_shop/faults") {
        auto faults = parseFaults(req.body);
        if (faults.err) return errorAnswer(400, faults.err.text());
        auto keys = parseTestKeys(req.body);
        if (keys.err) return errorAnswer(400, keys.err.text());
        JsonValue body = JsonValue::makeObject();
        body.add("faults", JsonValue::makeInt(static_cast<std::int64_t>(faults.value.size())));
        std::lock_guard<std::mutex> lock(s.mutex);
        s.faults = std::move(faults.value);
        if (keys.value) s.keys = std::move(*keys.value);
        return jsonAnswer(200, body);
    }
    if (req.method == "GET" && req.path == "/_shop/requests") {
        JsonValue list = JsonValue::makeArray();
        // The log is serialized under the lock, so concurrent records cannot change it midway.
        std::lock_guard<std::mutex> lock(s.mutex);
        for (const Seen& seen : s.seen) {
            JsonValue item = JsonValue::makeObject();
            item.add("origin", JsonValue::makeString(seen.origin));
            item.add("method", JsonValue::makeString(seen.method));
            item.add("path", JsonValue::makeString(seen.path));
            JsonValue headers = JsonValue::makeObject();
            for (const auto& [name, value] : seen.headers)
                headers.add(name, JsonValue::makeString(value));
            item.add("headers", std::move(headers));
            list.items.push_back(std::move(item));
        }
        return jsonAnswer(200, list);
    }
    return errorAnswer(404, "NOT_FOUND");
}

// The /_shop/ paths reach control only when testControl is set; otherwise they are handled as
// ordinary paths and get 404.
void handle(Service& s, OriginServer& o, const httplib::Request& req, httplib::Response& res) {
    Answer a;
    std::optional<Fault> fault;
    if (s.options.testControl && req.path.rfind("/_shop/", 0) == 0) {
        a = control(s, req);
    } else {
        record(s, o, req);
        fault = takeFault(s, o.name, req.path);
        // refuse, and stall with a negative after, close the connection with no answer at all; a
        // stall first holds it open for its seconds.
        if (fault && (fault->mode == "refuse" || (fault->mode == "stall" && fault->after < 0))) {
            if (fault->mode == "stall") stall(s, fault->seconds);
            closeWithoutAnswer(connectionSocket(o.port, req.remote_port));
            return;
        }
        a = normalAnswer(s, o, req);
        if (fault) shape(a, *fault);
        // The range is applied after shaping, so a size or corrupt fault shows in the returned
        // slice.
        if (req.method == "GET" && req.has_header("Range")) applyRange(a, req.get_header_value("Range"));
    }
    // The library would apply its own (inexact) range logic to any request that
    // names a range, and it cannot stall or change framing: write those ourselves.
    const bool raw =
        req.has_header("Range") || (fault && (fault->mode == "stall" || !fault->length.empty() ||
                                              (!fault->framing.empty() && fault->framing != "length")));
    if (!raw) {
        res.status = a.status;
        for (const auto& [name, value] : a.headers)
            res.set_header(name, value);
        res.set_content(a.body, a.contentType.c_str());
        return;
    }
    // Raw delivery takes the framing and the Content-Length text from the fault. A stall with
    // after of zero or more sends that many body bytes and then waits; the lambda holds s by
    // reference and runs inside writeRaw on this request's thread.
    Delivery d;
    if (fault) {
        if (!fault->framing.empty()) d.framing = fault->framing;
        d.length = fault->length;
        if (fault->mode == "stall") {
            d.stallAfter = fault->after;
            double seconds = fault->seconds;
            d.stall = [&s, seconds] { stall(s, seconds); };
        }
    }
    // The socket is found from this origin's port and the client's port; when none is found,
    // nothing is written.
    int socket = connectionSocket(o.port, req.remote_port);
    if (socket < 0) return;
    writeRaw(socket, a, d);
}

std::string startOrigin(Service& s, OriginServer& o, const std::string& name, int port) {
    o.name = name;
    // Up to 64 KiB reaches the handlers, so bodies between 16 KiB and 64 KiB get the handlers' own
    // 413 answer.
    o.server.set_payload_max_length(kMaxRequestBody * 4);
    o.server.set_keep_alive_timeout(1);  // a stop waits for idle connections
    auto handler = [&s, &o](const httplib::Request& req, httplib::Response& res) { handle(s, o, req, res); };
    // Every GET and POST path goes to handle, which does its own routing.
    o.server.Get(".*", handler);
    o.server.Post(".*", handler);
    // The library's default adds SO_REUSEPORT, with which a second shop on the
    // same ports starts as well and the two split the requests between them.
    o.server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Port 0 lets the system choose, and bind_to_any_port reports the port chosen; a fixed port
    // that cannot be bound becomes -1.
    o.port = port == 0 ? o.server.bind_to_any_port("127.0.0.1")
                       : (o.server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (o.port <= 0)
        return "cannot listen on 127.0.0.1" + (port ? ":" + std::to_string(port) : std::string()) + " (" +
               name + "): the port is taken, perhaps by another shop";
    // url is built from the bound port, so the session Origin check uses the actual port even when
    // 0 was asked for.
    o.url = "http://127.0.0.1:" + std::to_string(o.port);
    o.thread = std::thread([&o] { o.server.listen_after_bind(); });
    return {};
}

// Sets stopping and wakes every stall before stopping the servers, so a join does not wait out a
// long stall. Origins whose thread never started are skipped, and a second call finds no joinable
// thread and does nothing.
void stopService(Service& s) {
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.stopping = true;
    }
    s.wake.notify_all();
    for (OriginServer* o : {&s.vip, &s.tokyo}) {
        if (!o->thread.joinable()) continue;
        o->server.stop();
        o->thread.join();
    }
}

}  // namespace

// Runs when the last Running copy drops the service, so the servers are stopped even without
// stop().
Service::~Service() {
    stopService(*this);
}

// 24 random bytes encode to exactly 32 base64 characters with no padding. + and / become - and _,
// and a draw starting with - is thrown away and drawn again.
std::string newTicket() {
    for (;;) {
        std::string t = base64Encode(randomBytes(24));
        for (char& c : t) {
            if (c == '+') c = '-';
            if (c == '/') c = '_';
        }
        if (t[0] != '-') return t;  // 32 characters of [A-Za-z0-9_-]
    }
}

Running start(const Options& options) {
    // Raw answers shut connections down under the library's feet; its late
    // writes must fail quietly rather than end the process.
    std::signal(SIGPIPE, SIG_IGN);
    Running r;
    auto s = std::make_shared<Service>();
    s->options = options;
    s->faults = options.faults;
    s->keys = options.keys;
    s->tickets.ticketSeconds = options.ticketSeconds;
    // The ticket store opens before any port is bound, so a bad database leaves no server running
    // and no service in the result.
    if (Error e = openTickets(s->tickets, options.database, options.busyMilliseconds)) {
        r.error = "cannot open the ticket store " + options.database + ": " + e.text();
        return r;
    }
    // tokyo is started only when vip has bound. On either failure, stopService joins whatever did
    // start and the result keeps only the error.
    r.error = startOrigin(*s, s->vip, "vip", options.vipPort);
    if (r.error.empty()) r.error = startOrigin(*s, s->tokyo, "tokyo", options.tokyoPort);
    if (!r.error.empty()) {
        stopService(*s);
        return r;
    }
    r.service = s;
    r.vipPort = s->vip.port;
    r.tokyoPort = s->tokyo.port;
    return r;
}

// Does nothing when start failed or stop already ran; afterwards setFaults and setKeys do nothing
// and requests returns an empty list.
void stop(Running& running) {
    if (!running.service) return;
    stopService(*running.service);
    running.service.reset();
}

// Replacing the list also replaces every times count with the new faults' own values.
void setFaults(Running& running, std::vector<Fault> faults) {
    if (!running.service) return;
    std::lock_guard<std::mutex> lock(running.service->mutex);
    running.service->faults = std::move(faults);
}

void setKeys(Running& running, std::vector<TestKey> keys) {
    if (!running.service) return;
    std::lock_guard<std::mutex> lock(running.service->mutex);
    running.service->keys = std::move(keys);
}

// Returns a copy taken under the lock, so the caller can read it while requests keep arriving.
std::vector<Seen> requests(const Running& running) {
    if (!running.service) return {};
    std::lock_guard<std::mutex> lock(running.service->mutex);
    return running.service->seen;
}

}  // namespace kestrive::shop
