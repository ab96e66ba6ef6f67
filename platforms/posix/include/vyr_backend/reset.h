/*
 * The host's processor reset (vyr/reset.h): tests replace it with a hook, and vyr_processor_reset
 * then calls the hook and returns instead of ending the process.
 */
#pragma once

typedef void (*vyr_reset_hook_t)(int exit_code);

/* Installs a hook (null: the real reset). Returns the previous hook. */
vyr_reset_hook_t vyr_set_reset_hook(vyr_reset_hook_t hook);
