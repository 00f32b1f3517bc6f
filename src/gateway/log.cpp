/*
 * Builds each log line complete in memory, then writes and flushes it to stderr under one mutex
 * shared by every Log.
 */
#include "log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace korvel::gateway {

void Log::line(std::string_view text) const {
    static std::mutex mutex;
    std::string whole = "korvel-gateway: ";
    whole.append(text);
    whole += '\n';
    const std::lock_guard lock(mutex);
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    std::fflush(stderr);
}

} // namespace korvel::gateway
