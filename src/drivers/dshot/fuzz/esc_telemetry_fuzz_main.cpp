// libFuzzer entry of the ESC telemetry target.
#include "esc_telemetry_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return esc_fuzz::run(data, size);
}
