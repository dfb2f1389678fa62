// Installer tickets in SQLite. Only the SHA-256 of a ticket is stored, so the
// database alone cannot be used to redeem one; rows past their expiry are
// purged before every write.
#pragma once

#include <sqlite3.h>

#include <mutex>
#include <optional>
#include <string>

#include "platform/error.h"

namespace kestrive::shop {

struct TicketStore {
    sqlite3* db = nullptr;
    std::mutex mutex;  // one connection, used by every server thread
    int ticketSeconds = 600;
    ~TicketStore();
};

// Opens (or creates, owner-only) the database; an empty path keeps it in memory.
Error openTickets(TicketStore& store, const std::string& path, int busyMilliseconds);
// Stores a new ticket for the key and returns it. "TICKET_STORE" on any database error.
Result<std::string> issueTicket(TicketStore& store, const std::string& key, const std::string& platform,
                                const std::string& route);
// The key of a live ticket, which is used up by this call; nullopt when the
// ticket is unknown, used or expired. "TICKET_STORE" on any database error.
Result<std::optional<std::string>> redeemTicket(TicketStore& store, const std::string& ticket);

}  // namespace kestrive::shop
