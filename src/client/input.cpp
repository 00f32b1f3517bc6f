/*
 * Turns display text from UTF-8 into UTF-16 and refuses it whole at the first rule it breaks.
 */
#include "input.h"

#include "registers.h"
#include "unicode.h"

namespace korvel::client {

Expected<std::u16string> readDisplayText(std::string_view utf8) {
    auto text = fromUtf8(utf8);
    if (!text)
        return fail(FailKind::Malformed, "the text is not valid UTF-8");
    if (text->find(u'\0') != std::u16string::npos)
        return fail(FailKind::Malformed,
                    "the text holds a NUL character, where the display would end it");
    // Measured after the conversion, in code units: a character beyond U+FFFF, such as an emoji,
    // takes two of them.
    if (text->size() > static_cast<std::size_t>(kMaxTextLength))
        return fail(FailKind::OutOfRange,
                    "the text has " + std::to_string(text->size()) +
                        " UTF-16 code units; the display holds at most " +
                        std::to_string(kMaxTextLength));
    return std::move(*text);
}

} // namespace korvel::client
