/*
 * Pieces of the parameter persistence shared by its source files and its tests.
 */
#pragma once

#include "tinybson/tinybson.h"

#include <lib/parameters/param_persistence.h>

namespace vyr
{

/* Writes the document of user values (filtered) through the encoder and finishes it. For a file
 * encoder the file is rewound first. 0 or -1. */
int param_export_document(bson_encoder_t encoder, param_filter_func filter);

/* Exports to an open file (rewound first) through a 256-byte buffer. 0 or -1. */
int param_export_internal(int fd, param_filter_func filter);

/* Imports a file document, all of it or nothing: it is first read whole (up to 3 attempts) and
 * checked (its length, its check record when it has one), and applied only then. 0 or -1. */
int param_import_internal(int fd);

/* Checks the check record that a backup file carries behind its document: 0 when it matches or
 * the file has none, -EBADMSG (logged) when it does not match, another negated errno when the
 * file cannot be read. Moves the file position. */
int param_check_file_document(int fd);

/* Asks the backup task for a new backup (nothing when no backup file is selected) and returns at
 * once; requests made while it writes are served by one more write. */
void param_backup_request();

/* Waits until every backup requested so far is written or has failed: the last write's result
 * (0 or a negative error), or -ETIMEDOUT (tests). */
int param_backup_wait(uint64_t timeout_us);

/* Checks that the file's document matches the current values. 0, or the first mismatch's error.
 * The result is only logged by the callers. */
int param_verify(int fd);

/* Renames or converts an element of older firmware in place (and sets the parameters that replace
 * it). Runs for every imported element before the lookup. */
void param_modify_on_import(bson_node_t node);

/* Whether an imported float value may be stored: NaN and +-Inf never are (also a double beyond
 * the float range, which narrows to infinity); the entry is then skipped with a warning naming it. */
bool param_import_float_usable(const char *name, float value);

/* Engage value of the old airspeed-check circuit breaker CBRK_AIRSPD_CHK. */
static constexpr int32_t CBRK_AIRSPD_CHK_KEY = 162128;

/*
 * While an object of this type lives, changes made by the calling thread request no autosave
 * (a load removes every user value before it imports the file; that is not a change to save).
 */
class ParamAutosaveSuppress
{
public:
	ParamAutosaveSuppress();
	~ParamAutosaveSuppress();
	ParamAutosaveSuppress(const ParamAutosaveSuppress &) = delete;
	ParamAutosaveSuppress &operator=(const ParamAutosaveSuppress &) = delete;

	/* Whether the calling thread suppresses requests. */
	static bool active();
};

/* Unregisters and deletes the autosave item (tests; the firmware keeps it until reboot). */
void param_autosave_deinit();

} // namespace vyr
