/*
 * One map serves both as the record of the kinds already logged in this interval and as the count
 * of what was held back, and one timer, started by the interval's first line, ends it for every
 * kind at once.
 */
#include "notices.h"

namespace korvel::gateway {

Notices::Notices(asio::io_context& io, const Log& log, std::string what,
                 std::chrono::milliseconds interval)
    : log_(log), what_(std::move(what)), interval_(interval), timer_(io) {}

void Notices::notice(const std::string& kind, const std::string& text) {
    // A kind at count 0 has been logged once with nothing held back, so flush() skips it.
    const auto [at, first] = unlogged_.try_emplace(kind, 0);
    if (!first) {
        ++at->second;
        return;
    }
    log_.line(text);
    if (waiting_)
        return;
    waiting_ = true;
    timer_.expires_after(interval_);
    timer_.async_wait([this](asio::error_code error) {
        if (error)
            return;
        waiting_ = false;
        flush();
    });
}

void Notices::flush() {
    for (const auto& [kind, count] : unlogged_)
        if (count > 0)
            log_.line(what_ + ": " + std::to_string(count) + " more (" + kind + ") in the last " +
                      std::to_string(interval_.count() / 1000) + " s");
    unlogged_.clear();
    if (waiting_) {
        waiting_ = false;
        timer_.cancel();
    }
}

} // namespace korvel::gateway
