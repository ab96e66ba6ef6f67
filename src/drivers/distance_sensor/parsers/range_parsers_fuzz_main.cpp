/*
 * libFuzzer entry of one range-finder parser target, chosen at build time with
 * -DRANGE_FUZZ_<parser>.
 */
#include "range_parsers_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
#if defined(RANGE_FUZZ_tfmini)
	return range_fuzz_tfmini(data, size);
#elif defined(RANGE_FUZZ_lightware_text)
	return range_fuzz_lightware_text(data, size);
#else
	return range_fuzz_ulanding(data, size);
#endif
}
