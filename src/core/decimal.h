// Whole numbers as every front end reads them from text: decimal digits only, leading zeros
// meaning nothing (`010` is ten, `0502` port 502), never octal, hexadecimal, a sign or blanks.
#pragma once

#include "expected.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel {

// Up to 9 significant digits, so that the value fits every int it is meant for.
std::optional<std::int64_t> decimal(std::string_view text);

// A decimal in [low, high]; the failure names the text and the bounds.
Expected<std::int64_t> decimalIn(std::string_view text, std::int64_t low, std::int64_t high);

// A TCP port a module listens on: 1..65535 (isValidPort).
Expected<int> readPort(std::string_view text);

} // namespace korvel
