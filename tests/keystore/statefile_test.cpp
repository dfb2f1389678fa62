// The protected state file, with the platform's protection (DPAPI under Wine,
// the framing seam natively).
#include <gtest/gtest.h>

#include <filesystem>

#include "keystore/statefile.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "support/tempdir.h"

namespace kestrive {
namespace {

using test::ScopedEnv;
using test::TempDir;

struct StateFolder {
    TempDir dir;
    ScopedEnv env{"LOCALAPPDATA", dir.path};
    std::string folder() const { return joinPath(joinPath(dir.path, "Quorvel"), "Kestrive"); }
    std::string file() const { return joinPath(folder(), "state.dpapi"); }
    // Names in the state folder other than the state file itself.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (auto& n : test::listDir(folder()))
            if (n != "state.dpapi") out.push_back(n);
        return out;
    }
    void writeSealed(const std::string& json) {
        ASSERT_FALSE(checkedDirectory(folder()));
        auto sealed = seal(json, false);
        ASSERT_FALSE(sealed.err);
        test::writeFile(file(), sealed.value);
    }
    std::string openFile() const {
        auto opened = seal(test::readFile(file()), true);
        EXPECT_FALSE(opened.err) << opened.err.text();
        return opened.value;
    }
};

State withKeys(std::map<std::string, Credential> creds) {
    State s;
    s.Version = 2;
    s.Credentials = std::move(creds);
    return s;
}

TEST(StatePath, NeedsAbsoluteLocalAppData) {
    {
        ScopedEnv env("LOCALAPPDATA", "");
        EXPECT_TRUE(statePath().err.is("KEY_PATH"));
        EXPECT_TRUE(loadState().err.is("KEY_PATH"));
        EXPECT_TRUE(saveState(withKeys({})).is("KEY_PATH"));
    }
    ScopedEnv env("LOCALAPPDATA", "relative");
    EXPECT_TRUE(statePath().err.is("KEY_PATH"));
    TempDir dir;
    ScopedEnv good("LOCALAPPDATA", dir.path);
    auto p = statePath();
    ASSERT_FALSE(p.err);
    EXPECT_EQ(p.value, joinPath(joinPath(joinPath(dir.path, "Quorvel"), "Kestrive"), "state.dpapi"));
}

TEST(Seal, RoundTripAndFailures) {
    auto sealed = seal("{\"version\":2}", false);
    ASSERT_FALSE(sealed.err);
#ifdef _WIN32
    // DPAPI encrypts; the native seam only frames the bytes.
    EXPECT_EQ(sealed.value.find("version"), std::string::npos) << "sealed bytes must not hold the text";
#endif
    auto opened = seal(sealed.value, true);
    ASSERT_FALSE(opened.err);
    EXPECT_EQ(opened.value, "{\"version\":2}");
    EXPECT_TRUE(seal("", false).err.is("KEY_EMPTY"));
    EXPECT_TRUE(seal("", true).err.is("KEY_EMPTY"));
    std::string damaged = sealed.value;
    damaged[damaged.size() / 2] ^= 0x5a;
    damaged.resize(damaged.size() - 3);
    EXPECT_TRUE(seal(damaged, true).err.is("KEY_PROTECTION"));
    EXPECT_TRUE(seal("not a blob at all", true).err.is("KEY_PROTECTION"));
}

TEST(StateFile, FirstRunSaveAndLoad) {
    StateFolder sf;
    auto first = loadState();
    ASSERT_FALSE(first.err) << first.err.text();
    EXPECT_EQ(first.value.Version, 2);
    EXPECT_TRUE(first.value.Credentials->empty());
    EXPECT_FALSE(test::exists(sf.folder()));

    State s = withKeys({{"grok", {"g-key", "2026-12-14T12:00:00+08:00"}},
                        {"claude", {"c<&>key", "2026-12-14T04:00:00Z"}},
                        {"default", {"d-key", ""}}});
    s.Family = "claude";
    s.Model = "claude-sonnet";
    ASSERT_FALSE(saveState(s));
    EXPECT_TRUE(sf.leftovers().empty());
    EXPECT_EQ(
        sf.openFile(),
        "{\"version\":2,\"credentials\":{\"claude\":{\"api\":\"c\\u003c\\u0026\\u003ekey\",\"savedAt\":"
        "\"2026-12-14T04:00:00Z\"},\"default\":{\"api\":\"d-key\",\"savedAt\":\"\"},\"grok\":{\"api\":\"g-"
        "key\",\"savedAt\":\"2026-12-14T12:00:00+08:00\"}},\"family\":\"claude\",\"model\":\"claude-"
        "sonnet\"}");
    auto back = loadState();
    ASSERT_FALSE(back.err) << back.err.text();
    EXPECT_EQ(encodeState(back.value), encodeState(normalizeState(s).value));
}

TEST(StateFile, LegacyFileMigratesAndSavesWithoutApi) {
    StateFolder sf;
    sf.writeSealed(R"({"version":1,"api":"legacy-key","family":"gemini"})");
    auto loaded = loadState();
    ASSERT_FALSE(loaded.err) << loaded.err.text();
    EXPECT_EQ(loaded.value.Version, 2);
    EXPECT_EQ(loaded.value.Credentials->at("gemini").API, "legacy-key");
    EXPECT_EQ(loaded.value.API, "");
    ASSERT_FALSE(saveState(loaded.value));
    std::string text = sf.openFile();
    EXPECT_EQ(text.find("\"api\":\"legacy-key\",\"savedAt\""), text.find("\"api\""));
    EXPECT_EQ(text,
              "{\"version\":2,\"credentials\":{\"gemini\":{\"api\":\"legacy-key\",\"savedAt\":\"\"}},"
              "\"family\":\"gemini\",\"model\":\"\"}");
}

TEST(StateFile, LoadFailuresLeaveTheFileAlone) {
    struct Case {
        const char* name;
        std::string bytes;  // raw file bytes; empty name means use sealed JSON
        std::string json;
        const char* code;
    } cases[] = {
        {"empty file", "", "", "KEY_EMPTY"},
        {"damaged blob", "\x01\x02garbage", "", "KEY_PROTECTION"},
        {"bad json", "", "{\"version\":", "JSON_SYNTAX"},
        {"wrong type", "", "{\"credentials\":[]}", "JSON_TYPE"},
        {"newer version", "", "{\"version\":3}", "KEY_VERSION"},
        {"foreign family", "", "{\"version\":2,\"credentials\":{\"Claude\":{\"api\":\"k\"}}}", "KEY_FORMAT"},
        {"bad key", "", "{\"version\":2,\"credentials\":{\"grok\":{\"api\":\"a b\"}}}", "KEY_FORMAT"},
    };
    for (const auto& c : cases) {
        StateFolder sf;
        if (!c.json.empty()) {
            sf.writeSealed(c.json);
        } else {
            ASSERT_FALSE(checkedDirectory(sf.folder()));
            test::writeFile(sf.file(), c.bytes);
        }
        std::string before = test::readFile(sf.file());
        auto r = loadState();
        EXPECT_TRUE(r.err.has(c.code)) << c.name << ": " << r.err.text();
        EXPECT_EQ(test::readFile(sf.file()), before) << c.name;
    }
}

// Field condition: a damaged state file announcing 900 GB is a read error,
// not a crash, and the next save replaces it.
TEST(StateFile, OversizedFileIsAReadErrorAndSavedOver) {
    StateFolder sf;
    ASSERT_FALSE(checkedDirectory(sf.folder()));
    test::makeSparse(sf.file(), 900ull << 30);
    EXPECT_EQ(loadState().err.text(), "CONFIG_TOO_LARGE");
    ASSERT_FALSE(saveState(withKeys({{"grok", {"k", ""}}})));
    auto loaded = loadState();
    ASSERT_FALSE(loaded.err) << loaded.err.text();
    EXPECT_EQ(loaded.value.Credentials->at("grok").API, "k");
}

TEST(StateFile, NonRegularStateFileIsNeverWrittenThrough) {
    StateFolder sf;
    ASSERT_FALSE(checkedDirectory(sf.file()));  // a folder where the file belongs
    EXPECT_TRUE(loadState().err.is("CONFIG_NOT_REGULAR"));
    EXPECT_TRUE(saveState(withKeys({{"grok", {"k", ""}}})).is("CONFIG_NOT_REGULAR"));
    EXPECT_TRUE(sf.leftovers().empty());
}

TEST(StateFile, StateFileAsLinkIsNeverWrittenThrough) {
    for (bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
        StateFolder sf;
        ASSERT_FALSE(checkedDirectory(sf.folder()));
        std::string target = sf.dir.file("elsewhere.bin");
        if (!dangling) test::writeFile(target, "not ours");
        const std::string link = sf.file();
        std::error_code ec;
        std::filesystem::create_symlink(std::u8string(target.begin(), target.end()),
                                        std::u8string(link.begin(), link.end()), ec);
        if (ec) GTEST_SKIP() << "links cannot be made here: " << ec.message();
        EXPECT_TRUE(loadState().err.is("CONFIG_NOT_REGULAR"));
        EXPECT_TRUE(saveState(withKeys({{"grok", {"k", ""}}})).is("CONFIG_NOT_REGULAR"));
        EXPECT_EQ(inspectEntry(sf.file()).kind, EntryKind::link);
        if (dangling) {
            EXPECT_FALSE(test::exists(target));
        } else {
            EXPECT_EQ(test::readFile(target), "not ours");
        }
        EXPECT_TRUE(sf.leftovers().empty());
    }
}

TEST(StateFile, RefusedRecordWritesNothing) {
    StateFolder sf;
    EXPECT_TRUE(saveState(withKeys({{"grok", {"bad key", ""}}})).is("KEY_FORMAT"));
    EXPECT_FALSE(test::exists(sf.folder()));
    State newer;
    newer.Version = 3;
    EXPECT_TRUE(saveState(newer).is("KEY_VERSION"));
    EXPECT_FALSE(test::exists(sf.folder()));
}

TEST(StateFile, FailureAtEachStepKeepsOldFileAndNoTemporary) {
    const Error boom = Error::code("INJECTED");
    struct Step {
        const char* name;
        StateFileOps ops;
    };
    std::vector<Step> steps;
    steps.push_back({"create", {[&](const std::string&) { return boom; }, nullptr, nullptr, nullptr}});
    steps.push_back({"protect", {nullptr, [&](const std::string&) { return boom; }, nullptr, nullptr}});
    steps.push_back({"write",
                     {nullptr, nullptr,
                      [&](const std::string& p, std::string_view b) {
                          // Half a file, then the failure.
                          overwriteFile(p, b.substr(0, b.size() / 2));
                          return boom;
                      },
                      nullptr}});
    steps.push_back({"replace", {nullptr, nullptr, nullptr, [&](const std::string&, const std::string&) {
                                     return boom;
                                 }}});
    for (const auto& step : steps) {
        StateFolder sf;
        ASSERT_FALSE(saveState(withKeys({{"default", {"old-key", ""}}})));
        std::string before = test::readFile(sf.file());
        Error err = saveStateWith(withKeys({{"default", {"new-key", ""}}}), step.ops);
        EXPECT_TRUE(err.is("INJECTED")) << step.name << ": " << err.text();
        EXPECT_EQ(test::readFile(sf.file()), before) << step.name;
        EXPECT_TRUE(sf.leftovers().empty()) << step.name;
        auto loaded = loadState();
        ASSERT_FALSE(loaded.err);
        EXPECT_EQ(loaded.value.Credentials->at("default").API, "old-key");
    }
}

TEST(StateFile, TemporaryIsProtectedBeforeItsFirstByte) {
    StateFolder sf;
    std::vector<std::string> calls;
    StateFileOps ops;
    ops.protect = [&](const std::string& p) {
        calls.push_back("protect:" + std::to_string(test::readFile(p).size()));
        return protectFile(p);
    };
    ops.write = [&](const std::string& p, std::string_view b) {
        calls.push_back("write");
        EXPECT_EQ(baseName(p).rfind("state-", 0), 0u);
        EXPECT_EQ(p.substr(p.size() - 4), ".tmp");
        return overwriteFile(p, b);
    };
    ASSERT_FALSE(saveStateWith(withKeys({}), ops));
    EXPECT_EQ(calls, (std::vector<std::string>{"protect:0", "write"}));
    EXPECT_TRUE(sf.leftovers().empty());
}

}  // namespace
}  // namespace kestrive
