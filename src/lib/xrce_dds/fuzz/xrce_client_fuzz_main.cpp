// libFuzzer entry of the XRCE-DDS client target.
#include "xrce_client_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return xrce_fuzz::run(data, size);
}
