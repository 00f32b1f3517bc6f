/*
 * Runs the gateway as a child process for the tests and follows it through its log, which receives
 * the child's standard error. gateway_start fills in the log name, pid and port; gateway_stop
 * signals and reaps that pid, so it belongs after a start that returned 0.
 */
#define _GNU_SOURCE
#include "gateway_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

/* Shared by all calls: the next gateway_log overwrites the text an earlier one returned. A longer
   log is cut after 65535 bytes. */
static char log_text[1 << 16];

const char* gateway_log(const struct gateway* g) {
    FILE* file = fopen(g->log, "r");
    size_t n = 0;
    if (file) {
        n = fread(log_text, 1, sizeof log_text - 1, file);
        fclose(file);
    }
    log_text[n] = '\0';
    return log_text;
}

int gateway_start(struct gateway* g, const char* const* args) {
    static int serial;
    const char* argv[64];
    int n = 0;
    argv[n++] = KORVEL_GATEWAY;
    /* argv runs one ahead of args, as slot 0 holds the program: args[0] lands in argv[1]. Stopping
       at 63 leaves the last slot for the NULL. */
    for (; args[n - 1] && n < 63; ++n)
        argv[n] = args[n - 1];
    argv[n] = NULL;
    snprintf(g->log, sizeof g->log, "gateway-%d-%d.log", (int)getpid(), ++serial);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, g->log, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int failed =
        posix_spawn(&g->pid, KORVEL_GATEWAY, &actions, NULL, (char* const*)argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed)
        return -1;
    /* Up to a minute for a loaded machine; the line comes as soon as it listens. */
    for (int tries = 0; tries < 6000; ++tries) {
        const char* found = strstr(gateway_log(g), "Modbus TCP on 127.0.0.1:");
        if (found) {
            g->port = atoi(found + strlen("Modbus TCP on 127.0.0.1:"));
            return 0;
        }
        /* Notices a gateway that ended before listening, instead of waiting out the minute. */
        int status;
        if (waitpid(g->pid, &status, WNOHANG) == g->pid)
            return -1;
        /* 6000 pauses of 10 ms make up the minute. */
        const struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    return -1;
}

int gateway_stop(struct gateway* g, int signal) {
    int status = 0;
    kill(g->pid, signal);
    if (waitpid(g->pid, &status, 0) != g->pid)
        return -1;
    unlink(g->log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
