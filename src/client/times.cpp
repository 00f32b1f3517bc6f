/*
 * Formats a time point as UTC text ending in Z, splitting it into whole seconds for the calendar
 * functions and a remainder for the optional milliseconds.
 */
#include "times.h"

#include <cstdio>
#include <ctime>

namespace korvel::client {

std::string utcTime(std::chrono::system_clock::time_point when, bool milliseconds) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
    // Floor, so that a time before 1970 keeps its digits right.
    const auto whole = std::chrono::floor<std::chrono::seconds>(ms);
    const std::time_t seconds = static_cast<std::time_t>(whole.count());
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[40];
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // The floor keeps the remainder within 0..999: at -1 ms the whole part is -1 s and the digits
    // are 999.
    if (milliseconds)
        length += static_cast<std::size_t>(
            std::snprintf(text + length, sizeof text - length, ".%03d", int((ms - whole).count())));
    std::snprintf(text + length, sizeof text - length, "Z");
    return text;
}

} // namespace korvel::client
