// The address box's text as the link takes it. A dotted quad is four decimal numbers, leading
// zeros allowed: 127.0.0.010 is 127.0.0.10, never the octal 127.0.0.8 the system's resolver
// would make of it. Anything else is a host name and passes unchanged.
#pragma once

#include <QString>

#include <string>

namespace korvel::ui {

std::string hostForLink(const QString& text);

} // namespace korvel::ui
