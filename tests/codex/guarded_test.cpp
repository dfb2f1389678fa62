// The guarded writer: lock, backup, re-check, commit with read-back, rollback,
// and nothing of a run left behind.
#include <gtest/gtest.h>

#include <filesystem>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "codex/guarded.h"
#include "codex_fixtures.h"
#include "platform/paths.h"
#include "support/tempdir.h"

namespace kestrive {
namespace {

using test::TempDir;
using Snapshot = std::map<std::string, std::string>;

const ConfigFiles kNew = {{"codex-models.json", "{\"models\":[]}\n"},
                          {"auth.json", "{\n  \"OPENAI_API_KEY\": \"sk-new\"\n}\n"},
                          {"config.toml", "model = \"new\"\n"}};

struct Folder {
    TempDir dir;
    std::string path = joinPath(dir.path, "codex");
    Folder() { EXPECT_FALSE(makeFolder(path)); }
    std::string file(const std::string& name) const { return joinPath(path, name); }
    std::string backups() const { return joinPath(path, "quorvel-backups"); }
    // The one stamped backup folder of the single run made so far.
    std::string runBackup() const {
        auto runs = test::listDir(backups());
        EXPECT_EQ(runs.size(), 1u);
        return runs.empty() ? std::string() : joinPath(backups(), runs[0]);
    }
};

// The three handled Codex files in a given start state (bytes or absent).
struct Start {
    const char* name;
    std::optional<std::string> models, auth, config;
};
const Start kStarts[] = {
    {"all existing", "old-models", "old-auth", "old-config"},
    {"all empty", "", "", ""},
    {"all absent", std::nullopt, std::nullopt, std::nullopt},
    {"mixed", "old-models", "", std::nullopt},
};

void place(const Folder& f, const Start& s) {
    test::place(f.path, "codex-models.json", s.models);
    test::place(f.path, "auth.json", s.auth);
    test::place(f.path, "config.toml", s.config);
}

// The backup holds exactly the files that existed, with their old bytes.
void expectBackup(const Folder& f, const Start& s) {
    Snapshot want;
    if (s.models) want["codex-models.json"] = *s.models;
    if (s.auth) want["auth.json"] = *s.auth;
    if (s.config) want["config.toml"] = *s.config;
    EXPECT_EQ(test::snapshot(f.runBackup()), want);
}

TEST(Guarded, WritesBacksUpAndLeavesNothingBehind) {
    for (const Start& s : kStarts) {
        SCOPED_TRACE(s.name);
        Folder f;
        place(f, s);
        ConfigFiles files = kNew;
        files["notes.txt"] = "ignored";
        ASSERT_FALSE(applyConfigurationExpected(f.path, files, std::nullopt)) << s.name;
        Snapshot want(kNew.begin(), kNew.end());
        EXPECT_EQ(test::snapshot(f.path), want);  // no lock, temporary or foreign file
        expectBackup(f, s);
    }
}

TEST(Guarded, HandlesSettingsJsonAnywhere) {
    Folder f;
    test::writeFile(f.file("settings.json"), "{}");
    ASSERT_FALSE(applyConfigurationExpected(f.path, {{"settings.json", "{\"a\":1}\n"}}, std::nullopt));
    EXPECT_EQ(test::snapshot(f.path), (Snapshot{{"settings.json", "{\"a\":1}\n"}}));
    EXPECT_EQ(test::snapshot(f.runBackup()), (Snapshot{{"settings.json", "{}"}}));
}

TEST(Guarded, ExpectedContent) {
    struct Case {
        const char* name;
        std::optional<std::string> onDisk;
        std::optional<std::string> expected;
        bool ok;
    };
    const Case cases[] = {
        {"same bytes", "old", "old", true},
        {"both absent", std::nullopt, std::nullopt, true},
        {"empty is not absent", "", std::nullopt, false},
        {"absent is not empty", std::nullopt, "", false},
        {"other bytes", "old", "older", false},
    };
    for (const Case& c : cases) {
        Folder f;
        test::place(f.path, "settings.json", c.onDisk);
        Snapshot before = test::snapshot(f.path);
        Error err = applyConfigurationExpected(f.path, {{"settings.json", "new"}},
                                               ExpectedFiles{{"settings.json", c.expected}});
        if (c.ok) {
            EXPECT_FALSE(err) << c.name << ": " << err.text();
        } else {
            EXPECT_EQ(err.text(), "CONFIG_CHANGED") << c.name;
            EXPECT_EQ(test::snapshot(f.path), before) << c.name;
        }
    }
    // Only names in the map are compared.
    Folder f;
    test::writeFile(f.file("config.toml"), "x");
    EXPECT_FALSE(applyConfigurationExpected(f.path, kNew, ExpectedFiles{{"settings.json", std::nullopt}}));
}

TEST(Guarded, StaleLockBlocksAndStays) {
    Folder f;
    test::writeFile(f.file(".quorvel-config.lock"), "");
    test::writeFile(f.file("config.toml"), "old");
    Error err = applyConfigurationExpected(f.path, kNew, std::nullopt);
    EXPECT_EQ(err.text(), "CONFIG_LOCKED");
    EXPECT_EQ(test::snapshot(f.path), (Snapshot{{".quorvel-config.lock", ""}, {"config.toml", "old"}}));
    EXPECT_FALSE(test::exists(f.backups()));
}

TEST(Guarded, RefusedTargetsChangeNothing) {
    Folder f;
    test::writeFile(f.file("auth.json"), "old-auth");
    ASSERT_FALSE(makeFolder(f.file("config.toml")));
    Error err = applyConfigurationExpected(f.path, kNew, std::nullopt);
    EXPECT_EQ(err.text(), "CONFIG_NOT_REGULAR");
    EXPECT_EQ(test::snapshot(f.path),
              (Snapshot{{"auth.json", "old-auth"}, {"config.toml", "<not a plain file>"}}));

    // Field condition: a damaged config.toml announcing 900 GB is refused unread.
    Folder sparse;
    test::makeSparse(sparse.file("config.toml"), 900ull << 30);
    EXPECT_EQ(applyConfigurationExpected(sparse.path, kNew, std::nullopt).text(), "CONFIG_TOO_LARGE");
    EXPECT_FALSE(test::exists(sparse.file("auth.json")));
    EXPECT_EQ(std::filesystem::file_size(std::filesystem::u8path(sparse.file("config.toml"))), 900ull << 30);

    // The configuration folder itself is a plain file.
    TempDir dir;
    test::writeFile(dir.file("codex"), "");
    EXPECT_EQ(applyConfigurationExpected(dir.file("codex"), kNew, std::nullopt).text(),
              "CONFIG_DIRECTORY_LINK");
}

// Fails the n-th call of a step and passes the others through.
struct Faults {
    int replaceFailsAt = -1;   // this replace call fails
    int corruptAt = -1;        // this replace succeeds but the target then holds other bytes
    int rollbackFailsAt = -1;  // this replace call (counted across the run) fails during rollback
    int calls = 0;
    ReplaceFile replace() {
        return [this](const std::string& from, const std::string& to) -> Error {
            int n = calls++;
            if (n == replaceFailsAt || n == rollbackFailsAt) return Error::system("disk full", 112);
            if (Error err = atomicReplace(from, to)) return err;
            if (n == corruptAt) test::writeFile(to, "garbled");
            return {};
        };
    }
};

TEST(Guarded, FailureAtEachCommitStepRestoresEveryByte) {
    for (const Start& s : kStarts) {
        for (int step = 0; step < 3; ++step) {
            for (bool verify : {false, true}) {
                SCOPED_TRACE(std::string(s.name) + (verify ? " verify " : " replace ") +
                             std::to_string(step));
                Folder f;
                place(f, s);
                Snapshot before = test::snapshot(f.path);
                Faults faults;
                (verify ? faults.corruptAt : faults.replaceFailsAt) = step;
                Error err = applyConfigurationExpected(f.path, kNew, std::nullopt, faults.replace());
                if (verify) {
                    EXPECT_EQ(err.text(), "CONFIG_WRITE_FAILED: CONFIG_VERIFY");
                } else {
                    EXPECT_EQ(err.text(), "CONFIG_WRITE_FAILED: disk full");
                    ASSERT_NE(err.cause(), nullptr);
                    EXPECT_EQ(err.cause()->systemCode(), 112);
                }
                EXPECT_EQ(test::snapshot(f.path), before);
                expectBackup(f, s);
            }
        }
    }
}

TEST(Guarded, FailedRollbackKeepsTheBackups) {
    const Start s = kStarts[3];  // models existing, auth empty, config absent
    // Replace calls: 0 models, 1 auth, 2 config fails; rollback: 3 auth, 4 models.
    for (int failing : {3, 4}) {
        Folder f;
        place(f, s);
        Faults faults;
        faults.replaceFailsAt = 2;
        faults.rollbackFailsAt = failing;
        Error err = applyConfigurationExpected(f.path, kNew, std::nullopt, faults.replace());
        EXPECT_EQ(err.text(), "CONFIG_ROLLBACK_FAILED");
        EXPECT_EQ(faults.calls, 5) << "every applied file is rolled back even after a failure";
        Snapshot left = test::snapshot(f.path);
        EXPECT_EQ(left.count(".quorvel-config.lock"), 0u);
        for (const auto& [name, bytes] : left) {
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
            EXPECT_EQ(name.find(".rollback"), std::string::npos) << name;
        }
        expectBackup(f, s);
    }

    // A created file that cannot be removed again.
    Folder f;
    GuardedFileOps ops;
    Faults faults;
    faults.replaceFailsAt = 1;
    ops.replace = faults.replace();
    ops.remove = [&](const std::string& p) -> Error {
        if (baseName(p) == "codex-models.json") return Error::code("ACCESS_DENIED");
        return removeFile(p);
    };
    EXPECT_EQ(applyConfigurationWith(f.path, kNew, std::nullopt, ops).text(), "CONFIG_ROLLBACK_FAILED");
}

TEST(Guarded, ChangeBetweenReadAndRecheckIsCaught) {
    struct Case {
        const char* name;
        std::optional<std::string> start;
        std::optional<std::string> meddle;  // what another program leaves in config.toml
        bool inPlace = false;               // written into the file our backup is a second name of
        bool atLink = false;                // just before the backup is made, not at the re-check
    };
    const Case cases[] = {
        {"rewritten", "old", "theirs"},
        {"created", std::nullopt, "theirs"},
        {"emptied", "old", ""},
        {"deleted", "old", std::nullopt},
        {"rewritten in place", "old", "theirs", true},
        {"rewritten in place before the backup", "old", "theirs", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        test::writeFile(f.file("auth.json"), "old-auth");
        if (c.start) {
            ASSERT_FALSE(createPrivate(f.file("config.toml"), *c.start));  // backed up by a link
        }
        GuardedFileOps ops;
        ops.link = [&](const std::string& p, const std::string& l, PrivateWrite& w) {
            if (c.atLink && baseName(p) == "config.toml") {
                EXPECT_FALSE(overwriteFile(p, *c.meddle));
            }
            return startLink(p, l, w);
        };
        ops.matches = [&](const std::string& p, std::optional<std::string_view> want) {
            // The first comparison of config.toml is the re-check.
            if (baseName(p) == "config.toml" && !c.atLink) {
                if (c.inPlace) {
                    EXPECT_FALSE(overwriteFile(p, *c.meddle));
                } else {
                    (void)removeFile(p);
                    test::place(f.path, "config.toml", c.meddle);
                }
            }
            return regularMatches(p, want);
        };
        int replaced = 0;
        ops.replace = [&](const std::string& a, const std::string& b) {
            ++replaced;
            return atomicReplace(a, b);
        };
        EXPECT_EQ(applyConfigurationWith(f.path, kNew, std::nullopt, ops).text(), "CONFIG_CHANGED");
        EXPECT_EQ(replaced, 0);
        Snapshot want{{"auth.json", "old-auth"}};
        if (c.meddle) want["config.toml"] = *c.meddle;
        EXPECT_EQ(test::snapshot(f.path), want);
        // The backups hold what was read, not what the other program wrote.
        Snapshot backedUp{{"auth.json", "old-auth"}};
        if (c.start) backedUp["config.toml"] = *c.start;
        EXPECT_EQ(test::snapshot(f.runBackup()), backedUp);
    }
}

TEST(Guarded, WriteFailureBeforeCommitChangesNothing) {
    // The write of the new config.toml, or the flush of the auth.json backup, fails.
    for (bool atFlush : {false, true}) {
        SCOPED_TRACE(atFlush ? "flush" : "write");
        Folder f;
        test::writeFile(f.file("config.toml"), "old");
        test::writeFile(f.file("auth.json"), "old-auth");
        GuardedFileOps ops;
        ops.start = [&](const std::string& p, std::string_view bytes, PrivateWrite& out,
                        const WrittenSink& sink) -> Error {
            if (!atFlush && p.find(".tmp") != std::string::npos && baseName(p).rfind("config.toml", 0) == 0)
                return Error::system("no space", 28);
            return startPrivate(p, bytes, out, sink);
        };
        ops.finish = [&](PrivateWrite& w) -> Error {
            if (atFlush && baseName(w.path) == "auth.json") {
                (void)finishPrivate(w);
                (void)removeFile(w.path);
                return Error::system("no space", 28);
            }
            return finishPrivate(w);
        };
        EXPECT_EQ(applyConfigurationWith(f.path, kNew, std::nullopt, ops).text(), "no space");
        EXPECT_EQ(test::snapshot(f.path), (Snapshot{{"auth.json", "old-auth"}, {"config.toml", "old"}}));
    }
}

// Every backup (a second name of the old file or a copy), every new file and
// the pending record are flushed, in one round, and the backup folder's names
// made durable, before the first target is replaced; the targets' new names
// are made durable together before the record is marked applied.
TEST(Guarded, EverythingIsFlushedBeforeTheFirstReplace) {
    Folder f;
    ASSERT_FALSE(createPrivate(f.file("codex-models.json"), "old-models"));  // backed up by a link
    test::writeFile(f.file("auth.json"), "");                                // by a copy
    std::vector<std::string> log;
    GuardedFileOps ops;
    ops.finish = [&](PrivateWrite& w) {
        const std::string name = baseName(w.path);
        log.push_back("flush " + (baseName(parentPath(w.path)) == "codex" ? name.substr(0, name.find('.'))
                                  : name == kChangeRecordFile             ? std::string("record")
                                                                          : "backup of " + name));
        return finishPrivate(w);
    };
    ops.syncFolder = [&](const std::string& folder) {
        log.push_back(parentPath(folder) == f.backups() ? "sync backups"
                      : folder == f.path                ? "sync targets"
                                                        : "sync " + folder);
        return syncFolder(folder);
    };
    ops.replace = [&](const std::string& source, const std::string& target) {
        log.push_back("replace " + baseName(target));
        return replaceDeferred(source, target);
    };
    ops.create = [&](const std::string& path, std::string_view bytes) {
        if (baseName(path).rfind(kChangeRecordFile, 0) == 0)
            log.push_back(bytes.find("\"applied\"") != std::string_view::npos ? "write applied record"
                                                                              : "write other record");
        return createPrivate(path, bytes);
    };
    ASSERT_FALSE(applyConfigurationWith(f.path, kNew, std::nullopt, ops));
    // The record is written before the backups, so that no backup is ever without it.
    EXPECT_EQ(log,
              (std::vector<std::string>{"flush codex-models", "flush auth", "flush config", "flush record",
                                        "flush backup of codex-models.json", "flush backup of auth.json",
                                        "sync backups", "replace codex-models.json", "replace auth.json",
                                        "replace config.toml", "sync targets", "write applied record"}));
    expectBackup(f, kStarts[3]);
}

// A private old file with no other name is kept by a second name, not copied;
// one that is not, or whose link the file system refuses, is copied. Either
// way the backup holds the old bytes and the target the new.
TEST(Guarded, BackupIsTheOldFileWhereThatKeepsItPrivate) {
    struct Case {
        const char* name;
        bool privateFile, secondName, linkRefused;
        bool linked;
    };
    const Case cases[] = {
        {"private", true, false, false, true},
        {"not private", false, false, false, false},
        {"another name already", true, true, false, false},
        {"links refused", true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        TempDir elsewhere;
        if (c.privateFile) {
            ASSERT_FALSE(createPrivate(f.file("config.toml"), "old"));
        } else {
            test::writeFile(f.file("config.toml"), "old");
        }
        if (c.secondName)
            std::filesystem::create_hard_link(std::filesystem::u8path(f.file("config.toml")),
                                              std::filesystem::u8path(elsewhere.file("also")));
        const std::string oldId = test::fileId(f.file("config.toml"));
        GuardedFileOps ops;
        if (c.linkRefused)
            ops.link = [](const std::string&, const std::string&, PrivateWrite&) {
                return Error::system("not supported", 50);
            };
        ASSERT_FALSE(applyConfigurationWith(f.path, {{"config.toml", "new"}}, std::nullopt, ops));
        const std::string backup = joinPath(f.runBackup(), "config.toml");
        EXPECT_EQ(test::readFile(backup), "old");
        EXPECT_EQ(test::readFile(f.file("config.toml")), "new");
        EXPECT_EQ(test::fileId(backup) == oldId, c.linked);
        if (c.secondName) {
            EXPECT_EQ(test::readFile(elsewhere.file("also")), "old");
        }
    }
}

// A run that stops leaves backups that no later edit of a target reaches:
// those that were second names of targets it left in place become copies.
TEST(Guarded, StoppedRunsLeaveBackupsApartFromTheTargets) {
    struct Case {
        const char* name;
        const char* failing;  // the step that fails
        std::string error;
    };
    const Case cases[] = {
        {"flush of a new file", "finish", "no space"},
        {"changed behind our back", "matches", "CONFIG_CHANGED"},
        {"second replace", "replace", "CONFIG_WRITE_FAILED: busy"},
        {"second replace and its rollback", "replace+rollback", "CONFIG_ROLLBACK_FAILED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        for (const char* name : {"codex-models.json", "auth.json", "config.toml"})
            ASSERT_FALSE(createPrivate(f.file(name), std::string("old-") + name));
        const std::string failing = c.failing;
        GuardedFileOps ops;
        ops.finish = [&](PrivateWrite& w) -> Error {
            if (failing == "finish" && baseName(w.path).rfind("config.toml.", 0) == 0) {
                (void)finishPrivate(w);
                (void)removeFile(w.path);
                return Error::system("no space", 28);
            }
            return finishPrivate(w);
        };
        ops.matches = [&](const std::string& p, std::optional<std::string_view> want) {
            if (failing == "matches" && baseName(p) == "config.toml") return MatchResult{false, {}};
            return regularMatches(p, want);
        };
        int replaces = 0;
        ops.replace = [&](const std::string& a, const std::string& b) -> Error {
            const int n = replaces++;
            if (failing.rfind("replace", 0) == 0 && n == 1) return Error::code("busy");
            if (failing == "replace+rollback" && n == 2) return Error::code("busy");
            return atomicReplace(a, b);
        };
        EXPECT_EQ(applyConfigurationWith(f.path, kNew, std::nullopt, ops).text(), c.error);
        // Edited in place later, as many editors save.
        for (const char* name : {"codex-models.json", "auth.json", "config.toml"})
            if (test::exists(f.file(name))) {
                ASSERT_FALSE(overwriteFile(f.file(name), "edited later"));
            }
        expectBackup(f, {"", "old-codex-models.json", "old-auth.json", "old-config.toml"});
    }
}

TEST(Guarded, RandomSourceFailureLeavesNoLock) {
    Folder f;
    test::writeFile(f.file("config.toml"), "old");
    GuardedFileOps ops;
    bool lockedAtDraw = true;
    ops.random = [&](std::size_t) {
        lockedAtDraw = test::exists(f.file(".quorvel-config.lock"));
        return Result<std::string>{{}, Error::code("RANDOM_UNAVAILABLE")};
    };
    EXPECT_EQ(applyConfigurationWith(f.path, kNew, std::nullopt, ops).text(), "RANDOM_UNAVAILABLE");
    EXPECT_FALSE(lockedAtDraw) << "the stamp is drawn before the lock is taken";
    EXPECT_EQ(test::snapshot(f.path), (Snapshot{{"config.toml", "old"}}));
}

TEST(Guarded, LockThatCannotBeRemovedIsReported) {
    struct Case {
        const char* name;
        std::optional<ExpectedFiles> expected;
        int replaceFailsAt, rollbackFailsAt;
        const char* error;
        bool written;
    };
    const Case cases[] = {
        // Every file replaced: a success; the stuck lock refuses the next run.
        {"success", std::nullopt, -1, -1, "", true},
        {"changed", ExpectedFiles{{"config.toml", "theirs"}}, -1, -1, "CONFIG_LOCKED", false},
        {"rolled back", std::nullopt, 1, -1, "CONFIG_LOCKED", false},
        // Backups needed is the more urgent news.
        {"rollback failed", std::nullopt, 1, 2, "CONFIG_ROLLBACK_FAILED", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        test::writeFile(f.file("codex-models.json"), "old-models");  // so that its rollback is a replace
        test::writeFile(f.file("config.toml"), "old");
        Faults faults;
        faults.replaceFailsAt = c.replaceFailsAt;
        faults.rollbackFailsAt = c.rollbackFailsAt;
        GuardedFileOps ops;
        ops.replace = faults.replace();
        ops.remove = [](const std::string& p) -> Error {
            if (baseName(p) == ".quorvel-config.lock") return Error::system("access denied", 5);
            return removeFile(p);
        };
        EXPECT_EQ(applyConfigurationWith(f.path, kNew, c.expected, ops).text(), c.error);
        Snapshot left = test::snapshot(f.path);
        EXPECT_EQ(left.count(".quorvel-config.lock"), 1u) << "the lock stays";
        if (c.written) {
            EXPECT_EQ(left["config.toml"], kNew.at("config.toml"));
            EXPECT_EQ(applyConfigurationWith(f.path, kNew, std::nullopt, GuardedFileOps{}).text(),
                      "CONFIG_LOCKED");
        } else if (c.rollbackFailsAt < 0) {
            EXPECT_EQ(left["config.toml"], "old");
        }
    }
}

TEST(Guarded, RunsInTheSameSecondGetTheirOwnStamps) {
    Folder f;
    for (int i = 0; i < 3; ++i) {
        test::writeFile(f.file("config.toml"), "v" + std::to_string(i));
        ASSERT_FALSE(applyConfigurationExpected(f.path, {{"config.toml", "next"}}, std::nullopt));
    }
    auto runs = test::listDir(f.backups());
    ASSERT_EQ(runs.size(), 3u);
    for (const std::string& r : runs) {
        ASSERT_EQ(r.size(), 15u + 1 + 16) << r;
        EXPECT_EQ(r[8], '-');
        EXPECT_EQ(r[15], '-');
        EXPECT_EQ(r.find_first_not_of("0123456789abcdef", 16), std::string::npos) << r;
    }
}

TEST(Guarded, RacingThreadsLetExactlyOneThrough) {
    constexpr int kThreads = 8;
    Folder f;
    std::atomic<int> ready{0}, lost{0}, won{0}, other{0};
    // The winner holds the lock until every other thread has given up, so the
    // runs overlap whatever the scheduling.
    ReplaceFile slow = [&](const std::string& a, const std::string& b) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (lost + other < kThreads - 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return atomicReplace(a, b);
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            ++ready;
            while (ready < kThreads)
                std::this_thread::yield();
            Error err = applyConfigurationExpected(f.path, kNew, std::nullopt, slow);
            if (!err)
                ++won;
            else if (err.is("CONFIG_LOCKED"))
                ++lost;
            else
                ++other;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(won, 1);
    EXPECT_EQ(lost, kThreads - 1);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(test::snapshot(f.path), Snapshot(kNew.begin(), kNew.end()));
}

}  // namespace
}  // namespace kestrive
