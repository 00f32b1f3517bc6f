// What the library says about a call's end: the result code with its detail, the module's
// exception code and the system's text, taken from the client's outcome; and every code's name
// and English text.
#pragma once

#include "client.h"
#include "operations.h"

#include <span>
#include <string>

namespace korvel::lib {

struct Detail {
    int error = 0; // a result code, or a detail of -3, -4 or -5
    int exception = 0;
    std::string message;
};

Detail detailOf(const client::Outcome& outcome);
// An operation's result (a backup, a restore): its message is what failed, in English.
Detail detailOf(const client::ModuleResult& result);
Detail canceled();

// The result a detail comes with (KORVEL_FAMILY).
int family(int code);

struct CodeInfo {
    int code;
    const char* name; // the outcome table's name (korvelctl's JSON) where it has the outcome
    const char* text;
};

std::span<const CodeInfo> codes();
const CodeInfo* codeInfo(int code);

} // namespace korvel::lib
