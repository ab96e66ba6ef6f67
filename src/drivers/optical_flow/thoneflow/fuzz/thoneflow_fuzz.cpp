/*
 * libFuzzer target of the ThoneFlow frame parser: the input in reads of 1 to 9 bytes, as the
 * driver reads its port; traps when the buffer index leaves its 4 bytes, the state leaves its
 * range or a completed frame's flow is beyond what 16-bit counts can say.
 */
#include "../thoneflow_parser.h"

#include <math.h>
#include <stddef.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	uint8_t buf[5] {};
	unsigned index = 0;
	THONEFLOW_PARSE_STATE state = THONEFLOW_PARSE_STATE0_UNSYNC;
	const float limit = 32768.f * kThoneflowRadPerCount;

	for (size_t i = 0; i < size; i++) {
		sensor_optical_flow_s report{};

		if (thoneflow_parse(data[i], buf, &index, &state, &report) == 1
		    && !(fabsf(report.pixel_flow[0]) <= limit && fabsf(report.pixel_flow[1]) <= limit)) {
			__builtin_trap();
		}

		if (index > 4 || state > THONEFLOW_PARSE_STATE9_FOOTER) {
			__builtin_trap();
		}
	}

	return 0;
}
