/*
 * Writes the CRSF parser target's seeds into a folder, one file per starting input.
 *   crsf_rc_parser_fuzz_seeds DIR
 */
#include "crsf_parser_fuzz.h"

#include <lib/fuzz/fuzz_support.h>

int main(int argc, char *argv[])
{
	return fuzz_support::write_seeds(argc, argv, crsf_parser_fuzz_seeds());
}
