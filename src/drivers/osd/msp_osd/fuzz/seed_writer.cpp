/*
 * Writes the MspV1::Receive target's seeds into a folder, one file per starting input.
 *   msp_receive_fuzz_seeds DIR
 */
#include "msp_receive_fuzz.h"

#include <lib/fuzz/fuzz_support.h>

int main(int argc, char *argv[])
{
	return fuzz_support::write_seeds(argc, argv, msp_receive_fuzz_seeds());
}
