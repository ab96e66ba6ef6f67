/*
 * libFuzzer entry of the FrSky host-frame parser target.
 */
#include "frsky_host_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return frsky_host_fuzz(data, size);
}
