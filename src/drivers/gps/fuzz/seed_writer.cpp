/*
 * Writes one GNSS parser target's seeds (chosen at build time with -DGPS_FUZZ_NAME="ubx" and so
 * on) into a folder, one file per starting input.
 *   <parser>_fuzz_seeds DIR
 */
#include "gps_fuzz.h"

#include <lib/fuzz/fuzz_support.h>

int main(int argc, char *argv[])
{
	return fuzz_support::write_seeds(argc, argv, gps_fuzz_seeds(GPS_FUZZ_NAME));
}
