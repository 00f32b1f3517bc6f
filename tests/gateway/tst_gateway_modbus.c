/* The gateway's Modbus TCP server driven by libmodbus, as a PLC would, against simulated
 * modules in this process: every function, every exception, pipelining, many clients at once,
 * malformed headers, the client limits, and modules failing mid-request. */
#define _GNU_SOURCE
#include "gateway_process.h"
#include "sim_shim.h"

#include <arpa/inet.h>
#include <errno.h>
#include <modbus.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static int failures;

#define CHECK(condition, ...)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            ++failures;                                                                            \
            fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #condition);                        \
            fprintf(stderr, __VA_ARGS__);                                                          \
            fputc('\n', stderr);                                                                   \
        }                                                                                          \
    } while (0)

static struct gateway gw;
static char module_port[16];

/* Units 1..3 are modules 127.0.1.1..3; unit 4 names an address where nothing listens. */
static int start_gateway(struct gateway* g, const char* extra1, const char* extra2) {
    const char* args[] = {"-H",
                          "127.0.1.1,127.0.1.2,127.0.1.3,127.0.2.1",
                          "-p",
                          module_port,
                          "--modbus",
                          "127.0.0.1:0",
                          "--answer-timeout",
                          "1000",
                          "--connect-timeout",
                          "1000",
                          extra1,
                          extra2,
                          NULL};
    return gateway_start(g, args);
}

static modbus_t* client(int port, int unit) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_slave(ctx, unit);
    /* Longer than any time limit of the gateway's: its own answer must come first. */
    modbus_set_response_timeout(ctx, 30, 0);
    if (modbus_connect(ctx) != 0) {
        fprintf(stderr, "connect: %s\n", modbus_strerror(errno));
        modbus_free(ctx);
        return NULL;
    }
    return ctx;
}

static int raw_socket(int port, const char* from) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct timeval limit = {30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (from) {
        struct sockaddr_in source = {.sin_family = AF_INET};
        inet_pton(AF_INET, from, &source.sin_addr);
        bind(fd, (struct sockaddr*)&source, sizeof source);
    }
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (connect(fd, (struct sockaddr*)&to, sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Reads exactly n bytes; how many arrived before the close or the time limit. */
static size_t read_all(int fd, uint8_t* buffer, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, buffer + got, n - got, 0);
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    return got;
}

/* Whether the gateway closed the connection (rather than answering or waiting). */
static int closed_by_peer(int fd) {
    uint8_t byte;
    ssize_t r = recv(fd, &byte, 1, 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
}

static void hex(const uint8_t* bytes, int n, char* out) {
    for (int k = 0; k < n; ++k)
        sprintf(out + 3 * k, "%02X ", bytes[k]);
    out[n > 0 ? 3 * n - 1 : 0] = '\0';
}

/* One request as raw bytes (unit and PDU) and the answer expected back (unit and PDU). */
struct exchange_case {
    const char* name;
    const char* fault; /* module 1's fault while the case runs */
    uint8_t request[32];
    int request_length;
    uint8_t answer[32];
    int answer_length;
};

static void raw_cases(void) {
    static const struct exchange_case cases[] = {
        {"read 3 registers", "none", {1, 3, 0, 10, 0, 3}, 6, {1, 3, 6, 0, 11, 0, 12, 0, 13}, 9},
        {"write one register",
         "none",
         {1, 6, 0, 200, 0x12, 0x34},
         6,
         {1, 6, 0, 200, 0x12, 0x34},
         6},
        {"write registers",
         "none",
         {1, 16, 0, 201, 0, 2, 4, 0, 7, 0, 8},
         11,
         {1, 16, 0, 201, 0, 2},
         6},
        {"read the last register", "none", {1, 3, 0, 255, 0, 1}, 6, {1, 3, 2, 0, 0}, 5},
        {"function 4", "none", {1, 4, 0, 0, 0, 1}, 6, {1, 0x84, 1}, 3},
        {"function 43", "none", {1, 0x2B, 0x0E, 1, 0}, 5, {1, 0xAB, 1}, 3},
        {"read past 255", "none", {1, 3, 0, 250, 0, 10}, 6, {1, 0x83, 2}, 3},
        {"read from 256", "none", {1, 3, 1, 0, 0, 1}, 6, {1, 0x83, 2}, 3},
        {"write one at 256", "none", {1, 6, 1, 0, 0, 1}, 6, {1, 0x86, 2}, 3},
        {"write two from 255", "none", {1, 16, 0, 255, 0, 2, 4, 0, 1, 0, 2}, 11, {1, 0x90, 2}, 3},
        {"read 0 registers", "none", {1, 3, 0, 0, 0, 0}, 6, {1, 0x83, 3}, 3},
        {"read 126 registers", "none", {1, 3, 0, 0, 0, 126}, 6, {1, 0x83, 3}, 3},
        {"write 124 registers", "none", {1, 16, 0, 0, 0, 124, 248}, 7, {1, 0x90, 3}, 3},
        {"byte count not twice the count",
         "none",
         {1, 16, 0, 0, 0, 2, 2, 0, 1},
         9,
         {1, 0x90, 3},
         3},
        {"read request too short", "none", {1, 3, 0, 0}, 4, {1, 0x83, 3}, 3},
        {"unit without a module", "none", {9, 3, 0, 0, 0, 1}, 6, {9, 0x83, 0x0A}, 3},
        {"unit 0", "none", {0, 3, 0, 0, 0, 1}, 6, {0, 0x83, 0x0A}, 3},
        {"nothing listens", "none", {4, 3, 0, 0, 0, 1}, 6, {4, 0x83, 0x0B}, 3},
        {"module's own exception", "exception", {1, 3, 0, 0, 0, 1}, 6, {1, 0x83, 5}, 3},
        {"module's exception to a write", "exception", {1, 6, 0, 0, 0, 1}, 6, {1, 0x86, 5}, 3},
        {"wrong function in the answer", "wrong-function", {1, 3, 0, 0, 0, 1}, 6, {1, 0x83, 4}, 3},
        {"half an answer, then a close", "short", {1, 3, 0, 0, 0, 4}, 6, {1, 0x83, 4}, 3},
        {"module silent", "silent", {1, 3, 0, 0, 0, 1}, 6, {1, 0x83, 0x0B}, 3},
        {"module closes mid-request", "close", {1, 3, 0, 0, 0, 1}, 6, {1, 0x83, 0x0B}, 3},
        {"module resets mid-request", "reset", {1, 16, 0, 0, 0, 1, 2, 0, 1}, 9, {1, 0x90, 0x0B}, 3},
        {"module late but in time", "late", {1, 3, 0, 11, 0, 1}, 6, {1, 3, 2, 0, 12}, 5},
    };
    for (int reg = 10; reg < 14; ++reg)
        sim_set_register(0, reg, (uint16_t)(reg + 1));
    sim_set_register(0, 255, 0);
    sim_set_exception_code(5);
    modbus_t* ctx = client(gw.port, 1);
    CHECK(ctx != NULL, "no connection to the gateway");
    if (!ctx)
        return;
    for (size_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
        const struct exchange_case* c = &cases[k];
        sim_set_fault(0, c->fault);
        uint8_t answer[MODBUS_TCP_MAX_ADU_LENGTH];
        const int sent = modbus_send_raw_request(ctx, c->request, c->request_length);
        const int got = sent < 0 ? -1 : modbus_receive_confirmation(ctx, answer);
        char want[128], have[1024];
        hex(c->answer, c->answer_length, want);
        hex(answer + 6, got > 6 ? got - 6 : 0, have);
        CHECK(got == c->answer_length + 6 &&
                  memcmp(answer + 6, c->answer, (size_t)c->answer_length) == 0,
              "%s: want %s, got %s (%d)", c->name, want, have, got);
        CHECK(got < 4 || (answer[4] << 8 | answer[5]) == got - 6, "%s: MBAP length field", c->name);
    }
    sim_set_fault(0, "none");
    CHECK(sim_register(0, 200) == 0x1234 && sim_register(0, 201) == 7 && sim_register(0, 202) == 8,
          "the writes did not reach the module");
    modbus_close(ctx);
    modbus_free(ctx);
}

/* libmodbus's own calls, as a PLC program makes them, and its errno for exceptions. */
static void library_calls(void) {
    modbus_t* ctx = client(gw.port, 2);
    CHECK(ctx != NULL, "no connection");
    if (!ctx)
        return;
    const uint16_t values[5] = {1, 2, 300, 4000, 65535};
    CHECK(modbus_write_registers(ctx, 100, 5, values) == 5, "%s", modbus_strerror(errno));
    CHECK(modbus_write_register(ctx, 104, 9) == 1, "%s", modbus_strerror(errno));
    uint16_t read[125] = {0};
    CHECK(modbus_read_registers(ctx, 100, 5, read) == 5, "%s", modbus_strerror(errno));
    CHECK(read[0] == 1 && read[2] == 300 && read[3] == 4000 && read[4] == 9,
          "read back %u %u %u %u", read[0], read[2], read[3], read[4]);
    CHECK(modbus_read_registers(ctx, 0, 125, read) == 125, "%s", modbus_strerror(errno));
    CHECK(modbus_read_registers(ctx, 200, 60, read) == -1 && errno == EMBXILADD, "%s",
          modbus_strerror(errno));
    modbus_set_slave(ctx, 3);
    sim_set_fault(2, "silent");
    CHECK(modbus_read_registers(ctx, 0, 1, read) == -1 && errno == EMBXGTAR, "%s",
          modbus_strerror(errno));
    sim_set_fault(2, "none");
    CHECK(modbus_read_registers(ctx, 0, 1, read) == 1, "%s", modbus_strerror(errno));
    modbus_set_slave(ctx, 77);
    CHECK(modbus_read_registers(ctx, 0, 1, read) == -1 && errno == EMBXGPATH, "%s",
          modbus_strerror(errno));
    modbus_close(ctx);
    modbus_free(ctx);
}

static size_t adu(uint8_t* out, uint16_t tid, uint8_t unit, const uint8_t* pdu, size_t n) {
    out[0] = (uint8_t)(tid >> 8), out[1] = (uint8_t)tid, out[2] = 0, out[3] = 0;
    out[4] = (uint8_t)((n + 1) >> 8), out[5] = (uint8_t)(n + 1), out[6] = unit;
    memcpy(out + 7, pdu, n);
    return n + 7;
}

/* Requests sent at once on one connection come back in their order, though the module of the
 * first answers last; past the module's queue, exception 06. */
static void pipelining(void) {
    sim_set_register(1, 5, 55);
    sim_set_register(2, 5, 66);
    sim_set_fault(1, "late");
    const uint8_t read5[] = {3, 0, 5, 0, 1};
    uint8_t out[256];
    size_t n = 0;
    n += adu(out + n, 0x0101, 2, read5, sizeof read5);
    n += adu(out + n, 0x0202, 3, read5, sizeof read5);
    n += adu(out + n, 0x0303, 9, read5, sizeof read5);
    n += adu(out + n, 0x0404, 3, read5, sizeof read5);
    int fd = raw_socket(gw.port, NULL);
    CHECK(fd >= 0, "no connection");
    /* Byte by byte for the first request: a header split over reads is still one request. */
    for (size_t k = 0; k < 7; ++k)
        send(fd, out + k, 1, 0);
    send(fd, out + 7, n - 7, 0);
    /* Three answers of one value (11 bytes) and an exception (9), in the requests' order. */
    const uint16_t tids[] = {0x0101, 0x0202, 0x0303, 0x0404};
    const uint8_t units[] = {2, 3, 9, 3};
    const uint8_t last[] = {55, 66, 0x0A, 66};
    for (int k = 0; k < 4; ++k) {
        uint8_t a[11] = {0};
        const size_t size = k == 2 ? 9 : 11;
        CHECK(read_all(fd, a, size) == size, "answer %d is missing", k);
        CHECK((a[0] << 8 | a[1]) == tids[k] && a[6] == units[k] && a[size - 1] == last[k],
              "answer %d: tid %04X unit %u last byte %u", k, a[0] << 8 | a[1], a[6], a[size - 1]);
    }
    close(fd);
    sim_set_fault(1, "none");

    /* Module 1 silent, queue length 1: one in flight, one waiting, the rest refused as busy. */
    struct gateway short_queue;
    CHECK(start_gateway(&short_queue, "--queue=1", NULL) == 0, "no start");
    sim_set_fault(0, "silent");
    n = 0;
    for (uint16_t tid = 1; tid <= 4; ++tid)
        n += adu(out + n, tid, 1, read5, sizeof read5);
    fd = raw_socket(short_queue.port, NULL);
    send(fd, out, n, 0);
    uint8_t answers[4 * 9];
    CHECK(read_all(fd, answers, sizeof answers) == sizeof answers, "busy answers");
    const uint8_t codes[] = {0x0B, 0x0B, 0x06, 0x06};
    for (int k = 0; k < 4; ++k)
        CHECK(answers[9 * k + 1] == k + 1 && answers[9 * k + 7] == 0x83 &&
                  answers[9 * k + 8] == codes[k],
              "request %d: tid %u code %02X", k + 1, answers[9 * k + 1], answers[9 * k + 8]);
    close(fd);
    sim_set_fault(0, "none");
    CHECK(gateway_stop(&short_queue, SIGTERM) == 0, "exit status after SIGTERM");
}

/* A header that breaks the rules closes the connection; the gateway serves the next one. */
static void malformed_headers(void) {
    static const struct {
        const char* name;
        uint8_t bytes[12];
        size_t n;
    } cases[] = {
        {"protocol id 1", {0, 1, 0, 1, 0, 6, 1, 3, 0, 0, 0, 1}, 12},
        {"length 1", {0, 1, 0, 0, 0, 1, 1, 3}, 8},
        {"length 0", {0, 1, 0, 0, 0, 0, 1}, 7},
        {"length 255", {0, 1, 0, 0, 0, 255, 1, 3, 0, 0, 0, 1}, 12},
    };
    for (size_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
        int fd = raw_socket(gw.port, NULL);
        send(fd, cases[k].bytes, cases[k].n, 0);
        CHECK(closed_by_peer(fd), "%s: the connection stayed open", cases[k].name);
        close(fd);
    }
    modbus_t* ctx = client(gw.port, 1);
    uint16_t value;
    CHECK(ctx && modbus_read_registers(ctx, 0, 1, &value) == 1, "the gateway no longer serves");
    if (ctx) {
        modbus_close(ctx);
        modbus_free(ctx);
    }
}

enum { kClients = 24, kReadsEach = 40 };

static void* poller(void* arg) {
    const long index = (long)arg;
    const int unit = (int)(index % 3) + 1;
    long* bad = malloc(sizeof *bad);
    *bad = 0;
    modbus_t* ctx = client(gw.port, unit);
    if (!ctx) {
        *bad = kReadsEach;
        return bad;
    }
    for (int k = 0; k < kReadsEach; ++k) {
        uint16_t values[3];
        if (modbus_read_registers(ctx, 20, 3, values) != 3 || values[0] != unit * 100 ||
            values[2] != unit * 100 + 2)
            ++*bad;
    }
    modbus_close(ctx);
    modbus_free(ctx);
    return bad;
}

static void many_clients(void) {
    for (int module = 0; module < 3; ++module)
        for (int k = 0; k < 3; ++k)
            sim_set_register(module, 20 + k, (uint16_t)((module + 1) * 100 + k));
    pthread_t threads[kClients];
    for (long k = 0; k < kClients; ++k)
        pthread_create(&threads[k], NULL, poller, (void*)k);
    long bad = 0;
    for (int k = 0; k < kClients; ++k) {
        void* result;
        pthread_join(threads[k], &result);
        bad += *(long*)result;
        free(result);
    }
    CHECK(bad == 0, "%ld of %d reads failed or read another module's values", bad,
          kClients * kReadsEach);
}

/* Refused at accept: a client outside the allow list, and one past the limit of clients. */
static void admission(void) {
    struct gateway limited;
    CHECK(start_gateway(&limited, "--max-clients=2", "--allow=127.0.0.1,127.0.0.3/32") == 0,
          "the gateway did not start");
    int outsider = raw_socket(limited.port, "127.0.0.2");
    CHECK(outsider < 0 || closed_by_peer(outsider), "a client outside the allow list was served");
    if (outsider >= 0)
        close(outsider);
    modbus_t *first = client(limited.port, 1), *second = client(limited.port, 1);
    uint16_t value;
    CHECK(first && modbus_read_registers(first, 0, 1, &value) == 1, "first client");
    CHECK(second && modbus_read_registers(second, 0, 1, &value) == 1, "second client");
    int third = raw_socket(limited.port, "127.0.0.3");
    CHECK(third < 0 || closed_by_peer(third), "a third client was served past --max-clients=2");
    if (third >= 0)
        close(third);
    modbus_close(first);
    modbus_free(first);
    modbus_close(second);
    modbus_free(second);
    const char* log = gateway_log(&limited);
    CHECK(strstr(log, "127.0.0.2") && strstr(log, "allow list") && strstr(log, "2 clients already"),
          "the refusals are not logged:\n%s", log);
    CHECK(gateway_stop(&limited, SIGTERM) == 0, "exit status after SIGTERM");
}

/* A client that goes quiet is let go; one waiting for a slow module is not. */
static void idle_clients(void) {
    struct gateway quick;
    CHECK(start_gateway(&quick, "--idle-timeout=300", NULL) == 0, "no start");
    int fd = raw_socket(quick.port, NULL);
    CHECK(closed_by_peer(fd), "an idle client was kept");
    close(fd);
    sim_set_fault(1, "late");
    modbus_t* ctx = client(quick.port, 2);
    uint16_t value;
    CHECK(ctx && modbus_read_registers(ctx, 0, 1, &value) == 1, "%s", modbus_strerror(errno));
    modbus_close(ctx);
    modbus_free(ctx);
    sim_set_fault(1, "none");
    CHECK(gateway_stop(&quick, SIGTERM) == 0, "exit status after SIGTERM");

    /* A client busy for several idle limits in a row is kept: the limit runs from its last
     * request, not from its first. */
    struct gateway patient;
    CHECK(start_gateway(&patient, "--idle-timeout=1000", NULL) == 0, "no start");
    ctx = client(patient.port, 1);
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    long reads = 0, failed = 0;
    do {
        failed += ctx && modbus_read_registers(ctx, 0, 1, &value) == 1 ? 0 : 1;
        ++reads;
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while (!failed && (now.tv_sec - start.tv_sec) * 1000 +
                                (now.tv_nsec - start.tv_nsec) / 1000000 < 3500);
    CHECK(failed == 0, "read %ld of a busy client failed: %s", reads, modbus_strerror(errno));
    if (ctx) {
        modbus_close(ctx);
        modbus_free(ctx);
    }
    CHECK(!strstr(gateway_log(&patient), "idle"), "a busy client was let go as idle:\n%s",
          gateway_log(&patient));
    CHECK(gateway_stop(&patient, SIGTERM) == 0, "exit status after SIGTERM");
}

static void read_only(void) {
    struct gateway guarded;
    CHECK(start_gateway(&guarded, "--read-only", NULL) == 0, "no start");
    modbus_t* ctx = client(guarded.port, 1);
    sim_set_register(0, 60, 1);
    const int connections = sim_connections(0);
    CHECK(modbus_write_register(ctx, 60, 2) == -1 && errno == EMBXILFUN, "%s",
          modbus_strerror(errno));
    const uint16_t two[2] = {2, 2};
    CHECK(modbus_write_registers(ctx, 60, 2, two) == -1 && errno == EMBXILFUN, "%s",
          modbus_strerror(errno));
    CHECK(sim_connections(0) == connections && sim_register(0, 60) == 1,
          "a write reached the module");
    uint16_t value;
    CHECK(modbus_read_registers(ctx, 60, 1, &value) == 1 && value == 1, "read in read-only mode");
    modbus_close(ctx);
    modbus_free(ctx);
    CHECK(gateway_stop(&guarded, SIGTERM) == 0, "exit status after SIGTERM");
}

/* SIGTERM while a slow module is still answering: the answer still goes out, then exit 0. */
static void stop_with_request_in_flight(void) {
    sim_set_fault(0, "late");
    sim_set_register(0, 7, 77);
    const uint8_t read7[] = {3, 0, 7, 0, 1};
    uint8_t out[16], in[11];
    const size_t n = adu(out, 42, 1, read7, sizeof read7);
    const int before = sim_connections(0);
    int fd = raw_socket(gw.port, NULL);
    send(fd, out, n, 0);
    /* The request must have reached the module before the signal. */
    for (int tries = 0; tries < 3000 && sim_connections(0) == before; ++tries)
        usleep(10000);
    const int status = gateway_stop(&gw, SIGTERM);
    CHECK(read_all(fd, in, sizeof in) == sizeof in && in[1] == 42 && in[10] == 77,
          "the answer in flight was lost");
    CHECK(status == 0, "exit status %d after SIGTERM", status);
    close(fd);
    sim_set_fault(0, "none");
}

int main(void) {
    signal(SIGPIPE, SIG_IGN);
    const int port = sim_start("127.0.1.1-127.0.1.3");
    if (port == 0) {
        fprintf(stderr, "the simulator cannot listen\n");
        return 1;
    }
    snprintf(module_port, sizeof module_port, "%d", port);
    if (start_gateway(&gw, NULL, NULL) != 0) {
        fprintf(stderr, "the gateway did not start:\n%s\n", gateway_log(&gw));
        return 1;
    }
    raw_cases();
    library_calls();
    pipelining();
    malformed_headers();
    many_clients();
    admission();
    idle_clients();
    read_only();
    if (failures)
        fprintf(stderr, "gateway log:\n%s\n", gateway_log(&gw));
    stop_with_request_in_flight();
    sim_stop();
    if (failures)
        fprintf(stderr, "%d checks failed\n", failures);
    return failures ? 1 : 0;
}
