#include "grid_cells.h"

#include <algorithm>

namespace korvel {
namespace {

constexpr std::uint32_t kMaxRegisterValue = 0xFFFF;

std::u16string ascii(const std::string& s) {
    return {s.begin(), s.end()};
}

bool isDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}
bool allDigits(std::u16string_view s) {
    return std::all_of(s.begin(), s.end(), isDigit);
}

// Digits only; saturates past the register range so that long inputs cannot overflow.
std::uint32_t parseDigits(std::u16string_view digits) {
    std::uint32_t value = 0;
    for (char16_t c : digits) {
        value = value * 10 + static_cast<std::uint32_t>(c - u'0');
        if (value > kMaxRegisterValue)
            return kMaxRegisterValue + 1;
    }
    return value;
}

CellEdit refused() {
    CellEdit edit;
    edit.outOfRange = true;
    return edit;
}

CellEdit stored(std::uint16_t value, std::optional<std::u16string> cellText = std::nullopt) {
    CellEdit edit;
    edit.value = value;
    edit.cellText = std::move(cellText);
    return edit;
}

CellEdit storeNumber(std::uint32_t value) {
    return value > kMaxRegisterValue ? refused() : stored(static_cast<std::uint16_t>(value));
}

// The version row also takes the form it shows: "1.01" is 101. A prefix such as "1." or "1.0"
// reads as a decimal too, so the form can be typed one key at a time.
std::optional<CellEdit> editVersionForm(std::u16string_view text) {
    const auto point = text.find(u'.');
    if (point == std::u16string_view::npos || point == 0)
        return std::nullopt;
    const auto major = text.substr(0, point);
    auto minor = std::u16string(text.substr(point + 1));
    if (!allDigits(major) || !allDigits(minor) || minor.size() > 2)
        return std::nullopt;
    minor.resize(2, u'0');
    const std::uint32_t majorValue = parseDigits(major);
    if (majorValue > kMaxRegisterValue)
        return refused();
    return storeNumber(majorValue * 100 + parseDigits(minor));
}

CellEdit editNumeric(int row, std::u16string_view text) {
    if (registerInfo(row - 1).format == CellFormat::Version) {
        if (auto edit = editVersionForm(text))
            return *edit;
    }
    if (!allDigits(text))
        return stored(0, u"0");
    if (text.empty())
        return stored(0);
    return storeNumber(parseDigits(text));
}

CellEdit editCharacter(std::u16string_view text) {
    // The character typed last wins; the cell never holds more than one code unit.
    std::u16string s(text.empty() ? std::u16string_view{} : text.substr(text.size() - 1));
    CellEdit edit;
    if (!s.empty())
        edit.value = s.front();
    edit.cellText = std::move(s);
    return edit;
}

} // namespace

std::u16string formatVersion(std::uint16_t value) {
    const int minor = value % 100;
    return ascii(std::to_string(value / 100) + (minor < 10 ? ".0" : ".") + std::to_string(minor));
}

bool isCharacterRow(int row) {
    return row >= 1 && row <= kGridRegisterRows &&
           registerInfo(row - 1).format == CellFormat::Character;
}

std::u16string cellText(int reg, std::uint16_t value) {
    switch (registerInfo(reg).format) {
    case CellFormat::Decimal: return ascii(std::to_string(value));
    case CellFormat::Version: return formatVersion(value);
    case CellFormat::Character: return std::u16string(1, static_cast<char16_t>(value));
    case CellFormat::None: break;
    }
    return {};
}

ValueColumn valueColumn(const RegisterTable& regs) {
    ValueColumn cells;
    const int length = std::min<int>(regs[kTextLengthRegister], kMaxTextLength);
    for (int reg = 0; reg < kGridRegisterRows; ++reg) {
        // The characters and the register after them, which normally holds the closing 0.
        if (registerInfo(reg).kind == RegisterKind::Text && reg > kFirstTextRegister + length)
            continue;
        cells[reg] = cellText(reg, regs[reg]);
    }
    return cells;
}

void clampTextLength(RegisterTable& regs) {
    if (regs[kTextLengthRegister] > kMaxTextLength)
        regs[kTextLengthRegister] = kMaxTextLength;
}

CellEdit editCell(int row, std::u16string_view text) {
    return isCharacterRow(row) ? editCharacter(text) : editNumeric(row, text);
}

} // namespace korvel
