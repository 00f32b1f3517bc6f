// korvel-sim: a simulated Korvel module on a loopback port, for trying the tool without one.
#include "simulator.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int) {
    stopRequested = 1;
}

int usage() {
    std::cerr << "usage: korvel-sim [--host 127.0.0.1] [--port 502] [--fault NAME] [--pause MS]\n"
                 "faults: none late pieces silent close reset oversize exception\n"
                 "        wrong-function short\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 502;
    auto fault = korvel::sim::Fault::None;
    int pauseMs = 500;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage();
        const std::string value = argv[++i];
        if (arg == "--host")
            host = value;
        else if (arg == "--port")
            port = std::atoi(value.c_str());
        else if (arg == "--pause")
            pauseMs = std::atoi(value.c_str());
        else if (arg != "--fault" || !korvel::sim::parseFault(value, fault))
            return usage();
    }

    korvel::sim::Simulator simulator(&std::cout);
    simulator.setFault(fault);
    simulator.setPauseMs(pauseMs);
    std::string error;
    if (!simulator.start(host, port, &error)) {
        std::cerr << "korvel-sim: cannot listen on " << host << ":" << port << ": " << error
                  << "\n";
        return 1;
    }
    std::cout << "korvel-sim listening on " << host << ":" << simulator.port()
              << " (fault: " << korvel::sim::faultName(fault) << ")" << std::endl;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    while (!stopRequested)
        ::pause();
    simulator.stop();
    return 0;
}
