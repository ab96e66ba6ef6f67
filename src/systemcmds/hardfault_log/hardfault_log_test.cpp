// hardfault_log: its verbs and exit codes, as the start-up script uses them.

#include <vyr_platform/hardfault.h>

#include <vyr/bbsram.h>
#include <vyr/clock.h>
#include <vyr/fs.h>
#include <vyr/print.h>
#include <vyr/reset.h>
#include <vyr/shell.h>

#include <support/command.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>

namespace
{

// Gives each test its own temporary directory as the platform's file system root, so crash records
// and fault files do not carry over from one test to another.
class HardfaultLogCommand : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// mkdtemp replaces the X characters in place, so the template has to be a writable array
		// and not a string literal.
		char tmpl[] = "/tmp/vyr_hardfault_log_XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		_root = tmpl;
		std::filesystem::create_directories(_root + "/fs/microsd");
		ASSERT_EQ(vyr_fs_set_root(_root.c_str()), 0);
		ASSERT_EQ(board_hardfault_init(INT_MAX, false), 0);
	}

	void TearDown() override
	{
		// The battery-backed RAM is detached and the root reset before the directory they were
		// using is deleted.
		vyr_bbsram_detach();
		vyr_fs_set_root(nullptr);
		std::filesystem::remove_all(_root);
	}

	// Runs the command from the command table; returns its exit status, keeps its output.
	int run(const char *verb)
	{
		// The first step passes a null verb and expects what a call without arguments gives: the
		// usage text and status 1.
		const vyr_test::CommandResult result = vyr_test::run_builtin("hardfault_log", {verb}, "", 10000000);
		_output = result.out;
		return result.status;
	}

	// A crash record as the fault hook leaves it (the processor reset replaced).
	static void crash()
	{
		// With an empty reset hook the failed assertion returns to the test after leaving its
		// record; the hook is removed again straight afterwards.
		vyr_set_reset_hook([](int) {});
		vyr_assert_failed("estimator.cpp", 512);
		vyr_set_reset_hook(nullptr);
	}

	std::string _root;
	std::string _output;
};

TEST_F(HardfaultLogCommand, VerbsAndExitCodesThroughACrashAndItsCommit)
{
	struct Step {
		const char *verb;
		int status;
		const char *output;
	};

	// The order matters, as a step can change what the next one finds: the same check gives 1 the
	// first time and -ENOENT the second.
	const Step before[] = {
		{nullptr, 1, "Usage: hardfault_log"},
		{"bogus", -EINVAL, "Check if there's an uncommitted hardfault"},
		{"check", 1, "[hardfault_log] Fault Log is Armed\n"},       // a file without a record
		{"check", -ENOENT, "[hardfault_log] Fault Log is Armed\n"},  // no file
		{"commit", -ENOENT, "[hardfault_log] Nothing to save\n"},
	};

	for (const Step &s : before) {
		SCOPED_TRACE(s.verb ? s.verb : "(none)");
		EXPECT_EQ(run(s.verb), s.status);
		EXPECT_NE(_output.find(s.output), std::string::npos) << _output;
	}

	// The steps above ended with no record file, so the storage is set up again before the crash.
	ASSERT_EQ(board_hardfault_init(INT_MAX, false), 0);
	crash();

	// Each count raises the counter and returns the new value, hence 1 and then 2. After the reset
	// it starts from 1 again. An empty output text matches anything, so those rows test the status
	// alone.
	const Step after[] = {
		{"check", 0, " - Valid\n"},
		{"count", 1, ""},
		{"count", 2, ""},
		{"commit", 0, "[hardfault_log] Done saving Fault Log file\n"},
		{"check", -ENOENT, "[hardfault_log] Fault Log is Armed\n"},
		{"reset", 0, ""},
		{"count", 1, ""},
		{"rearm", 0, "[hardfault_log] Fault Log is Armed\n"},
	};

	for (const Step &s : after) {
		SCOPED_TRACE(s.verb);
		EXPECT_EQ(run(s.verb), s.status);
		EXPECT_NE(_output.find(s.output), std::string::npos) << _output;
	}

	size_t fault_files = 0;

	for (const auto &entry : std::filesystem::directory_iterator(_root + "/fs/microsd")) {
		// The comparison adds 1 for a name that starts with fault_ and 0 for others; one crash
		// committed once must leave exactly one such file.
		fault_files += entry.path().filename().string().rfind("fault_", 0) == 0;
	}

	EXPECT_EQ(fault_files, 1u);
}

} // namespace
