/*
 * Keeps short-lived installer tickets in a SQLite table keyed by a digest of each ticket, holding
 * its API key, platform and route. openTickets must run first to open the connection and lay out
 * the schema. issueTicket and redeemTicket each hold the store mutex, open an immediate write
 * transaction, purge expired rows, then insert or take one row and commit. On any failure the
 * transaction's destructor rolls back.
 */
#include "tickets.h"

#include <chrono>

#include "platform/files.h"
#include "shop.h"
#include "update/release.h"

namespace kestrive::shop {

namespace {

// Wall-clock seconds since the epoch, the unit of the expires column.
std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A prepared statement that is always finalized.
struct Statement {
    sqlite3_stmt* st = nullptr;
    // Keeps the first failure code. Later binds are then skipped and step returns that code, so
    // callers need only check step's result.
    int rc = SQLITE_OK;
    Statement(sqlite3* db, const char* sql) { rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr); }
    ~Statement() { sqlite3_finalize(st); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    void text(int index, const std::string& value) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so callers may pass temporaries such as
        // digest(ticket).
        if (rc == SQLITE_OK) rc = sqlite3_bind_text(st, index, value.c_str(), -1, SQLITE_TRANSIENT);
    }
    void integer(int index, std::int64_t value) {
        if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, index, value);
    }
    int step() { return rc == SQLITE_OK ? sqlite3_step(st) : rc; }
};

Error storeError() {
    return Error::code("TICKET_STORE");
}

// Rows whose expiry equals the current second survive, matching redeem's expires >= now test.
// Anything but SQLITE_DONE counts as failure and aborts the caller.
bool purgeExpired(sqlite3* db) {
    Statement purge(db, "DELETE FROM tickets_by_digest WHERE expires < ?");
    purge.integer(1, nowSeconds());
    return purge.step() == SQLITE_DONE;
}

// A write transaction that takes the write lock at its start: a lock upgraded
// later could fail at once with SQLITE_BUSY instead of waiting for the other
// process. Rolled back unless committed.
struct WriteTransaction {
    sqlite3* db;
    bool open = false;
    explicit WriteTransaction(sqlite3* d) : db(d) {
        // BEGIN fails if another process holds the lock past the busy timeout; open then stays
        // false and callers report a store error.
        open = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~WriteTransaction() {
        if (open) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    bool commit() {
        if (!open) return false;
        // Cleared first so the destructor never issues a second ROLLBACK after COMMIT or the
        // explicit one below.
        open = false;
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
};

}  // namespace

TicketStore::~TicketStore() {
    if (db) sqlite3_close(db);
}

Error openTickets(TicketStore& store, const std::string& path, int busyMilliseconds) {
    // An empty path opens an in-memory database, so no file checks apply.
    if (!path.empty()) {
        // The file holds API keys: owner-only from its first byte, never through a link.
        EntryInfo info = inspectEntry(path);
        if (info.err) return info.err;
        if (info.kind == EntryKind::missing) {
            if (Error e = createPrivate(path, {})) return e;
        } else if (info.kind != EntryKind::file) {
            return Error::code("CONFIG_NOT_REGULAR");
        } else if (Error e = protectFile(path)) {
            return e;
        }
    }
    // NOFOLLOW makes the open fail if the path is a symbolic link; FULLMUTEX serializes use of the
    // shared connection inside SQLite.
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.empty() ? ":memory:" : path.c_str(), &store.db, flags, nullptr) != SQLITE_OK)
        return storeError();
    // Lets BEGIN IMMEDIATE wait up to busyMilliseconds for another process's write lock instead of
    // failing at once.
    sqlite3_busy_timeout(store.db, busyMilliseconds);
    // The first layout ("tickets") kept tickets in the clear: drop it with what it holds.
    const char* schema =
        "DROP TABLE IF EXISTS tickets;"
        "CREATE TABLE IF NOT EXISTS tickets_by_digest(digest TEXT PRIMARY KEY, api_key TEXT NOT NULL, "
        "platform TEXT NOT NULL, route TEXT NOT NULL, expires INTEGER NOT NULL)";
    // On failure store.db stays set, so the TicketStore destructor still closes it.
    if (sqlite3_exec(store.db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) return storeError();
    return {};
}

Result<std::string> issueTicket(TicketStore& store, const std::string& key, const std::string& platform,
                                const std::string& route) {
    std::lock_guard<std::mutex> lock(store.mutex);
    WriteTransaction tx(store.db);
    if (!tx.open || !purgeExpired(store.db)) return {{}, storeError()};
    std::string ticket = newTicket();
    Statement insert(
        store.db,
        "INSERT INTO tickets_by_digest(digest, api_key, platform, route, expires) VALUES(?,?,?,?,?)");
    insert.text(1, digest(ticket));
    insert.text(2, key);
    insert.text(3, platform);
    insert.text(4, route);
    // Example: issued at 1000 with ticketSeconds 600 gives expires 1600; redeem at 1600 succeeds,
    // and the purge at 1601 deletes it.
    insert.integer(5, nowSeconds() + store.ticketSeconds);
    // The ticket reaches the caller only after the row is committed.
    if (insert.step() != SQLITE_DONE || !tx.commit()) return {{}, storeError()};
    return {ticket, {}};
}

Result<std::optional<std::string>> redeemTicket(TicketStore& store, const std::string& ticket) {
    std::lock_guard<std::mutex> lock(store.mutex);
    WriteTransaction tx(store.db);
    if (!tx.open || !purgeExpired(store.db)) return {{}, storeError()};
    // One statement finds and removes the row, so two redeems (from any process
    // sharing the file) cannot both see it.
    Statement take(store.db,
                   "DELETE FROM tickets_by_digest WHERE digest = ? AND expires >= ? RETURNING api_key");
    take.text(1, digest(ticket));
    take.integer(2, nowSeconds());
    int rc = take.step();
    std::optional<std::string> key;
    if (rc == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(take.st, 0);
        // A NULL column becomes an empty key rather than nullopt.
        key = text ? reinterpret_cast<const char*>(text) : "";
        // Steps again to finish the statement; digest is the primary key, so this should yield
        // SQLITE_DONE.
        rc = take.step();
    }
    if (rc != SQLITE_DONE || !tx.commit()) return {{}, storeError()};
    // key stays nullopt when no live row matched.
    return {key, {}};
}

}  // namespace kestrive::shop
