/*
 * libFuzzer entry of one GNSS parser target, chosen at build time with
 * -DGPS_FUZZ_TARGET=<function>.
 */
#include "gps_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return GPS_FUZZ_TARGET(data, size);
}
