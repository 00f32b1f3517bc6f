// The simulator library behind a few C functions, so that the C tests drive it in-process.
#include "sim_shim.h"

#include "simulator.h"

#include <memory>

namespace {
// Shared by all the functions below. Apart from sim_start and sim_stop they dereference it
// unchecked, so call them only between those two.
std::unique_ptr<korvel::sim::Simulator> simulator;

korvel::sim::Fault faultNamed(const char* name) {
    // Stays None unless parseFault writes to it; its return value is not looked at.
    korvel::sim::Fault fault = korvel::sim::Fault::None;
    korvel::sim::parseFault(name, fault);
    return fault;
}
} // namespace

extern "C" {

int sim_start(const char* hosts) {
    // A repeated call destroys the previous simulator here, before the new one starts.
    simulator = std::make_unique<korvel::sim::Simulator>();
    if (!hosts)
        return simulator->start("127.0.0.1", 0) ? simulator->port() : 0;
    const auto parsed = korvel::sim::parseHosts(hosts);
    // A failed parse short-circuits, so parsed is dereferenced only when it holds hosts; the
    // caller then gets 0 instead of a port.
    const bool started = parsed && simulator->start(*parsed, 0);
    return started ? simulator->port() : 0;
}

void sim_stop(void) {
    // Does nothing when no simulator exists, so a second stop is harmless.
    simulator.reset();
}

void sim_set_fault(int index, const char* fault) {
    simulator->module(static_cast<std::size_t>(index)).setFault(faultNamed(fault));
}

int sim_fault_share(const char* fault, double percent, unsigned seed) {
    return static_cast<int>(simulator->setFaultShare(faultNamed(fault), percent, seed).size());
}

const char* sim_fault(int index) {
    return korvel::sim::faultName(simulator->module(static_cast<std::size_t>(index)).fault());
}

void sim_set_exception_code(int code) {
    // The cast keeps the low eight bits: 257 becomes 1.
    simulator->setExceptionCode(static_cast<std::uint8_t>(code));
}

void sim_set_pause_ms(int ms) {
    simulator->setPauseMs(ms);
}

int sim_connections(int index) {
    return simulator->module(static_cast<std::size_t>(index)).connections();
}

uint16_t sim_register(int index, int reg) {
    // Both numbers must be non-negative, as the cast turns -1 into the largest size_t.
    return simulator->module(static_cast<std::size_t>(index)).registers()[static_cast<std::size_t>(reg)];
}

void sim_set_register(int index, int reg, uint16_t value) {
    simulator->module(static_cast<std::size_t>(index)).setRegister(reg, value);
}

int sim_restarts(int index) {
    return simulator->module(static_cast<std::size_t>(index)).restarts();
}

} // extern "C"
