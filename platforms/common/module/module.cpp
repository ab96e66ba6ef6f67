#include <vyr_platform_common/module.h>

vyr_mutex_t vyr_modules_mutex = {PTHREAD_MUTEX_INITIALIZER};
