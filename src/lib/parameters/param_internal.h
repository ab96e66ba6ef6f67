/*
 * What the parameter store offers its persistence (saving, export, import, autosave) beyond the
 * public calls of param.h. Not for modules.
 */
#pragma once

#include "ParamLayer.h"

#include <lib/perf/perf_counter.h>
#include <vyr/sem.h>

#include <stdint.h>

/*
 * The writer behind every public setter. mark_saved: the value counts as saved (clears the unsaved
 * mark, no autosave request), as for an import of a saved document; otherwise the unsaved mark is
 * set and a change requests an autosave. notify_changes: a change is announced on
 * parameter_update. 0, or -1 for an invalid handle, a null val or a failed store.
 */
int param_set_internal(param_t param, const void *val, bool mark_saved, bool notify_changes);

/* Clears every unsaved mark (after a successful save). */
void param_mark_all_saved(void);

/* Serialises saving, export and autosave (held for a whole save or export). */
vyr_mutex_t *param_file_mutex(void);

/* The "param: export" counter (elapsed), null before param_init(); the exporter times with it. */
perf_counter_t param_export_perf(void);

namespace vyr
{

/* The layers, for the exporter: it reads which parameters hold a user value and compares the
 * user value with the default without counting these reads as parameter reads. */
const ParamLayer &param_user_config();
const ParamLayer &param_runtime_defaults();

/*
 * The automatic saving of changed parameters. The store requests a save on every change and
 * reports its state in param_print_status(); the persistence registers itself at start.
 */
class ParamAutosaveHandler
{
public:
	virtual ~ParamAutosaveHandler() = default;

	/* A value changed: save soon. Called from any task, outside the store's critical sections. */
	virtual void request() = 0;
	virtual bool enabled() const = 0;
	/* Time of the last save attempt (hrt microseconds), 0 when none yet. */
	virtual uint64_t last_save_time_us() const = 0;
};

/* Registers the handler (null: none; changes then request nothing). */
void param_set_autosave_handler(ParamAutosaveHandler *handler);

} // namespace vyr
