/* The header compiles as strict C99, its version test in the preprocessor too. */
#include "korvel.h"

#if !KORVEL_VERSION_CHECK(1, 0, 0) || KORVEL_VERSION_CHECK(KORVEL_VERSION_MAJOR + 1, 0, 0)
#error "KORVEL_VERSION_CHECK does not compare as it should"
#endif

int korvel_header_c99(void);
int korvel_header_c99(void) {
    return KORVEL_FAMILY(KORVEL_ECONNREFUSED);
}
