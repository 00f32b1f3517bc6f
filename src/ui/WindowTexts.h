// Texts only the window shows, beside the shared ones of the core.
#pragma once

#include <QString>

namespace korvel::ui::windowTexts {

// A character typed into a grid cell that one 16-bit register cannot hold (an emoji).
inline QString characterTooWide(const QString& character) {
    return QString::fromUtf8("Znak '%1' nie mieści się w jednym 16-bitowym rejestrze")
        .arg(character);
}

} // namespace korvel::ui::windowTexts
