/*
 * Defines the shared vyr_modules_mutex, statically initialised so that no start-up call is needed.
 */
#include <vyr_platform_common/module.h>

vyr_mutex_t vyr_modules_mutex = VYR_MUTEX_INITIALIZER;
