// The header compiles as C++ and declares C functions.
#include "korvel.h"

#include <type_traits>

static_assert(std::is_same_v<decltype(&korvel_read), int (*)(korvel_t*, int, int, uint16_t*)>);
