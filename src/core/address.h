// IPv4 addresses as a technician types them: four decimal numbers 0..255 with dots between.
// The window, korvelctl, the link and the simulator all read addresses through this file, so
// that one text never means two different modules.
#pragma once

#include "expected.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// The address in host order. Each octet is one to three decimal digits, and leading zeros are
// decimal ("010" is 10, not octal 8). Nothing for any other text: the system's other forms
// ("127.1", "0x7f.0.0.1", "2130706433"), an octet above 255, blanks, a trailing dot.
std::optional<std::uint32_t> parseDottedQuad(std::string_view text);

// Host-name syntax: labels of letters, digits and inner hyphens, 1..63 characters each, at most
// 253 in all (one trailing dot allowed), the last label beginning with a letter. No top-level
// domain is numeric, so "127.0.0.1x", "127.0.0.1-", "127.1" and "0x7f.0.0.1" are no names: they
// are the system's address forms or typing errors, and must never reach a lookup.
bool isHostName(std::string_view text);

// A host as a technician gives it: a dotted quad in its one spelling, or a host name as given.
// Anything else is refused, saying whether it reads as a mistyped address or a mistyped name.
Expected<std::string> readHost(std::string_view text);

// A block of addresses written A.B.C.D/N (N 0..32, decimal), or one address A.B.C.D as its /32.
struct AddressBlock {
    std::uint32_t address = 0; // as written, host bits and all
    int bits = 32;
    std::uint32_t mask() const { return bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits); }
    std::uint32_t network() const { return address & mask(); }
    bool contains(std::uint32_t other) const { return (other & mask()) == network(); }
    // 127.0.6.0/22 is most likely a typing error: the block holding it starts elsewhere.
    bool hostBitsSet() const { return address != network(); }
};
// Nothing for any other text; `single` says whether a plain address is taken too.
std::optional<AddressBlock> parseBlock(std::string_view text, bool single = true);

// The one spelling of an address: no leading zeros.
std::string dottedQuad(std::uint32_t address);

inline bool isLoopback(std::uint32_t address) {
    return address >> 24 == 127;
}

} // namespace korvel
