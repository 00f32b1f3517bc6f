/* libkorvel: the Korvel display module's commands for programs in any language, with the same
 * frames, time limits and input rules as korvelctl. A plain C interface (C99, also valid C++)
 * so that C, C++, Python (ctypes), .NET (P/Invoke) and Java (JNA) can all call it. */
#ifndef KORVEL_H
#define KORVEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#  if defined(KORVEL_BUILDING)
#    define KORVEL_API __declspec(dllexport)
#  else
#    define KORVEL_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define KORVEL_API __attribute__((visibility("default")))
#else
#  define KORVEL_API
#endif

/* The header's version, and a test of it at compile time: KORVEL_VERSION_CHECK(1, 1, 0) is
 * true when this header is 1.1.0 or later. korvel_version() gives the library's at run time. */
#include "korvel_version.h"
#define KORVEL_VERSION_CHECK(major, minor, patch)                                                \
    (KORVEL_VERSION_MAJOR > (major) ||                                                           \
     (KORVEL_VERSION_MAJOR == (major) &&                                                         \
      (KORVEL_VERSION_MINOR > (minor) ||                                                         \
       (KORVEL_VERSION_MINOR == (minor) && KORVEL_VERSION_PATCH >= (patch)))))

/* Results below zero: the negatives of korvelctl's exit codes. A call returns one of these; the
 * detail of -3, -4 and -5 (which check failed, what the system said) comes from
 * korvel_last_error() and korvel_fleet_error(). */
#define KORVEL_OK         0
#define KORVEL_EINPUT    (-2) /* refused input: nothing was sent */
#define KORVEL_ENOCONN   (-3) /* no connection (refused, unreachable, unknown host, connect time
                                 limit, or the system refused another socket) */
#define KORVEL_ENOANSWER (-4) /* nothing received, or the connection broke before the answer */
#define KORVEL_EANSWER   (-5) /* an error answer, a wrong function code or an incomplete answer */
#define KORVEL_EVERIFY   (-6) /* restore read back something other than it wrote */
#define KORVEL_EOUTPUT   (-7) /* the backup file could not be written */
/* Since 1.1. EBUSY and ECANCELED come only to a program that uses the calls of 1.1; EINTERNAL
 * replaces the -4 that 1.0 gave when the library itself failed (out of memory, say). */
#define KORVEL_EINTERNAL (-8)   /* the library failed inside (out of memory, say) */
#define KORVEL_EBUSY     (-16)  /* the handle is in a call on another thread: nothing sent */
#define KORVEL_ECANCELED (-130) /* korvel_cancel() ended the call: nothing more was sent */

/* Since 1.1: the detail of a family, from korvel_last_error() and korvel_fleet_error(); never a
 * call's result. KORVEL_FAMILY(detail) is the result it came with. */
#define KORVEL_ECONNREFUSED (-301) /* the module's host refused the connection */
#define KORVEL_ECONNTIMEOUT (-302) /* no answer to the connect within the connect limit */
#define KORVEL_EUNREACHABLE (-303) /* no route to the host or network */
#define KORVEL_ENOHOST      (-304) /* the host name is not known */
#define KORVEL_ENOSOCKETS   (-305) /* the system refused another socket (too many open files) */
#define KORVEL_ESILENT      (-401) /* connected, nothing arrived within the answer limit */
#define KORVEL_ECLOSED      (-402) /* the module closed the connection without answering */
#define KORVEL_ERESET       (-403) /* the connection was reset before the answer */
#define KORVEL_EEXCEPTION   (-501) /* an error answer; korvel_last_exception() has its code */
#define KORVEL_EFUNCTION    (-502) /* the answer carries the wrong function code */
#define KORVEL_EINCOMPLETE  (-503) /* the answer is shorter than the request calls for */
#define KORVEL_ECOLLECT     (-504) /* the rest of the answer did not come within the collect
                                      limit */
#define KORVEL_EECHO        (-505) /* a write answer that does not echo what was written */
#define KORVEL_FAMILY(code) ((code) <= -300 && (code) > -600 ? (code) / 100 : (code))

/* korvel_restore: also write the network block, registers 24..36 (IP, mask, gateway, port). */
#define KORVEL_INCLUDE_NETWORK 1u

/* One module: host, port and time limits. A handle takes one call at a time: a call while
 * another thread's call on it is under way returns KORVEL_EBUSY, nothing sent (an observer may
 * call in on its own thread). Different handles work in parallel from different threads. In a
 * child of fork(), every handle takes the child's calls, one that another of the parent's
 * threads was in a call on too: that call stays the parent's, untouched by the child. */
#ifndef KORVEL_HANDLE
typedef struct korvel korvel_t;
#else
/* The library's own C++ has a namespace of that name; the type's name is in no symbol. */
typedef struct KORVEL_HANDLE korvel_t;
#endif

/* HOST is one IPv4 address of four decimal numbers (leading zeros decimal) or a host name
 * (labels of letters, digits and inner hyphens, the last beginning with a letter; what starts
 * like an address, 127.0.0.1x say, is refused, never looked up); PORT 1..65535. NULL with errno EINVAL for anything else. Time limits start as korvelctl's:
 * 3000 ms to connect, 30000 ms for the answer, 3000 ms to collect the rest of an answer. Nothing
 * is sent until a command. */
KORVEL_API korvel_t *korvel_new(const char *host, int port);
/* Frees K. During a call on another thread, that call ends as korvel_cancel() ends it and K goes
 * as it returns: the calling thread must not touch K after its return (its detail included).
 * From an observer, on the call's own thread, the command goes on and K goes when it returns. */
KORVEL_API void korvel_free(korvel_t *k);

/* Each 1..3600000 ms. 0, or KORVEL_EINPUT leaving the limits as they were. */
KORVEL_API int korvel_set_timeouts(korvel_t *k, int connect_ms, int answer_ms);
/* Since 1.1: the three limits of every exchange: CONNECT_MS for the connection, ANSWER_MS from
 * the request gone out to the first bytes of the answer, COLLECT_MS from those to the whole
 * answer. Each 1..3600000 ms. 0, or KORVEL_EINPUT leaving the limits as they were. */
KORVEL_API int korvel_set_limits(korvel_t *k, int connect_ms, int answer_ms, int collect_ms);

/* Since 1.1, from any thread: the call under way on K ends as soon as it can with
 * KORVEL_ECANCELED; a frame on its way may arrive, nothing more is sent. 1 when a call was under
 * way, 0 when none was (nothing is kept for a later call), KORVEL_EINPUT for NULL. K must not be
 * freed meanwhile. */
KORVEL_API int korvel_cancel(korvel_t *k);

/* Function 3: registers START..START + COUNT - 1 into DEST. START 0..255, COUNT 1..255,
 * START + COUNT at most 256. COUNT, or a result below zero (DEST untouched). */
KORVEL_API int korvel_read(korvel_t *k, int start, int count, uint16_t *dest);

/* COUNT values from START on: one value as function 6, more as one function-16 frame. COUNT
 * 1..255, START + COUNT at most 256. COUNT, or a result below zero. */
KORVEL_API int korvel_write(korvel_t *k, int start, int count, const uint16_t *values);

/* The display text (UTF-8, at most 100 UTF-16 code units): its length in register 54, its code
 * units from 55 on. The number of code units, or a result below zero. */
KORVEL_API int korvel_write_text(korvel_t *k, const char *utf8);

/* The restart code 165 into register 38. 0, or a result below zero. */
KORVEL_API int korvel_restart(korvel_t *k);

/* Reads registers 0..254 and saves them as a settings file at PATH (UTF-8), as korvelctl
 * backup does; a file already there is replaced whole or left as it was. 0, or below zero. */
KORVEL_API int korvel_backup(korvel_t *k, const char *path);

/* Writes a settings file's settings to the module, then reads back and verifies, as korvelctl
 * restore does. FLAGS: 0 or KORVEL_INCLUDE_NETWORK. A file that is not a valid settings file,
 * or is over 16 MiB, is KORVEL_EINPUT, nothing sent. 0, or a result below zero. */
KORVEL_API int korvel_restore(korvel_t *k, const char *path, unsigned flags);

/* Reads START..START + COUNT - 1 from N modules at once, all on PORT, at most JOBS (1..1000000)
 * in flight, and returns when all are done. Module i's values go to DEST[i * COUNT] onward and
 * its result (COUNT or below zero) to RESULTS[i]. Returns 0 when every module succeeded,
 * otherwise the lowest result of any module; KORVEL_EINPUT, nothing sent to any module, when
 * an argument or any host is refused. With N 0, HOSTS, DEST and RESULTS may be NULL. */
KORVEL_API int korvel_read_many(const char *const *hosts, size_t n, int port, int start,
                                int count, uint16_t *dest, int *results, int jobs);

/* After KORVEL_EANSWER for an error answer, the module's exception code; otherwise 0. */
KORVEL_API int korvel_last_exception(const korvel_t *k);

/* Since 1.1: the last call's result with its detail (KORVEL_ECONNREFUSED, ...), or its plain
 * result where there is no more to say: KORVEL_FAMILY() of it is the call's result. A call
 * refused for its input leaves KORVEL_EINPUT, with the reason as its message; one refused with
 * KORVEL_EBUSY leaves the detail to the call under way. A backup or restore that fails in an
 * exchange leaves the detail a read leaves for the same fault. */
KORVEL_API int korvel_last_error(const korvel_t *k);
/* Since 1.1: the system's text for the last call's failure ("Connection refused"); for refused
 * input, which input and why, as korvelctl says it ("start 256 and count 1 reach past the
 * table: ..."); for a restore that read back something else or a backup file not written, what
 * failed; otherwise "". Valid until the next call on K. Never NULL. */
KORVEL_API const char *korvel_last_error_message(const korvel_t *k);

/* Since 1.1: many modules on one port with shared limits, at most JOBS at once (start 512, as
 * korvelctl's), for the fleet calls below. One fleet call at a time per fleet handle
 * (KORVEL_EBUSY otherwise); different fleet handles work in parallel. PORT 1..65535, otherwise
 * NULL with errno EINVAL. Limits start as korvel_new's. */
typedef struct korvel_fleet korvel_fleet_t;
KORVEL_API korvel_fleet_t *korvel_fleet_new(int port);
/* During a fleet call on another thread: that call ends as korvel_fleet_cancel() ends it, and F
 * goes as it returns, as korvel_free does. */
KORVEL_API void korvel_fleet_free(korvel_fleet_t *f);
KORVEL_API int korvel_fleet_set_limits(korvel_fleet_t *f, int connect_ms, int answer_ms,
                                       int collect_ms);
/* JOBS 1..1000000. */
KORVEL_API int korvel_fleet_set_jobs(korvel_fleet_t *f, int jobs);
/* From any thread: the fleet call under way ends with KORVEL_ECANCELED as soon as it can; the
 * modules not yet finished get KORVEL_ECANCELED as their result. 1, 0 or KORVEL_EINPUT as
 * korvel_cancel. */
KORVEL_API int korvel_fleet_cancel(korvel_fleet_t *f);

/* The fleet calls: the command on each of the N HOSTS (each as korvel_new takes it), RESULTS[i]
 * module i's result, as the single call's. They return 0 when every module succeeded, otherwise
 * the lowest of the results (KORVEL_ECANCELED after a cancel); KORVEL_EINPUT, nothing sent to
 * any module, when an argument or any host is refused. With N 0 the arrays may be NULL.
 * korvel_fleet_error() and the two after it give each module's detail. */
/* korvel_read on every module: module i's values to DEST[i * COUNT] onward. */
KORVEL_API int korvel_fleet_read(korvel_fleet_t *f, const char *const *hosts, size_t n,
                                 int start, int count, uint16_t *dest, int *results);
/* korvel_write of the same COUNT VALUES from START on to every module. */
KORVEL_API int korvel_fleet_write(korvel_fleet_t *f, const char *const *hosts, size_t n,
                                  int start, int count, const uint16_t *values, int *results);
/* korvel_write_text of the same text to every module. */
KORVEL_API int korvel_fleet_write_text(korvel_fleet_t *f, const char *const *hosts, size_t n,
                                       const char *utf8, int *results);
/* korvel_restart of every module. */
KORVEL_API int korvel_fleet_restart(korvel_fleet_t *f, const char *const *hosts, size_t n,
                                    int *results);
/* Module I of the last fleet call: its result with detail (as korvel_last_error), its exception
 * code (as korvel_last_exception) and its system text (as korvel_last_error_message). After a
 * call refused for its input, every module's: KORVEL_EINPUT, 0 and the reason ("host 3: ...");
 * for I past the last call's modules: KORVEL_EINPUT, 0 and "". */
KORVEL_API int korvel_fleet_error(const korvel_fleet_t *f, size_t i);
KORVEL_API int korvel_fleet_exception(const korvel_fleet_t *f, size_t i);
KORVEL_API const char *korvel_fleet_error_message(const korvel_fleet_t *f, size_t i);

/* Since 1.1: single calls on many handles at once, on the thread that runs them, as fast as a
 * fleet call: for a program (an event loop, say) that has many modules' calls to make at once.
 * Each call is the single call's own: the handle's limits, observer (on the running thread),
 * last error and korvel_cancel() from any thread, which ends that call alone. The adding calls
 * take the single call's arguments and refuse what it refuses, KORVEL_EINPUT with nothing added;
 * otherwise they return the call's index in the next korvel_batch_run. A handle freed while
 * its call waits for the run, or during it, stays until the run has ended, and that call ends
 * with KORVEL_ECANCELED (nothing sent, if it had not begun). One thread at a time on a batch. */
typedef struct korvel_batch korvel_batch_t;
KORVEL_API korvel_batch_t *korvel_batch_new(void);
/* Not while korvel_batch_run runs. */
KORVEL_API void korvel_batch_free(korvel_batch_t *b);
/* korvel_read: the values go to DEST when the batch runs. */
KORVEL_API int korvel_batch_read(korvel_batch_t *b, korvel_t *k, int start, int count,
                                 uint16_t *dest);
/* korvel_write; VALUES are copied. */
KORVEL_API int korvel_batch_write(korvel_batch_t *b, korvel_t *k, int start, int count,
                                  const uint16_t *values);
KORVEL_API int korvel_batch_write_text(korvel_batch_t *b, korvel_t *k, const char *utf8);
KORVEL_API int korvel_batch_restart(korvel_batch_t *b, korvel_t *k);
/* Runs the calls added since the last run, at most JOBS (1..1000000) in flight, and returns
 * when all have ended: 0 when every one succeeded, otherwise the lowest result. A call on a
 * handle that is in a call already (on another thread, or earlier in this batch) ends at once
 * with KORVEL_EBUSY, nothing sent. DONE, when not NULL, is called with USER and the call's index
 * as each call ends, on this thread, once its handle takes calls again; it may read the results
 * below. KORVEL_EINPUT for a bad JOBS, KORVEL_EBUSY while the batch runs on another thread. */
KORVEL_API int korvel_batch_run(korvel_batch_t *b, int jobs,
                                void (*done)(void *user, size_t index), void *user);
/* For a loop on another thread than the run, in place of DONE: the calls of a run that have
 * ended go to a list that korvel_batch_take() empties from any thread, up to MAX indexes into
 * INDEXES, returning how many; and with korvel_batch_watch(), before the run, a byte goes to
 * SOCKET (a connected stream socket, best non-blocking; a SOCKET on Windows) whenever calls end
 * while the list was empty, so that the loop can watch the socket's other end and take them.
 * -1 stops it. 0, or KORVEL_EINPUT while the batch runs. The results of a call taken may be
 * read on the loop's thread. */
KORVEL_API int korvel_batch_watch(korvel_batch_t *b, intptr_t socket);
KORVEL_API size_t korvel_batch_take(korvel_batch_t *b, size_t *indexes, size_t max);
/* Call I of the last run: its result (the single call's return), its result with detail, its
 * exception code and its system text, as korvel_last_error() and the calls after it give them
 * for the single call. For I past the last run's calls: KORVEL_EINPUT, KORVEL_EINPUT, 0 and "". */
KORVEL_API int korvel_batch_result(const korvel_batch_t *b, size_t i);
KORVEL_API int korvel_batch_error(const korvel_batch_t *b, size_t i);
KORVEL_API int korvel_batch_exception(const korvel_batch_t *b, size_t i);
KORVEL_API const char *korvel_batch_error_message(const korvel_batch_t *b, size_t i);

/* SEEN is called with every frame sent (SENT = 1, once the connection is made) and every
 * answer received (SENT = 0), during the call that sends it, on its thread. NULL for none.
 * SEEN may call the library, this handle included; a new observer set from inside it takes
 * effect with the next call, and a korvel_free of this handle when the call returns. */
KORVEL_API int korvel_set_observer(korvel_t *k,
                                   void (*seen)(void *user, int sent, const uint8_t *frame,
                                                size_t size),
                                   void *user);

/* An English text for a result code or a detail; never NULL. */
KORVEL_API const char *korvel_strerror(int code);
/* Since 1.1: the short name of a result code or detail, as korvelctl's JSON reports give it
 * ("no-connection", "connect-refused"; "" for KORVEL_OK), or NULL for a code that has none. */
KORVEL_API const char *korvel_error_name(int code);

/* Since 1.1: the register map by name, for bindings: entry INDEX (0 up to
 * korvel_register_count() - 1) is NAME ("brightness"), the first register NUMBER and the SIZE
 * registers it takes, its LABEL as the window shows it (UTF-8) and its KIND. Any pointer may be
 * NULL. 0, or KORVEL_EINPUT for an INDEX past the map. The strings live as long as the library. */
#define KORVEL_KIND_NUMBER  0 /* one register, 0..65535 */
#define KORVEL_KIND_VERSION 1 /* one register, major * 100 + minor; read only */
#define KORVEL_KIND_ADDRESS 2 /* four registers, an IPv4 address's four numbers */
#define KORVEL_KIND_TEXT    3 /* the text's length in NUMBER, its UTF-16 code units after it */
KORVEL_API int korvel_register_count(void);
KORVEL_API int korvel_register_entry(int index, const char **name, int *number, int *size,
                                     const char **label, int *kind);
/* The library's version, "1.1.0.0" say. */
KORVEL_API const char *korvel_version(void);

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_H */
