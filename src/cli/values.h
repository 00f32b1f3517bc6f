// The ADDR=VALUE arguments of `korvelctl write`: a register address and a value in the grid's
// format of that register's row, or a plain number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::cli {

struct Assignment {
    int address = 0;
    std::uint16_t value = 0;
};

struct ParsedAssignment {
    std::optional<Assignment> assignment;
    std::string error; // why it was refused
};

// "37=80", "23=1.01", "55=ż", "55=0x17C". A character row takes one character of the 16-bit
// range; a text of one digit there is that character, so numbers for character rows need two
// digits or the 0x form.
ParsedAssignment parseAssignment(std::string_view text);

} // namespace korvel::cli
