/*
 * Firmware, operating-system and toolchain versions, and the build's identity.
 *
 * Version tags ("v1.2.3", "v1.2.3-rc1", ...) are packed into 32-bit numbers that ground stations
 * compare: major << 24 | minor << 16 | patch << 8 | type, where type is
 * FIRMWARE_TYPE_RELEASE 255, _RC 192, _BETA 128, _ALPHA 64 or _DEV 0.
 *
 * The text functions return constant strings that live for the whole program. All functions are
 * callable from any task.
 */
#pragma once

#include <stdint.h>

enum FIRMWARE_TYPE {
	FIRMWARE_TYPE_DEV = 0,
	FIRMWARE_TYPE_ALPHA = 64,
	FIRMWARE_TYPE_BETA = 128,
	FIRMWARE_TYPE_RC = 192,
	FIRMWARE_TYPE_RELEASE = 255,
};

/* Packs a version tag (major, minor, patch, release type); 0 for a tag without exactly three
 * numbers in front or with a development-style suffix. Null counts as a tag without numbers. */
uint32_t version_tag_to_number(const char *tag);

/* Packs the vendor part of a tag with six numbers ("v1.2.3-4.5.6"): run4 << 24 | run5 << 16 |
 * run6 << 8 | type; the type alone for a tag with three numbers; 0 otherwise. */
uint32_t version_tag_to_vendor_version_number(const char *tag);

uint32_t vyr_firmware_version(void);
uint32_t vyr_firmware_vendor_version(void);
uint32_t vyr_os_version(void);

/* Commit hashes (40 hex digits) and their first 16 hex digits as a number. */
const char *vyr_firmware_version_string(void);
const char *vyr_os_version_string(void);
uint64_t vyr_firmware_version_binary(void);
uint64_t vyr_os_version_binary(void);
uint64_t vyr_mavlink_lib_version_binary(void);

/* The tag the firmware version was packed from. */
const char *vyr_firmware_version_tag(void);

const char *vyr_firmware_git_branch(void);
const char *vyr_firmware_oem_version_string(void);
const char *vyr_build_uri(void);
const char *vyr_build_date(void);
const char *vyr_build_time(void);
const char *vyr_build_variant(void);
const char *vyr_os_name(void);
const char *vyr_toolchain_name(void);
const char *vyr_toolchain_version(void);

/* The board's version number and hardware architecture name. */
uint32_t vyr_board_version(void);
const char *vyr_board_name(void);
