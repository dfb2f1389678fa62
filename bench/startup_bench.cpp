// Start-up's data path: validating the catalogue and verifying the built-in
// release record, against the raw cost of inflating the same catalogue bytes
// with zlib and parsing them with nlohmann in the same run. StartupVsRaw
// reports the ratio of the two (goal: at most 1.3), for the built-in catalogue
// and for a synthetic one of the size a full catalogue reaches (about 40 KB
// compressed, 3 MB of JSON: 1, 13, 20 and 94 models with long descriptions).
// StartupColdVsRaw runs each path once in a fresh process, as a start does:
// in the loop, what one path leaves in the allocator changes the other's cost.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "assets/builtin.h"
#include "bench_main.h"
#include "codex/catalogue.h"
#include "platform/system.h"
#include "update/release.h"

namespace {

using namespace kestrive;

// Deterministic filler text: words of a small fixed vocabulary.
struct Words {
    std::uint64_t state = 12345;
    std::vector<std::string> vocabulary;
    std::uint32_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state >> 33);
    }
    Words() {
        for (int i = 0; i < 256; ++i) {
            std::string w(3 + next() % 7, 'a');
            for (char& c : w)
                c = static_cast<char>('a' + next() % 26);
            vocabulary.push_back(w);
        }
    }
    std::string text(int count) {
        std::string out;
        for (int i = 0; i < count; ++i)
            out += (i ? " " : "") + vocabulary[next() % vocabulary.size()];
        return out;
    }
};

std::string gzipBytes(const std::string& raw) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::string out(deflateBound(&z, static_cast<uLong>(raw.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The built-in catalogue grown to the model counts of a full one: every relay
// model described by the members of the built-in entries plus a long shared
// instruction text, as the maker's catalogues carry.
const std::string& fullCatalogueGz() {
    static const std::string gz = [] {
        auto builtin = validateProfiles(builtinProfilesGz());
        if (builtin.err) std::abort();
        Words words;
        const std::size_t counts[] = {1, 13, 20, 94};
        nlohmann::json root = nlohmann::json::array();
        for (std::size_t f = 0; f < builtin.value.size(); ++f) {
            const Profile& p = builtin.value[f];
            nlohmann::json profile = {
                {"id", p.ID}, {"label", p.Label}, {"default", p.Default}, {"template", p.Template}};
            nlohmann::json models = nlohmann::json::array();
            for (const Model& m : p.Models)
                models.push_back({{"slug", m.Slug}, {"display_name", m.DisplayName}});
            if (p.Catalog) {
                nlohmann::json catalog = nlohmann::json::parse(*p.Catalog);
                nlohmann::json& entries = catalog["models"];
                const nlohmann::json pattern = entries.at(0);
                const std::string instructions = words.text(2000);
                for (std::size_t i = models.size(); i < counts[f]; ++i) {
                    std::string slug = p.ID + "-synthetic-" + std::to_string(i);
                    models.push_back({{"slug", slug}, {"display_name", slug}});
                    nlohmann::json e = pattern;
                    e["slug"] = slug;
                    e["display_name"] = slug;
                    entries.push_back(e);
                }
                for (nlohmann::json& e : entries) {
                    e["description"] = words.text(20);
                    e["base_instructions"] = instructions;
                }
                profile["catalog"] = catalog.dump();
            }
            profile["models"] = models;
            root.push_back(profile);
        }
        return gzipBytes(root.dump());
    }();
    return gz;
}

void startupPath(std::string_view gz) {
    auto profiles = validateProfiles(gz);
    auto release = verifyEnvelope(builtinEnvelope(), releasePublicKey());
    if (profiles.err || release.err) std::abort();
    benchmark::DoNotOptimize(profiles.value.data());
    benchmark::DoNotOptimize(release.value.Revision);
}

// Plain zlib inflate of the whole gzip file, into a buffer of the size its
// trailer gives, and a DOM parse of its JSON.
void rawPath(std::string_view gz) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK || gz.size() < 18) std::abort();
    const auto* tail = reinterpret_cast<const unsigned char*>(gz.data() + gz.size() - 4);
    const std::size_t size = tail[0] | tail[1] << 8 | tail[2] << 16 | static_cast<std::size_t>(tail[3]) << 24;
    std::string out(std::max<std::size_t>(size, 4096), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    std::size_t used = 0;
    int rc = Z_OK;
    while (rc == Z_OK) {
        if (used == out.size()) out.resize(out.size() * 2);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        z.avail_out = static_cast<uInt>(out.size() - used);
        rc = inflate(&z, Z_NO_FLUSH);
        used = out.size() - z.avail_out;
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) std::abort();
    out.resize(used);
    auto doc = nlohmann::json::parse(out);
    benchmark::DoNotOptimize(doc.size());
}

std::string_view catalogueOf(const benchmark::State& state) {
    return state.range(0) ? std::string_view(fullCatalogueGz()) : builtinProfilesGz();
}

// Argument 0: the built-in catalogue; 1: the full-size synthetic one.
void BM_StartupDataPath(benchmark::State& state) {
    std::string_view gz = catalogueOf(state);
    for (auto _ : state)
        startupPath(gz);
}
BENCHMARK(BM_StartupDataPath)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The fixed part of the start-up path: one Ed25519 verification, whatever the
// catalogue's size.
void BM_VerifyBuiltinEnvelope(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(verifyEnvelope(builtinEnvelope(), releasePublicKey()).err);
}
BENCHMARK(BM_VerifyBuiltinEnvelope)->Unit(benchmark::kMicrosecond);

void BM_ValidateCatalogue(benchmark::State& state) {
    std::string_view gz = catalogueOf(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(validateProfiles(gz).err);
}
BENCHMARK(BM_ValidateCatalogue)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_RawInflateAndParse(benchmark::State& state) {
    std::string_view gz = catalogueOf(state);
    for (auto _ : state)
        rawPath(gz);
}
BENCHMARK(BM_RawInflateAndParse)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// This thread's processor time in microseconds: on a busy machine the wall
// time also holds other programs' turns.
double threadCpuUs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Both paths alternately in one loop, so the ratio is measured under the same
// conditions.
void BM_StartupVsRaw(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    std::string_view gz = catalogueOf(state);
    clock::duration startup{}, raw{};
    double startupCpu = 0, rawCpu = 0;
    for (auto _ : state) {
        auto t0 = clock::now();
        double c0 = threadCpuUs();
        startupPath(gz);
        auto t1 = clock::now();
        double c1 = threadCpuUs();
        rawPath(gz);
        auto t2 = clock::now();
        double c2 = threadCpuUs();
        startup += t1 - t0;
        raw += t2 - t1;
        startupCpu += c1 - c0;
        rawCpu += c2 - c1;
    }
    state.counters["ratio"] = static_cast<double>(startup.count()) / static_cast<double>(raw.count());
    state.counters["ratio_cpu"] = startupCpu / rawCpu;
    state.counters["catalogue_bytes"] = static_cast<double>(gz.size());
    const double n = static_cast<double>(state.iterations());
    state.counters["raw_us"] = std::chrono::duration<double, std::micro>(raw).count() / n;
    state.counters["startup_us"] = std::chrono::duration<double, std::micro>(startup).count() / n;
    state.counters["raw_cpu_us"] = rawCpu / n;
    state.counters["startup_cpu_us"] = startupCpu / n;
}
BENCHMARK(BM_StartupVsRaw)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One path once in this fresh process, on the gzip file at `path`; prints
// "wall_us cpu_us". The file is read first, outside the time.
int dataPathChild(const std::string& mode, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string gz((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (gz.empty()) return 1;
    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    double c0 = threadCpuUs();
    if (mode == "startup") {
        startupPath(gz);
    } else if (mode == "raw") {
        rawPath(gz);
    } else {
        return 2;
    }
    double c1 = threadCpuUs();
    auto t1 = clock::now();
    std::printf("%.3f %.3f\n", std::chrono::duration<double, std::micro>(t1 - t0).count(), c1 - c0);
    return 0;
}
const bool dataPathRegistered = registerChildMode("data-path", [](const std::vector<std::string>& args) {
    return args.size() == 2 ? dataPathChild(args[0], args[1]) : 2;
});

// Both paths once per fresh process, in turns; medians over the iterations.
void BM_StartupColdVsRaw(benchmark::State& state) {
    namespace fs = std::filesystem;
    const fs::path file = fs::temp_directory_path() / ("kestrive-bench-" + hexLower(randomBytes(8)) + ".gz");
    {
        std::string_view gz = catalogueOf(state);
        std::ofstream out(file, std::ios::binary);
        out.write(gz.data(), static_cast<std::streamsize>(gz.size()));
    }
    const char* modes[] = {"startup", "raw"};
    std::vector<double> wall[2], cpu[2];
    for (auto _ : state) {
        for (int m = 0; m < 2; ++m) {
            ChildCost cost;
            if (!runChildCost("data-path", {modes[m], file.string()}, cost)) {
                state.SkipWithError("child failed");
                break;
            }
            wall[m].push_back(cost.wall);
            cpu[m].push_back(cost.cpu);
        }
        state.SetIterationTime(wall[0].empty() ? 0 : wall[0].back() / 1e6);
    }
    std::error_code ec;
    fs::remove(file, ec);
    state.counters["startup_us"] = median(wall[0]);
    state.counters["raw_us"] = median(wall[1]);
    state.counters["startup_cpu_us"] = median(cpu[0]);
    state.counters["raw_cpu_us"] = median(cpu[1]);
    state.counters["ratio"] = median(wall[0]) / median(wall[1]);
    state.counters["ratio_cpu"] = median(cpu[0]) / median(cpu[1]);
}
BENCHMARK(BM_StartupColdVsRaw)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
