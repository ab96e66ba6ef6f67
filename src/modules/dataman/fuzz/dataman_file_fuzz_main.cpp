// libFuzzer entry of the mission store's file target.
#include "dataman_file_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return dataman_fuzz::run(data, size);
}
