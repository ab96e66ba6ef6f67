// libFuzzer entry of the console's command-line target.
#include "shell_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return shell_fuzz::run(data, size);
}
