// The address box's text as the link takes it. A dotted quad is four decimal numbers, leading
// zeros allowed: 127.0.0.010 is 127.0.0.10, never the octal 127.0.0.8 the system's resolver
// would make of it. Anything else is a host name and passes unchanged.
#pragma once

#include <QString>

#include <string>

namespace korvel::ui {

std::string hostForLink(const QString& text);

} // namespace korvel::ui

namespace korvel::ui {

class WindowWait;

struct HostLookup {
    enum Outcome { Found, NotFound, Abandoned } outcome = NotFound;
    std::string address; // dotted IPv4, when found
    int elapsedMs = 0;
};

// Turns a host name into an IPv4 address on a thread of its own while the window keeps painting
// through `wait`: a resolver that does not answer holds the window no longer than `limitMs`,
// and a close request ends the lookup at once. An address passes through without a lookup.
HostLookup lookUpWithin(const std::string& host, int limitMs, WindowWait& wait);

} // namespace korvel::ui
