/*
 * libFuzzer entry of one RC decoder target, chosen at build time with -DRC_FUZZ_TARGET=<function>.
 */
#include "rc_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return RC_FUZZ_TARGET(data, size);
}
