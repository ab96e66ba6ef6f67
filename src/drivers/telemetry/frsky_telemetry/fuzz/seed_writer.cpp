/*
 * Writes the FrSky host-frame parser target's seeds into a folder, one file per starting input.
 *   frsky_host_parser_fuzz_seeds DIR
 */
#include "frsky_host_fuzz.h"

#include <lib/fuzz/fuzz_support.h>

int main(int argc, char *argv[])
{
	return fuzz_support::write_seeds(argc, argv, frsky_host_fuzz_seeds());
}
