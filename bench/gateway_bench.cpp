// korvel-gateway's figures, printed, never judged: nothing here fails.
//   1. a Modbus read of 10 registers through the gateway (libmodbus, one connection kept) beside
//      the same read straight from the module (the client layer's own exchange): medians, ratio;
//      then the same with the MQTT bridge polling 1,000 other modules every second beside it
//   2. 100 Modbus clients, each reading 100 modules through one gateway as fast as they answer:
//      requests lost or answered with another module's values, the gateway's CPU and peak memory
//   3. the MQTT bridge polling 1,000 modules every second into a mosquitto of its own: the
//      gateway's share of one core and its memory, sampled over the run
//   4. a module that does not answer: how long exception 0B takes against the request time
//      limit, bridge off and on
//   5. 60 Modbus clients keeping 10 modules busy: how long a changed register takes to reach
//      MQTT, against the bridge's poll interval
// Usage: gateway_bench [1|2|3|4|5...] [--seconds N] (all, and 60 s for 3, when none is named).
// The modules are simulated in this process on loopback only (127.0.3.x, 127.0.4.1 onward).
#include "gateway_process.h"
#include "session.h"
#include "simulator.h"

#include <modbus.h>
#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// Takes its own copy to sort, so the caller's samples keep their order. There must be at least one
// sample. With an even count it gives the upper of the two middle values: of 1,000 samples, index
// 500, the 501st smallest.
double medianMs(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// The process's user and system time in seconds, and its peak and current resident memory.
struct Usage {
    double cpuSeconds = 0;
    long peakKiB = 0, rssKiB = 0;
};

// Reads the kernel's text files under /proc, so it has to be called while the process is still
// running: the callers sample before gateway_stop.
Usage usageOf(pid_t pid) {
    Usage usage;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses as the second field and may itself hold spaces or
    // parentheses. Searching for the last ')' and stepping over it and the space puts the stream
    // at field 3, which is why the count below starts at 3.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int k = 3; fields >> field; ++k) {
        // Fields 14 and 15 are user and system time in clock ticks; nothing after them is needed.
        if (k == 14)
            user = std::stoull(field);
        if (k == 15) {
            system = std::stoull(field);
            break;
        }
    }
    // Ticks to seconds: at 100 ticks a second, 230 user and 20 system ticks give 2.5 s.
    usage.cpuSeconds =
        static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    while (std::getline(status, line)) {
        // Six characters are the label with its colon; stol skips the blanks after it and stops at
        // the unit.
        if (line.rfind("VmHWM:", 0) == 0)
            usage.peakKiB = std::stol(line.substr(6));
        if (line.rfind("VmRSS:", 0) == 0)
            usage.rssKiB = std::stol(line.substr(6));
    }
    return usage;
}

// The pointers in argv lead into args, the function's own copy, so they hold only until it
// returns. On false the callers leave without calling gateway_stop.
bool startGateway(gateway& g, std::vector<std::string> args) {
    std::vector<const char*> argv;
    for (const std::string& arg : args)
        argv.push_back(arg.c_str());
    // The list ends with a null pointer, as an argv does.
    argv.push_back(nullptr);
    if (gateway_start(&g, argv.data()) != 0) {
        std::fprintf(stderr, "the gateway did not start:\n%s\n", gateway_log(&g));
        return false;
    }
    return true;
}

// Returns a connected context that the caller must close and free, or null when the connection
// fails. The unit is the module's place in the gateway's host list, counted from 1.
modbus_t* connectTo(int port, int unit) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_slave(ctx, unit);
    // Thirty seconds is far beyond the times measured here, so a slow answer shows up as a long
    // time and not as a failed read.
    modbus_set_response_timeout(ctx, 30, 0);
    if (modbus_connect(ctx) != 0) {
        modbus_free(ctx);
        return nullptr;
    }
    return ctx;
}

// A mosquitto of this run's own on a free loopback port.
struct Broker {
    Broker() {
        // mkdtemp writes the real name into the array in place. If it fails, pid stays -1 and the
        // destructor has no process to stop.
        if (!mkdtemp(folder))
            return;
        config = std::string(folder) + "/mosquitto.conf";
        // Between 20000 and 39999, from this process's id: id 45678 gives port 25678. Runs side by
        // side differ unless their ids are equal modulo 20000.
        port = 20000 + static_cast<int>(getpid() % 20000);
        // The stream is a temporary, closed at the end of this statement, so the whole
        // configuration is written before the fork. Started as root, mosquitto switches to the
        // account on the user line.
        std::ofstream(config) << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
                              << "persistence false\nuser "
                              << (getenv("USER") ? getenv("USER") : "root") << "\n";
        pid = fork();
        if (pid == 0) {
            // The child leaves through _exit, which neither flushes the stdio buffers copied from
            // the parent nor runs its exit handlers.
            if (!std::freopen("/dev/null", "w", stderr))
                _exit(127);
            execl("/usr/sbin/mosquitto", "mosquitto", "-c", config.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        // Gives the broker time to open its listener before anything connects.
        usleep(300000);
    }
    ~Broker() {
        if (pid > 0) {
            // The process is waited for before its configuration goes, and the file goes before
            // the folder, as rmdir removes only an empty one.
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        unlink(config.c_str());
        rmdir(folder);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    char folder[32] = "/tmp/gateway-bench-XXXXXX";
    std::string config;
    int port = 0;
    pid_t pid = -1;
};

// 1,000 modules for the bridge to poll beside the module measured.
constexpr const char* kPolledHosts = "127.0.4.1-127.0.7.232";

// Times the same ten registers by two paths, straight and through the gateway, against one
// simulated module. With the bridge on, a second simulator on a port of its own plays the polled
// modules, so that load does not come from the measured module's simulator.
void latency(bool withBridge) {
    korvel::client::raiseOpenFileLimit();
    korvel::sim::Simulator sim, polled;
    if (!sim.start("127.0.3.1", 0))
        return;
    const std::string port = std::to_string(sim.port());
    // Stays empty without the bridge, so no broker process runs beside the plain measurement.
    std::optional<Broker> broker;
    std::vector<std::string> args{"-H", "127.0.3.1", "-p", port, "--modbus", "127.0.0.1:0"};
    if (withBridge) {
        std::string error;
        if (!polled.start(*korvel::sim::parseHosts(kPolledHosts), 0, &error)) {
            std::fprintf(stderr, "simulator: %s\n", error.c_str());
            return;
        }
        broker.emplace();
        // The measured module carries its own port because -p names the polled simulator's. It
        // stays first in the list, so it is unit 1 with and without the bridge.
        args = {"-H", "127.0.3.1:" + port + "," + kPolledHosts, "-p", std::to_string(polled.port()),
                "--modbus", "127.0.0.1:0", "--mqtt", broker->address(), "--interval", "1000"};
    }
    gateway g{};
    if (!startGateway(g, args))
        return;
    if (withBridge)
        sleep(3); // past the first polls, which connect to every module at once
    constexpr int kReads = 1000;
    const korvel::client::Target target{"127.0.3.1", sim.port()};
    const korvel::client::Command read10 = korvel::client::readRange(0, 10);
    modbus_t* ctx = connectTo(g.port, 1);
    std::vector<double> direct, through;
    int failed = 0;
    // Interleaved, so that a busy moment of the machine falls on both alike.
    for (int k = 0; k < kReads; ++k) {
        auto start = Clock::now();
        // A failed read still adds its time to the samples; failures of both paths go into one
        // count.
        failed += korvel::client::run(read10, target).ok() ? 0 : 1;
        direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::uint16_t values[10];
        start = Clock::now();
        // libmodbus returns the number of registers read, or -1 on an error.
        failed += modbus_read_registers(ctx, 0, 10, values) == 10 ? 0 : 1;
        through.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    modbus_close(ctx);
    modbus_free(ctx);
    gateway_stop(&g, SIGTERM);
    const double d = medianMs(direct), t = medianMs(through);
    std::printf("1. read of 10 registers%s, median of %d: straight %.3f ms, through the gateway "
                "%.3f ms, ratio %.2f (%d failed)\n",
                withBridge ? " with the bridge polling 1,000 modules" : "", kReads, d, t, t / d,
                failed);
}

// Gives every module its own register values, so that an answer from the wrong module can be told
// from a right one.
void manyClients() {
    constexpr int kClients = 100, kModules = 100, kRounds = 5;
    korvel::sim::Simulator sim;
    std::string error;
    const auto hosts = *korvel::sim::parseHosts("127.0.3.1-127.0.3.100");
    if (!sim.start(hosts, 0, &error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return;
    }
    // Module 37 holds 3700 to 3709. Ten registers fit within the step of 100, so no two modules
    // share a value, and the highest, 9909, fits in 16 bits.
    for (int m = 0; m < kModules; ++m)
        for (int r = 0; r < 10; ++r)
            sim.module(static_cast<std::size_t>(m))
                .setRegister(r, static_cast<std::uint16_t>(m * 100 + r));
    gateway g{};
    if (!startGateway(g, {"-H", "127.0.3.1-127.0.3.100", "-p", std::to_string(sim.port()),
                          "--modbus", "127.0.0.1:0", "--max-clients", "200", "--queue", "100"}))
        return;
    // Taken once the gateway is up, so its start-up is left out of the CPU figure. The peak memory
    // printed below does cover the start.
    const Usage before = usageOf(g.pid);
    std::atomic<long> wrong{0}, failed{0};
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    // The index is captured by value: the loop changes it while the threads already run.
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            modbus_t* ctx = connectTo(g.port, 1);
            if (!ctx) {
                // A client without a connection counts all its 500 reads as failed, in keeping
                // with the total of 50,000.
                failed += kModules * kRounds;
                return;
            }
            for (int round = 0; round < kRounds; ++round)
                for (int k = 0; k < kModules; ++k) {
                    // Each client starts at its own module and goes round the ring: client 98
                    // reads 98, 99, 0, 1 and so on. While they keep pace, no two ask for the same
                    // module.
                    const int module = (c + k) % kModules;
                    modbus_set_slave(ctx, module + 1);
                    std::uint16_t values[10];
                    if (modbus_read_registers(ctx, 0, 10, values) != 10)
                        ++failed;
                    else if (values[0] != module * 100 || values[9] != module * 100 + 9)
                        ++wrong;
                }
            modbus_close(ctx);
            modbus_free(ctx);
        });
    for (std::thread& client : clients)
        client.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const Usage after = usageOf(g.pid);
    gateway_stop(&g, SIGTERM);
    const int total = kClients * kModules * kRounds;
    std::printf("2. %d clients x %d modules, %d reads in %.1f s (%.0f a second): %ld failed, %ld "
                "with another module's values; the gateway used %.1f s of CPU (%.0f %% of one "
                "core), peak memory %ld KiB\n",
                kClients, kModules, total, seconds, total / seconds, failed.load(), wrong.load(),
                after.cpuSeconds - before.cpuSeconds,
                100 * (after.cpuSeconds - before.cpuSeconds) / seconds, after.peakKiB);
}

// Expects at least 6 seconds, which main ensures, so that the step below is a true sixth, rounded
// down.
void bridge(int seconds) {
    korvel::client::raiseOpenFileLimit();
    korvel::sim::Simulator sim;
    std::string error;
    // Three full blocks of 256 and 232 more: 1,000 addresses.
    const auto hosts = *korvel::sim::parseHosts("127.0.4.1-127.0.7.232");
    if (!sim.start(hosts, 0, &error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return;
    }
    Broker broker;
    gateway g{};
    if (!startGateway(g, {"-H", "127.0.4.1-127.0.7.232", "-p", std::to_string(sim.port()),
                          "--modbus", "127.0.0.1:0", "--mqtt", broker.address(), "--interval",
                          "1000"}))
        return;
    std::printf("3. bridge over %zu modules polled every 1000 ms for %d s:\n", hosts.size(),
                seconds);
    // The first polls connect to every module at once; the figures start after them.
    sleep(5);
    Usage last = usageOf(g.pid);
    const Usage first = last;
    // 60 s gives six samples 10 s apart. 65 s gives the same six, and the last 5 s are not run.
    const int step = std::max(1, seconds / 6);
    for (int t = step; t <= seconds; t += step) {
        sleep(static_cast<unsigned>(step));
        const Usage now = usageOf(g.pid);
        // CPU time used since the last sample over the nominal step: 0.5 s in 10 s is 5 %.
        std::printf("   after %3d s: %5.1f %% of one core, resident %ld KiB\n", t,
                    100 * (now.cpuSeconds - last.cpuSeconds) / step, now.rssKiB);
        std::fflush(stdout);
        last = now;
    }
    // The divisor is the time really sampled: for 65 s and a step of 10, 65 - 5 = 60.
    std::printf("   over the run: %.1f %% of one core; resident %ld KiB at the start of the "
                "figures, %ld KiB at the end, peak %ld KiB\n",
                100 * (last.cpuSeconds - first.cpuSeconds) / (seconds - seconds % step),
                first.rssKiB, last.rssKiB, last.peakKiB);
    // Every module answered every poll unless the log says otherwise.
    std::size_t silent = 0;
    // Moving on by one character keeps the same match from being found again. This counts
    // messages, so a module reported twice counts twice.
    for (const char* at = gateway_log(&g); (at = std::strstr(at, "does not answer")); ++at)
        ++silent;
    std::printf("   modules reported not answering: %zu\n", silent);
    gateway_stop(&g, SIGTERM);
}

void silentModule(bool withBridge) {
    korvel::sim::Simulator sim;
    if (!sim.start(*korvel::sim::parseHosts("127.0.3.1-127.0.3.2"), 0))
        return;
    sim.module(0).setFault(korvel::sim::Fault::Silent);
    std::optional<Broker> broker;
    std::vector<std::string> args{"-H", "127.0.3.1-127.0.3.2", "-p", std::to_string(sim.port()),
                                  "--modbus", "127.0.0.1:0"};
    if (withBridge) {
        broker.emplace();
        // At 100 ms, several polls fall due within one 400 ms request limit, so the bridge keeps
        // turning to the silent module while the client waits for it.
        args.insert(args.end(), {"--mqtt", broker->address(), "--interval", "100"});
    }
    gateway g{};
    if (!startGateway(g, args))
        return;
    constexpr int kReads = 40;
    modbus_t* ctx = connectTo(g.port, 1);
    std::vector<double> took;
    int other = 0;
    // Without a connection no read is made, and the function ends below without a figure, after
    // the gateway is stopped.
    for (int k = 0; k < kReads && ctx; ++k) {
        std::uint16_t value;
        const auto start = Clock::now();
        // EMBXGTAR is libmodbus's errno for exception 0B. errno means something only after a -1,
        // hence the order of the tests. Any other outcome, a successful read included, goes into
        // the count of other answers.
        const bool gtar = modbus_read_registers(ctx, 0, 1, &value) == -1 && errno == EMBXGTAR;
        took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        other += gtar ? 0 : 1;
    }
    if (ctx) {
        modbus_close(ctx);
        modbus_free(ctx);
    }
    gateway_stop(&g, SIGTERM);
    if (took.empty())
        return;
    const double worst = *std::max_element(took.begin(), took.end());
    // The limit of 400 ms is written here, not asked of the gateway, so the two must be kept
    // equal. A worst read of 412.3 ms prints as +12.3.
    std::printf("4. a silent module%s, %d reads: exception 0B after %.1f ms (median), %.1f ms at "
                "most, against a request limit of 400 ms (+%.1f ms); %d other answers\n",
                withBridge ? " with the bridge polling it every 100 ms" : "", kReads,
                medianMs(took), worst, worst - 400, other);
}

// What the bridge publishes: each module's register 100 and when it arrived.
struct StateWatch {
    // Guards the map, which mosquitto's thread fills while busyModules looks into it.
    std::mutex mutex;
    std::map<std::string, std::pair<int, Clock::time_point>> seen;
};

void busyModules() {
    constexpr int kClients = 60, kModules = 10, kChanges = 20, kIntervalMs = 1000;
    korvel::sim::Simulator sim;
    if (!sim.start(*korvel::sim::parseHosts("127.0.3.1-127.0.3.10"), 0))
        return;
    Broker broker;
    gateway g{};
    if (!startGateway(g, {"-H", "127.0.3.1-127.0.3.10", "-p", std::to_string(sim.port()),
                          "--modbus", "127.0.0.1:0", "--mqtt", broker.address(), "--base", "bench",
                          "--interval", std::to_string(kIntervalMs), "--max-clients", "100"}))
        return;
    mosquitto_lib_init();
    // The client holds this object's address, so it must outlive the client's network thread,
    // which is stopped before the function returns.
    StateWatch watch;
    mosquitto* client = mosquitto_new(nullptr, true, &watch);
    // Runs on mosquitto's thread. A C callback cannot capture, so the state comes in through the
    // user pointer given to mosquitto_new.
    mosquitto_message_callback_set(client, [](mosquitto*, void* self, const mosquitto_message* m) {
        auto* watch = static_cast<StateWatch*>(self);
        // The payload has no terminating zero, so its length is passed. The last argument makes
        // bad JSON a discarded value instead of an exception, which must not pass through the C
        // library.
        const auto body = nlohmann::json::parse(
            std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)),
            nullptr, false);
        if (body.is_discarded() || !body.contains("registers"))
            return;
        const std::lock_guard lock(watch->mutex);
        // Taking element 100 as register 100 relies on an array that starts at register 0 and has
        // at least 101 entries.
        watch->seen[m->topic] = {body["registers"][100].get<int>(), Clock::now()};
    });
    mosquitto_connect(client, "127.0.0.1", broker.port, 30);
    mosquitto_subscribe(client, nullptr, "bench/+/state", 1);
    mosquitto_loop_start(client);
    std::atomic<bool> stop{false};
    std::atomic<long> served{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            // Six clients to each module: client 23 reads unit 4.
            modbus_t* ctx = connectTo(g.port, c % kModules + 1);
            while (ctx && !stop) {
                std::uint16_t values[10];
                served += modbus_read_registers(ctx, 0, 10, values) == 10 ? 1 : 0;
            }
            if (ctx) {
                modbus_close(ctx);
                modbus_free(ctx);
            }
        });
    // Longer than one poll interval, so the clients are busy and first states can arrive before
    // the first change.
    sleep(2);
    std::vector<double> delays;
    for (int change = 1; change <= kChanges; ++change) {
        const int module = change % kModules;
        const std::string topic = "bench/127.0.3." + std::to_string(module + 1) + "/state";
        sim.module(static_cast<std::size_t>(module)).setRegister(100, static_cast<std::uint16_t>(change));
        const auto set = Clock::now();
        for (;;) {
            {
                const std::lock_guard lock(watch.mutex);
                const auto found = watch.seen.find(topic);
                if (found != watch.seen.end() && found->second.first == change) {
                    // Uses the arrival time noted by the callback, so the 2 ms pause between looks
                    // adds nothing to the delay.
                    delays.push_back(
                        std::chrono::duration<double, std::milli>(found->second.second - set).count());
                    break;
                }
            }
            // A change not seen within 30 s is entered as 30,000 ms, so it shows in the worst
            // figure and the run goes on.
            if (Clock::now() - set > std::chrono::seconds(30)) {
                delays.push_back(30000);
                break;
            }
            // Slept with the lock released, so the callback can store new states.
            usleep(2000);
        }
    }
    // The clients are joined while the gateway still runs, so their last reads can finish.
    stop = true;
    for (std::thread& thread : clients)
        thread.join();
    // Forced, because the client never disconnects and an unforced stop would wait for that. The
    // thread must end before the client is destroyed.
    mosquitto_loop_stop(client, true);
    mosquitto_destroy(client);
    gateway_stop(&g, SIGTERM);
    const double worst = *std::max_element(delays.begin(), delays.end());
    std::printf("5. %d Modbus clients on %d modules (%ld reads served): a changed register reached "
                "MQTT after %.0f ms (median), %.0f ms at most, %.2f x the poll interval of %d ms\n",
                kClients, kModules, served.load(), medianMs(delays), worst, worst / kIntervalMs,
                kIntervalMs);
}

} // namespace

int main(int argc, char** argv) {
    // Writing to a connection the other side has closed then returns an error instead of ending
    // the whole run.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> parts;
    int seconds = 60;
    for (int k = 1; k < argc; ++k) {
        // The option's value is taken with it, so --seconds 30 alone leaves the list empty and
        // every figure runs. Text that is not a number reads as 0 and is raised to 6.
        if (std::strcmp(argv[k], "--seconds") == 0 && k + 1 < argc)
            seconds = std::max(6, std::atoi(argv[++k]));
        else
            parts.emplace_back(argv[k]);
    }
    auto wanted = [&](const char* part) {
        return parts.empty() || std::find(parts.begin(), parts.end(), part) != parts.end();
    };
    if (wanted("1")) {
        latency(false);
        latency(true);
    }
    if (wanted("2"))
        manyClients();
    if (wanted("3"))
        bridge(seconds);
    if (wanted("4")) {
        silentModule(false);
        silentModule(true);
    }
    if (wanted("5"))
        busyModules();
    return 0;
}
