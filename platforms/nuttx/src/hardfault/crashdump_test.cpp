// The crash record built from what the platform gives, and the fault hook saving it.

#include <vyr_platform/hardfault.h>

#include <vyr/bbsram.h>
#include <vyr/fs.h>
#include <vyr/print.h>
#include <vyr/reset.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace
{

// Synthetic memory: words in [kMemLo, kMemHi) read as address ^ 0xa5a5a5a5, others unreadable.
constexpr uintptr_t kMemLo = 0x20001000;
// Exclusive end. It lies close enough above the interrupt stack that words saved from above that
// stack's pointer run past it and fail to read.
constexpr uintptr_t kMemHi = 0x20003000;

// The value depends on the address, so a saved word shows which address it was read from. On
// failure the value is left alone and the builder has to supply the 0.
bool read_word(uintptr_t address, uint32_t *value)
{
	if (address < kMemLo || address >= kMemHi) {
		return false;
	}

	*value = static_cast<uint32_t>(address) ^ 0xa5a5a5a5u;
	return true;
}

// The expected word for an address. It has no range check, so use it only for addresses inside the
// readable range.
uint32_t mem(uintptr_t address) { return static_cast<uint32_t>(address) ^ 0xa5a5a5a5u; }

// Defaults describe an assertion: no saved registers and no interrupt stack. Exception tests add
// those. The builder input points into this same object, so a copy would still refer to the
// original's members.
struct Input {
	uint32_t regs[XCPTCONTEXT_REGS];
	uint32_t fault_regs[HARDFAULT_FAULT_REGS] = {1, 2, 3, 4, 5, 6, 7};
	// The stack runs from 0x20001800 to 0x20001800 + 0x1000 = 0x20002800. The name is longer than
	// its field in the record, to exercise the cut.
	tcb_s tcb{7, "a_task_with_a_name_longer_than_24", 0x20001800, 0x1000, false};
	crashdump_input in{};

	Input()
	{
		// Every register gets a different value, so a shifted or swapped copy would be noticed.
		for (int i = 0; i < XCPTCONTEXT_REGS; i++) {
			regs[i] = 0x1000u + static_cast<uint32_t>(i);
		}

		in.tcb = &tcb;
		in.fault_regs = fault_regs;
		in.idle_stack_top = 0x20000400;
		in.irq_stack_top = 0x20002f00;
		in.read_word = read_word;
	}
};

TEST(CrashdumpBuild, AnExceptionSavesRegistersAndBothStacksAroundTheirPointers)
{
	Input i;
	i.in.regs = i.regs;
	i.in.current_regs = 0x20002e80;
	i.in.has_irq_stack = true;
	i.in.currentsp = 0x20002e00;    // the handler, on the interrupt stack
	i.in.exception_sp = 0x20002000; // the task
	i.in.filename = "/a/very/long/path/to/the/source/folder/of/module.cpp";
	fullcontext_s dump;
	crashdump_build(&dump, &i.in);

	// Neither invalid bit is set: the task pointer is 0x800 below its top, within 0x1000, and the
	// handler's pointer is 0x100 below its top, within 768.
	EXPECT_EQ(dump.info.flags, eFaultRegPresent | eRegsPresent | eUserStackPresent | eIntStackPresent);
	EXPECT_EQ(dump.info.current_regs, 0x20002e80u);
	EXPECT_EQ(dump.info.pid, 7);
	// A task name keeps its start when it is cut, whereas a file name keeps its end.
	EXPECT_STREQ(dump.info.name, "a_task_with_a_name_longe");
	const std::string file = i.in.filename;
	EXPECT_EQ(std::string(dump.info.filename), file.substr(file.size() - 39)) << "the last 39 characters";
	EXPECT_EQ(0, memcmp(dump.info.regs, i.regs, sizeof(i.regs)));
	EXPECT_EQ(0, memcmp(dump.info.fault_regs, i.fault_regs, sizeof(i.fault_regs)));

	EXPECT_EQ(dump.info.stacks.user.sp, 0x20002000u);
	EXPECT_EQ(dump.info.stacks.user.top, 0x20002800u);
	EXPECT_EQ(dump.info.stacks.user.size, 0x1000u);
	EXPECT_EQ(dump.info.stacks.interrupt.sp, 0x20002e00u);
	EXPECT_EQ(dump.info.stacks.interrupt.top, 0x20002f00u);
	EXPECT_EQ(dump.info.stacks.interrupt.size, 768u);

	// From 700 bytes above the pointer down to 700 below it; unreadable words are 0.
	EXPECT_EQ(dump.ustack[0], mem(0x20002000 + 700));
	// Word i comes from sp + 700 - 4 * i, so the word at the stack pointer itself is at index 175,
	// and index 350 is the last one.
	EXPECT_EQ(dump.ustack[175], mem(0x20002000));
	EXPECT_EQ(dump.ustack[350], mem(0x20002000 - 700));
	EXPECT_EQ(dump.istack[175], mem(0x20002e00));
	EXPECT_EQ(dump.istack[0], 0u) << "0x200030bc lies beyond the readable memory";
	EXPECT_EQ(dump.istack[350], mem(0x20002e00 - 700));
}

TEST(CrashdumpBuild, AnAssertionSavesTheTaskStackAtTheCurrentPointerOnly)
{
	Input i;
	i.in.currentsp = 0x20002100;
	i.in.filename = "module.cpp";
	i.in.lineno = 42;
	fullcontext_s dump;
	// Fills the record with rubbish, so that the zeros checked below can only come from the
	// builder.
	memset(&dump, 0xee, sizeof(dump));
	crashdump_build(&dump, &i.in);

	// Without saved registers the builder takes currentsp as the task's pointer and leaves the
	// interrupt stack out.
	EXPECT_EQ(dump.info.flags, eFaultRegPresent | eUserStackPresent);
	EXPECT_EQ(dump.info.lineno, 42);
	EXPECT_STREQ(dump.info.filename, "module.cpp");
	EXPECT_EQ(dump.info.stacks.user.sp, 0x20002100u);
	EXPECT_EQ(dump.ustack[175], mem(0x20002100));
	EXPECT_EQ(dump.info.regs[0], 0u) << "the record was cleared first";
	EXPECT_EQ(dump.istack[175], 0u);
	EXPECT_EQ(dump.info.stacks.interrupt.size, 0u);
}

TEST(CrashdumpBuild, StackPointersOutsideTheirStacksAreMarkedInvalid)
{
	// Both ends of a stack count as inside. Just above the top, top - sp wraps to a huge number;
	// just below the bottom it is 0x1004 against 0x1000 for the task and 772 against 768 for
	// interrupts.
	struct Case {
		const char *name;
		uintptr_t user_sp;
		uintptr_t irq_sp;
		uint8_t invalid;
	} cases[] = {
		{"inside", 0x20002000, 0x20002e00, 0},
		{"at the tops", 0x20002800, 0x20002f00, 0},
		{"at the bottoms", 0x20001800, 0x20002f00 - 768, 0},
		{"above the tops", 0x20002804, 0x20002f04, eInvalidUserStackPtr | eInvalidIntStackPrt},
		{"below the bottoms", 0x200017fc, 0x20002f00 - 772, eInvalidUserStackPtr | eInvalidIntStackPrt},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Input i;
		i.in.regs = i.regs;
		i.in.has_irq_stack = true;
		i.in.exception_sp = c.user_sp;
		i.in.currentsp = c.irq_sp;
		fullcontext_s dump;
		crashdump_build(&dump, &i.in);
		// Other flags are masked out, since this test is about the two invalid bits alone.
		EXPECT_EQ(dump.info.flags & (eInvalidUserStackPtr | eInvalidIntStackPrt), c.invalid);
	}
}

TEST(CrashdumpBuild, TheIdleTaskHasAFixedStack)
{
	Input i;
	// The idle flag makes the builder ignore the zero base and size. The top becomes 0x20000400 -
	// 4 = 0x200003fc, and the pointer lies 252 bytes below it, within 750.
	i.tcb = tcb_s{0, "Idle Task", 0, 0, true};
	i.in.currentsp = 0x20000300;
	fullcontext_s dump;
	crashdump_build(&dump, &i.in);
	EXPECT_EQ(dump.info.stacks.user.top, 0x200003fcu);
	EXPECT_EQ(dump.info.stacks.user.size, 750u);
	EXPECT_EQ(dump.info.flags & eInvalidUserStackPtr, 0);
}

// The fault hook with the processor reset replaced.
class BoardCrashdumpTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/vyr_crashdump_XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		_root = tmpl;
		ASSERT_EQ(vyr_fs_set_root(_root.c_str()), 0);
		// Five files, closed by the 0, hence the 5 expected from the initialization.
		const int sizes[] = {4, 384, 384, 64, -1, 0};
		ASSERT_EQ(vyr_bbsram_initialize("/fs/bbr", sizes), 5);
		reset_code = -1;
		// With this hook in place the reset returns, so board_crashdump comes back to the test,
		// which can then look at what was saved.
		vyr_set_reset_hook([](int code) { reset_code = code; });
	}

	void TearDown() override
	{
		vyr_set_reset_hook(nullptr);
		vyr_bbsram_detach();
		vyr_fs_set_root(nullptr);
		std::filesystem::remove_all(_root);
	}

	// Static because the reset hook is a lambda without captures and cannot reach a member of the
	// fixture object.
	static int reset_code;
	std::string _root;
};

int BoardCrashdumpTest::reset_code = -1;

TEST_F(BoardCrashdumpTest, SavesTheRecordAndResetsWithTheCrashCode)
{
	// Base and size of 0 give a stack whose top is 0, so the real frame address passed below falls
	// outside it and the invalid flag is expected.
	const tcb_s tcb{12, "commander", 0, 0, false};
	board_crashdump(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), &tcb, "commander.cpp", 321);
	EXPECT_EQ(reset_code, VYR_EXIT_CRASH);

	fullcontext_s dump{};
	const int fd = vyr_open(HARDFAULT_PATH, O_RDONLY);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(vyr_read(fd, &dump, sizeof(dump)), static_cast<ssize_t>(sizeof(dump)));
	bbsramd_s desc{};
	ASSERT_EQ(vyr_ioctl(fd, BBSRAM_GETDESC_IOCTL, reinterpret_cast<unsigned long>(&desc)), 0);
	vyr_close(fd);
	// A time of last write other than zero is what marks the file as written when the log is read.
	EXPECT_NE(desc.lastwrite.tv_sec, 0);
	EXPECT_EQ(dump.info.pid, 12);
	EXPECT_STREQ(dump.info.name, "commander");
	EXPECT_STREQ(dump.info.filename, "commander.cpp");
	EXPECT_EQ(dump.info.lineno, 321);
	EXPECT_EQ(dump.info.flags, eFaultRegPresent | eUserStackPresent | eInvalidUserStackPtr)
			<< "an assertion; the stack of a task without known bounds is not valid";
}

TEST_F(BoardCrashdumpTest, WithoutTheRamTheDumpIsLostAndSaidSoAndTheResetStillComes)
{
	vyr_bbsram_detach();
	// A file in memory takes the place of standard error, so the text put out by the fault hook
	// can be read back.
	const int err = memfd_create("stderr", 0);
	const int fds[3] = {-1, -1, err};
	ASSERT_EQ(vyr_set_stdio(fds), 0);
	const tcb_s tcb{12, "commander", 0, 0, false};
	board_crashdump(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), &tcb, "x.cpp", 1);
	// Standard error goes back before the checks, so that a failing check cannot leave it
	// redirected.
	const int back[3] = {-1, -1, STDERR_FILENO};
	vyr_set_stdio(back);

	char text[64] {};
	// pread starts at offset 0 whatever position the writes left behind. One byte less than the
	// buffer is read, which keeps the text terminated.
	EXPECT_GT(pread(err, text, sizeof(text) - 1, 0), 0);
	close(err);
	EXPECT_STREQ(text, "Memory wiped - dump not saved!\n");
	EXPECT_EQ(reset_code, VYR_EXIT_CRASH);
}

} // namespace
