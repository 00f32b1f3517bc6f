/* The simulated modules for the C tests, started in this process on loopback. */
#ifndef SIM_SHIM_H
#define SIM_SHIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One module on 127.0.0.1, or one on each of HOSTS ("127.0.1.1-127.0.1.40"); a free port, or
 * 0 when it cannot listen. Stops any simulator started before. */
int sim_start(const char *hosts);
void sim_stop(void);
/* A fault by korvel-sim's name ("exception", "silent", ...) for every later connection of
 * module INDEX; "none" for none. */
void sim_set_fault(int index, const char *fault);
/* The fault for PERCENT % of the modules chosen by SEED; how many got it. */
int sim_fault_share(const char *fault, double percent, unsigned seed);
/* The fault module INDEX has now, as its name. */
const char *sim_fault(int index);
void sim_set_exception_code(int code);
/* The pause of "late" and "pieces", for every module. */
void sim_set_pause_ms(int ms);
int sim_connections(int index);
uint16_t sim_register(int index, int reg);
void sim_set_register(int index, int reg, uint16_t value);
int sim_restarts(int index);

#ifdef __cplusplus
}
#endif

#endif
