#include "platform/system.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#ifdef _WIN32
#include "platform/win32.h"
#endif

namespace kestrive {

void cryptoInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Fails only where the library cannot work at all; nothing that
        // needs it may go on then.
        if (sodium_init() < 0) std::abort();
    });
}

std::string getEnv(const char* name) {
#ifdef _WIN32
    auto w = wide(name);
    DWORD n = ::GetEnvironmentVariableW(widePtr(w), nullptr, 0);
    if (n == 0) return {};
    std::wstring buffer(n, L'\0');
    DWORD got = ::GetEnvironmentVariableW(widePtr(w), buffer.data(), n);
    if (got == 0 || got >= n) return {};
    buffer.resize(got);
    return narrow(buffer);
#else
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
#endif
}

Result<std::string> userProfileFolder() {
#ifdef _WIN32
    std::string folder = getEnv("USERPROFILE");
#else
    std::string folder = getEnv("HOME");
#endif
    if (folder.empty()) return {{}, Error::code("PROFILE_FOLDER")};
    return {folder, {}};
}

LocalTime localNow() {
    return localTimeAt(static_cast<std::int64_t>(std::time(nullptr)));
}

LocalTime localTimeAt(std::int64_t secondsSince1970) {
    const auto when = static_cast<std::time_t>(secondsSince1970);
    std::tm local{};
    std::tm utc{};
#ifdef _WIN32
    localtime_s(&local, &when);
    gmtime_s(&utc, &when);
#else
    localtime_r(&when, &local);
    gmtime_r(&when, &utc);
#endif
    LocalTime t;
    t.year = local.tm_year + 1900;
    t.month = local.tm_mon + 1;
    t.day = local.tm_mday;
    t.hour = local.tm_hour;
    t.minute = local.tm_min;
    t.second = local.tm_sec;
    t.offsetMinutes = utcOffsetMinutes(local, utc);
    return t;
}

std::string utcDay(std::int64_t secondsSince1970) {
    const auto when = static_cast<std::time_t>(secondsSince1970);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &when);
#else
    gmtime_r(&when, &utc);
#endif
    char buf[48];  // room for three ints of any size
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
    return buf;
}

namespace {

// Days from 1 January of year 1 to 1 January of `year` (proleptic Gregorian).
std::int64_t daysBeforeYear(std::int64_t year) {
    std::int64_t y = year - 1;
    return y * 365 + y / 4 - y / 100 + y / 400;
}

// Seconds since the start of year 1; 64 bits, as long is 32 bits on Windows.
std::int64_t secondsOf(const std::tm& t) {
    std::int64_t day = daysBeforeYear(t.tm_year + std::int64_t{1900}) + t.tm_yday;
    return ((day * 24 + t.tm_hour) * 60 + t.tm_min) * 60 + t.tm_sec;
}

}  // namespace

int utcOffsetMinutes(const std::tm& local, const std::tm& utc) {
    return static_cast<int>((secondsOf(local) - secondsOf(utc)) / 60);
}

std::string rfc3339(const LocalTime& t) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    std::string out = buf;
    if (t.offsetMinutes == 0) return out + "Z";
    int off = t.offsetMinutes < 0 ? -t.offsetMinutes : t.offsetMinutes;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offsetMinutes < 0 ? '-' : '+', off / 60, off % 60);
    return out + buf;
}

std::string backupStamp(const LocalTime& t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return buf;
}

std::uint64_t randomU64() {
    std::string b = randomBytes(8);
    std::uint64_t v = 0;
    for (unsigned char c : b)
        v = (v << 8) | c;
    return v;
}

std::string hexLower(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace kestrive
