// Test helpers of the crash log: a temporary root folder with the battery-backed RAM files, a
// captured console, and crash records built as the fault handler builds them.
#pragma once

#include <vyr_platform/hardfault.h>

#include <vyr/bbsram.h>
#include <vyr/fs.h>
#include <vyr/print.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace hardfault_test
{

inline const int kSizes[] = {4, 384, 384, 64, -1, 0};

// Synthetic memory of a recorded crash: every word reads as its address ^ 0xa5a5a5a5.
inline bool read_word(uintptr_t address, uint32_t *value)
{
	*value = static_cast<uint32_t>(address) ^ 0xa5a5a5a5u;
	return true;
}

// An exception in task 7 "commander": registers 0x1000 + index, fault registers 1..7, the task
// stack [0x20001800, 0x20002800) with sp 0x20002000, the interrupt stack below 0x20002f00 with
// sp 0x20002e00.
inline fullcontext_s exception_record()
{
	static uint32_t regs[XCPTCONTEXT_REGS];
	static const uint32_t fault_regs[HARDFAULT_FAULT_REGS] = {1, 2, 3, 4, 5, 6, 7};
	static const tcb_s tcb{7, "commander", 0x20001800, 0x1000, false};

	for (int i = 0; i < XCPTCONTEXT_REGS; i++) {
		regs[i] = 0x1000u + static_cast<uint32_t>(i);
	}

	crashdump_input in{};
	in.regs = regs;
	in.current_regs = 0x20002e80;
	in.exception_sp = 0x20002000;
	in.currentsp = 0x20002e00;
	in.tcb = &tcb;
	in.has_irq_stack = true;
	in.irq_stack_top = 0x20002f00;
	in.fault_regs = fault_regs;
	in.read_word = read_word;
	fullcontext_s dump;
	crashdump_build(&dump, &in);
	return dump;
}

// An assertion in task 9 "navigator" at navigator.cpp:88.
inline fullcontext_s assertion_record()
{
	static const tcb_s tcb{9, "navigator", 0x20001800, 0x1000, false};
	crashdump_input in{};
	in.currentsp = 0x20002000;
	in.tcb = &tcb;
	in.filename = "navigator.cpp";
	in.lineno = 88;
	in.read_word = read_word;
	fullcontext_s dump;
	crashdump_build(&dump, &in);
	return dump;
}

inline std::string fd_text(int fd)
{
	std::string out;
	char buf[4096];
	ssize_t n;

	for (off_t off = 0; (n = pread(fd, buf, sizeof(buf), off)) > 0; off += n) {
		out.append(buf, static_cast<size_t>(n));
	}

	return out;
}

inline std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	std::string line;

	while (std::getline(in, line)) {
		lines.push_back(line);
	}

	return lines;
}

class Fixture : public ::testing::Test
{
public:
	std::string host(const std::string &path) const { return _root + path; }

protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/vyr_hardfault_XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		_root = tmpl;
		std::filesystem::create_directories(_root + "/fs/microsd/log");
		ASSERT_EQ(vyr_fs_set_root(_root.c_str()), 0);
		ASSERT_EQ(vyr_bbsram_initialize("/fs/bbr", kSizes), 5);
		_console = memfd_create("console", 0);
		// Nobody types: an input that stays open and empty.
		ASSERT_EQ(pipe(_input), 0);
		const int fds[3] = {_input[0], _console, _console};
		ASSERT_EQ(vyr_set_stdio(fds), 0);
	}

	void TearDown() override
	{
		const int fds[3] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
		vyr_set_stdio(fds);
		close(_console);
		close(_input[0]);
		close(_input[1]);
		vyr_bbsram_detach();
		vyr_fs_set_root(nullptr);
		std::filesystem::remove_all(_root);
	}

	// What was printed since the last call.
	std::string console()
	{
		const std::string text = fd_text(_console);
		EXPECT_EQ(ftruncate(_console, 0), 0);
		lseek(_console, 0, SEEK_SET);
		return text;
	}

	static void save(const fullcontext_s &dump)
	{
		ASSERT_EQ(vyr_bbsram_savepanic(HARDFAULT_FILENO, &dump, sizeof(dump)), static_cast<int>(sizeof(dump)));
	}

	// The crash file's time as the text shows it.
	static std::string crash_time(const char *format = "%Y-%m-%d-%H:%M:%S")
	{
		bbsramd_s desc{};
		const int fd = vyr_open(HARDFAULT_PATH, O_RDONLY);
		EXPECT_GE(fd, 0);
		vyr_ioctl(fd, BBSRAM_GETDESC_IOCTL, reinterpret_cast<unsigned long>(&desc));
		vyr_close(fd);
		struct tm tm;
		const time_t t = desc.lastwrite.tv_sec;
		gmtime_r(&t, &tm);
		char out[32];
		strftime(out, sizeof(out), format, &tm);
		return out;
	}

	// A reset and the board's start-up of the crash log.
	int boot(int display_to_console, bool allow_prompt)
	{
		vyr_bbsram_detach();
		return board_hardfault_init(display_to_console, allow_prompt);
	}

	static int reboot_count()
	{
		int32_t count = -1;
		const int fd = vyr_open(HARDFAULT_REBOOT_PATH, O_RDONLY);
		EXPECT_GE(fd, 0);
		vyr_read(fd, &count, sizeof(count));
		vyr_close(fd);
		return count;
	}

	static void set_reboot_count(int32_t count)
	{
		const int fd = vyr_open(HARDFAULT_REBOOT_PATH, O_WRONLY);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(vyr_write(fd, &count, sizeof(count)), 4);
		vyr_close(fd);
	}

	std::string read_host(const std::string &path) const
	{
		std::ifstream f(host(path), std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(f), {});
	}

	void write_host(const std::string &path, const std::string &bytes) const
	{
		std::ofstream f(host(path), std::ios::binary | std::ios::trunc);
		f << bytes;
	}

	std::string _root;
	int _console{-1};
	int _input[2] {-1, -1};
};

} // namespace hardfault_test
