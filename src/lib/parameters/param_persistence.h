/*
 * Persistence of the parameter store: saving user values to flash and to files, loading and
 * importing them, and the automatic save after changes.
 *
 * The saved form is one BSON document of the user values that differ from their defaults
 * (INT32 parameters as BSON_INT32, FLOAT parameters as BSON_DOUBLE), in table order. It is kept
 * as the file "parm" of the flash parameter store in the processor's last flash sector
 * (flashparams/flashfs.h) and, after each save, as a copy in the backup file when one is
 * selected. Files written by param_export can be read by any BSON reader; the backup file
 * carries a check record of 8 bytes behind its document. An import applies a document only when
 * all of it could be read (and its check record, when it has one, matches).
 *
 * Saving, exporting and the autosave are serialised by the parameter file lock; a save also
 * holds the shutdown lock, so a requested reboot waits for it (vyr_platform_common/shutdown.h).
 * The backup is written afterwards by a task of its own (beside the old backup, which it then
 * replaces), so that neither the lock nor the caller waits on the SD card.
 * Messages: module "parameters". Calling context: tasks (file and flash access, may block for
 * the duration of a flash erase).
 */
#pragma once

#include <lib/parameters/param.h>

#include <stdbool.h>

/* Chooses the parameters to export; null exports every user value. */
typedef bool (*param_filter_func)(param_t param);

/* ---- Saving and loading ---- */

/*
 * Saves to flash (unless the flash already holds the same document) and then asks for a new
 * backup file, which is written without the caller waiting for it.
 * blocking: wait for the file lock, else give up with -EAGAIN when it is taken.
 * 0, or the flash save's error (the unsaved marks then stay set).
 */
int param_save_default(bool blocking);
/* Resets every user value, then imports the flash document (flash_param_load). */
int param_load_default(void);

/* Imports a document: from the file descriptor, or from flash when fd < 0. Imported values count
 * as saved. 0 or a negative error. */
int param_import(int fd);
/* As param_import, but first removes every user value (fd < 0: flash_param_load). */
int param_load(int fd);

/*
 * Writes the document to the named file (created when missing, not truncated: the document's
 * length tells where it ends). 0; the negated errno of the open when the file cannot be opened
 * (logged with its name; nothing is saved elsewhere); -1 when the export failed.
 */
int param_export(const char *filename, param_filter_func filter);

/* The backup file written after each save (null: none, the default). 0, or -1 for a name too
 * long for a path once the suffix of the file written beside it (".tmp") is added. */
int param_set_backup_file(const char *filename);
const char *param_get_backup_file(void);

/* There is no default file in this system: file-less import, load and save use the flash store.
 * Refuses only a name equal to the backup file (-1); keeps nothing (0). */
int param_set_default_file(const char *filename);
/* Always null. */
const char *param_get_default_file(void);

/* ---- Flash ---- */

/* Saves the document (filtered) as the flash file "parm" unless the current one holds the same
 * bytes. 0, -EFBIG when the entry could not be written completely, or the allocation error. */
int flash_param_save(param_filter_func filter);
/* Imports the flash document. 0, the decoder's error, or -1 without a stored document. */
int flash_param_import(void);
/* True when the flash holds a parameter document (a board that never saved holds none). */
bool flash_param_stored(void);
/* param_reset_all(), then flash_param_import(). */
int flash_param_load(void);

/* ---- Autosave ---- */

/*
 * Creates the autosave work item (queue lp_default) and registers it with the store; call once
 * during start-up, after the work-queue manager runs. Saves then follow changes: 300 ms after a
 * change when the last save attempt is at least 1.7 s old, else 2 s after that attempt, and never
 * while the vehicle is armed (postponed by 1 s at a time). 0, or -1 when the item cannot be
 * created or attached to its queue. From a change until it is written (or the save is dropped)
 * the autosave holds the shutdown lock, so a reset or the orderly end waits for it (at most 5 s);
 * while a shutdown is in progress a failed save is reported and not retried.
 */
int param_autosave_init(void);
/* Enables or disables the autosave; disabling also drops a scheduled save. */
void param_control_autosave(bool enable);
