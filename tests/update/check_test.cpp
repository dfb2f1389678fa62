/*
 * Tests of checkUpdateWith against two fake origins served from temporary folders, plus tests of
 * the status texts from runUpdateJob. Origins::get maps each URL prefix to a publish folder and
 * records every request. It turns a missing, oversized or down origin into an error code, so tests
 * can assert the exact request order. As these tests expect, a check asks an origin for
 * stable.json and then for the catalogue that record names from the same origin, moving to the
 * next origin on failure. It writes the cache only when a check succeeds.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/files.h"
#include "platform/paths.h"
#include "support/tempdir.h"
#include "update/cache.h"
#include "update/check.h"
#include "update/job.h"
#include "update/update_fixture.h"

namespace kestrive {
namespace {

const std::int64_t kRevision = 2026100905;

// Two update origins, each serving a publish folder, or down.
struct Origins {
    // Index 0 is tokyo and index 1 is vip, matching urls, whose order is the order origins are
    // tried.
    test::TempDir roots[2];
    bool down[2] = {false, false};
    std::vector<std::string> urls = {"https://tokyo.test", "https://vip.test"};
    std::vector<std::string> requests;

    Result<std::string> get(const std::string& url, std::size_t limit) {
        requests.push_back(url);
        Result<std::string> out;
        for (int i = 0; i < 2; ++i) {
            // Matching the prefix plus a slash keeps a URL under another host that merely starts
            // the same from matching.
            if (url.rfind(urls[i] + "/", 0) != 0) continue;
            if (down[i]) {
                out.err = Error::code("HTTP_CONNECT: refused");
                return out;
            }
            // The rest of the URL is a path inside the origin's folder, read with the limit the
            // caller passes.
            ReadResult file = regularRead(joinPath(roots[i].path, url.substr(urls[i].size() + 1)), limit);
            // A reader refusal for size and a read longer than limit both become UPDATE_SIZE, as a
            // download capped at limit would.
            if (file.err.is("CONFIG_TOO_LARGE")) {
                out.err = Error::code("UPDATE_SIZE");
            } else if (!file.bytes) {
                // A missing file behaves like an HTTP failure.
                out.err = Error::code("UPDATE_HTTP");
            } else if (file.bytes->size() > limit) {
                out.err = Error::code("UPDATE_SIZE");
            } else {
                out.value = *file.bytes;
            }
            return out;
        }
        // A URL under neither origin.
        out.err = Error::code("UPDATE_URL");
        return out;
    }
    UpdateCheck check(const std::string& folder, const Release& current) {
        return checkUpdateWith([this](const std::string& url, std::size_t limit) { return get(url, limit); },
                               urls, folder, atomicReplace, current, test::updateTestKey());
    }
};

struct Published {
    Release record;
    std::string envelope;
    std::string catalogue;
};
// The catalogue is kept beside its record and envelope so publish can serve all three.
Published release(const std::string& catalogue, std::int64_t revision) {
    Release r = test::recordFor(catalogue, revision);
    return {r, test::signedEnvelope(r), catalogue};
}
void publish(Origins& o, int i, const Published& p) {
    test::publish(o.roots[i].path, p.envelope, p.record, p.catalogue);
}

TEST(CheckUpdate, FirstOriginDownSecondServesRecordAndCatalogue) {
    Origins o;
    test::TempDir cache;
    // One revision above current, so it is accepted as an upgrade.
    const Published next = release(test::catalogueB(), kRevision + 1);
    publish(o, 1, next);
    o.down[0] = true;
    UpdateCheck got = o.check(cache.path, release(test::catalogueA(), kRevision).record);
    ASSERT_FALSE(got.err) << got.err.text();
    EXPECT_EQ(got.release.Revision, kRevision + 1);
    EXPECT_EQ(got.rows.size(), 4u);
    // Three requests: tokyo's record fails to connect, vip serves the record, and the catalogue is
    // then fetched from vip, the origin that served the record.
    EXPECT_EQ(o.requests, (std::vector<std::string>{
                              "https://tokyo.test/config-tool/windows/stable.json",
                              "https://vip.test/config-tool/windows/stable.json",
                              "https://vip.test/config-tool/windows/" + next.record.Profiles.Path,
                          }));
    EXPECT_EQ(test::readFile(joinPath(cache.path, "current.json")), next.envelope);
}

TEST(CheckUpdate, CatalogueFailingItsDigestMovesOnToTheNextOriginFromItsRecord) {
    Origins o;
    const Published next = release(test::catalogueB(), kRevision + 1);
    publish(o, 0, next);
    publish(o, 1, next);
    // Origin 0 now serves the right record with a catalogue of another digest.
    test::writeFile(joinPath(o.roots[0].path, "config-tool/windows/" + next.record.Profiles.Path),
                    test::catalogueA());  // same size, other digest
    const Release current = release(test::catalogueA(), kRevision).record;
    {
        test::TempDir cache;
        UpdateCheck got = o.check(cache.path, current);
        ASSERT_FALSE(got.err) << got.err.text();
        // Four requests: tokyo's record, tokyo's catalogue (refused), vip's record and vip's
        // catalogue; the third shows the record is fetched again from vip rather than reused from
        // tokyo.
        EXPECT_EQ(o.requests.size(), 4u);
        EXPECT_EQ(o.requests[2], "https://vip.test/config-tool/windows/stable.json");
        EXPECT_EQ(test::readFile(cachedCataloguePath(cache.path, next.record)), next.catalogue);
    }
    // Both failing: the last origin's error, and the cache untouched.
    o.down[1] = true;
    test::TempDir cache;
    UpdateCheck got = o.check(cache.path, current);
    // With vip down, the error reported is vip's HTTP_CONNECT, not tokyo's digest failure.
    EXPECT_TRUE(got.err.has("HTTP_CONNECT")) << got.err.text();
    EXPECT_FALSE(test::exists(joinPath(cache.path, "current.json")));
}

// The common case: nothing new. Record and catalogue are fetched once each
// from the first origin and stored again; a damaged cached copy is refused.
TEST(CheckUpdate, UnchangedRecordIsFetchedAndStoredAgain) {
    Origins o;
    test::TempDir cache;
    const Published current = release(test::catalogueA(), kRevision);
    publish(o, 0, current);
    publish(o, 1, current);
    // The first check fills the cache.
    ASSERT_FALSE(o.check(cache.path, current.record).err);
    o.requests.clear();
    UpdateCheck again = o.check(cache.path, current.record);
    ASSERT_FALSE(again.err) << again.err.text();
    EXPECT_EQ(again.rows.size(), 4u);
    // Only two requests: tokyo answers, so vip is never asked.
    EXPECT_EQ(o.requests, (std::vector<std::string>{
                              "https://tokyo.test/config-tool/windows/stable.json",
                              "https://tokyo.test/config-tool/windows/" + current.record.Profiles.Path,
                          }));

    // Damages the catalogue stored under the current digest; the check then fails with
    // UPDATE_CACHE after trying both origins, four requests in all.
    test::writeFile(cachedCataloguePath(cache.path, current.record), "damaged");
    o.requests.clear();
    EXPECT_TRUE(o.check(cache.path, current.record).err.is("UPDATE_CACHE"));
    EXPECT_EQ(o.requests.size(), 4u);
}

// Against the current record: a lower revision, the same revision with another
// catalogue, and the same record again.
TEST(CheckUpdate, RevisionRules) {
    const Published current = release(test::catalogueA(), kRevision);
    struct Case {
        const char* name;
        Published offered;
        const char* code;  // "" = accepted
    } cases[] = {
        {"lower revision", release(test::catalogueA(), kRevision - 1), "UPDATE_DOWNGRADE"},
        {"same revision, other catalogue", release(test::catalogueB(), kRevision), "UPDATE_CONFLICT"},
        {"same revision, same catalogue", current, ""},
    };
    // Both origins offer the same record, so a refusal cannot be overcome by moving to the other
    // origin.
    for (const Case& c : cases) {
        Origins o;
        test::TempDir cache;
        publish(o, 0, c.offered);
        publish(o, 1, c.offered);
        UpdateCheck got = o.check(cache.path, current.record);
        if (*c.code) {
            EXPECT_TRUE(got.err.is(c.code)) << c.name << ": " << got.err.text();
            // A refused offer writes nothing into the cache, not even a temporary.
            EXPECT_TRUE(test::listDir(cache.path).empty()) << c.name;
            continue;
        }
        ASSERT_FALSE(got.err) << c.name << ": " << got.err.text();
        EXPECT_EQ(test::readFile(joinPath(cache.path, "current.json")), c.offered.envelope) << c.name;
    }
    Origins none;
    // With no origins there is nothing to ask, which gives UPDATE_UNAVAILABLE.
    none.urls.clear();
    test::TempDir cache;
    EXPECT_TRUE(none.check(cache.path, current.record).err.is("UPDATE_UNAVAILABLE"));
}

// The status text of each outcome; the catalogue and record travel with every
// successful check.
TEST(UpdateJob, StatusTexts) {
    // The program's own build revision, compared with the ApplicationRevision of the offered
    // record.
    const std::int64_t build = 2026100901;
    const Release current = release(test::catalogueA(), kRevision).record;
    auto offered = [&](std::int64_t revision, std::int64_t application, bool package) {
        Release r = current;
        r.Revision = revision;
        r.ApplicationRevision = application;
        r.ApplicationVersion = "20261009-2";
        // Passing true would add a WindowsAMD64 package; every case here passes false, so a newer
        // program finds no package.
        if (package) r.WindowsAMD64 = {"windows/amd64.zip", std::string(64, 'd'), 10};
        return r;
    };
    const std::string noPackage = " 程序更新包不可用，请重新下载新版程序。";
    struct Case {
        const char* name;
        Release offered;
        std::string text;
    } cases[] = {
        {"all current", offered(kRevision, build, false), "配置模板和程序均已是最新版本。"},
        {"new templates", offered(kRevision + 1, build, false), "配置模板已更新，下次切换模型时生效。"},
        {"newer program, no package", offered(kRevision + 1, build + 1, false),
         "配置模板已更新，下次切换模型时生效。" + noPackage},
        {"same templates, newer program, no package", offered(kRevision, build + 1, false),
         "配置模板已是最新版本。" + noPackage},
    };
    // None of these reaches the program's own update (tests/update/program_job_test.cpp).
    ProgramSteps never;
    // download and launch each fail the test if called.
    never.download = [](const std::string&, const Release&) {
        ADD_FAILURE() << "program download started";
        return Result<std::string>{};
    };
    never.launch = [](const std::string&, const Asset&) {
        ADD_FAILURE() << "program updater started";
        return Error();
    };
    for (const Case& c : cases) {
        Result<std::string> folder;
        folder.value = "cache";
        UpdateOutcome got = runUpdateJob(
            current, folder,
            [&](const std::string& f) {
                EXPECT_EQ(f, "cache");
                UpdateCheck r;
                r.rows.resize(4);
                r.release = c.offered;
                return r;
            },
            build, never);
        EXPECT_EQ(got.text, c.text) << c.name;
        ASSERT_TRUE(got.release && got.rows) << c.name;
        EXPECT_EQ(got.release->Revision, c.offered.Revision) << c.name;
        // exit stays unset because no program update starts.
        EXPECT_FALSE(got.exit) << c.name;
    }

    Result<std::string> noFolder;
    noFolder.err = Error::code("KEY_PATH");
    bool checked = false;
    UpdateOutcome got = runUpdateJob(
        current, noFolder, [&](const std::string&) { return checked = true, UpdateCheck{}; }, build, never);
    EXPECT_EQ(got.text, "无法访问本地更新目录。");
    // Without a cache folder the check is never called.
    EXPECT_FALSE(checked);

    Result<std::string> folder;
    folder.value = "cache";
    got = runUpdateJob(
        current, folder,
        [](const std::string&) {
            UpdateCheck r;
            r.err = Error::code("UPDATE_HASH");
            return r;
        },
        build, never);
    EXPECT_EQ(got.text, "更新未完成，现有模板仍可使用。请检查网络后重试。");
    // A failed check passes on neither rows nor a record.
    EXPECT_FALSE(got.rows || got.release);
}

}  // namespace
}  // namespace kestrive
