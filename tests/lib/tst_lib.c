/* libkorvel through its C interface, as an integrator's C program calls it, against simulated
 * modules on loopback. The same program checks korvel.dll, cross-built and run under wine. */
#include "korvel.h"
#include "sim_shim.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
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
    };
    for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
        errno = 0;
        korvel_t *k = korvel_new(bad[i].host, bad[i].port);
        if (k != NULL || errno != EINVAL)
            fprintf(stderr, "  accepted host '%s' port %d\n", bad[i].host ? bad[i].host : "(null)",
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
    CHECK_EQ(korvel_read(k, 0, 0, NULL), 0);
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
        int write; /* 0: read 0..9, 1: write register 37 */
        int expected;
        int exception; /* korvel_last_exception afterwards */
    } cases[] = {
        {"late", 0, 10, 0},
        {"pieces", 0, 10, 0},
        {"oversize", 0, 10, 0},
        {"exception", 0, KORVEL_EANSWER, 2},
        {"exception", 1, KORVEL_EANSWER, 2},
        {"wrong-function", 0, KORVEL_EANSWER, 0},
        {"short", 0, KORVEL_EANSWER, 0},
        {"silent", 0, KORVEL_ENOANSWER, 0},
        {"silent", 1, KORVEL_ENOANSWER, 0},
        {"close", 0, KORVEL_ENOANSWER, 0},
        {"reset", 0, KORVEL_ENOANSWER, 0},
        {"reset", 1, KORVEL_ENOANSWER, 0},
    };
    korvel_t *k = module();
    /* A silent module costs the answer limit. */
    CHECK_EQ(korvel_set_timeouts(k, 3000, 300), 0);
    sim_set_exception_code(2);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        uint16_t regs[10] = {0};
        const uint16_t value = 41;
        sim_set_fault(0, cases[i].fault);
        const int result = cases[i].write ? korvel_write(k, 37, 1, &value)
                                          : korvel_read(k, 0, 10, regs);
        sim_set_fault(0, "none");
        const int expected = cases[i].write && cases[i].expected > 0 ? 1 : cases[i].expected;
        if (result != expected || korvel_last_exception(k) != cases[i].exception)
            fprintf(stderr, "  fault %s (%s): %d, exception %d\n", cases[i].fault,
                    cases[i].write ? "write" : "read", result, korvel_last_exception(k));
        CHECK_EQ(result, expected);
        CHECK_EQ(korvel_last_exception(k), cases[i].exception);
        if (result == 10)
            CHECK_EQ(regs[0], sim_register(0, 0));
    }
    sim_set_exception_code(4);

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

    /* Nothing listening, and a name that fails before any lookup. */
    const int stopped = sim_start(NULL);
    sim_stop();
    korvel_t *refused = korvel_new("127.0.0.1", stopped);
    CHECK_EQ(korvel_read(refused, 0, 1, &reg), KORVEL_ENOCONN);
    CHECK_EQ(korvel_restart(refused), KORVEL_ENOCONN);
    korvel_free(refused);
    korvel_t *unnamed = korvel_new("no..such..host", 502);
    CHECK(unnamed != NULL);
    CHECK_EQ(korvel_read(unnamed, 0, 1, &reg), KORVEL_ENOCONN);
    korvel_free(unnamed);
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

static void test_strerror(void) {
    const int codes[] = {KORVEL_OK,     KORVEL_EINPUT,  KORVEL_ENOCONN, KORVEL_ENOANSWER,
                         KORVEL_EANSWER, KORVEL_EVERIFY, KORVEL_EOUTPUT};
    for (size_t i = 0; i < sizeof codes / sizeof codes[0]; ++i) {
        CHECK(korvel_strerror(codes[i]) != NULL && korvel_strerror(codes[i])[0] != '\0');
        for (size_t j = 0; j < i; ++j)
            CHECK(strcmp(korvel_strerror(codes[i]), korvel_strerror(codes[j])) != 0);
    }
    CHECK(korvel_strerror(-99) != NULL);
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
    test_strerror();
    sim_stop();
    if (failures)
        fprintf(stderr, "%d check(s) failed\n", failures);
    else
        printf("all checks passed\n");
    return failures ? 1 : 0;
}
