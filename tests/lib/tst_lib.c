/* libkorvel through its C interface, as an integrator's C program calls it, against simulated
 * modules on loopback. The same program checks korvel.dll, cross-built and run under wine. */
#include "korvel.h"
#include "sim_shim.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#endif

static int failures;

#define CHECK(cond)                                                                               \
    do {                                                                                          \
        if (!(cond)) {                                                                            \
            fprintf(stderr, "%s:%d: FAILED: %s\n", __FILE__, __LINE__, #cond);                    \
            ++failures;                                                                           \
        }                                                                                         \
    } while (0)

#define CHECK_EQ(actual, expected)                                                                \
    do {                                                                                          \
        long long a_ = (long long)(actual), e_ = (long long)(expected);                           \
        if (a_ != e_) {                                                                           \
            fprintf(stderr, "%s:%d: FAILED: %s is %lld, expected %lld\n", __FILE__, __LINE__,     \
                    #actual, a_, e_);                                                             \
            ++failures;                                                                           \
        }                                                                                         \
    } while (0)

static int port;

/* A new empty file in the temporary folder, its name in PATH. */
static void temp_file(char *path, size_t size) {
#ifdef _WIN32
    const char *dir = getenv("TEMP");
#else
    const char *dir = getenv("TMPDIR");
#endif
    snprintf(path, size, "%s/korvel-lib-XXXXXX", dir && *dir ? dir : "/tmp");
    const int fd = mkstemp(path);
    CHECK(fd >= 0);
    close(fd);
}

/* fopen and remove for a UTF-8 name: Windows' own take it in the ANSI code page. */
static FILE *open_utf8(const char *path, const char *mode) {
#ifdef _WIN32
    wchar_t wide_path[512], wide_mode[8];
    if (!MultiByteToWideChar(CP_UTF8, 0, path, -1, wide_path, 512) ||
        !MultiByteToWideChar(CP_UTF8, 0, mode, -1, wide_mode, 8))
        return NULL;
    return _wfopen(wide_path, wide_mode);
#else
    return fopen(path, mode);
#endif
}

static void remove_utf8(const char *path) {
#ifdef _WIN32
    wchar_t wide_path[512];
    if (MultiByteToWideChar(CP_UTF8, 0, path, -1, wide_path, 512))
        _wremove(wide_path);
#else
    remove(path);
#endif
}

static korvel_t *module(void) {
    korvel_t *k = korvel_new("127.0.0.1", port);
    CHECK(k != NULL);
    return k;
}

/* What the observer saw: every frame in order, with its direction. */
struct seen {
    int count;
    int sent[16];
    uint8_t bytes[16][1100];
    size_t size[16];
    /* When set: this register of module 0 takes this value once a read frame goes out. */
    int meddle_register;
    uint16_t meddle_value;
};

static void record(void *user, int sent, const uint8_t *frame, size_t size) {
    struct seen *s = user;
    if (s->count < 16) {
        s->sent[s->count] = sent;
        s->size[s->count] = size;
        memcpy(s->bytes[s->count], frame, size < 1100 ? size : 1100);
    }
    ++s->count;
    if (sent && frame[0] == 3 && s->meddle_register >= 0)
        sim_set_register(0, s->meddle_register, s->meddle_value);
}

static void test_new_refuses_bad_input(void) {
    static const struct {
        const char *host;
        int port;
    } bad[] = {
        {NULL, 502},        {"", 502},           {"127.1", 502},          {"0x7f.0.0.1", 502},
        {"2130706433", 502}, {"127.0.0.256", 502}, {"127.0.0.1.", 502},    {"a b", 502},
        {"127.0.0.1:502", 502}, {"127.0.1.1-127.0.1.2", 502}, {"127.0.0.1", 0},
        {"127.0.0.1", -1},  {"127.0.0.1", 65536},
        /* Starts like an address, so it is one, well formed or refused: never looked up. */
        {"127.0.0.1x", 502}, {"127.0.0.1-", 502}, {"-", 502}, {"_", 502},
        {NULL, 502}, /* 300 characters, set below */
    };
    char long_name[301];
    memset(long_name, 'a', 300);
    long_name[300] = '\0';
    for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
        const char *host = i + 1 == sizeof bad / sizeof bad[0] ? long_name : bad[i].host;
        errno = 0;
        korvel_t *k = korvel_new(host, bad[i].port);
        if (k != NULL || errno != EINVAL)
            fprintf(stderr, "  accepted host '%.40s' port %d\n", host ? host : "(null)",
                    bad[i].port);
        CHECK(k == NULL);
        CHECK_EQ(errno, EINVAL);
        korvel_free(k);
    }
    korvel_t *k = korvel_new("localhost", 65535);
    CHECK(k != NULL);
    korvel_free(k);
    korvel_free(NULL);
}

static void test_commands(void) {
    korvel_t *k = module();
    uint16_t regs[255];
    CHECK_EQ(korvel_read(k, 0, 255, regs), 255);
    CHECK_EQ(regs[23], 101);
    CHECK_EQ(regs[54], 6); /* KORVEL */
    CHECK_EQ(regs[55], 'K');
    CHECK_EQ(korvel_read(k, 23, 1, regs), 1);
    CHECK_EQ(regs[0], 101);

    const uint16_t one = 40;
    CHECK_EQ(korvel_write(k, 37, 1, &one), 1);
    CHECK_EQ(sim_register(0, 37), 40);
    const uint16_t three[] = {1, 2, 3};
    CHECK_EQ(korvel_write(k, 2, 3, three), 3);
    CHECK_EQ(sim_register(0, 2), 1);
    CHECK_EQ(sim_register(0, 4), 3);
    const uint16_t last = 7;
    CHECK_EQ(korvel_write(k, 255, 1, &last), 1);
    CHECK_EQ(sim_register(0, 255), 7);

    CHECK_EQ(korvel_write_text(k, "Zażółć gęślą"), 12);
    CHECK_EQ(sim_register(0, 54), 12);
    CHECK_EQ(sim_register(0, 57), 0x17C); /* ż */
    CHECK_EQ(sim_register(0, 66), 0x105); /* ą */
    CHECK_EQ(korvel_write_text(k, ""), 0);
    CHECK_EQ(sim_register(0, 54), 0);

    const int restarts = sim_restarts(0);
    CHECK_EQ(korvel_restart(k), 0);
    CHECK_EQ(sim_restarts(0), restarts + 1);

    CHECK_EQ(korvel_set_timeouts(k, 1, 3600000), 0);
    CHECK(strcmp(korvel_version(), KORVEL_EXPECTED_VERSION) == 0);
    korvel_free(k);
}

static void test_observer_sees_frames_both_ways(void) {
    korvel_t *k = module();
    struct seen s = {.meddle_register = -1};
    CHECK_EQ(korvel_set_observer(k, record, &s), 0);
    uint16_t regs[3];
    CHECK_EQ(korvel_read(k, 0, 3, regs), 3);
    const uint16_t value = 40;
    CHECK_EQ(korvel_write(k, 37, 1, &value), 1);
    const uint16_t values[] = {5, 6};
    CHECK_EQ(korvel_write(k, 2, 2, values), 2);
    CHECK_EQ(s.count, 6);
    static const uint8_t read_frame[] = {3, 0, 0, 0, 3};
    static const uint8_t write_one[] = {6, 0, 37, 0, 40};
    static const uint8_t write_range[] = {16, 0, 2, 0, 2, 0, 5, 0, 6};
    CHECK(s.sent[0] == 1 && s.size[0] == sizeof read_frame &&
          memcmp(s.bytes[0], read_frame, sizeof read_frame) == 0);
    CHECK(s.sent[1] == 0 && s.size[1] == 2 + 2 * 3 && s.bytes[1][0] == 3);
    CHECK(s.sent[2] == 1 && s.size[2] == sizeof write_one &&
          memcmp(s.bytes[2], write_one, sizeof write_one) == 0);
    CHECK(s.sent[3] == 0 && s.bytes[3][0] == 6);
    CHECK(s.sent[4] == 1 && s.size[4] == sizeof write_range &&
          memcmp(s.bytes[4], write_range, sizeof write_range) == 0);
    CHECK(s.sent[5] == 0 && s.bytes[5][0] == 16);

    /* An error answer is seen as it came; a refused input is never seen. */
    s.count = 0;
    sim_set_fault(0, "exception");
    CHECK_EQ(korvel_read(k, 0, 3, regs), KORVEL_EANSWER);
    sim_set_fault(0, "none");
    CHECK_EQ(s.count, 2);
    CHECK(s.sent[1] == 0 && s.size[1] == 2 && s.bytes[1][0] == 0x83);
    CHECK_EQ(korvel_read(k, 250, 10, regs), KORVEL_EINPUT);
    CHECK_EQ(s.count, 2);

    CHECK_EQ(korvel_set_observer(k, NULL, NULL), 0);
    CHECK_EQ(korvel_read(k, 0, 3, regs), 3);
    CHECK_EQ(s.count, 2);
    CHECK_EQ(korvel_set_observer(NULL, record, &s), KORVEL_EINPUT);
    korvel_free(k);
}

/* A log of the first frame only, as an integrator writes one: it reads a register through
 * its own handle, then removes itself, while the command it watches is still running. */
struct once {
    korvel_t *k;
    int calls;
    int nested;
    uint16_t version;
};

static void first_frame_only(void *user, int sent, const uint8_t *frame, size_t size) {
    struct once *o = user;
    (void)sent, (void)frame, (void)size;
    if (++o->calls > 1)
        return;
    o->nested = korvel_read(o->k, 23, 1, &o->version);
    korvel_set_observer(o->k, NULL, NULL);
}

/* A caller whose observer decides the module is done with, on its first frame. */
static void free_on_first_frame(void *user, int sent, const uint8_t *frame, size_t size) {
    korvel_t **k = user;
    (void)sent, (void)frame, (void)size;
    if (*k) {
        korvel_free(*k);
        *k = NULL;
    }
}

static void test_observer_calling_the_library(void) {
    korvel_t *k = module();
    struct once o = {.k = k};
    CHECK_EQ(korvel_set_observer(k, first_frame_only, &o), 0);
    uint16_t regs[3];
    CHECK_EQ(korvel_read(k, 0, 3, regs), 3);
    CHECK_EQ(o.nested, 1);
    CHECK_EQ(o.version, 101);
    /* The nested read's frame and answer, then the answer of the command it was in; the next
     * command is no longer seen. */
    CHECK_EQ(o.calls, 4);
    CHECK_EQ(korvel_read(k, 0, 3, regs), 3);
    CHECK_EQ(o.calls, 4);
    korvel_free(k);

    /* Freed from inside: the command still ends well, and the handle goes when it returns
     * (the sanitized build sees any use after that). */
    korvel_t *doomed = module();
    korvel_t *seen_by_observer = doomed;
    korvel_set_observer(doomed, free_on_first_frame, &seen_by_observer);
    CHECK_EQ(korvel_read(doomed, 0, 3, regs), 3);
    CHECK(seen_by_observer == NULL);
}

static void test_refused_input_sends_nothing(void) {
    korvel_t *k = module();
    struct seen s = {.meddle_register = -1};
    korvel_set_observer(k, record, &s);
    const int before = sim_connections(0);
    uint16_t regs[256] = {0};
    char long_text[102];
    memset(long_text, 'x', 101);
    long_text[101] = '\0';
    /* 51 characters outside the 16-bit range take 102 code units. */
    char emoji[51 * 4 + 1] = "";
    for (int i = 0; i < 51; ++i)
        strcat(emoji, "\xF0\x9F\x98\x80");
    char path[512];
    temp_file(path, sizeof path);
    FILE *other = fopen(path, "wb");
    CHECK(other != NULL && fputs("{\"format\": \"something else\"}\n", other) >= 0);
    if (other)
        fclose(other);
    const char *hosts[] = {"127.0.0.1", "127.1"};
    int results[2] = {99, 99};

    const int codes[] = {
        korvel_read(k, -1, 1, regs),
        korvel_read(k, 0, 256, regs),
        korvel_read(k, 200, 57, regs),
        korvel_read(k, 256, 0, regs),
        korvel_read(k, 0, 3, NULL),
        korvel_read(k, 0, 0, regs),
        korvel_read(k, 37, 0, NULL),
        korvel_read(NULL, 0, 1, regs),
        korvel_write(k, 37, 0, regs),
        korvel_write(k, 255, 2, regs),
        korvel_write(k, -1, 1, regs),
        korvel_write(k, 37, 1, NULL),
        korvel_write_text(k, "\xC3\x28"),
        korvel_write_text(k, long_text),
        korvel_write_text(k, emoji),
        korvel_write_text(k, NULL),
        korvel_restart(NULL),
        korvel_set_timeouts(k, 0, 1000),
        korvel_set_timeouts(k, 1000, 3600001),
        korvel_backup(k, ""),
        korvel_backup(k, NULL),
        korvel_restore(k, "/nonexistent/korvel.json", 0),
        korvel_restore(k, path, 0),
        korvel_restore(k, path, 2),
        korvel_read_many(hosts, 2, port, 0, 1, regs, results, 4),
        korvel_read_many(hosts, 1, 0, 0, 1, regs, results, 4),
        korvel_read_many(hosts, 1, port, 0, 1, regs, results, 0),
        korvel_read_many(hosts, 1, port, 250, 10, regs, results, 4),
        korvel_read_many(hosts, 1, port, 37, 0, regs, results, 4),
        korvel_read_many(NULL, 1, port, 0, 1, regs, results, 4),
        korvel_read_many(hosts, 1, port, 0, 1, regs, NULL, 4),
    };
    for (size_t i = 0; i < sizeof codes / sizeof codes[0]; ++i) {
        if (codes[i] != KORVEL_EINPUT)
            fprintf(stderr, "  refusal %zu gave %d\n", i, codes[i]);
        CHECK_EQ(codes[i], KORVEL_EINPUT);
    }
    CHECK_EQ(sim_connections(0), before);
    CHECK_EQ(s.count, 0);
    CHECK_EQ(results[0], 99);
    remove(path);

    /* The refused timeouts left the limits as they were: a read still works. */
    CHECK_EQ(korvel_read(k, 0, 1, regs), 1);
    korvel_free(k);
}

static void test_faults(void) {
    static const struct {
        const char *fault;
        int write; /* 0: read 0..9, 1: write register 37, 2: a backup */
        int expected;
        int exception; /* korvel_last_exception afterwards */
        int detail;    /* korvel_last_error afterwards */
    } cases[] = {
        {"late", 0, 10, 0, KORVEL_OK},
        {"pieces", 0, 10, 0, KORVEL_OK},
        {"oversize", 0, 10, 0, KORVEL_OK},
        {"exception", 0, KORVEL_EANSWER, 2, KORVEL_EEXCEPTION},
        {"exception", 1, KORVEL_EANSWER, 2, KORVEL_EEXCEPTION},
        {"wrong-function", 0, KORVEL_EANSWER, 0, KORVEL_EFUNCTION},
        {"short", 0, KORVEL_EANSWER, 0, KORVEL_EINCOMPLETE},
        {"silent", 0, KORVEL_ENOANSWER, 0, KORVEL_ESILENT},
        {"silent", 1, KORVEL_ENOANSWER, 0, KORVEL_ESILENT},
        {"close", 0, KORVEL_ENOANSWER, 0, KORVEL_ECLOSED},
        {"reset", 0, KORVEL_ENOANSWER, 0, KORVEL_ERESET},
        {"reset", 1, KORVEL_ENOANSWER, 0, KORVEL_ERESET},
        /* A backup's read fails the way a read does, with the same detail. */
        {"late", 2, 0, 0, KORVEL_OK},
        {"exception", 2, KORVEL_EANSWER, 2, KORVEL_EEXCEPTION},
        {"short", 2, KORVEL_EANSWER, 0, KORVEL_EINCOMPLETE},
        {"silent", 2, KORVEL_ENOANSWER, 0, KORVEL_ESILENT},
        {"close", 2, KORVEL_ENOANSWER, 0, KORVEL_ECLOSED},
        {"reset", 2, KORVEL_ENOANSWER, 0, KORVEL_ERESET},
        /* The rest of the answer later than the collect limit. */
        {"pieces", 3, KORVEL_EANSWER, 0, KORVEL_ECOLLECT},
        {"pieces", 4, KORVEL_EANSWER, 0, KORVEL_ECOLLECT},
    };
    static const char *const calls[] = {"read", "write", "backup", "read", "backup"};
    char path[512];
    temp_file(path, sizeof path);
    korvel_t *k = module();
    /* A silent module costs the answer limit. */
    CHECK_EQ(korvel_set_timeouts(k, 3000, 300), 0);
    sim_set_exception_code(2);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        uint16_t regs[10] = {0};
        const uint16_t value = 41;
        sim_set_fault(0, cases[i].fault);
        if (cases[i].write >= 3) {
            sim_set_pause_ms(1000);
            CHECK_EQ(korvel_set_limits(k, 3000, 300, 100), 0);
        }
        const int result = cases[i].write == 1                             ? korvel_write(k, 37, 1, &value)
                           : cases[i].write == 2 || cases[i].write == 4 ? korvel_backup(k, path)
                                                                        : korvel_read(k, 0, 10, regs);
        sim_set_fault(0, "none");
        if (cases[i].write >= 3) {
            sim_set_pause_ms(200);
            CHECK_EQ(korvel_set_limits(k, 3000, 300, 3000), 0);
        }
        const int expected = cases[i].write == 1 && cases[i].expected > 0 ? 1 : cases[i].expected;
        /* The system's text at most, never the answer's bytes. */
        CHECK(strlen(korvel_last_error_message(k)) < 100);
        if (result != expected || korvel_last_exception(k) != cases[i].exception)
            fprintf(stderr, "  fault %s (%s): %d, exception %d\n", cases[i].fault,
                    calls[cases[i].write], result, korvel_last_exception(k));
        CHECK_EQ(result, expected);
        CHECK_EQ(korvel_last_exception(k), cases[i].exception);
        if (korvel_last_error(k) != cases[i].detail)
            fprintf(stderr, "  fault %s (%s): detail %d (%s)\n", cases[i].fault,
                    calls[cases[i].write], korvel_last_error(k),
                    korvel_last_error_message(k));
#ifdef _WIN32
        /* Wine's sockets can deliver the simulator's abortive close as an orderly one; the
         * family (nothing received) still holds. */
        if (cases[i].detail == KORVEL_ERESET)
            CHECK(korvel_last_error(k) == KORVEL_ERESET || korvel_last_error(k) == KORVEL_ECLOSED);
        else
#endif
            CHECK_EQ(korvel_last_error(k), cases[i].detail);
        if (result == 10)
            CHECK_EQ(regs[0], sim_register(0, 0));
    }
    sim_set_exception_code(4);
    remove(path);

    /* A success clears the exception code. */
    sim_set_fault(0, "exception");
    uint16_t reg;
    CHECK_EQ(korvel_read(k, 0, 1, &reg), KORVEL_EANSWER);
    CHECK_EQ(korvel_last_exception(k), 4);
    sim_set_fault(0, "none");
    CHECK_EQ(korvel_read(k, 0, 1, &reg), 1);
    CHECK_EQ(korvel_last_exception(k), 0);
    CHECK_EQ(korvel_last_exception(NULL), 0);
    korvel_free(k);

    /* Nothing listening. */
    const int stopped = sim_start(NULL);
    sim_stop();
    korvel_t *refused = korvel_new("127.0.0.1", stopped);
    CHECK_EQ(korvel_read(refused, 0, 1, &reg), KORVEL_ENOCONN);
#ifdef _WIN32
    /* Windows tries a refused connect again before it gives up, and under wine the connect
     * limit can come first: the family holds, the detail is either. */
    CHECK(korvel_last_error(refused) == KORVEL_ECONNREFUSED ||
          korvel_last_error(refused) == KORVEL_ECONNTIMEOUT);
#else
    CHECK_EQ(korvel_last_error(refused), KORVEL_ECONNREFUSED);
    CHECK(korvel_last_error_message(refused)[0] != '\0'); /* the system's text */
#endif
    CHECK_EQ(korvel_restart(refused), KORVEL_ENOCONN);
    korvel_free(refused);
    /* Outside host-name syntax: refused before any lookup. */
    CHECK(korvel_new("no..such..host", 502) == NULL);
    port = sim_start(NULL);
    CHECK(port > 0);
}

static char *slurp(const char *path) {
    FILE *f = open_utf8(path, "rb");
    if (!f)
        return NULL;
    static char text[65536];
    const size_t n = fread(text, 1, sizeof text - 1, f);
    text[n] = '\0';
    fclose(f);
    return text;
}

static void test_backup_and_restore(void) {
    /* A name beyond ASCII: taken as UTF-8 everywhere, also where Windows would read its bytes
     * in the ANSI code page. */
    char base[512], path[600], missing[600];
    temp_file(base, sizeof base);
    snprintf(path, sizeof path, "%s-hała.json", base);
    snprintf(missing, sizeof missing, "%s-no-such-dir/hall.json", base);
    korvel_t *k = module();
    sim_set_register(0, 37, 79);
    CHECK_EQ(korvel_backup(k, path), 0);
    /* A file already there is replaced. */
    sim_set_register(0, 37, 80);
    sim_set_register(0, 26, 7); /* in the network block */
    CHECK_EQ(korvel_backup(k, path), 0);
    const char *text = slurp(path);
    CHECK(text != NULL && strstr(text, "\"korvel-settings\"") != NULL);
    CHECK_EQ(korvel_backup(k, missing), KORVEL_EOUTPUT);

    sim_set_register(0, 37, 10);
    sim_set_register(0, 26, 9);
    sim_set_register(0, 0, 1234); /* the trigger: never restored */
    CHECK_EQ(korvel_restore(k, path, 0), 0);
    CHECK_EQ(sim_register(0, 37), 80);
    CHECK_EQ(sim_register(0, 26), 9);
    CHECK_EQ(sim_register(0, 0), 1234);
    CHECK_EQ(korvel_restore(k, path, KORVEL_INCLUDE_NETWORK), 0);
    CHECK_EQ(sim_register(0, 26), 7);

    /* The same file followed by 17 MB of blanks: still valid, but past any settings file, as
     * a path to a disk image or to an endless device would be; refused before it fills the
     * program's memory. */
    char padded[600];
    snprintf(padded, sizeof padded, "%s-padded.json", base);
    FILE *big = fopen(padded, "wb");
    CHECK(big != NULL);
    if (big) {
        static char blanks[1 << 20];
        memset(blanks, ' ', sizeof blanks);
        fputs(text ? text : "", big);
        for (int i = 0; i < 17; ++i)
            fwrite(blanks, 1, sizeof blanks, big);
        fclose(big);
    }
    sim_set_register(0, 37, 10);
    CHECK_EQ(korvel_restore(k, padded, 0), KORVEL_EINPUT);
    CHECK_EQ(sim_register(0, 37), 10);
    remove(padded);

    /* The module changes register 37 between the writes and the read-back. */
    struct seen s = {.meddle_register = 37, .meddle_value = 81};
    korvel_set_observer(k, record, &s);
    CHECK_EQ(korvel_restore(k, path, 0), KORVEL_EVERIFY);
    korvel_set_observer(k, NULL, NULL);

    /* A module that fails part-way: the write's error is the result. */
    sim_set_fault(0, "exception");
    CHECK_EQ(korvel_restore(k, path, 0), KORVEL_EANSWER);
    CHECK_EQ(korvel_backup(k, path), KORVEL_EANSWER);
    sim_set_fault(0, "none");
    /* The failed backup left the file as it was. */
    text = slurp(path);
    CHECK(text != NULL && strstr(text, "\"korvel-settings\"") != NULL);
    korvel_free(k);
    remove_utf8(path);
    remove(base);
}

static void test_read_many_over_a_fleet(void) {
    enum { kModules = 40 };
    const int fleet_port = sim_start("127.0.1.1-127.0.1.40");
    CHECK(fleet_port > 0);
    /* A seeded mix: the later share overrides the earlier where they meet. */
    CHECK(sim_fault_share("exception", 10, 7) > 0);
    CHECK(sim_fault_share("close", 10, 3) > 0);
    CHECK(sim_fault_share("wrong-function", 5, 11) > 0);
    char names[kModules + 1][16];
    const char *hosts[kModules + 1];
    for (int i = 0; i < kModules; ++i) {
        sim_set_register(i, 37, (uint16_t)(1000 + i));
        snprintf(names[i], sizeof names[i], "127.0.1.%d", i + 1);
        hosts[i] = names[i];
    }
    /* Nobody listens there. */
    snprintf(names[kModules], sizeof names[kModules], "127.0.2.1");
    hosts[kModules] = names[kModules];

    uint16_t dest[(kModules + 1) * 2];
    int results[kModules + 1];
    const int worst = korvel_read_many(hosts, kModules + 1, fleet_port, 37, 2, dest, results, 8);
    CHECK_EQ(worst, KORVEL_EANSWER);
    int ok = 0;
    for (int i = 0; i < kModules; ++i) {
        const char *fault = sim_fault(i);
        const int expected = strcmp(fault, "none") == 0    ? 2
                             : strcmp(fault, "close") == 0 ? KORVEL_ENOANSWER
                                                           : KORVEL_EANSWER;
        if (results[i] != expected)
            fprintf(stderr, "  %s (%s): %d\n", hosts[i], fault, results[i]);
        CHECK_EQ(results[i], expected);
        if (expected == 2) {
            ++ok;
            CHECK_EQ(dest[2 * i], 1000 + i);
            CHECK_EQ(dest[2 * i + 1], sim_register(i, 38));
        }
        CHECK_EQ(sim_connections(i), 1);
    }
    CHECK_EQ(results[kModules], KORVEL_ENOCONN);
    CHECK(ok > 20 && ok < kModules);

    /* All well: 0; none at all: 0 with nothing sent. */
    for (int i = 0; i < kModules; ++i)
        sim_set_fault(i, "none");
    CHECK_EQ(korvel_read_many(hosts, kModules, fleet_port, 37, 1, dest, results, 512), 0);
    for (int i = 0; i < kModules; ++i)
        CHECK_EQ(results[i], 1);
    CHECK_EQ(korvel_read_many(hosts, 0, fleet_port, 37, 1, NULL, results, 1), 0);
    /* An empty vector's data(): no arrays at all. */
    CHECK_EQ(korvel_read_many(NULL, 0, fleet_port, 37, 1, NULL, NULL, 1), 0);
    port = sim_start(NULL);
}

struct worker {
    korvel_t *k;
    int good;
};

static void *read_repeatedly(void *arg) {
    struct worker *w = arg;
    for (int i = 0; i < 50; ++i) {
        uint16_t value;
        w->good += korvel_read(w->k, 23, 1, &value) == 1 && value == 101;
    }
    return NULL;
}

static void test_handles_in_parallel_threads(void) {
    struct worker workers[4];
    pthread_t threads[4];
    for (int i = 0; i < 4; ++i) {
        workers[i].k = module();
        workers[i].good = 0;
        CHECK_EQ(pthread_create(&threads[i], NULL, read_repeatedly, &workers[i]), 0);
    }
    for (int i = 0; i < 4; ++i) {
        pthread_join(threads[i], NULL);
        CHECK_EQ(workers[i].good, 50);
        korvel_free(workers[i].k);
    }
}


/* Waits (without a fixed sleep standing in for it) until module INDEX has taken more than
 * BEFORE connections; gives up after about 20 s. */
static int wait_for_connection(int index, int before) {
    for (int i = 0; i < 20000 && sim_connections(index) <= before; ++i)
        usleep(1000);
    return sim_connections(index) > before;
}

struct call_in_thread {
    korvel_t *k;
    korvel_fleet_t *f;
    const char *const *hosts;
    size_t n;
    int *results;
    int result;
};

static void *read_in_thread(void *arg) {
    struct call_in_thread *c = arg;
    uint16_t regs[10];
    c->result = korvel_read(c->k, 0, 10, regs);
    return NULL;
}

static char backup_path[600];

static void *backup_in_thread(void *arg) {
    struct call_in_thread *c = arg;
    c->result = korvel_backup(c->k, backup_path);
    return NULL;
}

static void *fleet_read_in_thread(void *arg) {
    struct call_in_thread *c = arg;
    static uint16_t dest[64 * 2];
    c->result = korvel_fleet_read(c->f, c->hosts, c->n, 37, 2, dest, c->results);
    return NULL;
}

/* A batch's calls as each ends: the handle free again, so a read on it from inside works. */
struct batch_seen {
    korvel_batch_t *b;
    korvel_t *first;
    int ended[16];
    int result_then[16];
    int read_inside;
};

static void batch_ended(void *user, size_t i) {
    struct batch_seen *s = user;
    if (i < 16) {
        ++s->ended[i];
        s->result_then[i] = korvel_batch_result(s->b, i);
    }
    if (i == 0) {
        uint16_t reg = 0;
        s->read_inside = korvel_read(s->first, 23, 1, &reg) == 1 && reg == 101;
    }
}

struct cancel_when_connected {
    korvel_t *k;
    int index, before, result;
};

static void *cancel_when_connected(void *arg) {
    struct cancel_when_connected *c = arg;
    c->result = wait_for_connection(c->index, c->before) ? korvel_cancel(c->k) : -1;
    return NULL;
}

static void test_batch(void) {
    enum { kModules = 7 };
    const int fleet_port = sim_start("127.0.1.1-127.0.1.7");
    CHECK(fleet_port > 0);
    korvel_t *k[kModules + 1];
    char name[16];
    for (int i = 0; i < kModules; ++i) {
        snprintf(name, sizeof name, "127.0.1.%d", i + 1);
        k[i] = korvel_new(name, fleet_port);
        CHECK(k[i] != NULL);
    }
    k[kModules] = korvel_new("127.0.2.1", fleet_port); /* nobody listens there */
    sim_set_fault(1, "exception");
    sim_set_fault(2, "silent"); /* cancelled from another thread */
    sim_set_fault(3, "silent"); /* its own short limit */
    CHECK_EQ(korvel_set_limits(k[3], 3000, 300, 3000), 0);
    sim_set_register(0, 37, 1234);
    struct seen observed = {.meddle_register = -1};
    korvel_set_observer(k[0], record, &observed);

    korvel_batch_t *b = korvel_batch_new();
    CHECK(b != NULL);
    uint16_t regs[4][2] = {{0}};
    static const uint16_t written[2] = {44, 45};
    /* Refused as the single call refuses it: nothing added, nothing sent. */
    CHECK_EQ(korvel_batch_read(b, k[0], 0, 0, regs[0]), KORVEL_EINPUT);
    CHECK_EQ(korvel_batch_read(b, k[0], 255, 2, regs[0]), KORVEL_EINPUT);
    CHECK_EQ(korvel_batch_read(b, NULL, 0, 1, regs[0]), KORVEL_EINPUT);
    CHECK_EQ(korvel_batch_write_text(b, k[5], "\xff"), KORVEL_EINPUT);
    CHECK_EQ(korvel_batch_read(b, k[0], 37, 2, regs[0]), 0);
    CHECK_EQ(korvel_batch_read(b, k[1], 37, 2, regs[1]), 1);
    CHECK_EQ(korvel_batch_read(b, k[2], 37, 2, regs[2]), 2);
    CHECK_EQ(korvel_batch_read(b, k[3], 37, 2, regs[3]), 3);
    CHECK_EQ(korvel_batch_write(b, k[4], 40, 2, written), 4);
    CHECK_EQ(korvel_batch_write_text(b, k[5], "Hall"), 5);
    CHECK_EQ(korvel_batch_restart(b, k[6]), 6);
    CHECK_EQ(korvel_batch_restart(b, k[kModules]), 7);
    CHECK_EQ(korvel_batch_restart(b, k[0]), 8); /* k[0] has a call in this batch already */
    const int restarts = sim_restarts(6);

    struct cancel_when_connected canceller = {k[2], 2, sim_connections(2), 99};
    pthread_t thread;
    CHECK_EQ(pthread_create(&thread, NULL, cancel_when_connected, &canceller), 0);
    struct batch_seen seen = {.b = b, .first = k[0]};
    CHECK_EQ(korvel_batch_run(b, 0, batch_ended, &seen), KORVEL_EINPUT);
    CHECK_EQ(korvel_batch_run(b, 512, batch_ended, &seen), KORVEL_ECANCELED);
    pthread_join(thread, NULL);
    CHECK_EQ(canceller.result, 1);

    static const int expected[] = {2,
                                   KORVEL_EANSWER,
                                   KORVEL_ECANCELED,
                                   KORVEL_ENOANSWER,
                                   2,
                                   4,
                                   KORVEL_OK,
                                   KORVEL_ENOCONN,
                                   KORVEL_EBUSY};
    static const int details[] = {KORVEL_OK,         KORVEL_EEXCEPTION, KORVEL_ECANCELED,
                                  KORVEL_ESILENT,    KORVEL_OK,         KORVEL_OK,
                                  KORVEL_OK,         KORVEL_ECONNREFUSED, KORVEL_EBUSY};
    for (size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
        CHECK_EQ(korvel_batch_result(b, i), expected[i]);
#ifdef _WIN32
        /* Under wine the refused connect can end as the connect limit, as for a single read. */
        if (details[i] == KORVEL_ECONNREFUSED)
            CHECK(korvel_batch_error(b, i) == KORVEL_ECONNREFUSED ||
                  korvel_batch_error(b, i) == KORVEL_ECONNTIMEOUT);
        else
#endif
            CHECK_EQ(korvel_batch_error(b, i), details[i]);
        CHECK_EQ(seen.ended[i], 1);
        CHECK_EQ(seen.result_then[i], expected[i]);
    }
    CHECK_EQ(korvel_batch_result(b, 9), KORVEL_EINPUT);
    CHECK_EQ(korvel_batch_exception(b, 1), 4);
#ifndef _WIN32
    CHECK(strlen(korvel_batch_error_message(b, 7)) > 0); /* the system's reason for the refusal */
#endif
    /* Each handle's own last call says the same; the refused restart left k[0]'s read alone. */
    CHECK_EQ(korvel_last_error(k[1]), KORVEL_EEXCEPTION);
    CHECK_EQ(korvel_last_exception(k[1]), 4);
    CHECK_EQ(korvel_last_error(k[2]), KORVEL_ECANCELED);
#ifdef _WIN32
    CHECK(korvel_last_error(k[kModules]) == KORVEL_ECONNREFUSED ||
          korvel_last_error(k[kModules]) == KORVEL_ECONNTIMEOUT);
#else
    CHECK_EQ(korvel_last_error(k[kModules]), KORVEL_ECONNREFUSED);
#endif
    CHECK(seen.read_inside);
    CHECK_EQ(regs[0][0], 1234);
    CHECK_EQ(regs[0][1], sim_register(0, 38));
    CHECK_EQ(sim_register(4, 40), 44);
    CHECK_EQ(sim_register(4, 41), 45);
    CHECK_EQ(sim_register(5, 54), 4);
    CHECK_EQ(sim_restarts(6), restarts + 1);
    /* The observer saw the batch's frame and answer, then the read from inside DONE. */
    CHECK_EQ(observed.count, 4);
    CHECK(observed.sent[0] && !observed.sent[1] && observed.bytes[0][0] == 3);

#ifndef _WIN32
    /* Watched from a loop: a byte on the socket, and the ended calls taken. */
    int pair[2];
    CHECK_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    for (int i = 0; i < 2; ++i)
        CHECK_EQ(korvel_batch_read(b, k[4 + i], 37, 1, regs[i]), i);
    CHECK_EQ(korvel_batch_watch(b, pair[1]), 0);
    CHECK_EQ(korvel_batch_run(b, 1, NULL, NULL), KORVEL_OK);
    char byte;
    CHECK_EQ(recv(pair[0], &byte, 1, MSG_DONTWAIT), 1);
    size_t taken[4] = {9, 9, 9, 9};
    CHECK_EQ(korvel_batch_take(b, taken, 1), 1);
    CHECK_EQ(korvel_batch_take(b, taken + 1, 4), 1);
    CHECK_EQ(korvel_batch_take(b, taken + 2, 4), 0);
    CHECK_EQ(taken[0] + taken[1], 1); /* 0 and 1, in the order they ended */
    CHECK_EQ(korvel_batch_result(b, 0), 1);
    close(pair[0]);
    close(pair[1]);
#endif
    /* An empty batch runs at once. */
    CHECK_EQ(korvel_batch_run(b, 1, NULL, NULL), KORVEL_OK);
    korvel_batch_free(b);
    for (int i = 0; i <= kModules; ++i)
        korvel_free(k[i]);
    for (int i = 0; i < kModules; ++i)
        sim_set_fault(i, "none");
    port = sim_start(NULL);
}

static void test_version_macros(void) {
    CHECK(KORVEL_VERSION_CHECK(KORVEL_VERSION_MAJOR, KORVEL_VERSION_MINOR, KORVEL_VERSION_PATCH));
    CHECK(KORVEL_VERSION_CHECK(KORVEL_VERSION_MAJOR, 0, 0));
    CHECK(!KORVEL_VERSION_CHECK(KORVEL_VERSION_MAJOR + 1, 0, 0));
    CHECK(!KORVEL_VERSION_CHECK(KORVEL_VERSION_MAJOR, KORVEL_VERSION_MINOR + 1, 0));
    CHECK(!KORVEL_VERSION_CHECK(KORVEL_VERSION_MAJOR, KORVEL_VERSION_MINOR,
                                KORVEL_VERSION_PATCH + 1));
    char header[32];
    snprintf(header, sizeof header, "%d.%d.%d", KORVEL_VERSION_MAJOR, KORVEL_VERSION_MINOR,
             KORVEL_VERSION_PATCH);
    CHECK(strncmp(korvel_version(), header, strlen(header)) == 0);
    CHECK_EQ(KORVEL_FAMILY(KORVEL_ECONNREFUSED), KORVEL_ENOCONN);
    CHECK_EQ(KORVEL_FAMILY(KORVEL_ENOSOCKETS), KORVEL_ENOCONN);
    CHECK_EQ(KORVEL_FAMILY(KORVEL_ERESET), KORVEL_ENOANSWER);
    CHECK_EQ(KORVEL_FAMILY(KORVEL_EECHO), KORVEL_EANSWER);
    CHECK_EQ(KORVEL_FAMILY(KORVEL_ECANCELED), KORVEL_ECANCELED);
    CHECK_EQ(KORVEL_FAMILY(KORVEL_EINPUT), KORVEL_EINPUT);
}

static void test_limits(void) {
    korvel_t *k = module();
    uint16_t regs[10];
    /* An answer whose second piece comes 1.5 s after its first: the collect limit decides. */
    sim_set_pause_ms(1500);
    sim_set_fault(0, "pieces");
    CHECK_EQ(korvel_set_limits(k, 3000, 3000, 100), 0);
    CHECK_EQ(korvel_read(k, 0, 10, regs), KORVEL_EANSWER);
    CHECK_EQ(KORVEL_FAMILY(korvel_last_error(k)), KORVEL_EANSWER);
    CHECK_EQ(korvel_set_limits(k, 3000, 3000, 3000), 0);
    CHECK_EQ(korvel_read(k, 0, 10, regs), 10);
    /* korvel_set_timeouts keeps the collect limit. */
    CHECK_EQ(korvel_set_limits(k, 3000, 3000, 100), 0);
    CHECK_EQ(korvel_set_timeouts(k, 3000, 3000), 0);
    CHECK_EQ(korvel_read(k, 0, 10, regs), KORVEL_EANSWER);
    sim_set_fault(0, "none");
    sim_set_pause_ms(200);

    static const int refused[][3] = {{0, 1, 1}, {1, 0, 1}, {1, 1, 0}, {1, 1, 3600001}};
    for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i)
        CHECK_EQ(korvel_set_limits(k, refused[i][0], refused[i][1], refused[i][2]),
                 KORVEL_EINPUT);
    CHECK_EQ(korvel_set_limits(NULL, 1, 1, 1), KORVEL_EINPUT);
    korvel_free(k);
}

static void test_cancel_and_busy(void) {
    korvel_t *k = module();
    CHECK_EQ(korvel_cancel(k), 0);
    CHECK_EQ(korvel_cancel(NULL), KORVEL_EINPUT);
    /* A silent module holds the read for its 30 s answer limit unless cancelled. */
    sim_set_fault(0, "silent");
    struct seen s = {.meddle_register = -1};
    korvel_set_observer(k, record, &s);
    const int before = sim_connections(0);
    struct call_in_thread c = {.k = k, .result = 99};
    pthread_t thread;
    CHECK_EQ(pthread_create(&thread, NULL, read_in_thread, &c), 0);
    CHECK(wait_for_connection(0, before));
    /* The same handle from this thread meanwhile: refused, nothing sent. */
    uint16_t reg;
    CHECK_EQ(korvel_read(k, 23, 1, &reg), KORVEL_EBUSY);
    CHECK_EQ(korvel_restart(k), KORVEL_EBUSY);
    CHECK_EQ(sim_connections(0), before + 1);
    CHECK_EQ(korvel_cancel(k), 1);
    pthread_join(thread, NULL);
    CHECK_EQ(c.result, KORVEL_ECANCELED);
    CHECK_EQ(korvel_last_error(k), KORVEL_ECANCELED);
    CHECK_EQ(s.count, 1); /* the frame went out; nothing came back */
    /* A backup, an operation of its own, is cancelled the same way and saves nothing. */
    char base[512];
    temp_file(base, sizeof base);
    snprintf(backup_path, sizeof backup_path, "%s-cancelled.json", base);
    const int before_backup = sim_connections(0);
    c.result = 99;
    CHECK_EQ(pthread_create(&thread, NULL, backup_in_thread, &c), 0);
    CHECK(wait_for_connection(0, before_backup));
    CHECK_EQ(korvel_cancel(k), 1);
    pthread_join(thread, NULL);
    CHECK_EQ(c.result, KORVEL_ECANCELED);
    CHECK(open_utf8(backup_path, "rb") == NULL);
    remove(base);

    /* Nothing is kept for the next call. */
    sim_set_fault(0, "none");
    CHECK_EQ(korvel_read(k, 23, 1, &reg), 1);
    CHECK_EQ(korvel_last_error(k), KORVEL_OK);
    korvel_free(k);
}

struct free_when_connected {
    korvel_t *k;
    int before;
};

static void *free_when_connected(void *arg) {
    struct free_when_connected *c = arg;
    CHECK(wait_for_connection(0, c->before));
    korvel_free(c->k);
    return NULL;
}

/* A handle freed from another thread in the middle of a call: the call ends as a cancel, long
 * before the silent module's 30 s answer limit, and the handle goes once it has returned (the
 * sanitized build sees any use after that). The same for a fleet. */
static void test_free_during_a_call(void) {
    sim_set_fault(0, "silent");
    korvel_t *k = module();
    const int before = sim_connections(0);
    struct call_in_thread c = {.k = k, .result = 99};
    pthread_t thread;
    const time_t begun = time(NULL);
    CHECK_EQ(pthread_create(&thread, NULL, read_in_thread, &c), 0);
    CHECK(wait_for_connection(0, before));
    korvel_free(k);
    pthread_join(thread, NULL);
    CHECK_EQ(c.result, KORVEL_ECANCELED);

    const char *hosts[] = {"127.0.0.1", "127.0.0.1", "127.0.0.1"};
    int results[3] = {99, 99, 99};
    korvel_fleet_t *f = korvel_fleet_new(port);
    CHECK(f != NULL);
    const int fleet_before = sim_connections(0);
    struct call_in_thread fc = {.f = f, .hosts = hosts, .n = 3, .results = results, .result = 99};
    CHECK_EQ(pthread_create(&thread, NULL, fleet_read_in_thread, &fc), 0);
    CHECK(wait_for_connection(0, fleet_before));
    korvel_fleet_free(f);
    pthread_join(thread, NULL);
    CHECK_EQ(fc.result, KORVEL_ECANCELED);
    CHECK_EQ(results[0], KORVEL_ECANCELED);
    CHECK(time(NULL) - begun < 20);

    /* A batch's handle freed during its call: that call alone ends cancelled. */
    korvel_t *quiet = module(), *brief = module();
    CHECK_EQ(korvel_set_limits(brief, 3000, 200, 3000), 0);
    korvel_batch_t *b = korvel_batch_new();
    uint16_t regs[2][1];
    CHECK_EQ(korvel_batch_read(b, quiet, 0, 1, regs[0]), 0);
    CHECK_EQ(korvel_batch_read(b, brief, 0, 1, regs[1]), 1);
    struct free_when_connected freer = {quiet, sim_connections(0)};
    CHECK_EQ(pthread_create(&thread, NULL, free_when_connected, &freer), 0);
    CHECK_EQ(korvel_batch_run(b, 2, NULL, NULL), KORVEL_ECANCELED);
    pthread_join(thread, NULL);
    CHECK_EQ(korvel_batch_result(b, 0), KORVEL_ECANCELED);
    CHECK_EQ(korvel_batch_result(b, 1), KORVEL_ENOANSWER);
    korvel_batch_free(b);

    /* Freed after its call was added, before the run: the call ends cancelled, nothing sent,
     * and the handle goes after the run; or with the batch, when it never runs. */
    sim_set_fault(0, "none");
    b = korvel_batch_new();
    korvel_t *gone = module(), *never = module();
    CHECK_EQ(korvel_batch_read(b, gone, 23, 1, regs[0]), 0);
    CHECK_EQ(korvel_batch_read(b, brief, 23, 1, regs[1]), 1);
    korvel_free(gone);
    const int connections = sim_connections(0);
    CHECK_EQ(korvel_batch_run(b, 2, NULL, NULL), KORVEL_ECANCELED);
    CHECK_EQ(korvel_batch_result(b, 0), KORVEL_ECANCELED);
    CHECK_EQ(korvel_batch_result(b, 1), 1);
    CHECK_EQ(sim_connections(0), connections + 1);
    CHECK_EQ(korvel_batch_read(b, never, 23, 1, regs[0]), 0);
    korvel_free(never);
    korvel_batch_free(b);
    korvel_free(brief);
}

#ifndef _WIN32
/* fork() while another thread is in a call on K: the child's copy of K takes the child's own
 * calls at once (not KORVEL_EBUSY for ever), and nothing the child does ends the parent's call. */
static void test_fork_during_a_call(void) {
    sim_set_fault(0, "silent");
    korvel_t *k = module();
    const int before = sim_connections(0);
    struct call_in_thread c = {.k = k, .result = 99};
    pthread_t thread;
    CHECK_EQ(pthread_create(&thread, NULL, read_in_thread, &c), 0);
    CHECK(wait_for_connection(0, before));
    const pid_t child = fork();
    if (child == 0) {
        uint16_t regs[1];
        int status = 0;
        status |= korvel_cancel(k) != 0;                      /* no call of the child's */
        status |= korvel_set_limits(k, 3000, 100, 3000) != 0;
        status |= (korvel_read(k, 0, 1, regs) != KORVEL_ENOANSWER) << 1;
        status |= (korvel_last_error(k) != KORVEL_ESILENT) << 2;
        korvel_free(k);
        _exit(status);
    }
    CHECK(child > 0);
    int status = -1;
    for (int i = 0; i < 20000 && waitpid(child, &status, WNOHANG) == 0; ++i)
        usleep(1000);
    if (status == -1) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        CHECK(!"the child hung");
    }
    CHECK(WIFEXITED(status));
    CHECK_EQ(WEXITSTATUS(status), 0);
    CHECK_EQ(c.result, 99); /* the parent's call goes on */
    CHECK_EQ(korvel_cancel(k), 1);
    pthread_join(thread, NULL);
    CHECK_EQ(c.result, KORVEL_ECANCELED);
    korvel_free(k);
    sim_set_fault(0, "none");
}
#endif

/* Every call leaves its own detail, a refused one too: what was refused and why, as korvelctl
 * says it, never the system's text of a refused connection before it. */
static void test_refused_calls_leave_their_own_detail(void) {
    korvel_t *k = korvel_new("127.0.2.1", port); /* nobody listens there */
    CHECK(k != NULL);
    uint16_t regs[2];
    char path[512];
    temp_file(path, sizeof path);
    for (int refusal = 0; refusal < 5; ++refusal) {
        CHECK_EQ(korvel_read(k, 0, 1, regs), KORVEL_ENOCONN);
#ifndef _WIN32
        CHECK_EQ(korvel_last_error(k), KORVEL_ECONNREFUSED);
        CHECK(strlen(korvel_last_error_message(k)) > 0);
#endif
        int code = 0;
        const char *why = "";
        switch (refusal) {
        case 0:
            code = korvel_read(k, 300, 1, regs);
            why = "start 300 and count 1 reach past the table: start 0..255, count 1..255, "
                  "start + count at most 256";
            break;
        case 1:
            code = korvel_backup(k, "");
            why = "no settings file named: the path is empty";
            break;
        case 2:
            code = korvel_write_text(k, NULL);
            why = "the text is NULL";
            break;
        case 3:
            code = korvel_write(k, 37, 0, regs);
            why = "count 0 is outside 1..255";
            break;
        case 4:
            code = korvel_restore(k, path, 0); /* an empty file */
            why = "settings file '";
            break;
        }
        CHECK_EQ(code, KORVEL_EINPUT);
        CHECK_EQ(korvel_last_error(k), KORVEL_EINPUT);
        CHECK_EQ(korvel_last_exception(k), 0);
        CHECK_EQ(strncmp(korvel_last_error_message(k), why, strlen(why)), 0);
        CHECK(strstr(korvel_last_error_message(k), "onnection refused") == NULL);
    }
    remove(path);
    korvel_free(k);

    korvel_fleet_t *f = korvel_fleet_new(port);
    CHECK(f != NULL);
    const char *hosts[] = {"127.0.2.1", "127.1"};
    int results[2];
    CHECK_EQ(korvel_fleet_read(f, hosts, 1, 0, 1, regs, results), KORVEL_ENOCONN);
    CHECK_EQ(KORVEL_FAMILY(korvel_fleet_error(f, 0)), KORVEL_ENOCONN);
    CHECK_EQ(korvel_fleet_read(f, hosts, 2, 0, 1, regs, results), KORVEL_EINPUT);
    CHECK_EQ(korvel_fleet_error(f, 0), KORVEL_EINPUT);
    /* Every module's detail names the host refused, and why. */
    CHECK_EQ(strncmp(korvel_fleet_error_message(f, 0), "host 1: ", 8), 0);
    CHECK(strstr(korvel_fleet_error_message(f, 1), "127.1") != NULL);
    CHECK_EQ(korvel_fleet_read(f, hosts, 1, 0, 1, regs, results), KORVEL_ENOCONN);
    CHECK_EQ(korvel_fleet_write(f, hosts, 1, 37, 1, NULL, results), KORVEL_EINPUT);
    CHECK_EQ(korvel_fleet_error(f, 0), KORVEL_EINPUT);
    korvel_fleet_free(f);
}

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__)
/* A thread ended in the middle of a call (pthread_cancel; Python's exit does the same to a daemon
 * thread that calls back in): it unwinds through the library, which does not abort the process,
 * and the handle takes calls again. */
static void test_thread_ended_during_a_call(void) {
    korvel_t *k = module();
    sim_set_fault(0, "silent");
    const int before = sim_connections(0);
    struct call_in_thread c = {.k = k, .result = 99};
    pthread_t thread;
    CHECK_EQ(pthread_create(&thread, NULL, read_in_thread, &c), 0);
    CHECK(wait_for_connection(0, before));
    CHECK_EQ(pthread_cancel(thread), 0);
    void *ended = NULL;
    pthread_join(thread, &ended);
    CHECK(ended == PTHREAD_CANCELED);
    sim_set_fault(0, "none");
    uint16_t reg;
    CHECK_EQ(korvel_read(k, 23, 1, &reg), 1);
    korvel_free(k);
}
#endif

static void test_fleet_limits_and_cancel(void) {
    enum { kModules = 12 };
    const int fleet_port = sim_start("127.0.1.1-127.0.1.12");
    CHECK(fleet_port > 0);
    char names[kModules][16];
    const char *hosts[kModules];
    for (int i = 0; i < kModules; ++i) {
        snprintf(names[i], sizeof names[i], "127.0.1.%d", i + 1);
        hosts[i] = names[i];
        sim_set_fault(i, "silent");
    }
    sim_set_fault(0, "none");
    korvel_fleet_t *f = korvel_fleet_new(fleet_port);
    CHECK(f != NULL);
    int results[kModules];
    uint16_t dest[kModules * 2];
    /* The fleet's answer limit, not the device's 30 s. */
    CHECK_EQ(korvel_fleet_set_limits(f, 3000, 150, 3000), 0);
    CHECK_EQ(korvel_fleet_read(f, hosts, kModules, 37, 2, dest, results), KORVEL_ENOANSWER);
    CHECK_EQ(results[0], 2);
    CHECK_EQ(korvel_fleet_error(f, 0), KORVEL_OK);
    for (int i = 1; i < kModules; ++i) {
        CHECK_EQ(results[i], KORVEL_ENOANSWER);
        CHECK_EQ(KORVEL_FAMILY(korvel_fleet_error(f, (size_t)i)), KORVEL_ENOANSWER);
    }
    CHECK_EQ(korvel_fleet_error(f, kModules), KORVEL_EINPUT);

    /* Cancelled once the silent modules have their requests: the rest are not finished. */
    CHECK_EQ(korvel_fleet_set_limits(f, 3000, 30000, 3000), 0);
    CHECK_EQ(korvel_fleet_set_jobs(f, 4), 0);
    const int before = sim_connections(kModules - 1);
    /* Counted before the call starts: it may connect before this thread looks. */
    const int before_second = sim_connections(1);
    struct call_in_thread c = {.f = f, .hosts = hosts, .n = kModules, .results = results,
                               .result = 99};
    pthread_t thread;
    CHECK_EQ(pthread_create(&thread, NULL, fleet_read_in_thread, &c), 0);
    CHECK(wait_for_connection(1, before_second));
    CHECK_EQ(korvel_fleet_read(f, hosts, kModules, 37, 2, dest, results), KORVEL_EBUSY);
    CHECK_EQ(korvel_fleet_cancel(f), 1);
    pthread_join(thread, NULL);
    CHECK_EQ(c.result, KORVEL_ECANCELED);
    /* The answering module keeps what it read, unless its answer was still on its way when the
     * cancel came (a slow or sanitized build). */
    CHECK(results[0] == 2 || results[0] == KORVEL_ECANCELED);
    CHECK_EQ(results[1], KORVEL_ECANCELED);
    /* At most 4 at once: the last module never got a connection. */
    CHECK_EQ(sim_connections(kModules - 1), before);
    CHECK_EQ(results[kModules - 1], KORVEL_ECANCELED);
    CHECK_EQ(korvel_fleet_error(f, kModules - 1), KORVEL_ECANCELED);
    CHECK_EQ(korvel_fleet_cancel(f), 0);

    CHECK(korvel_fleet_new(0) == NULL);
    CHECK_EQ(korvel_fleet_set_jobs(f, 0), KORVEL_EINPUT);
    CHECK_EQ(korvel_fleet_set_limits(f, 1, 0, 1), KORVEL_EINPUT);
    korvel_fleet_free(f);
    korvel_fleet_free(NULL);
    port = sim_start(NULL);
}

static void test_fleet_writes(void) {
    enum { kModules = 6 };
    const int fleet_port = sim_start("127.0.1.1-127.0.1.6");
    CHECK(fleet_port > 0);
    char names[kModules + 1][16];
    const char *hosts[kModules + 1];
    for (int i = 0; i < kModules; ++i) {
        snprintf(names[i], sizeof names[i], "127.0.1.%d", i + 1);
        hosts[i] = names[i];
    }
    snprintf(names[kModules], sizeof names[kModules], "127.0.2.1"); /* nobody listens */
    hosts[kModules] = names[kModules];
    sim_set_fault(1, "exception");
    sim_set_fault(2, "close");
    korvel_fleet_t *f = korvel_fleet_new(fleet_port);
    korvel_fleet_set_limits(f, 3000, 2000, 3000);
    int results[kModules + 1];
    const int worst_of_all = KORVEL_EANSWER; /* the lowest of -3, -4 and -5 */

    const uint16_t values[] = {41, 42};
    CHECK_EQ(korvel_fleet_write(f, hosts, kModules + 1, 37, 2, values, results), worst_of_all);
    const int restarts = sim_restarts(0);
    const int expected[] = {2, KORVEL_EANSWER, KORVEL_ENOANSWER, 2, 2, 2, KORVEL_ENOCONN};
    for (int i = 0; i <= kModules; ++i)
        CHECK_EQ(results[i], expected[i]);
    for (int i = 0; i < kModules; ++i)
        if (expected[i] == 2)
            CHECK(sim_register(i, 37) == 41 && sim_register(i, 38) == 42);
    CHECK_EQ(korvel_fleet_error(f, 1), KORVEL_EEXCEPTION);
    CHECK_EQ(korvel_fleet_exception(f, 1), 4);
    CHECK_EQ(korvel_fleet_exception(f, 0), 0);
    CHECK_EQ(KORVEL_FAMILY(korvel_fleet_error(f, kModules)), KORVEL_ENOCONN);
    CHECK(korvel_fleet_error_message(f, kModules) != NULL);

    const uint16_t one = 7;
    CHECK_EQ(korvel_fleet_write(f, hosts, 1, 37, 1, &one, results), 0);
    CHECK_EQ(results[0], 1);
    CHECK_EQ(sim_register(0, 37), 7);

    CHECK_EQ(korvel_fleet_write_text(f, hosts, kModules, "Hała", results), KORVEL_EANSWER);
    CHECK_EQ(results[0], 4);
    CHECK_EQ(results[1], KORVEL_EANSWER);
    CHECK_EQ(sim_register(3, 54), 4);
    CHECK_EQ(sim_register(3, 57), 0x142); /* ł */

    CHECK_EQ(korvel_fleet_restart(f, hosts, 1, results), 0);
    CHECK_EQ(results[0], 0);
    CHECK_EQ(sim_restarts(0), restarts + 1);

    /* Refused: nothing sent to any module. */
    const int connections = sim_connections(0);
    const char *bad_hosts[] = {"127.0.1.1", "127.1"};
    char long_text[102];
    memset(long_text, 'x', 101);
    long_text[101] = '\0';
    const int refusals[] = {
        korvel_fleet_write(f, bad_hosts, 2, 37, 1, values, results),
        korvel_fleet_write(f, hosts, 1, 255, 2, values, results),
        korvel_fleet_write(f, hosts, 1, 37, 0, values, results),
        korvel_fleet_write(f, hosts, 1, 37, 1, NULL, results),
        korvel_fleet_write(NULL, hosts, 1, 37, 1, values, results),
        korvel_fleet_write_text(f, hosts, 1, long_text, results),
        korvel_fleet_write_text(f, hosts, 1, "\xC3\x28", results),
        korvel_fleet_write_text(f, hosts, 1, NULL, results),
        korvel_fleet_restart(f, bad_hosts, 2, results),
        korvel_fleet_restart(f, hosts, 1, NULL),
        korvel_fleet_read(f, hosts, 1, 37, 0, NULL, results),
    };
    for (size_t i = 0; i < sizeof refusals / sizeof refusals[0]; ++i) {
        if (refusals[i] != KORVEL_EINPUT)
            fprintf(stderr, "  fleet refusal %zu gave %d\n", i, refusals[i]);
        CHECK_EQ(refusals[i], KORVEL_EINPUT);
    }
    CHECK_EQ(sim_connections(0), connections);
    CHECK_EQ(korvel_fleet_restart(f, NULL, 0, NULL), 0);
    korvel_fleet_free(f);
    port = sim_start(NULL);
}

static void test_register_map(void) {
    const int n = korvel_register_count();
    CHECK(n > 0);
    static const struct {
        const char *name;
        int number, size, kind;
        const char *label;
    } expected[] = {
        {"brightness", 37, 1, KORVEL_KIND_NUMBER, "Jasno\xC5\x9B\xC4\x87"},
        {"version", 23, 1, KORVEL_KIND_VERSION, "Wersja"},
        {"ip", 24, 4, KORVEL_KIND_ADDRESS, "IP[0]"},
        {"gateway", 32, 4, KORVEL_KIND_ADDRESS, "Brama[0]"},
        {"text", 54, 101, KORVEL_KIND_TEXT, "D\xC5\x82ugo\xC5\x9B\xC4\x87 stringu"},
    };
    for (size_t e = 0; e < sizeof expected / sizeof expected[0]; ++e) {
        int found = 0;
        for (int i = 0; i < n; ++i) {
            const char *name = NULL, *label = NULL;
            int number = -1, size = -1, kind = -1;
            CHECK_EQ(korvel_register_entry(i, &name, &number, &size, &label, &kind), 0);
            if (strcmp(name, expected[e].name) != 0)
                continue;
            ++found;
            CHECK_EQ(number, expected[e].number);
            CHECK_EQ(size, expected[e].size);
            CHECK_EQ(kind, expected[e].kind);
            CHECK(strcmp(label, expected[e].label) == 0);
        }
        CHECK_EQ(found, 1);
    }
    /* The entries do not overlap and stay inside the table. */
    int owner[256];
    memset(owner, -1, sizeof owner);
    for (int i = 0; i < n; ++i) {
        int number, size;
        korvel_register_entry(i, NULL, &number, &size, NULL, NULL);
        CHECK(number >= 0 && size >= 1 && number + size <= 256);
        for (int r = number; r < number + size && r < 256; ++r) {
            CHECK_EQ(owner[r], -1);
            owner[r] = i;
        }
    }
    CHECK_EQ(korvel_register_entry(n, NULL, NULL, NULL, NULL, NULL), KORVEL_EINPUT);
    CHECK_EQ(korvel_register_entry(-1, NULL, NULL, NULL, NULL, NULL), KORVEL_EINPUT);
}

static void test_strerror(void) {
    const int codes[] = {KORVEL_OK,           KORVEL_EINPUT,       KORVEL_ENOCONN,
                         KORVEL_ENOANSWER,    KORVEL_EANSWER,      KORVEL_EVERIFY,
                         KORVEL_EOUTPUT,      KORVEL_EINTERNAL,    KORVEL_EBUSY,
                         KORVEL_ECANCELED,
                         KORVEL_ECONNREFUSED, KORVEL_ECONNTIMEOUT, KORVEL_EUNREACHABLE,
                         KORVEL_ENOHOST,      KORVEL_ENOSOCKETS,   KORVEL_ESILENT,
                         KORVEL_ECLOSED,      KORVEL_ERESET,       KORVEL_EEXCEPTION,
                         KORVEL_EFUNCTION,    KORVEL_EINCOMPLETE,  KORVEL_ECOLLECT,
                         KORVEL_EECHO};
    for (size_t i = 0; i < sizeof codes / sizeof codes[0]; ++i) {
        CHECK(korvel_strerror(codes[i]) != NULL && korvel_strerror(codes[i])[0] != '\0');
        CHECK(korvel_error_name(codes[i]) != NULL);
        for (size_t j = 0; j < i; ++j) {
            CHECK(strcmp(korvel_strerror(codes[i]), korvel_strerror(codes[j])) != 0);
            CHECK(strcmp(korvel_error_name(codes[i]), korvel_error_name(codes[j])) != 0);
        }
    }
    CHECK(korvel_strerror(-99) != NULL);
    CHECK(korvel_error_name(-99) == NULL);
}

int main(void) {
    port = sim_start(NULL);
    CHECK(port > 0);
    test_new_refuses_bad_input();
    test_commands();
    test_observer_sees_frames_both_ways();
    test_observer_calling_the_library();
    test_refused_input_sends_nothing();
    test_faults();
    test_backup_and_restore();
    test_read_many_over_a_fleet();
    test_handles_in_parallel_threads();
    test_version_macros();
    test_limits();
    test_cancel_and_busy();
    test_free_during_a_call();
    test_refused_calls_leave_their_own_detail();
#ifndef _WIN32
    test_fork_during_a_call();
#endif
    /* A thread ended mid-call may leave what its frames held: the leak checker would count it. */
#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__)
    test_thread_ended_during_a_call();
#endif
    test_fleet_limits_and_cancel();
    test_fleet_writes();
    test_batch();
    test_register_map();
    test_strerror();
    sim_stop();
    if (failures)
        fprintf(stderr, "%d check(s) failed\n", failures);
    else
        printf("all checks passed\n");
    return failures ? 1 : 0;
}
