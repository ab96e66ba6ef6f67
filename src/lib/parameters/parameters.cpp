/*
 * The parameter store: lookup, the three value layers, the used and unsaved marks, setters,
 * resets and run-time defaults. Notification, hash and status are in param_notify.cpp.
 */
#define MODULE_NAME "parameters"

#include "DynamicSparseLayer.h"
#include "param_internal.h"
#include "param_store.h"

#include <drivers/drv_hrt.h>
#include <vyr/irq.h>
#include <vyr_common/atomic.h>
#include <vyr_common/log.h>

#include <float.h>
#include <math.h>
#include <string.h>

#include <type_traits>

namespace vyr
{
namespace
{

// Storage of the two sparse layers: sized for every parameter, so a store never allocates.
// Constant-initialised (all slots free), like the layers themselves, so the store works from
// static initialisation on.
DynamicSparseLayer::Slot runtime_default_slots[PARAM_COUNT];
DynamicSparseLayer::Slot user_config_slots[PARAM_COUNT];

// Trivially destructible: nothing is torn down at process exit while tasks still read values.
static_assert(std::is_trivially_destructible<ConstLayer>::value, "layers must outlive every reader");
static_assert(std::is_trivially_destructible<DynamicSparseLayer>::value, "layers must outlive every reader");

ConstLayer firmware_defaults;
DynamicSparseLayer runtime_defaults{&firmware_defaults, runtime_default_slots, PARAM_COUNT};
DynamicSparseLayer user_config{&runtime_defaults, user_config_slots, PARAM_COUNT};

atomic<ParamAutosaveHandler *> autosave_handler{nullptr};

struct FileMutex {
	FileMutex() { vyr_mutex_init(&mutex); }
	vyr_mutex_t mutex;
} file_mutex;

bool handle_valid(param_t param)
{
	return param < PARAM_COUNT;
}

// The value counts as changed when it differs by more than FLT_EPSILON. A NaN on one side only
// is a change too: the difference with a NaN is never above FLT_EPSILON, and a value moving to
// or from NaN must still be announced and saved.
bool float_changed(float current, float next)
{
	if (isnan(current) || isnan(next)) {
		return isnan(current) != isnan(next);
	}

	return fabsf(current - next) > FLT_EPSILON;
}

void request_autosave()
{
	ParamAutosaveHandler *handler = autosave_handler.load();

	if (handler != nullptr) {
		handler->request();
	}
}

// Pattern of the reset calls: a trailing '*' matches every name starting with the text before it.
bool name_matches(const char *pattern, const char *name)
{
	const size_t len = strlen(pattern);

	if (len > 0 && pattern[len - 1] == '*') {
		return strncmp(pattern, name, len - 1) == 0;
	}

	return strcmp(pattern, name) == 0;
}

bool matches_any(const char *const patterns[], int count, const char *name)
{
	for (int i = 0; i < count; i++) {
		if (patterns[i] != nullptr && name_matches(patterns[i], name)) {
			return true;
		}
	}

	return false;
}

int reset_internal(param_t param, bool notify)
{
	bool held = false;

	if (handle_valid(param)) {
		IrqGuard irq;
		held = user_config.contains(param);
		user_config.reset(param);
	}

	request_autosave();

	if (!handle_valid(param)) {
		return -1;
	}

	if (held && notify) {
		param_notify_changes();
	}

	return 0;
}

} // namespace

AtomicBitset<PARAM_COUNT> params_active;
AtomicBitset<PARAM_COUNT> params_unsaved;
ParamCounters param_counters;

const ParamLayer &param_user_config() { return user_config; }
const ParamLayer &param_runtime_defaults() { return runtime_defaults; }
const DynamicSparseLayer &param_user_config_layer() { return user_config; }
const DynamicSparseLayer &param_runtime_defaults_layer() { return runtime_defaults; }

void param_set_autosave_handler(ParamAutosaveHandler *handler)
{
	autosave_handler.store(handler);
}

ParamAutosaveHandler *param_autosave_handler()
{
	return autosave_handler.load();
}

void param_count_event(atomic<perf_counter_t> &counter)
{
	// Counters belong to one thread by design; the store's are shared by every caller, so the
	// update is serialised here.
	IrqGuard irq;
	perf_count(counter.load());
}

} // namespace vyr

using namespace vyr;

void param_init(void)
{
	if (param_counters.find.load() == nullptr) {
		param_counters.find.store(perf_alloc(PC_COUNT, "param: find"));
		param_counters.get.store(perf_alloc(PC_COUNT, "param: get"));
		param_counters.set.store(perf_alloc(PC_ELAPSED, "param: set"));
		param_counters.export_.store(perf_alloc(PC_ELAPSED, "param: export"));
	}
}

perf_counter_t param_export_perf(void)
{
	return param_counters.export_.load();
}

vyr_mutex_t *param_file_mutex(void)
{
	return &file_mutex.mutex;
}

/* ---- Lookup and table access ---- */

param_t param_find_no_notification(const char *name)
{
	param_count_event(param_counters.find);

	if (name == nullptr) {
		return PARAM_INVALID;
	}

	// Binary search over [front, last): compare with the middle entry until found or the range
	// has shrunk to one entry that does not match.
	unsigned front = 0;
	unsigned last = PARAM_COUNT;

	for (;;) {
		const unsigned middle = front + (last - front) / 2;
		const int cmp = strcmp(name, parameters[middle].name);

		if (cmp == 0) {
			return static_cast<param_t>(middle);
		}

		if (front == middle) {
			return PARAM_INVALID;
		}

		if (cmp < 0) {
			last = middle;

		} else {
			front = middle;
		}
	}
}

param_t param_find(const char *name)
{
	const param_t param = param_find_no_notification(name);

	if (param != PARAM_INVALID) {
		param_set_used(param);
	}

	return param;
}

unsigned param_count(void)
{
	return PARAM_COUNT;
}

param_t param_for_index(unsigned index)
{
	return index < PARAM_COUNT ? static_cast<param_t>(index) : PARAM_INVALID;
}

int param_get_index(param_t param)
{
	return handle_valid(param) ? static_cast<int>(param) : -1;
}

const char *param_name(param_t param)
{
	return handle_valid(param) ? parameters[param].name : nullptr;
}

param_type_t param_type(param_t param)
{
	return handle_valid(param) ? parameters_type[param] : PARAM_TYPE_UNKNOWN;
}

bool param_is_volatile(param_t param)
{
	if (!handle_valid(param)) {
		return false;
	}

	// The list is sorted: binary search.
	size_t front = 0;
	size_t last = parameters_volatile.size();

	while (front < last) {
		const size_t middle = front + (last - front) / 2;

		if (parameters_volatile[middle] == param) {
			return true;
		}

		if (parameters_volatile[middle] < param) {
			front = middle + 1;

		} else {
			last = middle;
		}
	}

	return false;
}

/* ---- Used set ---- */

bool param_used(param_t param)
{
	return handle_valid(param) && params_active[param];
}

void param_set_used(param_t param)
{
	if (handle_valid(param)) {
		params_active.set(param);
	}
}

unsigned param_count_used(void)
{
	return static_cast<unsigned>(params_active.count());
}

param_t param_for_used_index(unsigned index)
{
	unsigned seen = 0;

	for (unsigned i = 0; i < PARAM_COUNT; i++) {
		if (params_active[i]) {
			if (seen == index) {
				return static_cast<param_t>(i);
			}

			seen++;
		}
	}

	return PARAM_INVALID;
}

int param_get_used_index(param_t param)
{
	if (!param_used(param)) {
		return -1;
	}

	int position = 0;

	for (unsigned i = 0; i < param; i++) {
		if (params_active[i]) {
			position++;
		}
	}

	return position;
}

bool param_value_unsaved(param_t param)
{
	return handle_valid(param) && params_unsaved[param];
}

void param_mark_all_saved(void)
{
	for (unsigned i = 0; i < PARAM_COUNT; i++) {
		params_unsaved.set(i, false);
	}
}

/* ---- Reading ---- */

int param_get(param_t param, void *val)
{
	if (!handle_valid(param)) {
		param_count_event(param_counters.get);
		VYR_ERR("get: param %d invalid", param);
		return -1;
	}

	if (val == nullptr) {
		param_count_event(param_counters.get);
		return -1;
	}

	param_value_u value;
	{
		// One critical section for the count and the read.
		IrqGuard irq;
		perf_count(param_counters.get.load());
		value = user_config.get(param);
	}
	memcpy(val, &value, sizeof(value));
	return 0;
}

int param_get_default_value(param_t param, void *val)
{
	if (!handle_valid(param) || val == nullptr) {
		return -1;
	}

	const param_type_t type = parameters_type[param];

	if (type != PARAM_TYPE_INT32 && type != PARAM_TYPE_FLOAT) {
		return -1;
	}

	const param_value_u value = runtime_defaults.get(param);
	memcpy(val, &value, sizeof(value));
	return 0;
}

int param_get_system_default_value(param_t param, void *val)
{
	if (!handle_valid(param) || val == nullptr) {
		return -1;
	}

	const param_value_u value = firmware_defaults.get(param);
	memcpy(val, &value, sizeof(value));
	return 0;
}

bool param_value_is_default(param_t param)
{
	if (!handle_valid(param)) {
		return true;
	}

	param_value_u user;
	param_value_u deflt;
	{
		IrqGuard irq;

		if (!user_config.contains(param)) {
			return true;
		}

		user = user_config.get(param);
		deflt = runtime_defaults.get(param);
	}

	switch (parameters_type[param]) {
	case PARAM_TYPE_INT32:
		return user.i == deflt.i;

	case PARAM_TYPE_FLOAT:
		return fabsf(user.f - deflt.f) < FLT_EPSILON;

	default:
		return false;
	}
}

/* ---- Writing ---- */

int param_set_internal(param_t param, const void *val, bool mark_saved, bool notify_changes)
{
	if (!handle_valid(param)) {
		VYR_ERR("set invalid param %d", param);
		return -1;
	}

	if (val == nullptr) {
		VYR_ERR("set invalid value");
		return -1;
	}

	const hrt_abstime start = hrt_absolute_time();
	param_value_u value;
	memcpy(&value, val, sizeof(value));

	bool changed = false;
	bool stored = false;
	bool type_known = true;
	{
		IrqGuard irq;
		const param_value_u current = user_config.get(param);

		switch (parameters_type[param]) {
		case PARAM_TYPE_INT32:
			changed = current.i != value.i;
			break;

		case PARAM_TYPE_FLOAT:
			changed = float_changed(current.f, value.f);
			break;

		default:
			type_known = false;
			break;
		}

		// Stored also when unchanged: the user value then pins the parameter even when the
		// default changes later.
		stored = user_config.store(param, value);
	}

	if (!type_known) {
		VYR_ERR("param %s: unknown type %d", parameters[param].name, parameters_type[param]);
	}

	if (!stored) {
		VYR_ERR("param %s: failed to store the value", parameters[param].name);
		param_counters.end_set(start);
		return -1;
	}

	if (mark_saved) {
		params_unsaved.set(param, false);

	} else {
		params_unsaved.set(param, true);

		if (changed) {
			request_autosave();
		}
	}

	param_counters.end_set(start);

	if (changed && notify_changes) {
		param_notify_changes();
	}

	return 0;
}

int param_set(param_t param, const void *val)
{
	return param_set_internal(param, val, false, true);
}

int param_set_no_notification(param_t param, const void *val)
{
	return param_set_internal(param, val, false, false);
}

int param_set_external(param_t param, const void *val, bool mark_saved, bool notify_changes)
{
	return param_set_internal(param, val, mark_saved, notify_changes);
}

int param_set_default_value(param_t param, const void *val)
{
	if (!handle_valid(param)) {
		VYR_ERR("set default value invalid param %d", param);
		return -1;
	}

	if (val == nullptr) {
		VYR_ERR("set default value invalid value");
		return -1;
	}

	param_value_u value;
	memcpy(&value, val, sizeof(value));
	const param_value_u compiled = firmware_defaults.get(param);
	bool same_as_compiled = false;

	switch (parameters_type[param]) {
	case PARAM_TYPE_INT32:
		same_as_compiled = value.i == compiled.i;
		break;

	case PARAM_TYPE_FLOAT:
		same_as_compiled = !float_changed(compiled.f, value.f);
		break;

	default:
		break;
	}

	if (same_as_compiled) {
		runtime_defaults.reset(param);

	} else {
		if (!runtime_defaults.store(param, value)) {
			return -1;
		}

		user_config.refresh(param);
	}

	if (param_used(param)) {
		param_notify_changes();
	}

	return 0;
}

int param_reset(param_t param)
{
	return reset_internal(param, true);
}

int param_reset_no_notification(param_t param)
{
	return reset_internal(param, false);
}

void param_reset_all(void)
{
	{
		// Highest first: each removal is then the last used slot, so nothing moves.
		IrqGuard irq;

		for (int p = PARAM_COUNT - 1; p >= 0; p--) {
			user_config.reset(static_cast<param_t>(p));
		}
	}

	request_autosave();
	param_notify_changes();
}

void param_reset_excludes(const char *const excludes[], int num_excludes)
{
	for (param_t p = 0; p < PARAM_COUNT; p++) {
		if (!matches_any(excludes, num_excludes, parameters[p].name)) {
			param_reset(p);
		}
	}
}

void param_reset_specific(const char *const resets[], int num_resets)
{
	for (param_t p = 0; p < PARAM_COUNT; p++) {
		if (matches_any(resets, num_resets, parameters[p].name)) {
			param_reset(p);
		}
	}
}

void param_foreach(void (*func)(void *arg, param_t param), void *arg, bool only_changed, bool only_used)
{
	if (func == nullptr) {
		return;
	}

	for (param_t p = 0; p < PARAM_COUNT; p++) {
		if (only_changed && !user_config.contains(p)) {
			continue;
		}

		if (only_used && !params_active[p]) {
			continue;
		}

		func(arg, p);
	}
}
