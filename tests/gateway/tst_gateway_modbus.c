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

/* Units 1..3 are modules 127.0.1.1..3; unit 4 names an address where nothing listens. EXTRA
 * is a NULL-terminated list of further options. */
static int start_gateway_with(struct gateway* g, const char* const* extra) {
    const char* args[32] = {"-H",
                            "127.0.1.1,127.0.1.2,127.0.1.3,127.0.2.1",
                            "-p",
                            module_port,
                            "--modbus",
                            "127.0.0.1:0",
                            "--answer-timeout",
                            "1000",
                            "--connect-timeout",
                            "1000"};
    int n = 10;
    for (; extra && *extra && n < 31; ++extra)
        args[n++] = *extra;
    args[n] = NULL;
    return gateway_start(g, args);
}

static int start_gateway(struct gateway* g, const char* extra1, const char* extra2) {
    const char* extra[] = {extra1, extra1 ? extra2 : NULL, NULL};
    return start_gateway_with(g, extra);
}

static double seconds_since(const struct timespec* start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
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
        {"a write's echo cut short", "short", {1, 6, 0, 210, 0, 1}, 6, {1, 0x86, 4}, 3},
        {"a write's echo in two pieces", "pieces", {1, 6, 0, 211, 0, 2}, 6, {1, 6, 0, 211, 0, 2}, 6},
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

/* 50 requests pipelined on one connection: each gets its answer, or 06 where the module's
 * queue was full, in order and with its transaction id; none is left unanswered. */
static void pipelined_burst(void) {
    enum { kBurst = 50 };
    sim_set_register(1, 9, 99);
    const uint8_t read9[] = {3, 0, 9, 0, 1};
    static uint8_t out[kBurst * 12];
    size_t n = 0;
    for (int k = 0; k < kBurst; ++k)
        n += adu(out + n, (uint16_t)(0x1000 + k), 2, read9, sizeof read9);
    int fd = raw_socket(gw.port, NULL);
    CHECK(fd >= 0 && send(fd, out, n, 0) == (ssize_t)n, "send");
    int answered = 0, busy = 0;
    for (int k = 0; k < kBurst; ++k) {
        uint8_t head[8];
        if (read_all(fd, head, 8) != 8)
            break;
        const int tid = head[0] << 8 | head[1];
        CHECK(tid == 0x1000 + k, "answer %d carries transaction %04X", k, tid);
        if (head[7] == 3) {
            uint8_t rest[3];
            CHECK(read_all(fd, rest, 3) == 3 && rest[2] == 99, "answer %d: the value", k);
        } else {
            uint8_t code;
            CHECK(read_all(fd, &code, 1) == 1 && head[7] == 0x83 && code == 0x06,
                  "answer %d: function %02X code %02X", k, head[7], code);
            ++busy;
        }
        ++answered;
    }
    CHECK(answered == kBurst, "%d of %d pipelined requests answered", answered, kBurst);
    CHECK(answered - busy > 0, "no request of the burst reached the module");
    close(fd);
}

/* A PLC on libmodbus's default time-out (500 ms) sees exception 0B for a module that cannot
 * answer, never a time-out of its own, and then the right answer of a healthy unit on the same
 * connection; so does one whose module the MQTT bridge is polling all the time. The request
 * limit here leaves a loaded machine 200 ms of the client's 500; the default leaves 100. */
static void default_timeouts(void) {
    for (int module = 0; module < 3; ++module)
        sim_set_register(module, 30, (uint16_t)(300 + module));
    struct gateway plain, bridged;
    const char* alone[] = {"--request-timeout=300", NULL};
    CHECK(start_gateway_with(&plain, alone) == 0, "no start");
    /* A broker where nothing listens: the bridge polls all the same. */
    const char* withBridge[] = {"--request-timeout=300", "--mqtt", "127.0.0.1:1", "--interval",
                                "20", NULL};
    CHECK(start_gateway_with(&bridged, withBridge) == 0, "no start with the bridge");
    const int ports[] = {plain.port, bridged.port};
    sim_set_fault(2, "silent");
    for (int g = 0; g < 2; ++g) {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", ports[g]);
        CHECK(ctx && modbus_connect(ctx) == 0, "connect");
        uint32_t sec = 0, usec = 0;
        modbus_get_response_timeout(ctx, &sec, &usec);
        CHECK(sec == 0 && usec == 500000, "libmodbus's default response time-out is %u.%06u s", sec,
              usec);
        for (int round = 0; round < 5; ++round) {
            uint16_t value = 0;
            modbus_set_slave(ctx, 3);
            struct timespec start;
            clock_gettime(CLOCK_MONOTONIC, &start);
            const int got = modbus_read_registers(ctx, 30, 1, &value);
            const int error = errno;
            CHECK(got == -1 && error == EMBXGTAR, "%s, round %d: %s after %.3f s",
                  g ? "bridged" : "plain", round, modbus_strerror(error), seconds_since(&start));
            for (int unit = 1; unit <= 2; ++unit) {
                modbus_set_slave(ctx, unit);
                CHECK(modbus_read_registers(ctx, 30, 1, &value) == 1 && value == 300 + unit - 1,
                      "%s, round %d, unit %d: %s, value %u", g ? "bridged" : "plain", round, unit,
                      modbus_strerror(errno), value);
            }
        }
        modbus_close(ctx);
        modbus_free(ctx);
    }
    sim_set_fault(2, "none");
    CHECK(gateway_stop(&plain, SIGTERM) == 0, "exit status after SIGTERM");
    CHECK(gateway_stop(&bridged, SIGTERM) == 0, "exit status after SIGTERM");
}

/* Requests of clients that have gone leave the queue: nine clients that reset their
 * connections while waiting for a silent module leave room for the next, who gets 0B in its
 * turn rather than 06 for as long as their requests would have waited. */
static void gone_clients(void) {
    struct gateway patient;
    const char* extra[] = {"--request-timeout=20000", "--queue=8", NULL};
    CHECK(start_gateway_with(&patient, extra) == 0, "no start");
    sim_set_fault(0, "silent");
    const uint8_t read0[] = {3, 0, 0, 0, 1};
    uint8_t out[16];
    const size_t n = adu(out, 7, 1, read0, sizeof read0);
    for (int k = 0; k < 9; ++k) {
        int fd = raw_socket(patient.port, NULL);
        CHECK(fd >= 0 && send(fd, out, n, 0) == (ssize_t)n, "send");
        usleep(50000);
        struct linger reset = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(fd);
    }
    /* The module's line frees as soon as the gateway has seen the resets. */
    int code = 0x06;
    for (int tries = 0; tries < 60 && code == 0x06; ++tries) {
        int fd = raw_socket(patient.port, NULL);
        uint8_t in[9] = {0};
        send(fd, out, n, 0);
        code = read_all(fd, in, 9) == 9 ? in[8] : -1;
        close(fd);
        if (code == 0x06)
            usleep(100000);
    }
    CHECK(code == -1 || code == 0x0B, "a request behind gone clients' requests: code %02X", code);
    sim_set_fault(0, "none");
    CHECK(gateway_stop(&patient, SIGTERM) == 0, "exit status after SIGTERM");
}

/* A request dripped in a byte at a time is let go within the frame limit, however short the
 * pauses between its bytes; connections that fill the gateway and send nothing cannot keep a
 * PLC out. */
static void slow_clients(void) {
    struct gateway crowded;
    const char* extra[] = {"--max-clients=4", "--idle-timeout=60000", NULL};
    CHECK(start_gateway_with(&crowded, extra) == 0, "no start");
    const uint8_t request[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
    int fd = raw_socket(crowded.port, NULL);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int sent = 0, closed = 0;
    for (; sent < (int)sizeof request - 1 && !closed; ++sent) {
        closed = send(fd, request + sent, 1, MSG_NOSIGNAL) != 1;
        /* Each pause is shorter than the frame limit; together they are far longer. */
        struct timeval pause = {0, 600000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &pause, sizeof pause);
        uint8_t byte;
        const ssize_t r = recv(fd, &byte, 1, 0);
        closed = closed || r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    CHECK(closed, "a client dripping a request for %.1f s was kept", seconds_since(&start));
    close(fd);

    int idle[4];
    for (int k = 0; k < 4; ++k)
        idle[k] = raw_socket(crowded.port, NULL);
    modbus_t* plc = client(crowded.port, 1);
    uint16_t value;
    CHECK(plc && modbus_read_registers(plc, 0, 1, &value) == 1,
          "a PLC was kept out by four silent connections: %s", modbus_strerror(errno));
    if (plc) {
        modbus_close(plc);
        modbus_free(plc);
    }
    for (int k = 0; k < 4; ++k)
        close(idle[k]);

    /* A host that opens connection after connection pushes out only its own, never a PLC that
     * polls now and then from another address. */
    plc = modbus_new_tcp("127.0.0.1", crowded.port);
    modbus_set_slave(plc, 1);
    modbus_set_response_timeout(plc, 30, 0);
    fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in from = {.sin_family = AF_INET};
    inet_pton(AF_INET, "127.0.0.3", &from.sin_addr);
    CHECK(bind(fd, (struct sockaddr*)&from, sizeof from) == 0, "bind");
    modbus_set_socket(plc, fd);
    struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((uint16_t)crowded.port)};
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    CHECK(connect(fd, (struct sockaddr*)&to, sizeof to) == 0, "connect from 127.0.0.3");
    CHECK(modbus_read_registers(plc, 0, 1, &value) == 1, "the PLC's first read");
    int hog[8];
    for (int k = 0; k < 8; ++k) {
        hog[k] = raw_socket(crowded.port, "127.0.0.2");
        usleep(20000);
    }
    CHECK(modbus_read_registers(plc, 0, 1, &value) == 1,
          "the PLC was pushed out by another host's connections: %s", modbus_strerror(errno));
    modbus_close(plc);
    modbus_free(plc);
    for (int k = 0; k < 8; ++k)
        if (hog[k] >= 0)
            close(hog[k]);
    CHECK(gateway_stop(&crowded, SIGTERM) == 0, "exit status after SIGTERM");
}

/* A client that sends its requests and half-closes still gets every answer, then the close. */
static void half_close(void) {
    sim_set_register(1, 12, 1212);
    const uint8_t read12[] = {3, 0, 12, 0, 1};
    uint8_t out[32], in[24];
    size_t n = adu(out, 0x51, 2, read12, sizeof read12);
    n += adu(out + n, 0x52, 2, read12, sizeof read12);
    int fd = raw_socket(gw.port, NULL);
    CHECK(fd >= 0 && send(fd, out, n, 0) == (ssize_t)n, "send");
    shutdown(fd, SHUT_WR);
    CHECK(read_all(fd, in, 22) == 22 && in[1] == 0x51 && in[12] == 0x52 &&
              (in[9] << 8 | in[10]) == 1212 && (in[20] << 8 | in[21]) == 1212,
          "the answers to a half-closed client were lost");
    CHECK(closed_by_peer(fd), "the connection stayed open after the answers");
    close(fd);
}

/* Ordinary connections leave no line in the log, and refusals are logged once, not once each. */
static void quiet_log(void) {
    struct gateway counted;
    CHECK(start_gateway(&counted, "--allow=127.0.0.1", NULL) == 0, "no start");
    for (int k = 0; k < 100; ++k) {
        modbus_t* ctx = client(counted.port, 1);
        uint16_t value;
        CHECK(ctx && modbus_read_registers(ctx, 0, 1, &value) == 1, "read %d", k);
        if (ctx) {
            modbus_close(ctx);
            modbus_free(ctx);
        }
    }
    for (int k = 0; k < 100; ++k) {
        int fd = raw_socket(counted.port, "127.0.0.2");
        if (fd >= 0) {
            closed_by_peer(fd);
            close(fd);
        }
    }
    CHECK(gateway_stop(&counted, SIGTERM) == 0, "exit status after SIGTERM");
    int lines = 0;
    for (const char* at = gateway_log(&counted); (at = strchr(at, '\n')); ++at)
        ++lines;
    /* Its start (two lines), one refusal, its stop (a few). */
    CHECK(lines < 10, "%d log lines for 200 connections:\n%s", lines, gateway_log(&counted));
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

/* Refused at accept: a client outside the allow list. A full gateway lets its longest idle
 * client go to make room, so that a PLC always gets in; when every client waits for an answer,
 * the newcomer is refused. */
static void admission(void) {
    struct gateway limited;
    const char* extra[] = {"--max-clients=2", "--allow=127.0.0.1,127.0.0.3/32",
                           "--request-timeout=20000", NULL};
    CHECK(start_gateway_with(&limited, extra) == 0, "the gateway did not start");
    int outsider = raw_socket(limited.port, "127.0.0.2");
    CHECK(outsider < 0 || closed_by_peer(outsider), "a client outside the allow list was served");
    if (outsider >= 0)
        close(outsider);
    modbus_t *first = client(limited.port, 1), *second = client(limited.port, 1);
    uint16_t value;
    CHECK(first && modbus_read_registers(first, 0, 1, &value) == 1, "first client");
    CHECK(second && modbus_read_registers(second, 0, 1, &value) == 1, "second client");
    modbus_t* third = client(limited.port, 1);
    CHECK(third && modbus_read_registers(third, 0, 1, &value) == 1,
          "a third client was refused while the others were idle");
    modbus_set_response_timeout(first, 2, 0);
    CHECK(modbus_read_registers(first, 0, 1, &value) == -1,
          "the longest idle client was not let go to make room");
    modbus_close(first);
    modbus_free(first);

    /* Both clients wait for a silent module: nobody can be let go. */
    sim_set_fault(0, "silent");
    const uint8_t request[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
    CHECK(send(modbus_get_socket(second), request, sizeof request, 0) == sizeof request, "send");
    CHECK(send(modbus_get_socket(third), request, sizeof request, 0) == sizeof request, "send");
    int fourth = raw_socket(limited.port, "127.0.0.3");
    CHECK(fourth < 0 || closed_by_peer(fourth), "a client was let go while waiting for its answer");
    if (fourth >= 0)
        close(fourth);
    sim_set_fault(0, "none");
    modbus_close(second);
    modbus_free(second);
    modbus_close(third);
    modbus_free(third);
    const char* log = gateway_log(&limited);
    CHECK(strstr(log, "127.0.0.2") && strstr(log, "allow list") && strstr(log, "2 clients already") &&
              strstr(log, "make room"),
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
    pipelined_burst();
    default_timeouts();
    gone_clients();
    slow_clients();
    half_close();
    quiet_log();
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
