// Rendering and the guarded write of the Codex files, against a baseline of
// the bare durable write of the same three files (private temporary file,
// flush, rename) in the same run. Cold: an empty folder per switch; existing:
// the folder already holds the files, so every run backs them up first.
// SwitchVsBareWrite runs the existing-folder guarded write, the whole switch
// (rendering and carrying the customer's settings included) and the baseline
// in turns and reports their ratios. FirstSwitch runs each of the three once
// in a fresh process of its own, as a customer's one click does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_main.h"
#include "codex/carry.h"
#include "codex/guarded.h"
#include "codex/render.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace {

using namespace kestrive;
namespace fs = std::filesystem;

// A relay family shaped like the built-in ones: models described by a few
// dozen members each, roughly 24 KB per model as in the shipped catalogue.
Profile benchProfile(int models) {
    Profile p;
    p.ID = "claude";
    p.Label = "Claude";
    p.Template =
        "model_provider = \"Open\"\n"
        "model = \"__QV_MODEL__\"\n"
        "review_model = \"__QV_MODEL__\"\n"
        "model_catalog_json = \"__QV_CATALOG_PATH__\"\n"
        "\n"
        "[model_providers.Open]\n"
        "name = \"Open\"\n"
        "base_url = \"http://127.0.0.1:8080/v1\"\n"
        "experimental_bearer_token = \"__QV_KEY__\"\n"
        "wire_api = \"responses\"\n"
        "requires_openai_auth = false\n"
        "supports_websockets = false\n";
    std::string catalog = "{\"models\":[";
    for (int i = 0; i < models; ++i) {
        std::string slug = "vendor/model-" + std::to_string(i);
        p.Models.push_back({slug, slug});
        if (i) catalog += ",";
        catalog += "{\"slug\":\"" + slug + "\",\"display_name\":\"Model " + std::to_string(i) + "\"";
        for (int m = 0; m < 40; ++m)
            catalog += ",\"member" + std::to_string(m) + "\":\"" + std::string(590, 'x') + "\"";
        catalog += "}";
    }
    catalog += "]}";
    p.Catalog = catalog;
    p.Default = p.Models.front().Slug;
    return p;
}

struct BenchFolder {
    std::string path;
    BenchFolder() {
        // KESTRIVE_BENCH_DIR picks the file system, e.g. a RAM disk to leave the flushes out.
        std::string base = getEnv("KESTRIVE_BENCH_DIR");
        fs::path parent = base.empty() ? fs::temp_directory_path() : fs::path(base);
        path = (parent / ("kestrive-bench-" + hexLower(randomBytes(8)))).string();
        fs::create_directories(path);
    }
    ~BenchFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string fresh(int i) const {
        std::string sub = joinPath(path, "run" + std::to_string(i));
        fs::create_directories(sub);
        return sub;
    }
};

const std::string kKey = "sk-bench-0123456789abcdef0123456789abcdef";

// A customer's own settings beside the relay's: what a switch carries over.
const std::string kCustomerConfig =
    "model = \"gpt-5\"\n"
    "approval_policy = \"on-request\"\n"
    "sandbox_mode = \"workspace-write\"\n"
    "\n"
    "[mcp_servers.docs]\n"
    "command = \"npx\"\n"
    "args = [\"-y\", \"docs-server\"]\n"
    "\n"
    "[projects.\"/home/user/work\"]\n"
    "trust_level = \"trusted\"\n"
    "\n"
    "[tui]\n"
    "notifications = true\n";

// The whole switch as the job does it, short of the state file and the app
// restart: render, carry the existing settings, guarded write.
Error wholeSwitch(const Profile& p, const std::string& folder) {
    auto files = render(p.Default, kKey, folder, p);
    if (files.err) return files.err;
    SwitchCarry carried = carryIntoSwitch(folder, files.value);
    if (carried.err) return carried.err;
    return applyConfigurationExpected(folder, files.value, carried.expected, replaceDeferred,
                                      ChangeNote{"switch", p.ID});
}

// A folder as a customer's looks before a switch: the files of an earlier one
// and a "config.toml" with settings of their own.
Error seedFolder(const Profile& p, const std::string& folder) {
    auto files = render(p.Default, kKey, folder, p);
    if (files.err) return files.err;
    files.value[kCodexConfigFile] = kCustomerConfig;
    for (const auto& [name, bytes] : files.value) {
        if (Error err = createPrivate(joinPath(folder, name), bytes)) return err;
    }
    return {};
}

void BM_Render(benchmark::State& state) {
    Profile p = benchProfile(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto out = render(p.Default, kKey, "/home/user/.codex", p);
        benchmark::DoNotOptimize(out);
    }
}

// Baseline: the three files written privately and renamed into place, nothing else.
void bareWrite(benchmark::State& state, const std::string& folder, const ConfigFiles& files) {
    for (const auto& [name, bytes] : files) {
        std::string target = joinPath(folder, name);
        std::string temp = target + ".tmp";
        if (createPrivate(temp, bytes) || atomicReplace(temp, target)) state.SkipWithError("write failed");
    }
}

void BM_BareWrite(benchmark::State& state) {
    Profile p = benchProfile(static_cast<int>(state.range(0)));
    BenchFolder root;
    std::string folder = root.fresh(0);
    auto files = render(p.Default, kKey, folder, p).value;
    for (auto _ : state)
        bareWrite(state, folder, files);
}

// A user's folder holds a few backups, not one per benchmark iteration: they
// are removed between runs, and the removal is made durable there, so that
// the next run's first flush does not also commit it.
void dropBackups(const std::string& folder) {
    std::error_code ec;
    fs::remove_all(joinPath(folder, kBackupFolder), ec);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

void BM_SwitchCold(benchmark::State& state) {
    Profile p = benchProfile(static_cast<int>(state.range(0)));
    BenchFolder root;
    int i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string folder = root.fresh(++i);
        state.ResumeTiming();
        auto files = render(p.Default, kKey, folder, p);
        if (files.err || applyConfigurationExpected(folder, files.value, std::nullopt))
            state.SkipWithError("switch failed");
    }
}

// Rendering is measured on its own (BM_Render): here only the write, as in the baseline.
void BM_SwitchExisting(benchmark::State& state) {
    Profile p = benchProfile(static_cast<int>(state.range(0)));
    BenchFolder root;
    std::string folder = root.fresh(0);
    auto files = render(p.Default, kKey, folder, p);
    if (files.err || applyConfigurationExpected(folder, files.value, std::nullopt))
        state.SkipWithError("set-up");
    dropBackups(folder);
    for (auto _ : state) {
        if (applyConfigurationExpected(folder, files.value, std::nullopt))
            state.SkipWithError("switch failed");
        state.PauseTiming();
        dropBackups(folder);
        state.ResumeTiming();
    }
}

// Wall and CPU time of one piece of work.
struct Cost {
    double wallMs = 0, cpuMs = 0;
};
template <typename Work>
Cost timed(Work&& work) {
    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    std::clock_t c0 = std::clock();
    work();
    std::clock_t c1 = std::clock();
    auto t1 = clock::now();
    return {std::chrono::duration<double, std::milli>(t1 - t0).count(),
            1000.0 * static_cast<double>(c1 - c0) / CLOCKS_PER_SEC};
}

void addCost(Cost& total, const Cost& one) {
    total.wallMs += one.wallMs;
    total.cpuMs += one.cpuMs;
}

// The guarded write, the whole switch and the bare write of the same files in
// turns in one loop, so that the ratios (wall and CPU) are taken under the
// same conditions. ratio_*: the guarded write against the bare one;
// whole_ratio_*: the whole switch against the same bare write.
void BM_SwitchVsBareWrite(benchmark::State& state) {
    Profile p = benchProfile(static_cast<int>(state.range(0)));
    BenchFolder root;
    // Names of one length, so that every path is as long as the others.
    std::string bareFolder = root.fresh(0), switchFolder = root.fresh(1), wholeFolder = root.fresh(2);
    auto bareFiles = render(p.Default, kKey, bareFolder, p);
    auto switchFiles = render(p.Default, kKey, switchFolder, p);
    if (bareFiles.err || switchFiles.err ||
        applyConfigurationExpected(switchFolder, switchFiles.value, std::nullopt) ||
        seedFolder(p, wholeFolder) || wholeSwitch(p, wholeFolder))
        state.SkipWithError("set-up");
    bareWrite(state, bareFolder, bareFiles.value);
    dropBackups(switchFolder);
    dropBackups(wholeFolder);
    Cost bare, guarded, whole;
    for (auto _ : state) {
        addCost(bare, timed([&] { bareWrite(state, bareFolder, bareFiles.value); }));
        addCost(guarded, timed([&] {
                    if (applyConfigurationExpected(switchFolder, switchFiles.value, std::nullopt))
                        state.SkipWithError("switch failed");
                }));
        addCost(whole, timed([&] {
                    if (wholeSwitch(p, wholeFolder)) state.SkipWithError("whole switch failed");
                }));
        state.PauseTiming();
        dropBackups(switchFolder);
        dropBackups(wholeFolder);
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["bare_ms"] = bare.wallMs / n;
    state.counters["switch_ms"] = guarded.wallMs / n;
    state.counters["whole_ms"] = whole.wallMs / n;
    state.counters["bare_cpu_ms"] = bare.cpuMs / n;
    state.counters["switch_cpu_ms"] = guarded.cpuMs / n;
    state.counters["whole_cpu_ms"] = whole.cpuMs / n;
    state.counters["ratio_wall"] = guarded.wallMs / bare.wallMs;
    state.counters["ratio_cpu"] = guarded.cpuMs / bare.cpuMs;
    state.counters["whole_ratio_wall"] = whole.wallMs / bare.wallMs;
    state.counters["whole_ratio_cpu"] = whole.cpuMs / bare.cpuMs;
}

// One piece of work of the first-switch benchmark, in this fresh process: the
// bare write of pre-rendered files, the guarded write of them, or the whole
// switch. Prints "wall_ms cpu_ms".
int firstSwitchChild(const std::string& mode, const std::string& folder, int models) {
    Profile p = benchProfile(models);
    auto files = render(p.Default, kKey, folder, p);
    if (files.err) return 1;
    bool failed = false;
    Cost cost;
    if (mode == "bare") {
        cost = timed([&] {
            for (const auto& [name, bytes] : files.value) {
                std::string target = joinPath(folder, name), temp = target + ".tmp";
                failed = failed || createPrivate(temp, bytes) || atomicReplace(temp, target);
            }
        });
    } else if (mode == "guarded") {
        cost = timed([&] {
            failed = static_cast<bool>(applyConfigurationExpected(folder, files.value, std::nullopt));
        });
    } else if (mode == "whole") {
        cost = timed([&] { failed = static_cast<bool>(wholeSwitch(p, folder)); });
    } else {
        return 2;
    }
    if (failed) return 1;
    std::printf("%.6f %.6f\n", cost.wallMs, cost.cpuMs);
    return 0;
}
const bool firstSwitchRegistered =
    registerChildMode("first-switch", [](const std::vector<std::string>& args) {
        if (args.size() != 3) return 2;
        return firstSwitchChild(args[0], args[1], std::stoi(args[2]));
    });

// The first switch of a process: each of the three in a fresh process on a
// freshly seeded folder, so that nothing kept across calls (initialised
// libraries, warmed allocators) makes it look cheaper than a customer's one
// click. Medians over the iterations; the time reported is the whole switch's.
void BM_FirstSwitch(benchmark::State& state) {
    const int models = static_cast<int>(state.range(0));
    Profile p = benchProfile(models);
    BenchFolder root;
    const char* modes[] = {"bare", "guarded", "whole"};
    std::vector<double> wall[3], cpu[3];
    int run = 0;
    for (auto _ : state) {
        for (int m = 0; m < 3; ++m) {
            std::string folder = root.fresh(++run);
            if (seedFolder(p, folder)) return state.SkipWithError("set-up");
            dropBackups(folder);
            ChildCost cost;
            if (!runChildCost("first-switch", {modes[m], folder, std::to_string(models)}, cost))
                return state.SkipWithError("child failed");
            wall[m].push_back(cost.wall);
            cpu[m].push_back(cost.cpu);
        }
        state.SetIterationTime(wall[2].back() / 1000.0);
    }
    state.counters["bare_ms"] = median(wall[0]);
    state.counters["switch_ms"] = median(wall[1]);
    state.counters["whole_ms"] = median(wall[2]);
    state.counters["bare_cpu_ms"] = median(cpu[0]);
    state.counters["switch_cpu_ms"] = median(cpu[1]);
    state.counters["whole_cpu_ms"] = median(cpu[2]);
    state.counters["ratio_wall"] = median(wall[1]) / median(wall[0]);
    state.counters["ratio_cpu"] = median(cpu[1]) / median(cpu[0]);
    state.counters["whole_ratio_wall"] = median(wall[2]) / median(wall[0]);
    state.counters["whole_ratio_cpu"] = median(cpu[2]) / median(cpu[0]);
}

// 13 models: the smallest relay family of the shipped catalogue; 94: the largest.
BENCHMARK(BM_Render)->Arg(13)->Arg(94)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWrite)->Arg(13)->Arg(94)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwitchCold)->Arg(13)->Arg(94)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwitchExisting)->Arg(13)->Arg(94)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwitchVsBareWrite)->Arg(13)->Arg(94)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstSwitch)->Arg(13)->Arg(94)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
