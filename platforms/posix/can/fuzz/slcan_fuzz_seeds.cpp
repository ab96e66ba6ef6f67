/*
 * Seeds of the serial CAN adapter target: sessions a CAN tool types; `slcan_fuzz_seeds DIR`
 * writes them.
 */
#include "slcan_fuzz.h"

#include <lib/fuzz/fuzz_support.h>

#include <string.h>

namespace slcan_fuzz
{

std::vector<std::vector<uint8_t>> seeds()
{
	struct Seed {
		uint8_t rate;
		uint8_t piece;
		const char *text;
	} const table[] = {
		{8, 31, "S8\rO\rt12380011223344556677\rT1FFFFFFF0\rF\rC\r"},
		{6, 4, "\rS6\rO\rt0001AA\rt7FF0\rT0000000181122334455667788\rF\rC\rS2\rO\rt1232BEEF\r"},
		{0, 0, "S0\rO\rt1234\rt12391122334455667788\rT2000000000\rX\rO\rS5\r\n"},
		{4, 10, "S4\rO\rt1118ffeeddccbbaa9988\rt2221ab\rt3332abcd\rC\rF\r"},
	};
	std::vector<std::vector<uint8_t>> out;

	for (const Seed &s : table) {
		std::vector<uint8_t> input{s.rate, s.piece};
		input.insert(input.end(), s.text, s.text + strlen(s.text));
		out.push_back(input);
	}

	return out;
}

} // namespace slcan_fuzz

int main(int argc, char *argv[])
{
	return fuzz_support::write_seeds(argc, argv, slcan_fuzz::seeds());
}
