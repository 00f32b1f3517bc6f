// The display text held in registers: its length in register 54, one UTF-16 code unit a
// register from 55 on, and a 0 after the text.
#pragma once

#include "registers.h"

#include <string>
#include <string_view>

namespace korvel {

struct RegisterRange {
    int start = 0;
    int count = 0;
};

// Stores the text with its length and closing 0; returns the registers to send: the length
// and the characters, not the closing 0.
RegisterRange storeText(std::u16string_view text, RegisterTable& regs);

// The text of registers 55..54 + L (the length L in register 54), cut before its first 0.
std::u16string textFromRegisters(const RegisterTable& regs);

} // namespace korvel
