// The dotted-quad reader against the system's own reading of addresses. Input: the text.
// Whatever the system would take for an address is either read here as the same address or
// is no host name (and so refused, never looked up).
#include "address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <string>

using namespace korvel;

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

// No octet written with a leading zero: the one form the system reads as this reader does.
bool plainOctets(const std::string& text) {
    for (std::size_t at = 0; at < text.size(); ++at)
        if (text[at] == '0' && (at == 0 || text[at - 1] == '.') && at + 1 < text.size() &&
            text[at + 1] != '.')
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto parsed = parseDottedQuad(text);
    const bool name = isHostName(text);
    const auto host = readHost(text);
    require(host.has_value() == (parsed || name));
    if (parsed) {
        require(!name);
        require(std::count(text.begin(), text.end(), '.') == 3);
        require(parseDottedQuad(dottedQuad(*parsed)) == parsed);
        require(plainOctets(dottedQuad(*parsed)));
    }
    // The system's reader stops at a NUL and at white space; such texts are no host name
    // either way.
    if (std::any_of(text.begin(), text.end(),
                    [](char c) { return c == '\0' || c == ' ' || (c >= '\t' && c <= '\r'); }))
        return 0;
    in_addr system{};
    if (::inet_aton(text.c_str(), &system) != 0) {
        require(parsed || !name);
        if (parsed && plainOctets(text))
            require(ntohl(system.s_addr) == *parsed);
    }
    return 0;
}
