// libFuzzer entry of the parameter file target.
#include "param_bson_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return bson_fuzz::run(data, size);
}
