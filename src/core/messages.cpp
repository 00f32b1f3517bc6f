/*
 * The texts that depend on a result are put together here, the wording chosen by the kind of
 * fault; a check without a fault gives an empty text.
 */
#include "messages.h"

namespace korvel::messages {

std::string answerFault(const AnswerCheck& check) {
    switch (check.fault) {
    case AnswerFault::DeviceError: {
        const std::uint8_t code[] = {check.exceptionCode};
        // The dump ends with a blank; the code is shown as the log shows bytes.
        std::string hex = hexDump(code);
        hex.pop_back();
        return "Błąd zgłoszony przez Korvel, kod wyjątku " + hex + ".";
    }
    // These four faults share one text, so only check.fault still tells them apart.
    case AnswerFault::WrongFunction:
    case AnswerFault::WrongAddress:
    case AnswerFault::WrongValue:
    case AnswerFault::WrongCount: return "Błędna odpowiedź z Korvel.";
    case AnswerFault::Incomplete: return "Niepełna odpowiedź z Korvel.";
    case AnswerFault::None: break;
    }
    return {};
}

// Both ranges are the same 16-bit limit: 65535 in the version row's form is 655.35.
std::string valueOutOfRange(const std::string& typed, bool versionRow) {
    return "Wartość '" + typed + "' jest poza zakresem " + (versionRow ? "0.00–655.35" : "0–65535");
}

} // namespace korvel::messages
