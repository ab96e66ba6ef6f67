// libFuzzer entry of the ground-station input target: the application boots once, before the
// first input.
#include "station_input_fuzz.h"

#include <stdlib.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	if (station_fuzz::boot() != 0) {
		exit(1);
	}

	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return station_fuzz::run(data, size);
}
