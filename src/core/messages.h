// The Polish texts the tool shows its user and writes to the log.
#pragma once

#include "protocol.h"

#include <string>

namespace korvel::messages {

inline constexpr const char* kNoConnection = "Brak połączenia z Korvel.";
inline constexpr const char* kNothingReceived = "Nic nie odebrano z Korvel.";
inline constexpr const char* kBadRange =
    "Niepoprawny zakres rejestrów z Korvel. Dozwolone: adres 0–255, liczba 0–255, "
    "adres + liczba najwyżej 256.";
inline constexpr const char* kBadPort = "Niepoprawny port Korvel. Dozwolone: 1–65535.";

inline constexpr const char* kSendPrefix = "Send: ";
inline constexpr const char* kReceivePrefix = "Receive: ";

// The log entry for an answer that failed its check.
std::string answerFault(const AnswerCheck& check);

// A grid cell number that no register can hold; the version row names its own range.
std::string valueOutOfRange(const std::string& typed, bool versionRow = false);

} // namespace korvel::messages
