// Input quoted back in a message (an error, a log line, a JSON result): whatever a user, a file
// or the network gave, shown so that it can neither upset a terminal or a log viewer nor hide
// what it holds. Every front end quotes input through this.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel {

inline constexpr std::size_t kShownCharacters = 200;

// Well-formed UTF-8 as it is. Bytes that are not UTF-8 and control characters (C0, DEL) as
// \xNN; C1 controls and the invisible characters that reorder or hide text (a byte-order mark,
// bidirectional controls, zero-width characters) as \u{XXXX}. Cut after `limit` characters,
// "..." then saying so.
std::string shown(std::string_view text, std::size_t limit = kShownCharacters);

// The same in single quotes: 'abc', 'a\x1bb', 'abc...'.
std::string quote(std::string_view text, std::size_t limit = kShownCharacters);

} // namespace korvel
