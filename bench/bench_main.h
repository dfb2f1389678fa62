// The benchmarks' own main: Google Benchmark's, plus child modes in which the
// program runs one piece of work in a fresh process for a benchmark that must
// not see what an earlier call left initialised.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kestrive {

using ChildMode = std::function<int(const std::vector<std::string>& args)>;
// Registers a mode at static initialisation; returns true.
bool registerChildMode(const std::string& name, ChildMode mode);

struct ChildRun {
    int status = -1;     // the exit status; -1 when it did not run or end normally
    std::string output;  // its standard output
};
// Runs this program again in the named mode and waits for it.
ChildRun runChild(const std::string& name, const std::vector<std::string>& args);

// A child mode that times one piece of work prints "wall cpu" (two numbers).
struct ChildCost {
    double wall = 0, cpu = 0;
};
// runChild for such a mode; false when it failed or printed anything else.
bool runChildCost(const std::string& name, const std::vector<std::string>& args, ChildCost& cost);

// The middle value (the upper one of an even count); 0 for none.
double median(std::vector<double> values);

}  // namespace kestrive
