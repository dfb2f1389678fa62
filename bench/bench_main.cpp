/*
 * Runs Google Benchmark, or, when started with the child flag and a mode name, runs only that
 * registered mode and exits with its return value. Modes sit in one map that registerChildMode
 * fills at static initialisation, so they exist before main looks them up. runChild starts this
 * same binary in a mode, collecting its standard output through a pipe and then its exit status.
 * runChildCost reads that output as two numbers, and median summarises timings gathered across
 * runs.
 */
#include "bench_main.h"

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

extern char** environ;

namespace kestrive {
namespace {

constexpr char kChildFlag[] = "--kestrive-child";

// A function-local static, so registrations from other files' static initialisers find it
// constructed, whatever order those initialisers run in.
std::map<std::string, ChildMode>& modes() {
    static std::map<std::string, ChildMode> all;
    return all;
}

}  // namespace

bool registerChildMode(const std::string& name, ChildMode mode) {
    modes()[name] = std::move(mode);
    return true;
}

ChildRun runChild(const std::string& name, const std::vector<std::string>& args) {
    ChildRun run;
    int out[2];
    if (::pipe(out) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> all = {"/proc/self/exe", kChildFlag, name};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned == 0) {
        char buffer[4096];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
            run.output.append(buffer, static_cast<std::size_t>(n));
        int status = 0;
        // Status stays -1 when spawning fails, waitpid fails or the child ends by a signal.
        if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    }
    ::close(out[0]);
    return run;
}

bool runChildCost(const std::string& name, const std::vector<std::string>& args, ChildCost& cost) {
    ChildRun got = runChild(name, args);
    return got.status == 0 && std::sscanf(got.output.c_str(), "%lf %lf", &cost.wall, &cost.cpu) == 2;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // For an even count the upper middle is taken: {1,2,3,4} gives 3.
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace kestrive

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], kestrive::kChildFlag) == 0) {
        auto found = kestrive::modes().find(argv[2]);
        if (found == kestrive::modes().end()) return 2;
        return found->second(std::vector<std::string>(argv + 3, argv + argc));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
