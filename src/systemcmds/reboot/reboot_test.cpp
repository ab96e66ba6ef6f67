// The reset itself is checked by the system test, which boots the application: a reboot request
// cannot be taken back within one process.
#include <support/command.h>
#include <support/stdout_capture.h>
#include <vyr_platform_common/shutdown.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" int reboot_main(int argc, char *argv[]);

namespace
{

using Result = vyr_test::CommandResult;

Result run_reboot(std::vector<std::string> args)
{
	args.insert(args.begin(), "reboot");
	std::vector<char *> argv;

	for (std::string &a : args) {
		argv.push_back(a.data());
	}

	argv.push_back(nullptr);
	vyr_test::StdoutCapture capture;
	const int status = reboot_main(static_cast<int>(args.size()), argv.data());
	return {status, capture.text()};
}

TEST(RebootCommand, WrongOptionsAndVerbsDoNotReboot)
{
	Result r = run_reboot({"-x"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.out.find("Usage: reboot"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("Reboot into bootloader"), std::string::npos) << r.out;

	r = run_reboot({"now"});
	EXPECT_EQ(r.status, -1);
	EXPECT_EQ(r.out, "");

	r = run_reboot({"-b", "later"});
	EXPECT_EQ(r.status, -1);
}

TEST(RebootCommand, LockAndUnlockTheShutdownLock)
{
	EXPECT_EQ(run_reboot({"lock"}).status, 0);
	EXPECT_EQ(run_reboot({"unlock"}).status, 0);

	// An unlock without a lock is reported by the shutdown service and leaves the count at 0.
	const Result r = run_reboot({"unlock"});
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.out.find("unmatched number of vyr_shutdown_unlock() calls"), std::string::npos) << r.out;
}

} // namespace
