/* korvel-gateway started as a process by a C test, its log in a file of its own. */
#ifndef GATEWAY_PROCESS_H
#define GATEWAY_PROCESS_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct gateway {
    pid_t pid;
    int port; /* the Modbus TCP port it listens on */
    char log[64];
};

/* Starts korvel-gateway with ARGS (NULL-terminated) and waits until its log names the Modbus
 * port; 0 on success. */
int gateway_start(struct gateway* g, const char* const* args);
/* Sends SIGNAL and waits for the process; its exit status, or -1 when a signal ended it. */
int gateway_stop(struct gateway* g, int signal);
/* The log so far (static buffer). */
const char* gateway_log(const struct gateway* g);

#ifdef __cplusplus
}
#endif

#endif
