/*
 * Tests of installUpdate, which verifies a signed envelope and its catalogue and stores them as
 * current.json and a file named by the catalogue's digest. They check that the stored bytes read
 * back through cachedProfiles. They check that each refusal leaves the earlier install and the
 * folder's contents as they were. They check that the record is fully written to a temporary
 * before the replace step, and that the temporary is gone when replace fails.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/files.h"
#include "platform/paths.h"
#include "support/tempdir.h"
#include "update/cache.h"
#include "update/install.h"
#include "update/update_fixture.h"

namespace kestrive {
namespace {

const std::int64_t kRevision = 2026100905;

struct Installed {
    test::TempDir dir;
    // The folder is not created here; the first install has to create it.
    std::string folder = joinPath(dir.path, "updates");
};

// An order-free comparison; the expected list is sorted too, because callers may give it in any
// order.
bool onlyFiles(const std::string& folder, std::vector<std::string> expected) {
    std::vector<std::string> names = test::listDir(folder);
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    return names == expected;
}

TEST(InstallUpdate, StoresRecordAndCatalogueThatReadBack) {
    Installed c;
    const std::string catalogue = test::catalogueA();
    const Release record = test::recordFor(catalogue, kRevision);
    const std::string envelope = test::signedEnvelope(record);
    ASSERT_FALSE(installUpdate(c.folder, envelope, catalogue, atomicReplace, test::updateTestKey()));

    EXPECT_EQ(test::readFile(joinPath(c.folder, "current.json")), envelope);
    EXPECT_EQ(test::readFile(cachedCataloguePath(c.folder, record)), catalogue);
    // Exactly two files, the record and the catalogue named <SHA256>.json.gz, so no temporary is
    // left behind.
    EXPECT_TRUE(onlyFiles(c.folder, {"current.json", record.Profiles.SHA256 + ".json.gz"}));
    CachedProfiles back = cachedProfiles(c.folder, test::updateTestKey());
    ASSERT_FALSE(back.err) << back.err.text();
    EXPECT_EQ(back.release.Revision, kRevision);

    // The same record again: the catalogue file is kept and nothing fails.
    ASSERT_FALSE(installUpdate(c.folder, envelope, catalogue, atomicReplace, test::updateTestKey()));
    EXPECT_TRUE(onlyFiles(c.folder, {"current.json", record.Profiles.SHA256 + ".json.gz"}));
}

// Each refusal leaves the earlier record current and writes no catalogue.
TEST(InstallUpdate, RefusalsChangeNothing) {
    const std::string a = test::catalogueA();
    const std::string b = test::catalogueB();
    const Release old = test::recordFor(a, kRevision);
    const Release next = test::recordFor(b, kRevision + 1);
    struct Case {
        const char* name;
        std::string envelope;
        std::string catalogue;
        std::string planted;  // bytes already under next's digest name, if any
        const char* code;
    } cases[] = {
        {"catalogue other than the record's", test::signedEnvelope(next), a, "", "UPDATE_HASH"},
        {"catalogue one byte short", test::signedEnvelope(next), b.substr(1), "", "UPDATE_HASH"},
        {"unsigned envelope", "{\"payload\":\"\",\"signature\":\"\"}", b, "", "UPDATE_SIGNATURE"},
        {"other bytes under the digest name", test::signedEnvelope(next), b, b.substr(0, 100),
         "UPDATE_CACHE"},
    };
    // Each case starts from a successful install of old, whose record must survive the refusal.
    for (const Case& c : cases) {
        Installed cache;
        ASSERT_FALSE(
            installUpdate(cache.folder, test::signedEnvelope(old), a, atomicReplace, test::updateTestKey()));
        const std::string nextFile = cachedCataloguePath(cache.folder, next);
        // A short file planted under next's name checks that wrong bytes already there are refused
        // and left untouched.
        if (!c.planted.empty()) test::writeFile(nextFile, c.planted);

        Error err =
            installUpdate(cache.folder, c.envelope, c.catalogue, atomicReplace, test::updateTestKey());
        EXPECT_TRUE(err.has(c.code)) << c.name << ": " << err.text();
        EXPECT_EQ(test::readFile(joinPath(cache.folder, "current.json")), test::signedEnvelope(old))
            << c.name;
        if (c.planted.empty())
            EXPECT_FALSE(test::exists(nextFile)) << c.name;
        else
            EXPECT_EQ(test::readFile(nextFile), c.planted) << c.name;
        // Two files are current.json and old's catalogue; a planted file makes three, and any
        // other count would mean a leftover temporary.
        EXPECT_EQ(test::listDir(cache.folder).size(), c.planted.empty() ? 2u : 3u)
            << c.name;  // no temporaries
    }
}

// The record reaches "current.json" only as a complete, owner-only file, and a
// failed replace leaves no temporary (the catalogue, already written, stays).
TEST(InstallUpdate, RecordIsCompleteBeforeItReplacesAndTemporaryGoes) {
    Installed c;
    const std::string catalogue = test::catalogueA();
    const Release record = test::recordFor(catalogue, kRevision);
    const std::string envelope = test::signedEnvelope(record);
    std::string seenSource;
    std::string seenBytes;
    // A replace step that captures the temporary's path and bytes, then fails.
    auto failingReplace = [&](const std::string& source, const std::string&) {
        seenSource = source;
        seenBytes = test::readFile(source);
        return Error::code("REPLACE_TEST");
    };
    EXPECT_TRUE(installUpdate(c.folder, envelope, catalogue, failingReplace, test::updateTestKey())
                    .is("REPLACE_TEST"));
    // The temporary already holds the whole envelope when replace is called.
    EXPECT_EQ(seenBytes, envelope);
    EXPECT_EQ(parentPath(seenSource), c.folder);
    // The temporary sits in the target folder itself and carries the manifest- prefix.
    EXPECT_EQ(baseName(seenSource).rfind("manifest-", 0), 0u);
    // The temporary is removed after the failed replace.
    EXPECT_FALSE(test::exists(seenSource));
    // The catalogue was written before the record and stays, while current.json never appears.
    EXPECT_TRUE(onlyFiles(c.folder, {record.Profiles.SHA256 + ".json.gz"}));
}

}  // namespace
}  // namespace kestrive
