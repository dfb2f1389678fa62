// Rendering and the guarded write of the Codex files, against a baseline of
// the bare durable write of the same three files (private temporary file,
// flush, rename) in the same run. Cold: an empty folder per switch; existing:
// the folder already holds the files, so every run backs them up first.
// SwitchVsBareWrite runs the existing-folder switch and the baseline in
// turns and reports their ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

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

// The guarded switch and the bare write of the same files alternately in one
// loop, so that the ratios (wall and CPU) are taken under the same conditions.
void BM_SwitchVsBareWrite(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    Profile p = benchProfile(static_cast<int>(state.range(0)));
    BenchFolder root;
    std::string bareFolder = root.fresh(0), switchFolder = root.fresh(1);  // names of one length
    auto bareFiles = render(p.Default, kKey, bareFolder, p);
    auto switchFiles = render(p.Default, kKey, switchFolder, p);
    if (bareFiles.err || switchFiles.err ||
        applyConfigurationExpected(switchFolder, switchFiles.value, std::nullopt))
        state.SkipWithError("set-up");
    bareWrite(state, bareFolder, bareFiles.value);
    dropBackups(switchFolder);
    clock::duration bareWall{}, switchWall{};
    std::clock_t bareCpu = 0, switchCpu = 0;
    for (auto _ : state) {
        auto t0 = clock::now();
        std::clock_t c0 = std::clock();
        bareWrite(state, bareFolder, bareFiles.value);
        auto t1 = clock::now();
        std::clock_t c1 = std::clock();
        if (applyConfigurationExpected(switchFolder, switchFiles.value, std::nullopt))
            state.SkipWithError("switch failed");
        auto t2 = clock::now();
        std::clock_t c2 = std::clock();
        bareWall += t1 - t0;
        switchWall += t2 - t1;
        bareCpu += c1 - c0;
        switchCpu += c2 - c1;
        state.PauseTiming();
        dropBackups(switchFolder);
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    auto ms = [&](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count() / n; };
    auto cpuMs = [&](std::clock_t c) { return 1000.0 * static_cast<double>(c) / CLOCKS_PER_SEC / n; };
    state.counters["bare_ms"] = ms(bareWall);
    state.counters["switch_ms"] = ms(switchWall);
    state.counters["bare_cpu_ms"] = cpuMs(bareCpu);
    state.counters["switch_cpu_ms"] = cpuMs(switchCpu);
    state.counters["ratio_wall"] = ms(switchWall) / ms(bareWall);
    state.counters["ratio_cpu"] = static_cast<double>(switchCpu) / static_cast<double>(bareCpu);
}

// 13 models: the smallest relay family of the shipped catalogue; 94: the largest.
BENCHMARK(BM_Render)->Arg(13)->Arg(94)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWrite)->Arg(13)->Arg(94)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwitchCold)->Arg(13)->Arg(94)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwitchExisting)->Arg(13)->Arg(94)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwitchVsBareWrite)->Arg(13)->Arg(94)->Unit(benchmark::kMillisecond);

}  // namespace
