// The ways the module or the network can fail, each set up over loopback: a simulator fault, a
// port where nothing listens, or a name that does not resolve. The client's table runs every
// command against them, the window's table what it makes of each.
#pragma once

#include "simulator.h"
#include "support.h"

namespace test {

enum class Network { Simulator, Refused, Unresolvable };

// The simulator's pause for late answers and between pieces.
inline constexpr int kPauseMs = 100;

struct FaultCase {
    const char* name;
    korvel::sim::Fault fault;
    Network network;
};

inline constexpr FaultCase kFaults[] = {
    {"answer", korvel::sim::Fault::None, Network::Simulator},
    {"late answer", korvel::sim::Fault::Late, Network::Simulator},
    {"pieces", korvel::sim::Fault::Pieces, Network::Simulator},
    {"nothing", korvel::sim::Fault::Silent, Network::Simulator},
    {"close at once", korvel::sim::Fault::CloseAtOnce, Network::Simulator},
    {"reset after the request", korvel::sim::Fault::Reset, Network::Simulator},
    {"more than 1024 bytes", korvel::sim::Fault::Oversize, Network::Simulator},
    {"exception answer", korvel::sim::Fault::Exception, Network::Simulator},
    {"wrong function code", korvel::sim::Fault::WrongFunction, Network::Simulator},
    {"short answer", korvel::sim::Fault::ShortAnswer, Network::Simulator},
    {"refused", korvel::sim::Fault::None, Network::Refused},
    {"unresolvable name", korvel::sim::Fault::None, Network::Unresolvable},
};

// The limits a case runs under. Only a silent module has to wait out its answer limit, which is
// short for it; every other case gets limits far past limitMs, so that one which waited a limit
// where it should have ended on its own (at a close, a reset, a refused connect, the rest of an
// answer) cannot pass, however slowly a loaded machine runs.
inline korvel::client::Limits limitsFor(const FaultCase& fault) {
    if (fault.network == Network::Simulator && fault.fault == korvel::sim::Fault::Silent)
        return kShortLimits;
    constexpr std::chrono::milliseconds kLong{60000};
    return {.connect = kLong, .answer = kLong, .collect = kLong};
}

// How long a command may take against any case under limitsFor: generous for a loaded machine,
// far short of the long limits.
inline int limitMs(const FaultCase&) {
    return 15000;
}

} // namespace test
