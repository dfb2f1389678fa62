#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shutdown.h"

namespace kestrive::app {
namespace {

// What the window asked of the system, in order.
std::vector<std::string> calls;
BOOL createAnswer = TRUE;

BOOL WINAPI recordCreate(HWND, LPCWSTR reason) {
    calls.push_back("create " + narrow(reason ? reason : L"(null)"));
    return createAnswer;
}

BOOL WINAPI recordDestroy(HWND) {
    calls.push_back("destroy");
    return TRUE;
}

ShutdownGuard recorder() {
    calls.clear();
    createAnswer = TRUE;
    ShutdownGuard g;
    g.create = recordCreate;
    g.destroy = recordDestroy;
    return g;
}

const HWND kWindow = reinterpret_cast<HWND>(static_cast<INT_PTR>(0x1234));
const std::string kCreate = std::string("create ") + kStillWorking;

TEST(ShutdownGuard, ReasonFollowsTheWorkAndTheQueryIsRefusedOnlyWhileWorking) {
    ShutdownGuard g = recorder();
    EXPECT_EQ(queryEndSession(g, kWindow, false), TRUE);
    EXPECT_TRUE(calls.empty());

    holdShutdown(g, kWindow, true);  // a job starts
    holdShutdown(g, kWindow, true);  // an installer run starts beside it
    EXPECT_EQ(queryEndSession(g, kWindow, true), FALSE);
    EXPECT_EQ(calls, (std::vector<std::string>{kCreate}));

    holdShutdown(g, kWindow, false);  // all work done
    EXPECT_EQ(queryEndSession(g, kWindow, false), TRUE);
    EXPECT_EQ(calls, (std::vector<std::string>{kCreate, "destroy"}));
}

TEST(ShutdownGuard, QueryWhileWorkingRegistersTheReasonWhenEarlierRegistrationFailed) {
    ShutdownGuard g = recorder();
    createAnswer = FALSE;
    holdShutdown(g, kWindow, true);
    createAnswer = TRUE;
    EXPECT_EQ(queryEndSession(g, kWindow, true), FALSE);
    holdShutdown(g, kWindow, false);
    EXPECT_EQ(calls, (std::vector<std::string>{kCreate, kCreate, "destroy"}));
}

}  // namespace
}  // namespace kestrive::app
