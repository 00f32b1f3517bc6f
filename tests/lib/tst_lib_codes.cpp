// The library's result codes against the one table of outcome kinds korvelctl's exit codes
// come from (the client layer's): every kind a module's run can end in has a library code of the
// same name whose result is the kind's exit code negated, and every code has its own text. The C
// handle's name would clash with the namespace korvel.
#define KORVEL_HANDLE korvel_handle
#include "kinds.h"
#include "korvel.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

int main() {
    using korvel::client::Kind;
    int failures = 0;
    const auto fail = [&failures](const std::string& what) {
        std::fprintf(stderr, "FAILED: %s\n", what.c_str());
        ++failures;
    };
    // The codes the header defines, searched by name.
    static const int codes[] = {
        KORVEL_OK,           KORVEL_EINPUT,    KORVEL_ENOCONN,      KORVEL_ENOANSWER,
        KORVEL_EANSWER,      KORVEL_EVERIFY,   KORVEL_EOUTPUT,      KORVEL_EINTERNAL,
        KORVEL_EBUSY,        KORVEL_ECANCELED, KORVEL_ECONNREFUSED, KORVEL_ECONNTIMEOUT,
        KORVEL_EUNREACHABLE, KORVEL_ENOHOST,   KORVEL_ENOSOCKETS,   KORVEL_ESILENT,
        KORVEL_ECLOSED,      KORVEL_ERESET,    KORVEL_EEXCEPTION,   KORVEL_EFUNCTION,
        KORVEL_EINCOMPLETE,  KORVEL_ECOLLECT,  KORVEL_EECHO,
    };
    for (const korvel::client::KindInfo& kind : korvel::client::kinds()) {
        // A diff's "differ" is korvelctl's own; the library has no diff.
        if (kind.kind == Kind::Differ || kind.kind == Kind::Ok)
            continue;
        const int* found = nullptr;
        for (const int& code : codes)
            if (const char* name = korvel_error_name(code); name && kind.name == std::string(name))
                found = &code;
        if (!found) {
            fail(std::string("no library code named ") + kind.name);
            continue;
        }
        if (KORVEL_FAMILY(*found) != -kind.exitCode)
            fail(std::string(kind.name) + ": the library's result " +
                 std::to_string(KORVEL_FAMILY(*found)) + " is not exit code " +
                 std::to_string(kind.exitCode) + " negated");
    }
    std::set<std::string> texts, names;
    for (const int code : codes) {
        if (!texts.insert(korvel_strerror(code)).second)
            fail("korvel_strerror(" + std::to_string(code) + ") repeats another code's text");
        if (!names.insert(korvel_error_name(code)).second)
            fail("korvel_error_name(" + std::to_string(code) + ") repeats another code's name");
        const int family = KORVEL_FAMILY(code);
        if (family != code && korvel_error_name(family) == nullptr)
            fail("the family of " + std::to_string(code) + " has no name");
    }
    if (failures == 0)
        std::puts("the library's codes match the outcome table");
    return failures ? 1 : 0;
}
