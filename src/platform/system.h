// Environment, local time and random bytes.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "platform/error.h"

namespace kestrive {

// The variable's value as UTF-8; empty when unset.
std::string getEnv(const char* name);

// The user's profile (home) folder: USERPROFILE on Windows, HOME elsewhere.
// Error "PROFILE_FOLDER" when the variable is empty.
Result<std::string> userProfileFolder();

struct LocalTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int offsetMinutes = 0;  // local time minus UTC
};
LocalTime localNow();
// The local time of an instant given in seconds since 1970.
LocalTime localTimeAt(std::int64_t secondsSince1970);
// The UTC day of an instant given in seconds since 1970: "YYYY-MM-DD".
std::string utcDay(std::int64_t secondsSince1970);
// Local time minus UTC, in minutes, from the two broken-down forms of one instant
// (as localtime and gmtime give them); right across year ends and leap days.
int utcOffsetMinutes(const std::tm& local, const std::tm& utc);

// "YYYY-MM-DDThh:mm:ss+hh:mm" ("Z" for a zero offset).
std::string rfc3339(const LocalTime& t);
// "YYYYMMDD-hhmmss", the stamp of backup folders.
std::string backupStamp(const LocalTime& t);

// Cryptographic random bytes from the system's generator (crypto_win.cpp,
// crypto_posix.cpp).
std::string randomBytes(std::size_t count);
std::uint64_t randomU64();
std::string hexLower(std::string_view bytes);

// Makes libsodium ready; safe to call from any thread, any number of times.
void cryptoInit();

}  // namespace kestrive
