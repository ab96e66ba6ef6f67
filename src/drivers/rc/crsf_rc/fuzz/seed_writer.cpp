/*
 * Writes the CRSF parser target's seeds into a folder, one file per starting input.
 *   crsf_rc_parser_fuzz_seeds DIR
 */
#include "crsf_parser_fuzz.h"

#include <stdio.h>

int main(int argc, char *argv[])
{
	if (argc != 2) {
		fprintf(stderr, "usage: %s DIR\n", argv[0]);
		return 2;
	}

	const std::vector<std::vector<uint8_t>> seeds = crsf_parser_fuzz_seeds();

	for (size_t i = 0; i < seeds.size(); i++) {
		char path[512];
		snprintf(path, sizeof(path), "%s/seed_%zu", argv[1], i);
		FILE *f = fopen(path, "wb");

		if (f == nullptr) {
			fprintf(stderr, "cannot write %s\n", path);
			return 1;
		}

		const bool written = fwrite(seeds[i].data(), 1, seeds[i].size(), f) == seeds[i].size();

		if (fclose(f) != 0 || !written) {
			fprintf(stderr, "cannot write %s\n", path);
			return 1;
		}
	}

	return 0;
}
