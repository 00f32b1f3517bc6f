// korvelctl's fleet figures, each beside a minimal raw program (raw_fleet.cpp: epoll,
// non-blocking sockets, the same concurrency) run against the same simulated fleet in the same
// run. Figures, not verdicts: nothing here fails.
//   1. `-o json read 0 1` over 5,000 modules, --jobs 512: time, and its ratio to the raw program
//   2. a full `read` over 5,000 modules, as JSON and as a table: time, CPU and their ratios;
//      korvelctl's peak memory
//   3. `scan` of 64,000 addresses where nothing listens: peak memory
//   4. `watch` of 1,000 modules every second for 5 polls: korvelctl's CPU share of one core,
//      and how far one module's polls start from their deadlines (a listener of this program's
//      own stands for that module and notes when each poll connects)
//   5. `backup DIR` over 5,000 modules against the same full `read`, in a directory on the
//      build's own disk: time, and the ratio to the read (its files are saved off the
//      exchanges' thread, so the disk's syncs do not eat the modules' time limits)
//   6. a full `read` over 20,000 modules (four simulators of 5,000): as figure 2
// Usage: korvel_fleet_bench [1|2|3|4|5|6...] (all when none is named). The fleet is a korvel-sim
// process on loopback only (127.0.1.1 onward): a child's peak memory as the system reports it
// starts from its parent's size, so this process stays small.
#include "session.h"

#include <cmath>
#include <csignal>
#include <poll.h>
#include <thread>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include "program_run.h"

#include <fcntl.h>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr const char* kFirst = "127.0.1.1";

using Figures = bench::ProgramRun;

// With stdout and stderr on /dev/null: its time, CPU and peak memory.
Figures run(const std::vector<std::string>& args) {
    return bench::runProgram(args);
}

Figures median(std::vector<Figures> runs) {
    std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.ms < b.ms; });
    return runs[runs.size() / 2];
}

std::string address(std::uint32_t offset) {
    const std::uint32_t a = (127u << 24 | 1u << 8 | 1u) + offset;
    return std::to_string(a >> 24) + '.' + std::to_string(a >> 16 & 255) + '.' +
           std::to_string(a >> 8 & 255) + '.' + std::to_string(a & 255);
}

std::string range(std::size_t count, std::size_t first = 0) {
    return address(std::uint32_t(first)) + "-" + address(std::uint32_t(first + count - 1));
}

// A korvel-sim playing `count` modules from the `first`th address after 127.0.1.1, on `port`
// or (0) a port of its choosing.
class Fleet {
public:
    explicit Fleet(std::size_t count, std::size_t first = 0, int port = 0) {
        int out[2];
        if (::pipe(out) != 0)
            return;
        const std::string hosts = range(count, first);
        const std::string portText = std::to_string(port);
        const char* argv[] = {KORVEL_SIM, "--hosts", hosts.c_str(), "--port", portText.c_str(),
                              "--quiet", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        if (posix_spawn(&pid_, KORVEL_SIM, &actions, nullptr, const_cast<char**>(argv),
                        environ) != 0)
            pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // "korvel-sim listening on N addresses, A to B, port P"
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(out[0]);
        const auto at = line.rfind("port ");
        if (at != std::string::npos)
            port_ = std::atoi(line.c_str() + at + 5);
    }
    ~Fleet() {
        if (pid_ > 0) {
            ::kill(pid_, SIGINT);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;
    int port() const { return port_; }

private:
    pid_t pid_ = 0;
    int port_ = 0;
};

// 20,000 modules on one port, 5,000 to a simulator: one process cannot open a listener for each
// beside its own descriptors under this machine's limit of open files.
class BigFleet {
public:
    explicit BigFleet(std::size_t count) {
        for (std::size_t first = 0; first < count; first += kEach) {
            parts_.push_back(std::make_unique<Fleet>(std::min(kEach, count - first), first,
                                                     port()));
            if (parts_.back()->port() == 0) {
                parts_.clear();
                return;
            }
        }
    }
    int port() const { return parts_.empty() ? 0 : parts_.front()->port(); }

private:
    static constexpr std::size_t kEach = 5000;
    std::vector<std::unique_ptr<Fleet>> parts_;
};

// One module that notes when each request connects: 127.0.5.1 on a port of its own, answering
// a read of COUNT registers with zeros. It comes first in the host list, so its polls start as
// their turns are due; the rest of a turn waits for room under --jobs.
class Probe {
public:
    explicit Probe(int count) : count_(count) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(0x7f000501); // 127.0.5.1
        socklen_t length = sizeof where;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&where), length);
        ::listen(listener_, 16);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &length);
        port_ = ntohs(where.sin_port);
        if (::pipe(stop_) == 0)
            thread_ = std::thread([this] { serve(); });
    }
    ~Probe() {
        if (thread_.joinable()) {
            const char c = 0;
            (void)!::write(stop_[1], &c, 1);
            thread_.join();
        }
        ::close(listener_);
    }
    int port() const { return port_; }
    std::vector<Clock::time_point> arrivals() const { return arrivals_; }

private:
    void serve() {
        for (;;) {
            pollfd ready[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(ready, 2, -1) < 0 || ready[1].revents != 0)
                return;
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0)
                continue;
            arrivals_.push_back(Clock::now());
            std::uint8_t request[9];
            std::size_t got = 0;
            while (got < sizeof request) {
                const ssize_t n = ::recv(client, request + got, sizeof request - got, 0);
                if (n <= 0)
                    break;
                got += std::size_t(n);
            }
            std::vector<std::uint8_t> answer(2 + 2 * std::size_t(count_), 0);
            answer[0] = 3;
            answer[1] = std::uint8_t(2 * count_);
            ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    int count_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
    std::vector<Clock::time_point> arrivals_;
};

// A port on loopback where nothing listens.
int closedPort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof where;
    ::bind(probe, reinterpret_cast<sockaddr*>(&where), length);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&where), &length);
    ::close(probe);
    return ntohs(where.sin_port);
}

// korvelctl and the raw program on the same read, three rounds each, medians compared: time
// against `goal`, and CPU time (for the full reads, where the goal for it is 1.5).
void readFigure(const char* name, int port, std::size_t modules, int start, int count,
                double goal, const char* format = "json") {
    std::vector<Figures> ctl, raw;
    for (int round = 0; round < 3; ++round) {
        raw.push_back(run({RAW_FLEET, std::to_string(port), kFirst, std::to_string(modules), "512",
                           std::to_string(start), std::to_string(count)}));
        ctl.push_back(run({KORVELCTL, "-H", range(modules), "-p", std::to_string(port), "-o",
                           format, "--jobs", "512", "read", std::to_string(start),
                           std::to_string(count)}));
    }
    const Figures k = median(ctl), r = median(raw);
    std::printf("%s\n   korvelctl %.0f ms (CPU %.0f ms, peak %ld KiB)%s; raw %.0f ms (CPU %.0f "
                "ms)%s\n   ratio %.2f (goal at most %.1f), CPU ratio %.2f\n",
                name, k.ms, k.cpuMs, k.peakKiB, k.ok ? "" : " FAILED", r.ms, r.cpuMs,
                r.ok ? "" : " FAILED", k.ms / r.ms, goal, k.cpuMs / r.cpuMs);
}

} // namespace

// korvelctl's backup of every module into a fresh directory beside its full read, three rounds
// each; the files are removed between rounds so that each round writes them anew.
void backupFigure(int port, std::size_t modules, double goal) {
    const std::string folder = BACKUP_DIR;
    std::vector<Figures> backup, read;
    for (int round = 0; round < 3; ++round) {
        const std::string directory = folder + "/round" + std::to_string(round);
        read.push_back(run({KORVELCTL, "-H", range(modules), "-p", std::to_string(port), "-o",
                            "json", "--jobs", "512", "read"}));
        backup.push_back(run({KORVELCTL, "-H", range(modules), "-p", std::to_string(port),
                              "--jobs", "512", "backup", directory}));
        std::string remove = "rm -rf '" + directory + "'";
        (void)!std::system(remove.c_str());
    }
    const Figures b = median(backup), r = median(read);
    std::printf("5. `backup DIR` over %zu modules\n   backup %.0f ms (CPU %.0f ms, peak %ld KiB)%s; "
                "read %.0f ms%s\n   ratio %.2f (goal at most %.1f)\n",
                modules, b.ms, b.cpuMs, b.peakKiB, b.ok ? "" : " FAILED", r.ms,
                r.ok ? "" : " FAILED", b.ms / r.ms, goal);
}

int main(int argc, char** argv) {
    std::set<std::string> wanted(argv + 1, argv + argc);
    auto want = [&](const char* figure) { return wanted.empty() || wanted.count(figure) > 0; };
    korvel::client::raiseOpenFileLimit();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    if (want("1") || want("2")) {
        const Fleet fleet(5000);
        if (fleet.port() == 0) {
            std::printf("1, 2: no figures (the simulator did not start)\n");
        } else {
            if (want("1"))
                readFigure("1. `-o json read 0 1` over 5,000 modules", fleet.port(), 5000, 0, 1,
                           1.2);
            if (want("2")) {
                readFigure("2. a full `-o json read` over 5,000 modules", fleet.port(), 5000, 0,
                           255, 1.3);
                readFigure("   the same as a table (`-o table`, the default)", fleet.port(), 5000,
                           0, 255, 1.3, "table");
                std::printf("   (goals: CPU ratio at most 1.5; peak memory at most 32 MiB = "
                            "32768 KiB)\n");
            }
        }
    }
    if (want("6")) {
        const BigFleet fleet(20000);
        if (fleet.port() == 0) {
            std::printf("6: no figures (the simulators did not start)\n");
        } else {
            readFigure("6. a full `-o json read` over 20,000 modules", fleet.port(), 20000, 0, 255,
                       1.3);
            std::printf("   (goals: CPU ratio at most 1.5; peak memory at most 64 MiB = "
                        "65536 KiB)\n");
        }
    }
    if (want("5")) {
        const Fleet fleet(5000);
        if (fleet.port() == 0)
            std::printf("5: no figures (the simulator did not start)\n");
        else
            backupFigure(fleet.port(), 5000, 1.5);
    }
    if (want("3")) {
        const Figures scan = run({KORVELCTL, "-H", "127.1.0.0-127.1.249.255", "-p",
                                  std::to_string(closedPort()), "-o", "json", "scan"});
        std::printf("3. scan of 64,000 addresses where nothing listens: %.0f ms, peak %ld KiB "
                    "(goal at most 32768 KiB)\n",
                    scan.ms, scan.peakKiB);
    }
    if (want("4")) {
        const Fleet fleet(1000);
        if (fleet.port() == 0) {
            std::printf("4: no figures (the simulator did not start)\n");
        } else {
            Probe probe(10);
            const Figures watch =
                run({KORVELCTL, "-H",
                     "127.0.5.1:" + std::to_string(probe.port()) + "," + range(999), "-p",
                     std::to_string(fleet.port()), "-o", "json", "watch", "0", "10",
                     "--interval", "1000", "--count", "5"});
            std::printf("4. watch of 1,000 modules, 5 polls a second apart: %.0f ms, CPU %.0f ms "
                        "= %.1f %% of one core (goal at most 10 %%), peak %ld KiB%s\n",
                        watch.ms, watch.cpuMs, 100 * watch.cpuMs / watch.ms, watch.peakKiB,
                        watch.ok ? "" : " FAILED");
            // Each poll's start against its deadline, counted from the first poll's start.
            const auto arrivals = probe.arrivals();
            std::vector<double> late;
            for (std::size_t k = 1; k < arrivals.size(); ++k)
                late.push_back(std::abs(
                    std::chrono::duration<double, std::milli>(arrivals[k] - arrivals[0]).count() -
                    1000.0 * double(k)));
            std::sort(late.begin(), late.end());
            if (late.empty())
                std::printf("   the probe module saw %zu polls\n", arrivals.size());
            else
                std::printf("   one module's polls: %zu, start %.2f ms from their deadlines at the "
                            "median, %.2f ms at most (goal: 5 ms at the median)\n",
                            arrivals.size(), late[late.size() / 2], late.back());
        }
    }
    const Figures idle = run({KORVELCTL, "--version"});
    std::printf("   (for scale: `korvelctl --version` peaks at %ld KiB)\n", idle.peakKiB);
    return 0;
}
