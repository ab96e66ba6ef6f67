/*
 * libFuzzer entry of the CRSF parser target.
 */
#include "crsf_parser_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return crsf_parser_fuzz(data, size);
}
