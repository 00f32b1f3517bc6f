// libkorvel's speed beside the client layer it is built on. Figures, not verdicts: nothing here
// fails.
//   lib_bench              1,000 single reads through korvel_read in a loop, and the same
//                          through client::run directly, against a simulator in this process;
//                          medians of alternating rounds and their ratio (goal: at most 1.1)
//   lib_bench loop PORT N  N reads through korvel_read against 127.0.0.1:PORT; prints the time
//                          in ms (lib_bench.py sets the Python loop beside it)
#include "session.h"
#include "simulator.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int lib_bench_read_loop(int port, int n);

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kReads = 1000;
constexpr int kRounds = 5;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double timeLibrary(int port, int n, int& good) {
    const auto start = Clock::now();
    good = lib_bench_read_loop(port, n);
    return msSince(start);
}

double timeClient(int port, int n, int& good) {
    const korvel::client::Target target{"127.0.0.1", port};
    const auto start = Clock::now();
    good = 0;
    for (int i = 0; i < n; ++i) {
        const korvel::client::Command command = korvel::client::readRange(0, 10);
        good += korvel::client::run(command, target, korvel::client::kDeviceLimits).ok();
    }
    return msSince(start);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "loop") == 0) {
        int good = 0;
        const double ms = timeLibrary(std::atoi(argv[2]), std::atoi(argv[3]), good);
        std::printf("%.1f %d\n", ms, good);
        return 0;
    }
    korvel::sim::Simulator simulator;
    if (!simulator.start("127.0.0.1", 0)) {
        std::fprintf(stderr, "lib_bench: the simulator did not start\n");
        return 1;
    }
    std::vector<double> library, client;
    int goodLibrary = 0, goodClient = 0;
    for (int round = 0; round < kRounds; ++round) {
        library.push_back(timeLibrary(simulator.port(), kReads, goodLibrary));
        client.push_back(timeClient(simulator.port(), kReads, goodClient));
    }
    const double lib = median(library), direct = median(client);
    std::printf("%d single reads of 10 registers, median of %d rounds:\n", kReads, kRounds);
    std::printf("  korvel_read loop (C)       %8.1f ms  (%d/%d ok)\n", lib, goodLibrary, kReads);
    std::printf("  client::run loop (C++)     %8.1f ms  (%d/%d ok)\n", direct, goodClient, kReads);
    std::printf("  ratio library / client     %8.2f  (goal: at most 1.10)\n", lib / direct);
    return 0;
}
