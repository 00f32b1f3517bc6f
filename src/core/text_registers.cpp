#include "text_registers.h"

#include <algorithm>

namespace korvel {

RegisterRange storeText(std::u16string_view text, RegisterTable& regs) {
    // The closing 0 must stay inside the table; the text box never holds this much.
    constexpr std::size_t kRoom = kRegisterCount - 1 - kFirstTextRegister;
    text = text.substr(0, std::min(text.size(), kRoom));
    const auto length = static_cast<int>(text.size());
    std::copy(text.begin(), text.end(), regs.begin() + kFirstTextRegister);
    regs[kFirstTextRegister + length] = 0;
    regs[kTextLengthRegister] = static_cast<std::uint16_t>(length);
    return {kTextLengthRegister, length + 1};
}

std::u16string textFromRegisters(const RegisterTable& regs) {
    // Exactly the length's characters: the register after the text holds the 0 only when this
    // tool wrote the text last, and taking it in as well would make every read and send of the
    // same text one character longer.
    const int last =
        std::min<int>(kFirstTextRegister + regs[kTextLengthRegister] - 1, kRegisterCount - 1);
    std::u16string text;
    for (int reg = kFirstTextRegister; reg <= last && regs[reg] != 0; ++reg)
        text.push_back(static_cast<char16_t>(regs[reg]));
    return text;
}

} // namespace korvel
