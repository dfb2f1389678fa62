// Change records beside the backups, and the guarded writer's "absent"
// desired content: a file moved into the backup folder, never deleted.
#include <gtest/gtest.h>

#include "codex/change_record.h"
#include "codex/guarded.h"
#include "codex_fixtures.h"
#include "platform/crypto.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "support/tempdir.h"

namespace kestrive {
namespace {

using Snapshot = std::map<std::string, std::string>;

struct Folder {
    test::TempDir dir;
    std::string path = joinPath(dir.path, "codex");
    Folder() { EXPECT_FALSE(makeFolder(path)); }
    std::string backups() const { return joinPath(path, kBackupFolder); }
    std::vector<std::string> runs() const {
        return test::exists(backups()) ? test::listDir(backups()) : std::vector<std::string>{};
    }
    ChangeRecord record(const std::string& run) const {
        ReadResult r =
            regularRead(joinPath(joinPath(backups(), run), kChangeRecordFile), kConfigFileMaxBytes);
        EXPECT_TRUE(r.bytes) << run;
        Result<ChangeRecord> decoded = decodeChangeRecord(r.bytes.value_or(""));
        EXPECT_FALSE(decoded.err) << decoded.err.text();
        return decoded.value;
    }
};

std::string hexSha(const std::string& bytes) {
    return hexLower(sha256(bytes));
}

std::string digest(const std::string& bytes) {
    return changeDigest(kChangeRecordSchema, bytes);
}

TEST(ChangeRecord, WrittenAfterEverySuccessfulChange) {
    Folder f;
    test::writeFile(joinPath(f.path, "auth.json"), "old-auth");
    ASSERT_FALSE(applyConfigurationExpected(f.path, {{"auth.json", "A"}, {"config.toml", "C"}}, std::nullopt,
                                            atomicReplace, ChangeNote{"switch", "claude"}));
    ASSERT_EQ(f.runs().size(), 1u);
    ChangeRecord r = f.record(f.runs()[0]);
    EXPECT_EQ(r.note.operation, "switch");
    EXPECT_EQ(r.note.detail, "claude");
    EXPECT_EQ(r.outcome, ChangeOutcome::applied);
    EXPECT_EQ(r.note.actionId.size(), 32u);
    ASSERT_EQ(r.files.size(), 2u);
    EXPECT_EQ(r.files[0].name, "auth.json");
    EXPECT_TRUE(r.files[0].existed);
    EXPECT_EQ(r.files[0].digest, digest("A"));
    EXPECT_EQ(r.files[1].name, "config.toml");
    EXPECT_FALSE(r.files[1].existed);
    EXPECT_EQ(r.files[1].digest, digest("C"));
    // UTC: local time less its offset.
    LocalTime now = localNow();
    std::optional<std::int64_t> at = utcMillis(r.time);
    ASSERT_TRUE(at);
    std::int64_t local =
        civilSeconds(now.year, now.month, now.day, now.hour, now.minute, now.second) - now.offsetMinutes * 60;
    EXPECT_LE(std::llabs(*at / 1000 - local), 5);

    // A run that fails before its record changed nothing and leaves an empty folder.
    Folder g;
    ASSERT_FALSE(makeFolder(joinPath(g.path, "config.toml")));
    EXPECT_TRUE(applyConfigurationExpected(g.path, {{"config.toml", "C"}}, std::nullopt));
    ASSERT_EQ(g.runs().size(), 1u);
    EXPECT_TRUE(test::listDir(joinPath(g.backups(), g.runs()[0])).empty());
}

// The digest taken piece by piece as a file is written is changeDigest's:
// lengths around XXH3's internal bounds (16, 128, 240 bytes, its 1 KiB
// stripes), split anywhere; and what the writer records of a file written in
// several pieces.
TEST(ChangeRecord, DigestTakenWhileWritingIsTheReference) {
    std::string bytes(300000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7919 % 253);
    for (std::size_t length : {0, 1, 16, 17, 128, 129, 240, 241, 1024, 1025, 300000}) {
        const std::string_view whole(bytes.data(), length);
        for (std::size_t piece : {1, 7, 240, 4096, 300000}) {
            if (piece == 1 && length > 2000) continue;
            SCOPED_TRACE(std::to_string(length) + " in pieces of " + std::to_string(piece));
            ChangeDigestStream stream;
            for (std::size_t at = 0; at < length; at += piece)
                stream.add(whole.substr(at, piece));
            EXPECT_EQ(stream.digest(), digest(std::string(whole)));
        }
    }

    Folder f;
    const std::string models(700 * 1024, 'm');  // several pieces of the write
    ASSERT_FALSE(applyConfigurationExpected(f.path, {{"codex-models.json", models}, {"config.toml", ""}},
                                            std::nullopt));
    ChangeRecord r = f.record(f.runs().at(0));
    ASSERT_EQ(r.files.size(), 2u);
    EXPECT_EQ(r.files[0].digest, digest(models));
    EXPECT_EQ(r.files[1].digest, digest(""));
}

TEST(ChangeRecord, AbsentDesiredContentMovesTheFileAside) {
    Folder f;
    test::writeFile(joinPath(f.path, "auth.json"), "old-auth");
    test::writeFile(joinPath(f.path, "config.toml"), "old-config");
    DesiredFiles want = {
        {"auth.json", std::nullopt}, {"codex-models.json", std::nullopt}, {"config.toml", "new"}};
    ASSERT_FALSE(applyConfigurationDesired(f.path, want, std::nullopt, GuardedFileOps{}));
    EXPECT_EQ(test::snapshot(f.path), (Snapshot{{"config.toml", "new"}}));
    const std::string run = joinPath(f.backups(), f.runs().at(0));
    EXPECT_EQ(test::snapshot(run), (Snapshot{{"auth.json", "old-auth"}, {"config.toml", "old-config"}}));
    ChangeRecord r = f.record(f.runs()[0]);
    ASSERT_EQ(r.files.size(), 3u);  // handled order: models, auth, config
    EXPECT_FALSE(r.files[0].existed);
    EXPECT_FALSE(r.files[0].digest);
    EXPECT_TRUE(r.files[1].existed);
    EXPECT_FALSE(r.files[1].digest);
    EXPECT_EQ(r.files[2].digest, digest("new"));
}

TEST(ChangeRecord, FailedMoveOrWriteAfterAMoveAsideRollsBack) {
    // Commit order: auth.json moved aside, then config.toml replaced.
    struct Case {
        const char* name;
        bool moveFails, replaceFails, moveBackFails;
        std::string error;
    };
    const Case cases[] = {
        {"move fails", true, false, false, "CONFIG_WRITE_FAILED: busy"},
        {"later replace fails", false, true, false, "CONFIG_WRITE_FAILED: busy"},
        {"move back fails too", false, true, true, "CONFIG_ROLLBACK_FAILED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        test::writeFile(joinPath(f.path, "auth.json"), "old-auth");
        test::writeFile(joinPath(f.path, "config.toml"), "old-config");
        GuardedFileOps ops;
        int moves = 0;
        ops.move = [&](const std::string& from, const std::string& to) -> Error {
            int n = moves++;
            if ((n == 0 && c.moveFails) || (n == 1 && c.moveBackFails)) return Error::code("busy");
            return moveNew(from, to);
        };
        ops.replace = [&](const std::string& from, const std::string& to) -> Error {
            if (c.replaceFails && baseName(to) == "config.toml") return Error::code("busy");
            return atomicReplace(from, to);
        };
        Error err = applyConfigurationDesired(f.path, {{"auth.json", std::nullopt}, {"config.toml", "new"}},
                                              std::nullopt, ops);
        EXPECT_EQ(err.text(), c.error);
        const std::string run = joinPath(f.backups(), f.runs().at(0));
        if (c.moveBackFails) {
            // Nothing lost: the file waits in the backup folder.
            EXPECT_EQ(test::readFile(joinPath(run, "auth.json")), "old-auth");
        } else {
            EXPECT_EQ(test::snapshot(f.path),
                      (Snapshot{{"auth.json", "old-auth"}, {"config.toml", "old-config"}}));
        }
        // Rolled back, or applied with only the file that stays changed: config.toml was put back.
        const ChangeRecord r = f.record(f.runs().at(0));
        EXPECT_EQ(r.outcome, c.moveBackFails ? ChangeOutcome::applied : ChangeOutcome::rolledBack);
        if (c.moveBackFails) {
            ASSERT_EQ(r.files.size(), 1u);
            EXPECT_EQ(r.files[0].name, "auth.json");
        } else {
            EXPECT_EQ(r.files.size(), 2u);
        }
    }
}

TEST(ChangeRecord, DecodingIsStrict) {
    ChangeRecord good;
    good.schema = 1;
    good.note = {"switch", "claude", "", 0};
    good.files = {{"auth.json", true, hexSha("x")}, {"configLibrary/_meta.json", false, std::nullopt}};
    good.time = "2026-12-14T10:05:00.250Z";
    const std::string text = encodeChangeRecord(good);
    Result<ChangeRecord> back = decodeChangeRecord(text);
    ASSERT_FALSE(back.err) << back.err.text();
    EXPECT_EQ(encodeChangeRecord(back.value), text);

    auto with = [&](const std::string& from, const std::string& to) {
        std::string t = text;
        std::size_t at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) t.replace(at, from.size(), to);
        return t;
    };
    const std::pair<const char*, std::string> bad[] = {
        {"not JSON", "{"},
        {"a list", "[]"},
        {"unknown member", with("\"detail\"", "\"extra\": 1,\n  \"detail\"")},
        {"repeated member", with("\"detail\"", "\"detail\": \"a\",\n  \"detail\"")},
        {"other case", with("\"detail\"", "\"Detail\"")},
        {"schema 3", with("\"schemaVersion\": 1", "\"schemaVersion\": 3")},
        {"schema 2 without its members", with("\"schemaVersion\": 1", "\"schemaVersion\": 2")},
        {"schema as text", with("\"schemaVersion\": 1", "\"schemaVersion\": \"1\"")},
        {"unknown operation", with("\"switch\"", "\"format\"")},
        {"outcome", with("\"applied\"", "\"failed\"")},
        {"local time", with("10:05:00.250Z", "10:05:00.250+08:00")},
        {"no milliseconds", with("10:05:00.250Z", "10:05:00Z")},
        {"name climbing out", with("\"auth.json\"", "\"../auth.json\"")},
        {"absolute name", with("\"auth.json\"", "\"/etc/auth.json\"")},
        {"backslash", with("\"configLibrary/_meta.json\"", "\"configLibrary\\\\_meta.json\"")},
        {"repeated name", with("\"configLibrary/_meta.json\"", "\"auth.json\"")},
        {"short digest", with(hexSha("x"), "abc")},
        {"upper-case digest", with(hexSha("x"), std::string(64, 'A'))},
        {"existed as text", with("\"existed\": true", "\"existed\": \"true\"")},
        {"too large", text + std::string(kChangeRecordCap, ' ')},
    };
    for (const auto& [name, t] : bad)
        EXPECT_TRUE(decodeChangeRecord(t).err.has("CHANGE_RECORD")) << name;

    // The current schema: the action, its sequence, the outcome and XXH3-128 digests.
    ChangeRecord now;
    now.note = {"restore-original", "", std::string(32, 'a'), 1765700000000};
    now.outcome = ChangeOutcome::pending;
    now.files = {{"auth.json", true, digest("x")}, {"config.toml", false, std::nullopt}};
    now.time = "2026-12-14T10:05:00.250Z";
    const std::string v2 = encodeChangeRecord(now);
    Result<ChangeRecord> again = decodeChangeRecord(v2);
    ASSERT_FALSE(again.err) << again.err.text();
    EXPECT_EQ(encodeChangeRecord(again.value), v2);
    EXPECT_EQ(digest("x").size(), 32u);
    const std::pair<std::string, std::string> badNow[] = {
        {"\"pending\"", "\"failed\""},
        {"\"xxh3-128\"", "\"sha256\""},
        {digest("x"), hexSha("x")},
        {std::string(32, 'a'), std::string(31, 'a')},
        {"1765700000000", "0"},
        {"1765700000000", "-5"},
        {"1765700000000", "\"1765700000000\""},
        {"\"actionId\"", "\"action\""},
    };
    for (const auto& [from, to] : badNow) {
        std::string t = v2;
        ASSERT_NE(t.find(from), std::string::npos) << from;
        t.replace(t.find(from), from.size(), to);
        EXPECT_TRUE(decodeChangeRecord(t).err.has("CHANGE_RECORD")) << to;
    }
}

TEST(ChangeRecord, ActionSequencesPassAClockThatRanAhead) {
    test::TempDir dir;
    const std::string counter = dir.file("change-sequence");
    const std::int64_t day = 86400000;
    ChangeNote ahead = beginActionWith("switch", "claude", 30 * day, counter);  // the clock a month ahead
    ChangeNote back = beginActionWith("configure", "", 1 * day, counter);       // set right again
    ChangeNote same = beginActionWith("configure", "", 1 * day, counter);
    EXPECT_EQ(ahead.sequence, 30 * day);
    EXPECT_GT(back.sequence, ahead.sequence);
    EXPECT_GT(same.sequence, back.sequence);
    EXPECT_NE(ahead.actionId, back.actionId);
    // A lost or damaged counter leaves the clock to order.
    test::writeFile(counter, "12x");
    EXPECT_EQ(beginActionWith("switch", "", 2 * day, counter).sequence, 2 * day);
}

TEST(ChangeRecord, TimesAcrossTheDayAndYear) {
    EXPECT_EQ(utcText(86400 * 1000 + 5), "1970-01-02T00:00:00.005Z");
    const std::int64_t newYear = civilSeconds(2027, 1, 1, 0, 0, 0);
    EXPECT_EQ(utcText(newYear * 1000 - 1), "2026-12-31T23:59:59.999Z");
    EXPECT_EQ(utcMillis("2026-12-31T23:59:59.999Z"), newYear * 1000 - 1);
    EXPECT_FALSE(utcMillis("2026-13-01T00:00:00.000Z"));
    LocalTime east = localFromUtc(newYear - 1800, 8 * 60);  // 23:30 UTC is 07:30 the next day at +08:00
    EXPECT_EQ(std::vector<int>({east.year, east.month, east.day, east.hour, east.minute}),
              std::vector<int>({2027, 1, 1, 7, 30}));
    LocalTime west = localFromUtc(newYear + 3600, -5 * 60);
    EXPECT_EQ(std::vector<int>({west.year, west.month, west.day, west.hour}),
              std::vector<int>({2026, 12, 31, 20}));
}

}  // namespace
}  // namespace kestrive
