/* The C side of lib_bench: single reads through korvel_read in a loop, as an integrator's C
 * program makes them. */
#include "korvel.h"

#include <stdlib.h>

/* N reads of registers 0..9 from 127.0.0.1:PORT; how many succeeded. */
int lib_bench_read_loop(int port, int n) {
    korvel_t *k = korvel_new("127.0.0.1", port);
    if (!k)
        return 0;
    uint16_t regs[10];
    int good = 0;
    for (int i = 0; i < n; ++i)
        good += korvel_read(k, 0, 10, regs) == 10;
    korvel_free(k);
    return good;
}
