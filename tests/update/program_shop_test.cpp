// cacheProgramAsset against the local shop's two origins (a process of its
// own, started by tests/update/with_shop.sh), natively and under Wine.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "kestrive/settings.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/zip_write.h"
#include "support/tempdir.h"
#include "update/client.h"
#include "update/program.h"
#include "update/update_fixture.h"

namespace kestrive {
namespace {

using namespace std::chrono_literals;

// Addresses of the shop's two origins and its file root come from environment variables set by
// with_shop.sh; if any one is empty, ready() is false and the test skips.
struct ProgramShop {
    std::string vip = getEnv("KESTRIVE_TEST_SHOP_VIP");
    std::string tokyo = getEnv("KESTRIVE_TEST_SHOP_TOKYO");
    std::string root = getEnv("KESTRIVE_TEST_SHOP_ROOT");
    bool ready() const { return !vip.empty() && !tokyo.empty() && !root.empty(); }

    // Places the archive where the record says and returns the record.
    Release offer(const std::string& archive, std::int64_t applicationRevision) const {
        // Starts from the fixture's catalogue record and replaces only the application fields and
        // the Windows package.
        Release r = test::recordFor(test::catalogueA(), 2026100905);
        r.ApplicationRevision = applicationRevision;
        r.ApplicationVersion = "20261009-2";
        // The path and the digest both come from the archive's SHA-256, so each distinct archive
        // gets its own file on the shop.
        r.WindowsAMD64 = {"program/" + digest(archive) + ".zip", digest(archive),
                          static_cast<std::int64_t>(archive.size())};
        // Stored under root/config-tool/windows/<path>, which is the prefix that requests()
        // counts.
        std::string file = joinPath(joinPath(joinPath(root, "config-tool"), "windows"), r.WindowsAMD64.Path);
        std::filesystem::create_directories(std::filesystem::path(parentPath(file)));
        test::writeFile(file, archive);
        return r;
    }
    // How many program downloads the shop has seen so far.
    std::size_t requests() const {
        HttpRequest request;
        request.url = vip + "/_shop/requests";
        // The request log is read with a 1 MiB response limit.
        request.limit = 1 << 20;
        Result<HttpResponse> r = httpSend(HttpClient{}, std::chrono::steady_clock::now() + 10s, request);
        EXPECT_FALSE(r.err) << r.err.text();
        std::size_t n = 0;
        for (const JsonValue& item : parseJson(r.value.body).value.items) {
            const JsonValue* path = jsonMember(item, "path");
            // The bool adds 0 or 1, so only requests under the program prefix are counted.
            n += path && path->text.rfind("/config-tool/windows/program/", 0) == 0;
        }
        return n;
    }
    // Tokyo is listed before the VIP origin, both for the client and for the origins tried, with a
    // 60 s context.
    Result<std::string> cache(const std::string& folder, const Release& offered) const {
        return cacheProgramAsset(updateContext(60s), newUpdateClient({tokyo, vip}), {tokyo, vip}, folder,
                                 offered);
    }
};

#define REQUIRE_PROGRAM_SHOP(shop) \
    if (!(shop).ready()) GTEST_SKIP() << "needs the local shop: run through tests/update/with_shop.sh"

// Eight random bytes make each run's archive distinct, so its digest path is fresh on the shop.
std::string goodArchive() {
    return writeZip({zipRecord(kProgramExeEntry, "MZ newer program " + hexLower(randomBytes(8))),
                     zipRecord(kProgramNoteEntry, "usage note")});
}

// This build's own revision (2026100901) fetches nothing; the next one does.
TEST(UpdateShopProgram, NewerRevisionIsDownloadedAndCachedUnderItsDigest) {
    ProgramShop shop;
    REQUIRE_PROGRAM_SHOP(shop);
    const std::string archive = goodArchive();
    test::TempDir dir;
    const std::string folder = joinPath(dir.path, "updates");

    std::size_t before = shop.requests();
    // The build's own revision must yield an empty path, make no request and leave the folder
    // uncreated.
    Result<std::string> same = shop.cache(folder, shop.offer(archive, settings::kApplicationRevision));
    EXPECT_FALSE(same.err) << same.err.text();
    EXPECT_EQ(same.value, "");
    EXPECT_EQ(shop.requests(), before);
    EXPECT_FALSE(test::exists(folder));

    const Release newer = shop.offer(archive, settings::kApplicationRevision + 1);
    before = shop.requests();
    Result<std::string> got = shop.cache(folder, newer);
    ASSERT_FALSE(got.err) << got.err.text();
    EXPECT_EQ(got.value, joinPath(folder, newer.WindowsAMD64.SHA256 + ".zip"));
    EXPECT_EQ(test::readFile(got.value), archive);
    EXPECT_EQ(test::listDir(folder), std::vector<std::string>{newer.WindowsAMD64.SHA256 + ".zip"});
    // Exactly one download for the newer revision.
    EXPECT_EQ(shop.requests(), before + 1);
}

// Every refusal leaves the cache folder as it was: no temporary, no archive.
TEST(UpdateShopProgram, RefusalsLeaveNothingBehind) {
    ProgramShop shop;
    REQUIRE_PROGRAM_SHOP(shop);
    const std::string good = goodArchive();
    const Release valid = shop.offer(good, settings::kApplicationRevision + 1);

    // The shop holds the valid archive, but the record's digest no longer matches it.
    Release wrongDigest = valid;
    wrongDigest.WindowsAMD64.SHA256 = digest("other bytes");
    Release noPackage = valid;
    noPackage.WindowsAMD64 = {};
    const std::string third = writeZip(
        {zipRecord(kProgramExeEntry, "MZ"), zipRecord(kProgramNoteEntry, "n"), zipRecord("x.txt", "x")});
    struct Case {
        const char* name;
        Release offered;
        const char* code;
        std::vector<std::string> left;  // what the folder holds afterwards
    } cases[] = {
        {"digest mismatch", wrongDigest, "UPDATE_HASH", {}},
        {"no windowsAmd64 package", noPackage, "UPDATE_PROGRAM_MISSING", {}},
        {"third entry", shop.offer(third, settings::kApplicationRevision + 1), "UPDATE_PROGRAM_ARCHIVE", {}},
        // The replace fails: a folder holds the digest name.
        {"digest name taken by a folder", valid, "", {valid.WindowsAMD64.SHA256 + ".zip"}},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        // For the case with an empty code, a folder is placed at the digest name so the final
        // replace fails; that folder is all that should remain.
        if (c.code[0] == '\0') std::filesystem::create_directories(joinPath(dir.path, c.left[0]));
        Result<std::string> got = shop.cache(dir.path, c.offered);
        ASSERT_TRUE(got.err) << c.name;
        if (c.code[0] != '\0') {
            EXPECT_EQ(got.err.text().rfind(c.code, 0), 0u) << c.name << ": " << got.err.text();
        }
        EXPECT_EQ(test::listDir(dir.path), c.left) << c.name;
    }
}

}  // namespace
}  // namespace kestrive
