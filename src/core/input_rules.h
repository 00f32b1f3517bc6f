// Rules for what the user types into the window's boxes, and the window's texts that follow
// from them.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

// The integer of a spin box: blanks trimmed; empty gives 0; anything but an optionally signed
// decimal integer gives the box's minimum. The box's bounds are not applied.
int spinBoxValue(std::string_view text, int minimum);

// Start 0..255, count 0..255 and start + count <= 256 keep a range inside the register table.
bool isValidRange(int start, int count);
bool isValidPort(int port);

// The executable's file name without its folder, cut at the first full stop, every letter
// after the first in lower case.
std::string applicationTitle(std::string_view executablePath);

// An error report ends its message with a full stop unless the last character sorts at or
// below '.'.
std::string withFullStop(std::string_view message);

} // namespace korvel
