// libFuzzer entry of the file transfer's bounds target.
#include "mavlink_ftp_bounds_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return ftp_bounds_fuzz::run(data, size);
}
