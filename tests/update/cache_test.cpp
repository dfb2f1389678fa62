/*
 * Tests of the update cache. cacheDirectory must place the folder under LOCALAPPDATA without
 * creating it, and cachedProfiles must read back only what still checks. Each case fills a fresh
 * folder with some mix of a signed current.json envelope and a catalogue stored under the record's
 * digest. It then expects either the four built-in profile rows or a specific error code.
 */
#include <gtest/gtest.h>

#include <functional>

#include "assets/builtin.h"
#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/paths.h"
#include "support/tempdir.h"
#include "update/cache.h"

namespace kestrive {
namespace {

// A fixed 32-byte Ed25519 seed; the public key derived from it is what cachedProfiles verifies
// against.
const std::string kSeed(32, '\x09');

std::string signedEnvelope(const Release& r, const std::string& seed = kSeed) {
    std::string payload = encodeRelease(r);
    // The envelope carries the encoded record and its signature, both Base64, and the signature
    // covers the exact payload bytes.
    return encodeEnvelope({base64Encode(payload), base64Encode(ed25519Sign(seed, payload).value)});
}

Release recordFor(const std::string& catalogue) {
    Release r;
    r.Schema = 1;
    r.Revision = 2026100905;
    r.Version = "20261009-5";
    // Digest and size come from the catalogue passed in, so a record always describes its own
    // catalogue exactly.
    r.Profiles = {"versions/20261009-5/profiles.json.gz", digest(catalogue),
                  static_cast<std::int64_t>(catalogue.size())};
    // Fixed 64-character filler values for the fields these tests do not exercise.
    r.Recovery = {"recovery/" + std::string(64, 'b') + ".zip", std::string(64, 'a'), 1000};
    r.RecoveryEXE = std::string(64, 'c');
    return r;
}

TEST(UpdateCache, FolderIsBesideTheStateFile) {
    test::TempDir dir;
    {
        test::ScopedEnv env("LOCALAPPDATA", dir.path);
        auto folder = cacheDirectory();
        ASSERT_FALSE(folder.err) << folder.err.text();
        EXPECT_EQ(folder.value, joinPath(joinPath(joinPath(dir.path, "Quorvel"), "Kestrive"), "updates"));
        EXPECT_FALSE(test::exists(folder.value));  // creates nothing
    }
    test::ScopedEnv relative("LOCALAPPDATA", "relative");
    // A relative LOCALAPPDATA is refused with KEY_PATH rather than resolved.
    EXPECT_TRUE(cacheDirectory().err.is("KEY_PATH"));
}

TEST(UpdateCache, CachedProfilesReadsBackOnlyWhatStillChecks) {
    const std::string catalogue(builtinProfilesGz());
    const std::string publicKey = ed25519PublicKey(kSeed).value;
    const Release record = recordFor(catalogue);
    struct Case {
        const char* name;
        std::function<void(const std::string& folder)> setUp;
        const char* code;  // "" = read back
    } cases[] = {
        {"envelope and catalogue",
         [&](const std::string& f) {
             test::writeFile(joinPath(f, "current.json"), signedEnvelope(record));
             test::writeFile(cachedCataloguePath(f, record), catalogue);
         },
         ""},
        {"no envelope", [&](const std::string&) {}, "UPDATE_NO_CACHE"},
        {"envelope of another key",
         [&](const std::string& f) {
             // Signed with a different seed, so the signature fails against publicKey even though
             // the catalogue is right.
             test::writeFile(joinPath(f, "current.json"), signedEnvelope(record, std::string(32, '\x01')));
             test::writeFile(cachedCataloguePath(f, record), catalogue);
         },
         "UPDATE_SIGNATURE"},
        {"catalogue missing",
         [&](const std::string& f) { test::writeFile(joinPath(f, "current.json"), signedEnvelope(record)); },
         "UPDATE_CACHE"},
        {"catalogue with other bytes",
         [&](const std::string& f) {
             test::writeFile(joinPath(f, "current.json"), signedEnvelope(record));
             // One extra byte changes both the size and the digest the record promises.
             test::writeFile(cachedCataloguePath(f, record), catalogue + "x");
         },
         "UPDATE_CACHE"},
        // Field condition: a damaged cache announcing 900 GB is refused unread.
        {"sparse envelope of 900 GB",
         [&](const std::string& f) { test::makeSparse(joinPath(f, "current.json"), 900ull << 30); },
         "UPDATE_NO_CACHE"},
        {"sparse catalogue of 900 GB",
         [&](const std::string& f) {
             test::writeFile(joinPath(f, "current.json"), signedEnvelope(record));
             // Here the envelope is sound, so the oversized catalogue gives UPDATE_CACHE rather
             // than UPDATE_NO_CACHE.
             test::makeSparse(cachedCataloguePath(f, record), 900ull << 30);
         },
         "UPDATE_CACHE"},
        {"catalogue that fails its check",
         [&](const std::string& f) {
             const std::string junk = "not gzip";
             // The record matches the junk's digest and size, so the file passes the cache checks
             // and fails only when read as a catalogue, giving UPDATE_DATA.
             Release r = recordFor(junk);
             test::writeFile(joinPath(f, "current.json"), signedEnvelope(r));
             test::writeFile(cachedCataloguePath(f, r), junk);
         },
         "UPDATE_DATA"},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        c.setUp(dir.path);
        CachedProfiles got = cachedProfiles(dir.path, publicKey);
        if (*c.code) {
            // has rather than is, so the code may appear within a wider error.
            EXPECT_TRUE(got.err.has(c.code)) << c.name << ": " << got.err.text();
            continue;
        }
        ASSERT_FALSE(got.err) << c.name << ": " << got.err.text();
        EXPECT_EQ(got.release.Revision, record.Revision);
        EXPECT_EQ(got.release.Version, record.Version);
        // The built-in catalogue holds four rows; the ID of the second pins that the rows really
        // come from it.
        ASSERT_EQ(got.rows.size(), 4u);
        EXPECT_EQ(got.rows[1].ID, "claude");
    }
}

}  // namespace
}  // namespace kestrive
