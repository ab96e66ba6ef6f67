// A parameter changed just before the system goes down: the change is written before a reset or
// the end of the console's input (the host's power switch) proceeds, and a save that fails then
// does not hold the end up.
#include "firmware_process.h"
#include "host_root.h"

#include <vyr/reset.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace
{

using vyr_test::FirmwareProcess;
using vyr_test::TempFolder;

using vyr_test::firmware;
using vyr_test::kTimeoutMs;

// The flash parameter store's sector in the image of the internal flash (the last of 16 sectors
// of 128 KiB).
constexpr std::streamoff kParamSectorOffset = 15 * 128 * 1024;
constexpr size_t kSectorSize = 128 * 1024;

// Fills the parameter sector with zeros behind the running firmware's back: no entry stays
// valid and no erased space is left, so every save fails until the sector is erased.
void spoil_parameter_sector(const std::string &root)
{
	std::fstream image(root + "/board/internal_flash.bin", std::ios::in | std::ios::out | std::ios::binary);
	ASSERT_TRUE(image.is_open());
	image.seekp(kParamSectorOffset);
	const std::string zeros(kSectorSize, '\0');
	image.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
	ASSERT_TRUE(image.good());
}

// MC_ROLL_P as a new boot on the same root folder sees it.
std::string roll_gain_after_restart(const std::string &root)
{
	FirmwareProcess fc(firmware(root));
	const size_t prompt = fc.wait_for("nsh> ", kTimeoutMs);

	if (prompt == std::string::npos) {
		ADD_FAILURE() << "no console after the restart:\n" << fc.output();
		return "";
	}

	fc.send("param show -q MC_ROLL_P\n");
	fc.close_input();
	EXPECT_EQ(fc.wait_exit(kTimeoutMs), VYR_EXIT_SHUTDOWN) << fc.output();
	// The answer is the first line after the first prompt that no task logged meanwhile: after a
	// boot from the defaults, for one, the arming checks warn of the uncalibrated sensors at any
	// moment.
	const std::string out = fc.output();
	size_t line = out.find("nsh> ");

	if (line == std::string::npos) {
		return "";
	}

	for (line += 5; line < out.size();) {
		const size_t end = out.find('\n', line);

		if (end == std::string::npos) {
			return "";
		}

		const std::string text = out.substr(line, end - line);
		const bool logged = text.rfind("INFO  [", 0) == 0 || text.rfind("WARN  [", 0) == 0 ||
				    text.rfind("ERROR [", 0) == 0;

		if (!logged) {
			return text;
		}

		line = end + 1;
	}

	return "";
}

struct EndCase {
	const char *name;
	bool reboot;   // reboot, or end the console's input
	int exit_code;
};

const EndCase kEnds[] = {
	{"reboot", true, VYR_EXIT_REBOOT},
	{"end of input", false, VYR_EXIT_SHUTDOWN},
};

// Changes MC_ROLL_P (the airframe's default is 8) and ends at once, as the case says.
std::string set_and_end(FirmwareProcess &fc, const EndCase &c)
{
	if (c.reboot) {
		fc.send("param set MC_ROLL_P 7.5\nreboot\n");

	} else {
		fc.send("param set MC_ROLL_P 7.5\n");
		fc.close_input();
	}

	EXPECT_EQ(fc.wait_exit(kTimeoutMs), c.exit_code) << fc.output();
	return fc.output();
}

TEST(ParamShutdown, AChangeMadeJustBeforeTheEndIsWrittenFirst)
{
	for (const EndCase &c : kEnds) {
		SCOPED_TRACE(c.name);
		TempFolder root;

		{
			FirmwareProcess fc(firmware(root.path()));
			ASSERT_NE(fc.wait_for("nsh> ", kTimeoutMs), std::string::npos) << fc.output();
			const std::string out = set_and_end(fc, c);
			EXPECT_EQ(out.find("param auto save"), std::string::npos) << out;
		}

		EXPECT_EQ(roll_gain_after_restart(root.path()), "7.5000");
	}
}

TEST(ParamShutdown, ASaveFailingDuringTheEndIsReportedAndDoesNotHoldItUp)
{
	for (const EndCase &c : kEnds) {
		SCOPED_TRACE(c.name);
		TempFolder root;

		{
			FirmwareProcess fc(firmware(root.path()));
			ASSERT_NE(fc.wait_for("nsh> ", kTimeoutMs), std::string::npos) << fc.output();
			spoil_parameter_sector(root.path());
			const std::string out = set_and_end(fc, c);

			EXPECT_NE(out.find("ERROR [parameters] param export failed (-27)\n"), std::string::npos) << out;
			const size_t final_failure = out.find("ERROR [parameters] param auto save failed (-27)\n");
			ASSERT_NE(final_failure, std::string::npos) << out;
			// No retry 2 s later while the system goes down. (The change's own save may come
			// first on a slow host, fail and ask for a retry: the end's save is the retry.)
			EXPECT_EQ(out.find("retrying", final_failure), std::string::npos) << out;
			EXPECT_EQ(out.find("param export failed", final_failure), std::string::npos) << out;

			if (c.reboot) {
				EXPECT_NE(out.find("Reboot NOW."), std::string::npos) << out;
			}
		}

		// The spoilt sector holds nothing: the next boot starts from the defaults.
		EXPECT_EQ(roll_gain_after_restart(root.path()), "8.0000");
	}
}

} // namespace
