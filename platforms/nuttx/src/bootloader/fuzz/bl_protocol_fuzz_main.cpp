// libFuzzer entry of the boot loader's upload protocol target.
#include "bl_protocol_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return bl_fuzz::run(data, size);
}
