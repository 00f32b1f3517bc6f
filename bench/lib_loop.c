/* The C side of lib_bench: single reads through korvel_read in a loop, as an integrator's C
 * program makes them. */
#include "korvel.h"

#include <pthread.h>
#include <stdlib.h>
#include <time.h>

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

struct cancel_run {
    korvel_t *k;
    int result;
};

static void *cancel_read(void *arg) {
    struct cancel_run *run = arg;
    uint16_t regs[10];
    run->result = korvel_read(run->k, 0, 10, regs);
    return NULL;
}

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/* N reads of a module on 127.0.0.1:PORT that never answers, each cancelled from this thread
 * once it has been under way for 20 ms: the time from that korvel_cancel to the read's return,
 * in ms, into LATENCIES. Returns how many ended with KORVEL_ECANCELED. */
int lib_bench_cancel_loop(int port, int n, double *latencies) {
    korvel_t *k = korvel_new("127.0.0.1", port);
    if (!k)
        return 0;
    int cancelled = 0;
    for (int i = 0; i < n; ++i) {
        struct cancel_run run = {k, 0};
        pthread_t thread;
        pthread_create(&thread, NULL, cancel_read, &run);
        const struct timespec wait = {0, 20 * 1000 * 1000};
        double begun;
        do {
            nanosleep(&wait, NULL);
            begun = now_ms();
        } while (korvel_cancel(k) != 1);
        pthread_join(thread, NULL);
        latencies[i] = now_ms() - begun;
        cancelled += run.result == KORVEL_ECANCELED;
    }
    korvel_free(k);
    return cancelled;
}
