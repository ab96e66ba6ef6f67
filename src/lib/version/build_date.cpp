/*
 * Date and time of the build. This file is compiled again whenever the build information
 * changes (it includes the generated header), so the stamp follows the code it describes.
 */
#include "version.h"

#include "vyr_build_info.h"

static_assert(sizeof(VYR_BUILD_FIRMWARE_HASH) > 1, "build information missing");

const char *vyr_build_date(void) { return __DATE__; }
const char *vyr_build_time(void) { return __TIME__; }
