// Times as every front end writes them: RFC 3339 in UTC.
#pragma once

#include <chrono>
#include <string>

namespace korvel::client {

// 2026-12-16T12:00:00Z, or with milliseconds 2026-12-16T12:00:00.123Z.
std::string utcTime(std::chrono::system_clock::time_point when, bool milliseconds = false);

} // namespace korvel::client
