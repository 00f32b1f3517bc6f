// UTF-8 for the outside world, UTF-16 code units for the text registers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// A code unit of a surrogate pair that lacks its other half becomes U+FFFD.
std::string toUtf8(std::u16string_view text);
// Nothing for bytes that are not well-formed UTF-8.
std::optional<std::u16string> fromUtf8(std::string_view text);

} // namespace korvel
