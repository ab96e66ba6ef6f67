/*
 * Packing of version tags into numbers, and the version queries built on the build constants.
 */
#include "version.h"

#include "vyr_build_info.h"

#include <board_config.h>

#include <stdlib.h>
#include <string.h>

namespace
{

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

/* The release type a tag's letters and separators call for. */
uint8_t release_type(const char *tag)
{
	unsigned type = FIRMWARE_TYPE_RELEASE;
	unsigned dashes = 0;
	unsigned dots = 0;

	for (size_t i = 0; tag[i] != '\0'; i++) {
		const char c = tag[i];

		if (c == '-') {
			dashes++;

		} else if (c == '.') {
			dots++;

		} else if (c == 'p') {
			type = FIRMWARE_TYPE_ALPHA;

		} else if (c == 'r' && tag[i + 1] == 'c') {
			type = FIRMWARE_TYPE_RC;

		} else if (c == 't') {
			type = tag[i + 1] == 'y' ? FIRMWARE_TYPE_DEV : FIRMWARE_TYPE_BETA;

		} else if (c == 'v' && i > 0) {
			type = FIRMWARE_TYPE_DEV;
		}
	}

	// A suffix that names no pre-release kind (v1.2.3-custom), a commit count added by git
	// describe (v1.2.3-4-gabcdef) and a vendor tag past a release are not the release itself.
	if (dashes == 1 && dots == 2 && type == FIRMWARE_TYPE_RELEASE) {
		type = FIRMWARE_TYPE_DEV;
	}

	if (dashes == 2 && dots == 2) {
		type = FIRMWARE_TYPE_DEV;
	}

	if ((dashes == 3 || dashes == 4) && dots == 4) {
		type = FIRMWARE_TYPE_DEV;
	}

	return static_cast<uint8_t>(type);
}

/*
 * Collects up to max runs of decimal digits, each cut to 8 bits. ended_by_dash[i] tells whether
 * run i was followed by '-'. Returns the number of runs found.
 */
unsigned digit_runs(const char *tag, uint8_t *runs, bool *ended_by_dash, unsigned max)
{
	unsigned count = 0;
	size_t i = 0;

	while (tag[i] != '\0' && count < max) {
		if (!is_digit(tag[i])) {
			i++;
			continue;
		}

		unsigned value = 0;

		while (is_digit(tag[i])) {
			value = value * 10 + static_cast<unsigned>(tag[i] - '0');
			value &= 0xFFFFu; // only the low byte is kept; this bounds the accumulator
			i++;
		}

		runs[count] = static_cast<uint8_t>(value & 0xFFu);
		ended_by_dash[count] = tag[i] == '-';
		count++;
	}

	return count;
}

uint64_t hash_prefix_binary(const char *hash)
{
	// The first 16 hex digits only (the hash has 40).
	char prefix[17] {};
	memcpy(prefix, hash, strnlen(hash, 16));
	return strtoull(prefix, nullptr, 16);
}

} // namespace

uint32_t version_tag_to_number(const char *tag)
{
	if (tag == nullptr) {
		return 0;
	}

	uint8_t runs[3];
	bool dash[3];
	const unsigned count = digit_runs(tag, runs, dash, 3);

	if (count != 3) {
		return 0;
	}

	return (static_cast<uint32_t>(runs[0]) << 24) | (static_cast<uint32_t>(runs[1]) << 16)
	       | (static_cast<uint32_t>(runs[2]) << 8) | release_type(tag);
}

uint32_t version_tag_to_vendor_version_number(const char *tag)
{
	if (tag == nullptr) {
		return 0;
	}

	const uint8_t type = release_type(tag);
	uint8_t runs[6];
	bool dash[6];
	const unsigned count = digit_runs(tag, runs, dash, 6);

	if (count >= 4 && dash[3]) {
		return type;
	}

	if (count == 6) {
		return (static_cast<uint32_t>(runs[3]) << 24) | (static_cast<uint32_t>(runs[4]) << 16)
		       | (static_cast<uint32_t>(runs[5]) << 8) | type;
	}

	if (count == 3) {
		return type;
	}

	return 0;
}

uint32_t vyr_firmware_version(void) { return version_tag_to_number(VYR_BUILD_FIRMWARE_TAG); }
uint32_t vyr_firmware_vendor_version(void) { return version_tag_to_vendor_version_number(VYR_BUILD_FIRMWARE_TAG); }
uint32_t vyr_os_version(void) { return version_tag_to_number(VYR_BUILD_OS_TAG); }

const char *vyr_firmware_version_string(void) { return VYR_BUILD_FIRMWARE_HASH; }
const char *vyr_os_version_string(void) { return VYR_BUILD_OS_HASH; }
uint64_t vyr_firmware_version_binary(void) { return hash_prefix_binary(VYR_BUILD_FIRMWARE_HASH); }
uint64_t vyr_os_version_binary(void) { return hash_prefix_binary(VYR_BUILD_OS_HASH); }
uint64_t vyr_mavlink_lib_version_binary(void) { return hash_prefix_binary(VYR_BUILD_MAVLINK_HASH); }
const char *vyr_firmware_version_tag(void) { return VYR_BUILD_FIRMWARE_TAG; }

const char *vyr_firmware_git_branch(void) { return BOARD_TARGET_NAME; }
const char *vyr_firmware_oem_version_string(void) { return ""; }
const char *vyr_build_uri(void) { return VYR_BUILD_URI; }
const char *vyr_build_variant(void) { return VYR_BUILD_VARIANT; }
const char *vyr_os_name(void) { return "NuttX"; }
const char *vyr_toolchain_name(void) { return "GNU GCC"; }
const char *vyr_toolchain_version(void) { return __VERSION__; }

uint32_t vyr_board_version(void) { return BOARD_VERSION; }
const char *vyr_board_name(void) { return BOARD_NAME; }
