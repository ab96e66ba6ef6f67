/*
 * Runs ver_main() inside the test program and checks its exit status and captured output.
 * run_ver() adds the command name and the capture, so each test lists only the words after `ver`.
 * Tests that change the modelled chip's unique id or id code set it back afterwards, because later
 * tests read the same state. Texts that vary with the build are matched by prefix or built from
 * the version functions the command itself uses.
 */
#include <lib/version/version.h>
#include <support/command.h>
#include <support/stdout_capture.h>
#include <vyr/chip_id.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

extern "C" int ver_main(int argc, char *argv[]);

namespace
{

using Result = vyr_test::CommandResult;

// Takes the words by value, since argv needs writable strings that live until the call returns.
Result run_ver(std::vector<std::string> args)
{
	args.insert(args.begin(), "ver");
	std::vector<char *> argv;

	// The pointers are taken only after "ver" is inserted, because the insertion can move the
	// strings.
	for (std::string &a : args) {
		argv.push_back(a.data());
	}

	// argv ends with a null pointer that argc does not count, which is why argc comes from args
	// and not from argv.
	argv.push_back(nullptr);
	vyr_test::StdoutCapture capture;
	const int status = ver_main(static_cast<int>(args.size()), argv.data());
	return {status, capture.text()};
}

// Splits at newlines. A final newline adds no empty line, so "a\nb\n" gives two entries, while
// empty lines in between are kept.
std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);

	for (std::string line; std::getline(in, line);) {
		lines.push_back(line);
	}

	return lines;
}

TEST(VerCommand, AllPrintsEveryItemInOrder)
{
	// Distinct bytes make the order visible: the GUID expected below shows the three words last to
	// first, 090a0b0c 05060708 01020304.
	const uint32_t uid[3] = {0x01020304, 0x05060708, 0x090A0B0C};
	vyr_chip_uid_set(uid);

	const Result r = run_ver({"all"});
	EXPECT_EQ(r.status, 0);

	const std::string hash = vyr_firmware_version_string();
	const std::vector<std::string> expected_prefixes = {
		"HW arch: MORVET_H743",
		"Vyr git-hash: " + hash,
		"Vyr version: ",
		"Vyr git-branch: MorvetH743v1",
		"OS: NuttX",
		"OS version: ",
		"OS git-hash: " + hash,
		"Build datetime: ",
		"Build uri: localhost",
		"Build variant: default",
		"Toolchain: GNU GCC, ",
		"VyrGUID: 000600000000090a0b0c0506070801020304",
		"MCU: STM32H7[4|5]xxx, rev. V",
	};

	const std::vector<std::string> lines = lines_of(r.out);
	// The exact count also shows that no extra line, such as a vendor version or an errata
	// warning, was printed. It must stop the test, because the loop indexes both lists.
	ASSERT_EQ(lines.size(), expected_prefixes.size()) << r.out;

	for (size_t i = 0; i < lines.size(); i++) {
		SCOPED_TRACE(i);
		// rfind() from position 0 can match only at the start of the line.
		EXPECT_EQ(lines[i].rfind(expected_prefixes[i], 0), 0u) << lines[i];
	}

	const uint32_t zero[3] = {0, 0, 0};
	vyr_chip_uid_set(zero);
}

// Rebuilds the expected line from the version number, so the test holds for a release build as
// well as for any other type.
TEST(VerCommand, VersionLineShowsTheReleaseTypeOfNonReleases)
{
	const Result r = run_ver({"git"});
	EXPECT_EQ(r.status, 0);
	const uint32_t v = vyr_firmware_version();
	char line[96];

	if ((v & 0xFF) == 0xFF) {
		snprintf(line, sizeof(line), "Vyr version: Release %u.%u.%u (%u)\n", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v);

	} else {
		snprintf(line, sizeof(line), "Vyr version: %u.%u.%u %x (%u)\n", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF, v);
	}

	EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
	EXPECT_EQ(r.out.find("git-branch"), std::string::npos) << "the branch belongs to 'all' only";
}

TEST(VerCommand, HardwareComparisonsForScripts)
{
	struct Case {
		std::vector<std::string> args;
		int status;
	};
	// The cases cover a match in second place, no match among several names, and a name that
	// differs only in case.
	const Case cases[] = {
		{{"hwcmp", "MORVET_H743"}, 0},
		{{"hwcmp", "OTHER_BOARD"}, 1},
		{{"hwcmp", "OTHER_BOARD", "NEXT_BOARD"}, 1},
		{{"hwcmp", "OTHER_BOARD", "MORVET_H743"}, 0},
		{{"hwcmp", "morvet_h743"}, 1},
		{{"hwtypecmp", "V6X"}, 1},
		{{"hwtypecmp", ""}, 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.args.back());
		const Result r = run_ver(c.args);
		EXPECT_EQ(r.status, c.status);
		// Scripts rely on the status alone, so a comparison must print nothing.
		EXPECT_EQ(r.out, "");
	}
}

TEST(VerCommand, MistakesExplainThemselvesAndFail)
{
	Result r = run_ver({});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out.rfind("Error, not enough parameters.\n", 0), 0u) << r.out;
	EXPECT_NE(r.out.find("hwcmp"), std::string::npos) << "usage follows";

	r = run_ver({"frobnicate"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.out.find("ERROR [ver] unknown command"), std::string::npos) << r.out;

	r = run_ver({"hwcmp"});
	EXPECT_EQ(r.status, 1);
	// The message offers this board's own name as the argument to try.
	EXPECT_NE(r.out.find("ver hwcmp {MORVET_H743}"), std::string::npos) << r.out;
}

TEST(VerCommand, UnknownRevisionIsReported)
{
	vyr_chip_idcode_set(0x77776450);
	const Result r = run_ver({"mcu"});
	vyr_chip_idcode_set(VYR_CHIP_IDCODE_DEFAULT);
	// The command ran, so it succeeds even though the chip is unknown.
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "UNKNOWN MCU\n");
}

TEST(VerCommand, ErrataOfOldRevisionsIsShown)
{
	vyr_chip_idcode_set(0x10016419);
	const Result r = run_ver({"mcu"});
	vyr_chip_idcode_set(VYR_CHIP_IDCODE_DEFAULT);
	// Only the start is compared, because a line pointing to the errata sheet follows.
	EXPECT_EQ(r.out.rfind("MCU: STM32F42x, rev. Z\n\nWARNING   WARNING   WARNING!\nRevision Z has a silicon errata:\n"
			      "This device can only utilize a maximum of 1MB flash safely!\n", 0), 0u) << r.out;
}

} // namespace
