// The register map by name, for programs that would rather say "brightness" than 37: each name
// with its first register, how many registers it takes and how its value reads.
#pragma once

#include <span>

namespace korvel::lib {

struct RegisterName {
    const char* name;
    int number;
    int size;
    int kind; // KORVEL_KIND_*
};

std::span<const RegisterName> registerNames();
// The window's label of the register (UTF-8), living as long as the program.
const char* registerLabelOf(int number);

} // namespace korvel::lib
