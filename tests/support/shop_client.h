// The local shop started around a test command by tests/update/with_shop.sh,
// as the test sees it: its two origins, its publish folder, and its test
// controls (the fault list, the requests it saw).
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/system.h"

namespace kestrive::test {

struct ShopRequest {
    std::string origin;  // "vip" or "tokyo"
    std::string method;
    std::string path;
    std::string originHeader;
    std::string contentType;
    std::string userAgent;
    std::string cacheControl;
};

struct ShopClient {
    std::string vip = getEnv("KESTRIVE_TEST_SHOP_VIP");
    std::string tokyo = getEnv("KESTRIVE_TEST_SHOP_TOKYO");
    std::string root = getEnv("KESTRIVE_TEST_SHOP_ROOT");
    bool ready() const { return !vip.empty() && !tokyo.empty() && !root.empty(); }

    // Replaces the fault list (a JSON array, see tools/shop/README.md).
    Error faults(const std::string& json) const;
    std::vector<ShopRequest> requests() const;
};

}  // namespace kestrive::test

#define REQUIRE_TEST_SHOP(shop) \
    if (!(shop).ready()) GTEST_SKIP() << "needs the local shop: run through tests/update/with_shop.sh"
