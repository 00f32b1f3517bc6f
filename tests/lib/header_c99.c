/* The header compiles as strict C99. */
#include "korvel.h"

int korvel_header_c99(void);
int korvel_header_c99(void) {
    return KORVEL_EINPUT;
}
