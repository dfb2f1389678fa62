// The recovery download against the local shop (tests/update/with_shop.sh):
// fetched once, reused while it matches the record, fetched again otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/zip_write.h"
#include "support/tempdir.h"
#include "update/check.h"
#include "update/client.h"
#include "update/recovery.h"
#include "update/update_fixture.h"

namespace kestrive {
namespace {

using namespace std::chrono_literals;

const std::string kExe = "MZ recovery tool from the shop " + std::string(2000, 'z');

struct RecoveryShop {
    std::string vip = getEnv("KESTRIVE_TEST_SHOP_VIP");
    std::string tokyo = getEnv("KESTRIVE_TEST_SHOP_TOKYO");
    std::string root = getEnv("KESTRIVE_TEST_SHOP_ROOT");
    bool ready() const { return !vip.empty() && !tokyo.empty() && !root.empty(); }

    Result<HttpResponse> send(const std::string& method, const std::string& path, const std::string& body) {
        HttpRequest request;
        request.method = method;
        request.url = vip + path;
        if (!body.empty()) request.headers = {{"Content-Type", "application/json"}};
        request.body = body;
        request.limit = 1 << 20;
        return httpSend(HttpClient{}, std::chrono::steady_clock::now() + 10s, request);
    }
    bool faults(const std::string& json) {
        auto r = send("POST", "/_shop/faults", json);
        return !r.err && r.value.status == 200;
    }
    // Requests for this path seen so far, on either origin.
    int requestsFor(const std::string& path) {
        auto r = send("GET", "/_shop/requests", "");
        int n = 0;
        if (r.err) return -1;
        for (const JsonValue& item : parseJson(r.value.body).value.items)
            n += jsonMember(item, "path")->text == path;
        return n;
    }
};

TEST(UpdateShop, RecoveryDownloadedOnceAndReplacedWhenWrong) {
    RecoveryShop shop;
    if (!shop.ready()) GTEST_SKIP() << "needs the local shop: run through tests/update/with_shop.sh";
    const std::string zip = writeZip({zipRecord(kRecoveryExe, kExe), zipRecord("LICENSE", "l\n"),
                                      zipRecord("NOTICE", "n\n"), zipRecord("README.md", "r\n")});
    Release release = test::recordFor(test::catalogueA(), 2026100905);
    release.Recovery = {"recovery/" + digest(zip) + ".zip", digest(zip),
                        static_cast<std::int64_t>(zip.size())};
    release.RecoveryEXE = digest(kExe);
    const std::string served = joinPath(joinPath(shop.root, "config-tool/windows"), release.Recovery.Path);
    std::filesystem::create_directories(std::filesystem::path(parentPath(served)));
    test::writeFile(served, zip);
    const std::string requestPath = std::string(kUpdateFolder) + release.Recovery.Path;
    ASSERT_TRUE(shop.faults("[]"));

    test::TempDir base;
    const std::string folder = joinPath(base.path, kRecoveryFolder);
    const std::string archive = joinPath(folder, release.Recovery.SHA256 + ".zip");
    const RecoverySource source{{shop.tokyo, shop.vip}, newUpdateClient({shop.tokyo, shop.vip})};
    auto prepare = [&] {
        const int before = shop.requestsFor(requestPath);
        auto exe = prepareRecoveryIn(release, base.path, source);
        EXPECT_FALSE(exe.err) << exe.err.text();
        EXPECT_EQ(exe.value, joinPath(joinPath(folder, release.RecoveryEXE), kRecoveryExe));
        EXPECT_EQ(test::readFile(archive), zip);
        EXPECT_EQ(test::listDir(folder).size(), 2u) << "archive and tool folder, no temporary";
        return shop.requestsFor(requestPath) - before;
    };

    EXPECT_EQ(prepare(), 1) << "first run";
    EXPECT_EQ(prepare(), 0) << "a valid archive is used as it is";

    std::string wrong = zip;
    wrong[wrong.size() / 2] ^= 0x20;
    test::writeFile(archive, wrong);
    EXPECT_EQ(prepare(), 1) << "same size, other digest";

    // tokyo failing: the same file from vip.
    test::writeFile(archive, "short");
    ASSERT_TRUE(shop.faults(R"([{"origin":"tokyo","path":"*","fault":"refuse"}])"));
    EXPECT_GE(prepare(), 1) << "from vip";

    // Every origin serving a damaged file: the last error, and the old file stays.
    test::writeFile(archive, "short");
    ASSERT_TRUE(shop.faults(R"([{"path":"*","fault":"corrupt"}])"));
    auto failed = prepareRecoveryIn(release, base.path, source);
    EXPECT_TRUE(failed.err.is("UPDATE_HASH")) << failed.err.text();
    EXPECT_EQ(test::readFile(archive), "short");
    EXPECT_TRUE(shop.faults("[]"));
}

}  // namespace
}  // namespace kestrive
