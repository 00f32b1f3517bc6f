// Log lines of kinds that can come in floods (refused connections, refused commands, clients let
// go for misbehaving): the first of a kind in an interval is logged whole, the rest counted and
// logged as one line when the interval ends, so that a flood cannot flood the journal.
#pragma once

#include "log.h"

#include <asio.hpp>

#include <chrono>
#include <map>
#include <string>

namespace korvel::gateway {

inline constexpr std::chrono::milliseconds kNoticeInterval{60000};

class Notices {
public:
    // `what` names the source in the summary line: "Modbus", "MQTT".
    Notices(asio::io_context& io, const Log& log, std::string what,
            std::chrono::milliseconds interval = kNoticeInterval);
    // On the io thread.
    void notice(const std::string& kind, const std::string& text);
    // The counts not yet logged, now (at a stop).
    void flush();

private:
    const Log& log_;
    std::string what_;
    std::chrono::milliseconds interval_;
    std::map<std::string, std::size_t> unlogged_;
    asio::steady_timer timer_;
    bool waiting_ = false;
};

} // namespace korvel::gateway
