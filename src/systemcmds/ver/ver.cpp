/*
 * ver: prints the firmware, operating-system and toolchain versions and the board identity, and
 * compares the hardware name for scripts.
 */
#define MODULE_NAME "ver"

#include <lib/version/board_identity.h>
#include <lib/version/version.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/module_usage.h>

#include <string.h>

extern "C" int ver_main(int argc, char *argv[]);

namespace
{

void usage()
{
	PRINT_MODULE_USAGE_NAME("ver", "command");
	PRINT_MODULE_USAGE_COMMAND_DESCR("hw", "Hardware architecture");
	PRINT_MODULE_USAGE_COMMAND_DESCR("mcu", "MCU info");
	PRINT_MODULE_USAGE_COMMAND_DESCR("git", "git version information");
	PRINT_MODULE_USAGE_COMMAND_DESCR("bdate", "Build date and time");
	PRINT_MODULE_USAGE_COMMAND_DESCR("gcc", "Compiler info");
	PRINT_MODULE_USAGE_COMMAND_DESCR("vyrguid", "Vyr GUID");
	PRINT_MODULE_USAGE_COMMAND_DESCR("uri", "Build URI");
	PRINT_MODULE_USAGE_COMMAND_DESCR("all", "Print all versions");
	PRINT_MODULE_USAGE_COMMAND_DESCR("hwcmp", "Compare hardware version (returns 0 on match)");
	PRINT_MODULE_USAGE_ARG("<hw> [<hw2>]", "Hardware to compare against (eg. MORVET_H743). An OR comparison is used if multiple are specified",
			       false);
	PRINT_MODULE_USAGE_COMMAND_DESCR("hwtypecmp", "Compare hardware type (returns 0 on match)");
	PRINT_MODULE_USAGE_ARG("<hwtype> [<hwtype2>]", "Hardware type to compare against. An OR comparison is used if multiple are specified",
			       false);
}

// Prints the same name that `hwcmp` compares against, so its output can be used as that argument.
void print_hw()
{
	vyr_printf("HW arch: %s\n", vyr_board_name());
}

// Unpacks a version with one byte each for major, minor, patch and type, from the highest down.
// 0x010E0340 gives 1.14.3 with type 40 in hex, followed by the whole value in decimal, 17695552.
void print_version_line(const char *label, uint32_t version)
{
	const unsigned major = (version >> 24) & 0xFF;
	const unsigned minor = (version >> 16) & 0xFF;
	const unsigned patch = (version >> 8) & 0xFF;
	const unsigned type = version & 0xFF;

	if (type == FIRMWARE_TYPE_RELEASE) {
		vyr_printf("%s: Release %u.%u.%u (%u)\n", label, major, minor, patch, static_cast<unsigned>(version));

	} else {
		vyr_printf("%s: %u.%u.%u %x (%u)\n", label, major, minor, patch, type, static_cast<unsigned>(version));
	}
}

// Prints the firmware, vendor and OS versions. The branch line appears only when asked for and
// when the branch name is not empty.
void print_git(bool with_branch)
{
	vyr_printf("Vyr git-hash: %s\n", vyr_firmware_version_string());
	print_version_line("Vyr version", vyr_firmware_version());

	if (with_branch && vyr_firmware_git_branch()[0] != '\0') {
		vyr_printf("Vyr git-branch: %s\n", vyr_firmware_git_branch());
	}

	// unsigned, not uint32_t, here and below: the board's C library makes uint32_t a long, which
	// %u does not take.
	const unsigned vendor = vyr_firmware_vendor_version();

	// Above 255 at least one of the major, minor and patch bytes is set. 255 prints nothing, while
	// 256 prints as 0.0.1 with type 0.
	if (vendor > 255) {
		vyr_printf("Vendor version: %u.%u.%u %u (%u)\n", (vendor >> 24) & 0xFF, (vendor >> 16) & 0xFF,
			   (vendor >> 8) & 0xFF, vendor & 0xFF, vendor);
	}

	vyr_printf("OS: %s\n", vyr_os_name());

	const unsigned os = vyr_os_version();
	const unsigned os_type = os & 0xFF;

	if (os_type == FIRMWARE_TYPE_RELEASE) {
		vyr_printf("OS version: Release %u.%u.%u (%u)\n", (os >> 24) & 0xFF, (os >> 16) & 0xFF, (os >> 8) & 0xFF, os);

	} else {
		// The type is decimal here but hexadecimal in print_version_line(): 0x40 shows as 64 here
		// and as 40 there.
		vyr_printf("OS version: %u.%u.%u %u (%u)\n", (os >> 24) & 0xFF, (os >> 16) & 0xFF, (os >> 8) & 0xFF, os_type, os);
	}

	vyr_printf("OS git-hash: %s\n", vyr_os_version_string());
}

void print_bdate()
{
	vyr_printf("Build datetime: %s %s\n", vyr_build_date(), vyr_build_time());
}

void print_uri()
{
	vyr_printf("Build uri: %s\n", vyr_build_uri());
}

void print_gcc()
{
	vyr_printf("Toolchain: %s, %s\n", vyr_toolchain_name(), vyr_toolchain_version());
}

void print_guid()
{
	// The buffer is sized by the format's own constant, and its size is passed on to the
	// formatter.
	char guid[VYR_GUID_FORMAT_SIZE];
	board_get_vyr_guid_formated(guid, sizeof(guid));
	vyr_printf("VyrGUID: %s\n", guid);
}

// Prints the chip and its revision, with a warning block when the lookup supplies an errata text.
// An unknown chip is reported as text only; `ver mcu` still exits with 0.
void print_mcu()
{
	char rev = '?';
	const char *revstr = nullptr;
	const char *errata = nullptr;

	// Must return here, since revstr may still be null and is printed with %s below.
	if (board_mcu_version(&rev, &revstr, &errata) < 0) {
		vyr_printf("UNKNOWN MCU\n");
		return;
	}

	vyr_printf("MCU: %s, rev. %c\n", revstr, rev);

	if (errata != nullptr) {
		vyr_printf("\nWARNING   WARNING   WARNING!\nRevision %c has a silicon errata:\n%s\n", rev, errata);
		vyr_printf("See the processor maker's errata sheet for this revision.\n\n");
	}
}

// True if an argument from index `first` on equals `value` exactly, including case. With no
// arguments left it is false.
bool any_equal(int argc, char *argv[], int first, const char *value)
{
	for (int i = first; i < argc; i++) {
		if (strcmp(argv[i], value) == 0) {
			return true;
		}
	}

	return false;
}

} // namespace

// Handles the two comparisons first, because their exit status is the answer; the printing verbs
// share the return of 0 at the end. Words after a printing verb are ignored.
int ver_main(int argc, char *argv[])
{
	if (argc < 2) {
		vyr_printf("Error, not enough parameters.\n");
		usage();
		return 1;
	}

	const char *verb = argv[1];

	if (strcmp(verb, "hwcmp") == 0) {
		// Without a name to compare there is no answer, so this fails with 1, the same status as a
		// mismatch, but with a message.
		if (argc < 3) {
			VYR_ERR("not enough arguments, try 'ver hwcmp {%s}'", vyr_board_name());
			return 1;
		}

		// Index 2 skips the program name and the verb. "ver hwcmp OTHER_BOARD MORVET_H743" tests
		// both names and returns 0 on the second. A comparison prints nothing, so scripts need
		// only the status.
		return any_equal(argc, argv, 2, vyr_board_name()) ? 0 : 1;
	}

	if (strcmp(verb, "hwtypecmp") == 0) {
		if (argc < 3) {
			VYR_ERR("not enough arguments, try 'ver hwtypecmp {<type>}' (this board defines no type: '')");
			return 1;
		}

		// This board defines no hardware type, which reads as the empty name.
		return any_equal(argc, argv, 2, "") ? 0 : 1;
	}

	if (strcmp(verb, "hw") == 0) {
		print_hw();

	} else if (strcmp(verb, "mcu") == 0) {
		print_mcu();

	} else if (strcmp(verb, "git") == 0) {
		print_git(false);

	} else if (strcmp(verb, "bdate") == 0) {
		print_bdate();

	} else if (strcmp(verb, "uri") == 0) {
		print_uri();

	} else if (strcmp(verb, "gcc") == 0) {
		print_gcc();

	} else if (strcmp(verb, "vyrguid") == 0) {
		print_guid();

	} else if (strcmp(verb, "all") == 0) {
		// ver_test.cpp checks the order of these lines. The build variant has no verb of its own,
		// and the git branch is shown only here.
		print_hw();
		print_git(true);
		print_bdate();
		print_uri();
		vyr_printf("Build variant: %s\n", vyr_build_variant());
		print_gcc();
		print_guid();
		print_mcu();

	} else {
		// An unknown verb gets only this message; the full usage is printed when no verb is given
		// at all.
		VYR_ERR("unknown command");
		return 1;
	}

	return 0;
}
