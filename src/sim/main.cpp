// korvel-sim: simulated Korvel modules on loopback, one or a whole fleet, for trying the tool
// and scripts without a module.
#include "address.h"
#include "decimal.h"
#include "help_format.h"
#include "line_output.h"
#include "shown.h"
#include "simulator.h"
#include "slash_help.h"

#include <CLI/CLI.hpp>
#include <asio.hpp>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

using namespace korvel;

namespace {

std::string loopbackAddress(const std::string& text) {
    const auto address = parseDottedQuad(text);
    if (!address)
        return quote(text) + " is not an IPv4 address";
    if (!isLoopback(*address))
        return quote(text) + " is not on loopback: the simulator listens on 127.x.x.x only";
    return {};
}

// What starting one module takes at most: the signal set's pipe, two event loops with an epoll,
// an event and a timer descriptor each, a listening socket and the first connections.
constexpr int kStartDescriptors = 16;

// Whether the process may open `count` more files, tried before anything is made: the message is
// then the same whichever step would run out first, and nothing half-made is taken apart.
std::error_code descriptorsLeft([[maybe_unused]] int count) {
    std::error_code error;
#ifndef _WIN32
    std::vector<int> opened;
    while (static_cast<int>(opened.size()) < count) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = std::error_code(errno, std::generic_category());
            break;
        }
        opened.push_back(fd);
    }
    for (const int fd : opened)
        ::close(fd);
#endif
    return error;
}

// Refuses anything but a whole number in [low, high], naming what it got.
CLI::Validator wholeNumber(long low, long high) {
    return CLI::Validator(
        [low, high](const std::string& text) -> std::string {
            const auto value = decimalIn(text, low, high);
            return value ? std::string() : value.error().text;
        },
        std::to_string(low) + ".." + std::to_string(high));
}

// Serves until Ctrl+C or SIGTERM; the exit code.
int serve(const std::vector<std::string>& hosts, int port, sim::Fault fault, double faulty,
          std::uint32_t seed, int pauseMs, bool quiet) {
    // Asio's signal set works the same with POSIX signals and Windows console events. Made
    // first: with too few descriptors for it the simulator never says it listens.
    asio::io_context io;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // Nobody may be reading what is printed: the modules hand it on and serve on.
    auto lines = std::make_unique<sim::LineOutput>(stdout);
    std::ostream out(lines.get());
    sim::Simulator simulator(quiet ? nullptr : &out);
    simulator.setPauseMs(pauseMs);
    std::string error;
    if (!simulator.start(hosts, port, &error)) {
        std::cerr << "korvel-sim: cannot listen on port " << port << ": " << error << "\n";
        return 1;
    }
    const auto chosen = simulator.setFaultShare(fault, faulty, seed);
    if (hosts.size() == 1) {
        // A share of one module that rounds to none leaves it without the fault.
        out << "korvel-sim listening on " << hosts[0] << ":" << simulator.port()
            << " (fault: " << sim::faultName(chosen.empty() ? sim::Fault::None : fault) << ")"
            << std::endl;
    } else {
        out << "korvel-sim listening on " << hosts.size() << " addresses, " << hosts.front()
            << " to " << hosts.back() << ", port " << simulator.port() << std::endl;
        if (fault != sim::Fault::None) {
            out << "fault " << sim::faultName(fault) << " on " << chosen.size() << " of "
                << hosts.size() << " (seed " << seed << "):";
            for (const std::size_t index : chosen)
                out << " " << hosts[index];
            out << std::endl;
        }
    }

    signals.async_wait([](const asio::error_code&, int) {});
    io.run();
    simulator.stop();
    // An output still stuck after a second is given up: flushing into it would never end.
    if (!lines->close(std::chrono::seconds(1)))
        std::_Exit(0);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    korvel::windows::acceptSlashHelp(argc, argv);
    CLI::App app{"A simulated Korvel module, or a fleet of them, on loopback addresses. Prints "
                 "every request and answer in hex. Ends on Ctrl+C.",
                 "korvel-sim"};
    korvel::cli::setUpApp(app);
    std::string host = "127.0.0.1";
    std::string range;
    int port = 502;
    std::string faultText = "none";
    double faulty = 100;
    std::uint32_t seed = 1;
    int pauseMs = 500;
    bool quiet = false;

    auto* hostOption = app.add_option("--host", host, "the module's loopback address")
                           ->check(CLI::Validator(loopbackAddress, "ADDRESS"))
                           ->capture_default_str();
    auto* hostsOption =
        app.add_option("--hosts", range,
                       "a module on every address of RANGE, all on --port: 127.0.1.1-127.0.4.232, "
                       "one address, or a comma list of either; loopback only")
            ->type_name("RANGE")
            ->excludes(hostOption);
    app.add_option("-p,--port", port, "the TCP port; 0 takes a free one")
        ->check(wholeNumber(0, 65535))
        ->capture_default_str();
    auto* faultOption = app.add_option("--fault", faultText, "misbehave on purpose")
                            ->check(CLI::IsMember(sim::faultNames()))
                            ->capture_default_str();
    app.add_option("--faulty", faulty, "the share of the modules that have the fault, in percent")
        ->check(CLI::Validator(
            [](const std::string& text) -> std::string {
                char* end = nullptr;
                const double value = std::strtod(text.c_str(), &end);
                // NaN passes every comparison with a bound, so it is named here.
                if (text.empty() || *end != '\0' || !std::isfinite(value) || value < 0 ||
                    value > 100)
                    return quote(text) + " is not a share from 0 to 100";
                return {};
            },
            "0..100"))
        ->needs(faultOption)
        ->capture_default_str();
    app.add_option("--seed", seed, "chooses which modules are faulty, the same for the same seed")
        ->capture_default_str();
    app.add_option("--pause", pauseMs, "the pauses of 'late' and 'pieces', in milliseconds")
        ->check(wholeNumber(0, 600000))
        ->capture_default_str();
    app.add_flag("-q,--quiet", quiet, "print no requests and answers");
    app.set_version_flag("--version",
                         "korvel-sim " KORVEL_VERSION "\n" KORVEL_COPYRIGHT "\n" KORVEL_LICENCE);
    app.footer("Exit status: 0 after Ctrl+C or SIGTERM, 1 when it cannot start or listen (too "
               "few open files, say), 2 for bad options.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error);
        return code == 0 ? 0 : 2;
    }

    // One spelling for the address, as the listening line and the fleet's names give it.
    std::vector<std::string> hosts{dottedQuad(parseDottedQuad(host).value_or(0))};
    if (hostsOption->count() > 0) {
        auto parsed = sim::parseHosts(range);
        if (!parsed) {
            std::cerr << "korvel-sim: --hosts: " << parsed.error().text << "\n";
            return 2;
        }
        hosts = std::move(*parsed);
    }
    sim::Fault fault = sim::Fault::None;
    sim::parseFault(faultText, fault);
    if (const std::error_code error = descriptorsLeft(kStartDescriptors)) {
        std::cerr << "korvel-sim: cannot start: " << sim::startError(error) << "\n";
        return 1;
    }
    try {
        return serve(hosts, port, fault, faulty, seed, pauseMs, quiet);
    } catch (const std::system_error& error) {
        // The descriptors counted above were taken in the meantime, or some other resource ran
        // out.
        std::cerr << "korvel-sim: cannot start: " << sim::startError(error.code()) << "\n";
        return 1;
    }
}
