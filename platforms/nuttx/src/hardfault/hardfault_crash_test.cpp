// A crash on purpose in another process, found at the next start, committed to the SD card and
// appended to the flight log that was open.

#include "hardfault_test_support.h"

#include <vyr/reset.h>

#include <sys/wait.h>

#include <climits>

using namespace hardfault_test;

namespace
{

using HardfaultCrash = Fixture;

// Runs the crashing firmware on this test's root folder; returns its exit status.
int run_child(const std::string &root, const char *mode, const char *vori)
{
	// The crash ends the process it happens in, so it has to happen in a child.
	const pid_t pid = fork();

	if (pid == 0) {
		// execl returns only when it fails. _exit then ends the child without running the exit
		// handlers or flushing the stdio buffers inherited from the test.
		execl(HARDFAULT_CRASH_CHILD, HARDFAULT_CRASH_CHILD, root.c_str(), mode, vori, static_cast<char *>(nullptr));
		_exit(127);
	}

	int status = 0;

	if (pid < 0 || waitpid(pid, &status, 0) != pid) {
		return -1;
	}

	// Exit codes stay within 0 to 255, so a death by signal is kept apart by adding 1000: signal
	// 11 gives 1011.
	return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

std::string crash_vori_file()
{
	// The zeros leave the flags byte at 27 and the three append offsets at 35, 43 and 51 unused.
	std::string v(100, '\0');
	const char magic[] = {'V', 'O', 'r', 'i', 0x01, 0x12, 0x35};
	memcpy(&v[0], magic, sizeof(magic));
	return v;
}

TEST_F(HardfaultCrash, ACrashIsFoundAtTheNextStartCommittedAndAppendedToTheFlightLog)
{
	struct Case {
		const char *mode;
		std::vector<std::string> lines;
	} cases[] = {
		{"segv", {
				" Type:Hard Fault in file: at line: 0 running task: crasher",
				" Fault status registers: from NVIC",
				// SIGSEGV, a fault address of 16
				" cfsr:0x0000000b",
				"mmfsr:0x00000010 bfsr:0x00000000",
				"User sp memory region, stack pointer lies within stack",
			}
		},
		{"abort", {
				" Type:Assertion failed in file: at line: 0 running task: crasher",
				"User sp memory region, stack pointer lies within stack",
			}
		},
		{"assert", {
				"hardfault_crash_child.cpp at line: ",
				" running task: crasher",
				" Type:Assertion failed in file:",
			}
		},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.mode);
		// Each case starts with new battery-backed RAM, so neither a record nor a reboot count
		// carries over.
		vyr_bbsram_detach();
		std::filesystem::remove(host("/board/bbsram.bin"));
		write_host("/fs/microsd/log/flight.vori", crash_vori_file());

		ASSERT_EQ(run_child(_root, c.mode, "/fs/microsd/log/flight.vori"), VYR_EXIT_CRASH);

		// The next start.
		console();
		// This is the first counted reboot, and 1 is not above the limit of 2 given here, so the
		// record is announced but not printed.
		EXPECT_EQ(board_hardfault_init(2, true), 1);
		EXPECT_NE(console().find("[boot] There is a hard fault logged."), std::string::npos);
		EXPECT_EQ(hardfault_check_status("hardfault_log"), 0);
		const std::string name = "/fs/microsd/fault_" + crash_time("%Y_%m_%d_%H_%M_%S") + ".log";
		EXPECT_EQ(hardfault_commit("hardfault_log"), 0);

		const std::string text = read_host(name);

		for (const std::string &line : c.lines) {
			EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text.substr(0, 1500);
		}

		// Only a record with saved registers has this section; abort and assert leave none.
		if (std::string(c.mode) != "segv") {
			EXPECT_EQ(text.find("Processor registers"), std::string::npos);
		}

		const std::string vori = read_host("/fs/microsd/log/flight.vori");
		ASSERT_GT(vori.size(), 100u + 5);
		EXPECT_EQ(vori[27] & 1, 1);
		// Skips the old 100 bytes, the 5-byte message header and the key. The literal lacks the
		// length between its brackets, so the digits are added: a 5000-byte text starts at 100 + 5
		// + 22 + 4 = 131. This needs the text to fit in one message.
		EXPECT_EQ(vori.substr(100 + 5 + strlen("char[] hardfault_plain") + std::to_string(text.size()).size()), text);
		// The commit ends by re-arming, which removes the crash file.
		EXPECT_EQ(hardfault_check_status("hardfault_log"), -ENOENT);
		std::filesystem::remove(host(name));
	}
}

} // namespace
