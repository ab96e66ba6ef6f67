/*
 * The parameter store: every configuration value of the system, by name.
 *
 * The set of parameters is fixed at build time: a name-sorted table of 32-bit integers and
 * floats with their compiled defaults (generated from the parameters.txt files of the modules,
 * see lib/parameters/vyr_parameters.hpp). A parameter's value comes from three layers, the first
 * that holds one wins: the user value (set by the operator or by modules), the run-time default
 * (set per board or airframe by start-up scripts), the compiled default.
 *
 * A handle (param_t) is the parameter's index in the table; PARAM_INVALID (0xffff) and every
 * index at or above the table size are invalid. Modules find handles once (param_find, or the
 * compile-time vyr::params) and read values by handle.
 *
 * Changes are announced on the topic parameter_update (param_notify_changes), on which modules
 * refresh their parameter members. The store also keeps which parameters are used by some module
 * (ground stations see only those) and which user values changed since the last save.
 *
 * Calling context: any task or work item; not from interrupt handlers (the calls log errors and
 * publish). Reads and writes of a value are short critical sections ("interrupts disabled"), so
 * concurrent readers never see a torn value. param_get and param_set never allocate.
 * Errors: -1 for an invalid handle or a null pointer, with an ERROR line (module "parameters").
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint16_t param_t;

#define PARAM_INVALID ((param_t)0xffff)

/* Parameter types as the compiled table stores them. */
typedef uint8_t param_type_t;
#define PARAM_TYPE_UNKNOWN ((param_type_t)0)
#define PARAM_TYPE_INT32 ((param_type_t)1)
#define PARAM_TYPE_FLOAT ((param_type_t)2)

/* One 4-byte value. */
union param_value_u {
	int32_t i;
	float f;
};

/* One entry of the compiled table. */
struct param_info_s {
	const char *name;
	param_value_u val;
};

/* Sets up the store's counters; called once during platform start-up. */
void param_init(void);

/* ---- Lookup and table access ---- */

/* Binary search of the name table; marks the parameter used. PARAM_INVALID when not found. */
param_t param_find(const char *name);
/* As param_find, without marking the parameter used. */
param_t param_find_no_notification(const char *name);

/* Number of parameters in the table. */
unsigned param_count(void);
/* The handle of table index i; PARAM_INVALID for an index beyond the table. */
param_t param_for_index(unsigned index);
/* The table index of a handle, -1 when invalid. */
int param_get_index(param_t param);
/* The name, null when invalid. */
const char *param_name(param_t param);
/* PARAM_TYPE_INT32, PARAM_TYPE_FLOAT, or PARAM_TYPE_UNKNOWN when invalid. */
param_type_t param_type(param_t param);
/* Whether the system itself changes the value during normal operation (false when invalid). */
bool param_is_volatile(param_t param);

/* ---- Used set ---- */

bool param_used(param_t param);
/* Marks the parameter used (the mark is never cleared); invalid handles are ignored. */
void param_set_used(param_t param);
unsigned param_count_used(void);
/* The n-th used parameter in table order, PARAM_INVALID when there are fewer. */
param_t param_for_used_index(unsigned index);
/* The position of a parameter among the used ones in table order, -1 when not used. */
int param_get_used_index(param_t param);

/* Whether the user value was changed since the last save. */
bool param_value_unsaved(param_t param);

/* ---- Reading (val points to an int32_t or a float, by the parameter's type) ---- */

/* The current value. 0, or -1 for an invalid handle or a null val. */
int param_get(param_t param, void *val);
/* The run-time default, else the compiled default. 0 or -1. */
int param_get_default_value(param_t param, void *val);
/* The compiled default. 0 or -1. */
int param_get_system_default_value(param_t param, void *val);
/* True when no user value is held or it equals the default (floats within FLT_EPSILON); also
 * true for an invalid handle. */
bool param_value_is_default(param_t param);

/* ---- Writing ---- */

/*
 * Stores a user value. The value is stored even when it equals the current one (the parameter
 * is then marked unsaved too), but only a change (INT32 unequal, FLOAT by more than FLT_EPSILON)
 * requests an autosave and announces the change on parameter_update.
 * 0, or -1 for an invalid handle or a null val.
 */
int param_set(param_t param, const void *val);
/* As param_set, without announcing the change (for values learned inside a cycle; the caller
 * announces them once with param_notify_changes()). */
int param_set_no_notification(param_t param, const void *val);
/* As param_set with the caller's choice: mark_saved stores the value as saved (clears the unsaved
 * mark, requests no autosave); notify_changes announces a change. */
int param_set_external(param_t param, const void *val, bool mark_saved, bool notify_changes);

/*
 * Writes from outside the firmware (a ground station's PARAM_SET, the console's param set, a
 * parameter tuned from an RC channel) are held to what the parameter's definition declares; the
 * firmware's own writes (calibrations, learned values), the run-time defaults of the start-up
 * scripts and the import of saved documents are not.
 *
 * param_check_value: 0 when the value may be written; -EINVAL for a float that is not finite (NaN,
 * +-Inf) or is denormal (nothing is set to one on purpose), and for an invalid handle or a null
 * val; -ERANGE for a value outside the declared range or, for a parameter whose definition lists
 * its values without a range, not one of them. A parameter that declares neither is open.
 */
int param_check_value(param_t param, const void *val);
/* param_check_value, then param_set when allowed: its error, nothing stored, when refused. */
int param_set_checked(param_t param, const void *val);
/* Why param_check_value refused the value, for the operator, e.g. "MPC_THR_HOVER: -5 refused,
 * outside 0.1 .. 0.8" (at most 80 characters); empty for an invalid handle or a null val. */
void param_refusal_text(param_t param, const void *val, char *buf, size_t size);

/* Sets the run-time default; a value equal to the compiled default removes it. Announces the
 * change when the parameter is used. 0, or -1 for an invalid handle or a null val. */
int param_set_default_value(param_t param, const void *val);

/* Removes the user value, requests an autosave and announces the change when a user value was
 * held. For an invalid handle only the autosave request happens and -1 is returned. */
int param_reset(param_t param);
/* As param_reset without announcing the change. */
int param_reset_no_notification(param_t param);
/* Removes every user value (run-time defaults stay), requests an autosave, announces it. */
void param_reset_all(void);
/*
 * Resets (as param_reset) every parameter whose name matches none of the patterns
 * (param_reset_excludes) or one of them (param_reset_specific). A pattern ending in '*' matches
 * names that start with the text before it; any other pattern must equal the name.
 */
void param_reset_excludes(const char *const excludes[], int num_excludes);
void param_reset_specific(const char *const resets[], int num_resets);

/* ---- Iteration, notification, hash, status ---- */

/* Calls func(arg, param) for every parameter in table order, leaving out, when asked, those
 * without a user value (only_changed) and those not used (only_used). */
void param_foreach(void (*func)(void *arg, param_t param), void *arg, bool only_changed, bool only_used);

/* Publishes parameter_update (instance, the store's counters, used/user/run-time-default counts). */
void param_notify_changes(void);

/* CRC-32 over name and current value of every used, non-volatile parameter in table order. */
uint32_t param_hash_check(void);

/* Logs a summary of the store (INFO, module "parameters"). */
void param_print_status(void);
