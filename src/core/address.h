// IPv4 addresses as a technician types them: four decimal numbers 0..255 with dots between.
// The window, korvelctl, the link and the simulator all read addresses through this file, so
// that one text never means two different modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// The address in host order. Each octet is one to three decimal digits, and leading zeros are
// decimal ("010" is 10, not octal 8). Nothing for any other text: the system's other forms
// ("127.1", "0x7f.0.0.1", "2130706433"), an octet above 255, blanks, a trailing dot.
std::optional<std::uint32_t> parseDottedQuad(std::string_view text);

// True for a text the system's resolver would take for an address in one of its own forms
// rather than a name: its last label (after a trailing dot is dropped) is a number, decimal or
// 0x. No host name ends that way, so such a text that is not a dotted quad names nothing and
// must never reach a lookup.
bool looksLikeAddress(std::string_view text);

// The one spelling of an address: no leading zeros.
std::string dottedQuad(std::uint32_t address);

inline bool isLoopback(std::uint32_t address) {
    return address >> 24 == 127;
}

} // namespace korvel
