/*
 * Writes the hott_sensors reply target's seeds into a folder, one file per starting input.
 *   hott_sensors_reply_fuzz_seeds DIR
 */
#include "hott_reply_fuzz.h"

#include <lib/fuzz/fuzz_support.h>

int main(int argc, char *argv[])
{
	return fuzz_support::write_seeds(argc, argv, hott_reply_fuzz_seeds());
}
