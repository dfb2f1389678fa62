// A whole update check against the local shop when nothing changed (the
// common case), against a baseline of one plain fetch of the record from the
// same shop in the same run. Counters: requests and body bytes per check: the
// record and the catalogue once each from the first origin that answers, both
// stored again. A second case has the first origin refusing, so both origins
// are tried.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "assets/builtin.h"
#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "shop.h"
#include "update/check.h"
#include "update/client.h"

namespace {

using namespace kestrive;
namespace fs = std::filesystem;

struct Fixture {
    std::string root;
    std::string cache;
    std::string publicKey;
    Release record;
    shop::Running running;
    HttpClient client;
    std::vector<std::string> origins;

    Fixture() {
        root = (fs::temp_directory_path() / ("kestrive-update-bench-" + hexLower(randomBytes(6)))).string();
        cache = joinPath(root, "updates");
        const std::string seed = randomBytes(32);
        publicKey = ed25519PublicKey(seed).value;
        const std::string catalogue(builtinProfilesGz());
        record.Schema = 1;
        record.Revision = 2026100905;
        record.Version = "20261009-5";
        record.Profiles = {"versions/20261009-5/profiles.json.gz", digest(catalogue),
                           static_cast<std::int64_t>(catalogue.size())};
        record.Recovery = {"recovery/" + std::string(64, 'b') + ".zip", std::string(64, 'b'), 1000};
        record.RecoveryEXE = std::string(64, 'c');
        const std::string payload = encodeRelease(record);
        const std::string envelope =
            encodeEnvelope({base64Encode(payload), base64Encode(ed25519Sign(seed, payload).value)});
        const fs::path folder = fs::path(root) / "publish" / "config-tool" / "windows";
        fs::create_directories(folder / "versions" / "20261009-5");
        createPrivate((folder / "stable.json").string(), envelope);
        createPrivate((folder / record.Profiles.Path).string(), catalogue);

        shop::Options options;
        options.root = (fs::path(root) / "publish").string();
        running = shop::start(options);
        origins = {running.tokyo(), running.vip()};
        client = newUpdateClient(origins);
        check();  // the cache now holds this record and its catalogue
    }
    ~Fixture() {
        shop::stop(running);
        std::error_code ec;
        if (root.find("kestrive-update-bench-") != std::string::npos) fs::remove_all(root, ec);
    }

    std::size_t requests = 0;
    std::size_t bytes = 0;
    UpdateCheck check() {
        UpdateContext context = updateContext(kUpdateJobLimit);
        return checkUpdateWith(
            [&](const std::string& url, std::size_t limit) {
                Result<std::string> got = fetch(client, context, url, limit);
                ++requests;
                bytes += got.value.size();
                return got;
            },
            origins, cache, atomicReplace, record, publicKey);
    }
};

void report(benchmark::State& state, const Fixture& f) {
    const double checks = static_cast<double>(state.iterations());
    state.counters["requests/check"] = static_cast<double>(f.requests) / checks;
    state.counters["bytes/check"] = static_cast<double>(f.bytes) / checks;
}

void BM_UnchangedRecord(benchmark::State& state) {
    Fixture f;
    if (!f.running.error.empty()) return state.SkipWithError(f.running.error.c_str());
    shop::setFaults(f.running, state.range(0) ? std::vector<shop::Fault>{{"tokyo", "*", "refuse"}}
                                              : std::vector<shop::Fault>{});
    f.requests = f.bytes = 0;
    for (auto _ : state) {
        UpdateCheck got = f.check();
        if (got.err) return state.SkipWithError(got.err.text().c_str());
        benchmark::DoNotOptimize(got.rows.data());
    }
    report(state, f);
}
BENCHMARK(BM_UnchangedRecord)->ArgName("tokyo_down")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Baseline: one fetch of the record, nothing else.
void BM_BaselineRecordFetch(benchmark::State& state) {
    Fixture f;
    if (!f.running.error.empty()) return state.SkipWithError(f.running.error.c_str());
    const std::string url = f.running.tokyo() + kUpdateFolder + kEnvelopeName;
    for (auto _ : state) {
        Result<std::string> got = fetch(f.client, updateContext(kUpdateJobLimit), url, kEnvelopeMaxBytes);
        if (got.err) return state.SkipWithError(got.err.text().c_str());
        benchmark::DoNotOptimize(got.value.data());
    }
}
BENCHMARK(BM_BaselineRecordFetch)->Unit(benchmark::kMillisecond);

}  // namespace
