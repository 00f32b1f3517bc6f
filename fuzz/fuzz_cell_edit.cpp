// The grid's cell edit rule. Input: a row byte, then the editor's text as UTF-16 code units.
#include "grid_cells.h"

#include <algorithm>
#include <cstdlib>

using namespace korvel;

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

bool digitsOnly(std::u16string_view s) {
    return std::all_of(s.begin(), s.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const int row = 1 + data[0] % kGridRegisterRows;
    std::u16string text;
    for (std::size_t at = 1; at + 1 < size; at += 2)
        text.push_back(static_cast<char16_t>(data[at] | data[at + 1] << 8));

    const CellEdit edit = editCell(row, text);
    if (isCharacterRow(row)) {
        require(!edit.outOfRange && edit.cellText && edit.cellText->size() <= 1);
        require(edit.value.has_value() == !text.empty());
        if (!text.empty())
            require(*edit.value == text.back() && edit.cellText->front() == text.back());
        return 0;
    }
    if (edit.outOfRange) {
        require(!edit.value && !edit.cellText);
        return 0;
    }
    require(edit.value.has_value());
    if (edit.cellText) {
        // Rewritten only to "0", and only for text that is not all digits.
        require(*edit.cellText == u"0" && *edit.value == 0 && !digitsOnly(text));
    } else if (digitsOnly(text) && !text.empty()) {
        std::uint64_t expected = 0;
        for (char16_t c : text)
            expected = std::min<std::uint64_t>(expected * 10 + (c - u'0'), 1u << 20);
        require(expected == *edit.value);
    } else if (text.empty()) {
        require(*edit.value == 0);
    } else {
        require(row == kVersionRegister + 1); // only the version row takes a point
    }
    return 0;
}
