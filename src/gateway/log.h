// Log lines on stderr, one per event, whole even when several threads write at once; the
// journal takes them from there when systemd runs the gateway.
#pragma once

#include <string_view>

namespace korvel::gateway {

class Log {
public:
    explicit Log(bool verbose = false) : verbose_(verbose) {}
    void line(std::string_view text) const;
    // Frames and other detail that --verbose asks for.
    void detail(std::string_view text) const {
        if (verbose_)
            line(text);
    }
    bool verbose() const { return verbose_; }

private:
    bool verbose_;
};

} // namespace korvel::gateway
