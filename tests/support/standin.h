// The powershell.exe stand-in (tests/lifecycle/standin) in place of Windows
// PowerShell for the tests of the runs that start it. Natively SystemRoot
// points at a private folder that holds it; under Wine it replaces the
// prefix's powershell.exe for a suite and the original is put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "support/tempdir.h"

namespace kestrive::test {

// A program built beside the test executable (".exe" added on Windows).
std::string besideTests(const std::string& name);

// One run as the stand-in saw it.
struct StandInRun {
    unsigned long pid = 0;
    bool nullHandles = false;
    std::vector<std::string> args;
};
std::vector<StandInRun> readStandInLog(const std::string& path);

// An -EncodedCommand argument decoded independently of encodedPowerShell.
std::string decodeScript(const std::string& encoded);

class PowerShellStandIn : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    // Runs with the stand-in set to exit with `behaviour` ("hang" or a code).
    Error run(const std::string& behaviour, const std::function<Error()>& operation);
    std::vector<StandInRun> seen() const { return readStandInLog(log_); }

    static std::string standIn_;
#ifdef _WIN32
    static std::string target_;
    static TempDir* backup_;
#endif
    TempDir temp_;
    std::string log_ = temp_.file("standin.log");
    ScopedEnv logEnv_{"KESTRIVE_STANDIN_LOG", log_};
    std::optional<ScopedEnv> root_;
};

}  // namespace kestrive::test
