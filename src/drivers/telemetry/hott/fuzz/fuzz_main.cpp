/*
 * libFuzzer entry of the hott_sensors reply target.
 */
#include "hott_reply_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return hott_reply_fuzz(data, size);
}
