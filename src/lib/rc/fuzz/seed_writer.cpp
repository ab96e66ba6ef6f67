/*
 * Writes one RC decoder fuzzing target's seeds (chosen at build time with -DRC_FUZZ_NAME="sbus"
 * and so on) into a folder, one file per starting input.
 *   rc_<decoder>_fuzz_seeds DIR
 */
#include <lib/fuzz/fuzz_support.h>
#include "rc_fuzz.h"

int main(int argc, char *argv[])
{
	return fuzz_support::write_seeds(argc, argv, rc_fuzz_seeds(RC_FUZZ_NAME));
}
