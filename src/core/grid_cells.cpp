/*
 * Register values become cell texts and typed cell texts become register values. For display,
 * valueColumn passes the shown registers through cellText; for an edit, editCell picks the
 * character or number rule and returns a CellEdit, which the caller has to apply. Only
 * clampTextLength changes the table. Grid rows count from 1 and registers from 0, so the register
 * of a row is row - 1.
 */
#include "grid_cells.h"

#include "register_values.h"

#include <algorithm>

namespace korvel {
namespace {

constexpr std::uint32_t kMaxRegisterValue = 0xFFFF;

// Each byte is widened to one code unit, which is right for ASCII only; a UTF-8 letter of two
// bytes would come out as two characters.
std::u16string ascii(const std::string& s) {
    return {s.begin(), s.end()};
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
    // The readers stop at 0x10000, one above this limit, so a number of any length is still
    // refused here.
    return value > kMaxRegisterValue ? refused() : stored(static_cast<std::uint16_t>(value));
}

CellEdit editNumeric(int row, std::u16string_view text) {
    // The version row also takes the form it shows, and its prefixes as it is typed.
    if (registerInfo(row - 1).format == CellFormat::Version) {
        // "1.01" stores 101. Text without a point, such as "101", is no version and goes on to the
        // plain number rule, but "700.00" is a version too large to store and is refused at once.
        if (const auto version = readVersion(text))
            return storeNumber(*version);
    }
    if (text.empty())
        return stored(0);
    const auto number = readDecimal(text);
    // Text that is no number stores 0 and puts "0" in the cell, whereas an empty text stores 0 and
    // leaves the cell empty.
    return number ? storeNumber(*number) : stored(0, u"0");
}

CellEdit editCharacter(std::u16string_view text) {
    // The character typed last wins; the cell never holds more than one code unit.
    std::u16string s(text.empty() ? std::u16string_view{} : text.substr(text.size() - 1));
    CellEdit edit;
    // An empty text sets no value, so the register keeps its old one.
    if (!s.empty())
        edit.value = s.front();
    edit.cellText = std::move(s);
    return edit;
}

} // namespace

std::u16string formatVersion(std::uint16_t value) {
    // The hundredths need two digits: 105 has minor 5 and gives "1.05", not "1.5".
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
    // With a length of 3, four text cells are filled, at offsets 0 to 3 from kFirstTextRegister;
    // the later ones stay empty strings.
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
