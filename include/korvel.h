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

/* Results below zero: the negatives of korvelctl's exit codes. */
#define KORVEL_OK         0
#define KORVEL_EINPUT    (-2) /* refused input: nothing was sent */
#define KORVEL_ENOCONN   (-3) /* no connection (refused, unreachable, unknown host, connect time
                                 limit, or the system refused another socket) */
#define KORVEL_ENOANSWER (-4) /* nothing received, or the connection broke before the answer */
#define KORVEL_EANSWER   (-5) /* an error answer, a wrong function code or an incomplete answer */
#define KORVEL_EVERIFY   (-6) /* restore read back something other than it wrote */
#define KORVEL_EOUTPUT   (-7) /* the backup file could not be written */

/* korvel_restore: also write the network block, registers 24..36 (IP, mask, gateway, port). */
#define KORVEL_INCLUDE_NETWORK 1u

/* One module: host, port and time limits. Used by one thread at a time; different handles
 * work in parallel from different threads. */
#ifndef KORVEL_HANDLE
typedef struct korvel korvel_t;
#else
/* The library's own C++ has a namespace of that name; the type's name is in no symbol. */
typedef struct KORVEL_HANDLE korvel_t;
#endif

/* HOST is one IPv4 address of four decimal numbers (leading zeros decimal) or a host name;
 * PORT 1..65535. NULL with errno EINVAL for anything else. Time limits start as korvelctl's:
 * 3000 ms to connect, 30000 ms for the answer. Nothing is sent until a command. */
KORVEL_API korvel_t *korvel_new(const char *host, int port);
KORVEL_API void korvel_free(korvel_t *k);

/* Each 1..3600000 ms. 0, or KORVEL_EINPUT leaving the limits as they were. */
KORVEL_API int korvel_set_timeouts(korvel_t *k, int connect_ms, int answer_ms);

/* Function 3: registers START..START + COUNT - 1 into DEST. START 0..255, COUNT 0..255,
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

/* SEEN is called with every frame sent (SENT = 1, once the connection is made) and every
 * answer received (SENT = 0), during the call that sends it, on its thread. NULL for none.
 * SEEN may call the library, this handle included; a new observer set from inside it takes
 * effect with the next call, and a korvel_free of this handle when the call returns. */
KORVEL_API int korvel_set_observer(korvel_t *k,
                                   void (*seen)(void *user, int sent, const uint8_t *frame,
                                                size_t size),
                                   void *user);

/* An English text for a result code; never NULL. */
KORVEL_API const char *korvel_strerror(int code);
/* The library's version, "1.0.0.0" say. */
KORVEL_API const char *korvel_version(void);

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_H */
