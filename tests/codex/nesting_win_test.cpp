// Files nested as deep as the readers go, carried on a thread started the way
// the window starts its jobs (a std::thread, which takes the executable's
// default stack): the stack the work takes, measured by painting it, stays
// well inside what such a thread has.
#include <gtest/gtest.h>

#include "platform/toml.h"

#include <malloc.h>
#include <windows.h>

#include <functional>
#include <string>
#include <thread>

#include "claude/carry.h"
#include "codex/carry.h"
#include "platform/json.h"

namespace kestrive {
namespace {

struct StackUse {
    std::size_t reserve = 0, used = 0;
};

// Commits the stack below the caller page by page (a large frame is probed
// so), so that it can be painted without running into the guard page.
__attribute__((noinline)) void commitBelow(std::size_t bytes) {
    volatile char* block = static_cast<volatile char*>(alloca(bytes));
    block[0] = 0;
}

// The stack `work` takes on a thread of its own, from the thread's start.
StackUse onAJobThread(const std::function<void()>& work) {
    StackUse out;
    std::thread([&] {
        ULONG_PTR low = 0, high = 0;
        GetCurrentThreadStackLimits(&low, &high);
        out.reserve = high - low;
        volatile char here = 0;
        const ULONG_PTR top = reinterpret_cast<ULONG_PTR>(&here) - 4096;
        // The last pages stay untouched: Windows keeps its guard there.
        const std::size_t span = top - low - 64 * 1024;
        commitBelow(span + 8192);
        const ULONG_PTR bottom = top - span;
        for (ULONG_PTR p = bottom; p < top; ++p)
            *reinterpret_cast<volatile unsigned char*>(p) = 0xA5;
        work();
        ULONG_PTR p = bottom;
        while (p < top && *reinterpret_cast<volatile unsigned char*>(p) == 0xA5)
            ++p;
        out.used = high - p;
    }).join();
    return out;
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// TOML texts of exactly `depth` containers, the root table counted, in each
// form nesting takes.
std::vector<std::pair<const char*, std::string>> tomlNested(std::size_t depth) {
    std::string tables;
    for (std::size_t i = 0; 1 + 2 * (i + 1) <= depth; ++i)
        tables += "[[profiles" + repeat(".a", i) + "]]\nx = 1\n";
    // An even depth ends in a plain table below the deepest element.
    if (depth % 2 == 0) tables += "[profiles" + repeat(".a", depth / 2 - 2) + ".b]\nx = 1\n";
    return {
        {"arrays", "notify = " + repeat("[", depth - 1) + "1" + repeat("]", depth - 1) + "\n"},
        {"inline tables",
         "mcp_servers = " + repeat("{ a = ", depth - 1) + "1" + repeat(" }", depth - 1) + "\n"},
        {"a dotted key", "tui" + repeat(".a", depth - 1) + " = 1\n"},
        {"a header", "[projects" + repeat(".a", depth - 2) + "]\nx = 1\n"},
        {"arrays of tables", tables},
    };
}

TEST(NestingOnAJobThread, AsDeepAsTheReadersGoStaysWellInsideTheStack) {
    // What the thread gets is what the program's own threads get.
    const auto* image = reinterpret_cast<const IMAGE_DOS_HEADER*>(GetModuleHandleW(nullptr));
    const auto* headers =
        reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const char*>(image) + image->e_lfanew);
    const std::size_t reserve = headers->OptionalHeader.SizeOfStackReserve;

    const std::string rendered = "model = \"m\"\n\n[model_providers.Open]\nbase_url = \"http://relay/v1\"\n";
    const auto deepest = tomlNested(kTomlMaxDepth);
    const auto deeper = tomlNested(kTomlMaxDepth + 1);
    for (std::size_t i = 0; i < deepest.size(); ++i) {
        SCOPED_TRACE(deepest[i].first);
        CarriedConfig kept, only, refused;
        StackUse use = onAJobThread([&] {
            kept = carryCodexConfig(rendered, deepest[i].second);
            only = codexCarriedOnly(deepest[i].second);
            refused = carryCodexConfig(rendered, deeper[i].second);
        });
        EXPECT_FALSE(kept.notKept);
        EXPECT_FALSE(only.notKept);
        EXPECT_NE(only.text, "");
        EXPECT_TRUE(refused.notKept);
        EXPECT_EQ(use.reserve, reserve);
        EXPECT_LT(use.used, use.reserve / 4) << "of " << use.reserve;
        std::printf("[ stack    ] TOML %s at depth %zu: %zu KiB of %zu KiB\n", deepest[i].first,
                    kTomlMaxDepth, use.used / 1024, use.reserve / 1024);
    }

    const std::string generated = "{\"$schema\":\"s\",\"env\":{\"ANTHROPIC_AUTH_TOKEN\":\"k\"}}";
    struct Json {
        const char* name;
        std::string open, close;
    };
    const Json forms[] = {{"arrays", "[", "]"}, {"objects", "{\"a\":", "}"}};
    for (const Json& form : forms) {
        SCOPED_TRACE(form.name);
        auto settings = [&](std::size_t depth) {
            return "{\"permissions\":{\"deny\":" + repeat(form.open, depth - 2) + "1" +
                   repeat(form.close, depth - 2) + "}}";
        };
        CarriedSettings kept, refused;
        StackUse use = onAJobThread([&] {
            kept = carryClaudeSettings(generated, settings(kJsonMaxDepth));
            refused = carryClaudeSettings(generated, settings(kJsonMaxDepth + 1));
        });
        EXPECT_FALSE(kept.notKept);
        EXPECT_NE(kept.text.find("permissions"), std::string::npos);
        EXPECT_TRUE(refused.notKept);
        EXPECT_LT(use.used, use.reserve / 4) << "of " << use.reserve;
        std::printf("[ stack    ] JSON %s at depth %zu: %zu KiB of %zu KiB\n", form.name, kJsonMaxDepth,
                    use.used / 1024, use.reserve / 1024);
    }
}

}  // namespace
}  // namespace kestrive
