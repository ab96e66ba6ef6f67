// libFuzzer entry of the DroneCAN fuzz target.
#include "transfer_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	dronecan_fuzz::runOne(data, size);
	return 0;
}
