// The timed loops that lib_bench.py sets side by side, each against a korvel-sim on
// 127.0.0.1:PORT that the script starts:
//   lib_bench library PORT N   N reads of registers 0..9 through korvel_read (lib_loop.c, C)
//   lib_bench client PORT N    the same through client::run, the layer libkorvel is built on
//   lib_bench cancel PORT N    N reads of a silent module, each cancelled after 20 ms: the
//                              median and the longest time from korvel_cancel to the return
// Prints the time in ms and how many reads succeeded. Figures, not verdicts.
#include "session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int lib_bench_read_loop(int port, int n);
extern "C" int lib_bench_cancel_loop(int port, int n, double* latencies);

namespace {

int clientLoop(int port, int n) {
    const korvel::client::Target target{"127.0.0.1", port};
    int good = 0;
    for (int i = 0; i < n; ++i) {
        const korvel::client::Command command = korvel::client::readRange(0, 10);
        good += korvel::client::run(command, target, korvel::client::kDeviceLimits).ok();
    }
    return good;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "cancel") == 0) {
        const int n = std::atoi(argv[3]);
        std::vector<double> latencies(static_cast<std::size_t>(n));
        const int cancelled = lib_bench_cancel_loop(std::atoi(argv[2]), n, latencies.data());
        std::sort(latencies.begin(), latencies.end());
        std::printf("%.2f %.2f %d\n", latencies[latencies.size() / 2], latencies.back(),
                    cancelled);
        return 0;
    }
    const bool library = argc == 4 && std::strcmp(argv[1], "library") == 0;
    if (argc != 4 || (!library && std::strcmp(argv[1], "client") != 0)) {
        std::fprintf(stderr, "usage: lib_bench library|client|cancel PORT N\n");
        return 2;
    }
    const int port = std::atoi(argv[2]), n = std::atoi(argv[3]);
    const auto start = std::chrono::steady_clock::now();
    const int good = library ? lib_bench_read_loop(port, n) : clientLoop(port, n);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.1f %d\n", ms, good);
    return 0;
}
