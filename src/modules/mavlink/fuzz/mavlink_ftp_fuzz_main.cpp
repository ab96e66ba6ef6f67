// libFuzzer entry of the MAVLink file transfer target.
#include "mavlink_ftp_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return ftp_fuzz::run(data, size);
}
