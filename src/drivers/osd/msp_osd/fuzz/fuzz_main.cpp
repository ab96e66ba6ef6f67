/*
 * libFuzzer entry of the MspV1::Receive target.
 */
#include "msp_receive_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return msp_receive_fuzz(data, size);
}
