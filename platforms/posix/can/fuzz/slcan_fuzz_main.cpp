// libFuzzer entry of the serial CAN adapter target.
#include "slcan_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return slcan_fuzz::run(data, size);
}
