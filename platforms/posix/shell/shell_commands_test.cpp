// The built command table and the shell's file commands.

#include "shell_test_support.h"

#include <vyr/serial.h>

#include <sys/stat.h>

#include <set>
#include <sstream>
#include <string>

using namespace shell_test;

namespace
{

// GoogleTest builds a new fixture for each test, so root is new for each test but shared by all
// cases within it: a file made by one case is still there for the next.
class ShellCommandsTest : public ::testing::Test
{
protected:
	// Each case gets its own shell and console, so variables and output do not mix. The whole
	// output has to match, and the status is that of the script's last command.
	void run_cases(const ScriptCase *cases, size_t count)
	{
		for (size_t i = 0; i < count; i++) {
			const ScriptCase &c = cases[i];
			SCOPED_TRACE(c.name);
			vyr::Shell sh;
			Console console;
			EXPECT_EQ(sh.run_text(c.script, "t"), c.status);
			EXPECT_EQ(console.text(), c.output);
		}
	}

	TempRoot root;
};

TEST_F(ShellCommandsTest, BuiltTableHoldsTheRegisteredCommandsOnce)
{
	const vyr_builtin_table *table = vyr_builtin_commands();
	ASSERT_NE(table, nullptr);
	std::set<std::string> names;

	for (size_t i = 0; i < table->count; i++) {
		const vyr_builtin &e = table->entries[i];
		SCOPED_TRACE(e.name);
		// insert() reports false for a name already in the set, which is how a command registered
		// twice is found.
		EXPECT_TRUE(names.insert(e.name).second);
		EXPECT_NE(e.main, nullptr);
		// The shell passes priority and stack size on to the task it starts for the command, so a
		// bad entry would first show when someone runs it.
		EXPECT_GE(e.priority, SCHED_PRIORITY_MIN);
		EXPECT_LE(e.priority, SCHED_PRIORITY_MAX);
		EXPECT_GT(e.stack_size, 0);
	}

	const vyr_builtin *nshterm = vyr_builtin_find(table, "nshterm");
	ASSERT_NE(nshterm, nullptr);
	EXPECT_EQ(nshterm->priority, 70);
	EXPECT_EQ(nshterm->stack_size, 2048);
	EXPECT_NE(vyr_builtin_find(table, "sercon"), nullptr);
	EXPECT_NE(vyr_builtin_find(table, "serdis"), nullptr);
	EXPECT_EQ(vyr_builtin_find(table, "nosuch"), nullptr);
	// A null name or a null table must give null, like an unknown name.
	EXPECT_EQ(vyr_builtin_find(table, nullptr), nullptr);
	EXPECT_EQ(vyr_builtin_find(nullptr, "nshterm"), nullptr);
	EXPECT_EQ(vyr_exec_builtin("nosuch", nullptr, nullptr), -ENOENT);
}

TEST_F(ShellCommandsTest, MountChecksTheFolderOfTheRootFolder)
{
	static const ScriptCase cases[] = {
		{"an existing folder", "mount -t vfat /dev/mmcsd0 /fs/microsd\n", "", 0},
		{"without source, with options", "mount -t vfat -o rw /fs/microsd\n", "", 0},
		{"a missing folder", "mount -t vfat /dev/mmcsd0 /fs/nothere\n",
		 "nsh: mount: /fs/nothere: No such file or directory (on this host a mount point is an existing folder of "
		 "the root folder)\n", 1},
		{"a file", "mount -t vfat /dev/mmcsd0 /etc/data.txt\n", "nsh: mount: /etc/data.txt: not a folder\n", 1},
		{"no type", "mount /dev/mmcsd0 /fs/microsd\n",
		 "nsh: mount: usage: mount -t <type> [-o <options>] [<source>] <target>\n", 1},
		{"an unknown option", "mount -x vfat /fs/microsd\n", "nsh: mount: -x: unknown option or missing value\n", 1},
		{"a type without value", "mount -t\n", "nsh: mount: -t: unknown option or missing value\n", 1},
	};
	// None of the cases creates /fs/microsd or /etc/data.txt, so both must be in the root folder
	// from the start.
	run_cases(cases, sizeof(cases) / sizeof(cases[0]));

	vyr::Shell sh;
	Console console;
	// The root folder's place on the host is known only at run time, so the output is searched for
	// it instead of compared as a whole.
	EXPECT_EQ(sh.run_line("mount"), 0);
	EXPECT_NE(console.text().find(root.host("")), std::string::npos) << console.text();
}

TEST_F(ShellCommandsTest, FileCommandsWorkOnTheRootFolder)
{
	static const ScriptCase cases[] = {
		{"mkdir once", "mkdir /fs/microsd/log\ntest -d /fs/microsd/log; echo $?\nmkdir /fs/microsd/log\n",
		 "0\nnsh: mkdir: /fs/microsd/log: File exists\n", 1},
		{"rm a file", "echo x > /fs/microsd/f\nrm /fs/microsd/f\ntest -e /fs/microsd/f; echo $?\nrm /fs/microsd/f\n",
		 "1\nnsh: rm: /fs/microsd/f: No such file or directory\n", 1},
		{"cp to a name and into a folder",
		 "cp /etc/data.txt /fs/microsd/copy\ncat /fs/microsd/copy\ncp /etc/data.txt /fs/microsd\ncat /fs/microsd/data.txt\n",
		 "abc\nabc\n", 0},
		{"cp onto itself keeps the file",
		 "cp /etc/data.txt /etc\ncat /etc/data.txt\n",
		 "nsh: cp: /etc/data.txt and /etc/data.txt are the same file\nabc\n", 0},
		{"cp of a missing file", "cp /etc/nope /fs/microsd/x\n", "nsh: cp: /etc/nope: No such file or directory\n", 1},
		{"cat of several files, one missing", "cat /etc/data.txt /nope /etc/data.txt\n",
		 "abc\nnsh: cat: /nope: No such file or directory\nabc\n", 1},
		{"paths cannot leave the root folder", "cat /../etc/passwd\n",
		 "nsh: cat: /../etc/passwd: Permission denied\n", 1},
		{"usage errors", "mkdir\nrm\ncp /a\ncat\nls /a /b\n",
		 "nsh: mkdir: usage: mkdir <path>\nnsh: rm: usage: rm <path>\nnsh: cp: usage: cp <source> <destination>\n"
		 "nsh: cat: usage: cat <path>...\nnsh: ls: usage: ls [<path>]\n", 1},
		{"echo -n", "echo -n a b\necho c\n", "a bc\n", 0},
		{"ls of a file", "ls /etc/data.txt\n", " /etc/data.txt\n", 0},
		{"ls of a missing path", "ls /nope\n", "nsh: ls: /nope: No such file or directory\n", 1},
	};
	// Where a script goes on after an error, the expected status is that of its last command.
	// Copying a file onto itself reports an error but gives 0, because the cat after it succeeds;
	// the usage errors end with 1 from ls.
	run_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST_F(ShellCommandsTest, LsListsAFolderMarkingSubfolders)
{
	vyr::Shell sh;
	Console console;
	EXPECT_EQ(sh.run_text("mkdir /fs/microsd/sub\necho x > /fs/microsd/f.txt\nls /fs/microsd\n", "t"), 0);
	const std::string text = console.text();
	// With position 0, rfind tests only whether the text starts with the heading.
	EXPECT_EQ(text.rfind("/fs/microsd:\n", 0), 0u) << text;
	EXPECT_NE(text.find("\n sub/\n"), std::string::npos) << text;
	EXPECT_NE(text.find("\n f.txt\n"), std::string::npos) << text;
	// The two entries may come in either order, so each is searched for by itself. The total of 13
	// + 6 + 7 = 26 characters then shows that nothing else was listed.
	EXPECT_EQ(text.size(), strlen("/fs/microsd:\n sub/\n f.txt\n"));
}

TEST_F(ShellCommandsTest, UsbConsoleCommandsRegisterAndRemoveTheUsbSerialDevice)
{
	vyr::Shell sh;
	Console console;
	struct stat st;
	// The device must be absent at first, or the checks after sercon would prove nothing.
	EXPECT_NE(vyr_stat("/dev/ttyACM0", &st), 0);
	EXPECT_EQ(sh.run_line("serdis"), 0) << "nothing to remove";

	EXPECT_EQ(sh.run_line("sercon"), 0);
	ASSERT_EQ(vyr_stat("/dev/ttyACM0", &st), 0);
	EXPECT_TRUE(S_ISCHR(st.st_mode));
	char peer[128];
	EXPECT_EQ(vyr_serial_port_peer("/dev/ttyACM0", peer, sizeof(peer)), 0);
	// lstat looks at the entry itself and does not follow a link, so this checks that the name
	// exists in the host's folder, whatever it leads to.
	EXPECT_EQ(lstat((root.host("/dev/ttyACM0")).c_str(), &st), 0) << "the computer's end in the root folder";
	// Repeating sercon must succeed, as must serdis with nothing to remove, so a startup script
	// can run them without asking first.
	EXPECT_EQ(sh.run_line("sercon"), 0) << "already registered";

	EXPECT_EQ(sh.run_line("serdis"), 0);
	EXPECT_NE(vyr_stat("/dev/ttyACM0", &st), 0);
	EXPECT_NE(lstat((root.host("/dev/ttyACM0")).c_str(), &st), 0);
	// Covers every command above: all of them have to stay silent.
	EXPECT_EQ(console.text(), "");
}

// Only fills the main field of the entries; help prints names and does not start the commands.
int noop_main(int argc, char *argv[]) { return 0; }

TEST_F(ShellCommandsTest, HelpListsTheShellsOwnCommandsAndTheCommandTableInNameOrder)
{
	// Registered out of order; the longest name sets the column width.
	const vyr_builtin entries[] = {
		{"zeta_command", noop_main, 100, 2048},
		{"alpha", noop_main, 100, 2048},
		{"mid", noop_main, 100, 2048},
	};
	const vyr_builtin_table table{entries, 3};
	vyr::Shell sh(&table);
	Console console;
	// zeta_command has 12 characters, so a column takes 14 and (80 - 2) / 14 = 5 names fit, which
	// puts all three on one line. The longest built-in has 6, giving columns of 8 and 78 / 8 = 9
	// names per line. The last name in a line gets no padding.
	EXPECT_EQ(sh.run_line("help"), 0);
	EXPECT_EQ(console.text(),
		  "Shell built-ins:\n"
		  "  .       [       cat     cp      echo    exit    free    help    ls\n"
		  "  mkdir   mount   rm      set     sh      source  test    unset   usleep\n"
		  "\n"
		  "Commands:\n"
		  "  alpha         mid           zeta_command\n");

	console.clear();
	// Any argument is refused before something is listed, so the usage line is the whole output.
	EXPECT_EQ(sh.run_line("help me"), 1);
	EXPECT_EQ(console.text(), "nsh: help: usage: help\n");
}

TEST_F(ShellCommandsTest, FreeShowsTheHeapsTotalUsedAndFreeBytes)
{
	vyr::Shell sh;
	Console console;
	EXPECT_EQ(sh.run_line("free"), 0);
	const std::string text = console.text();
	const std::string header = "             total        used        free\n";
	ASSERT_EQ(text.rfind(header, 0), 0u) << text;

	// The amounts differ from run to run, so the second line is read as values and checked for how
	// they relate, while the heading is compared exactly.
	std::istringstream line(text.substr(header.size()));
	std::string label;
	size_t total = 0;
	size_t used = 0;
	size_t free_bytes = 0;
	line >> label >> total >> used >> free_bytes;
	EXPECT_EQ(label, "Heap:");
	EXPECT_GT(total, 0u);
	EXPECT_GT(used, 0u) << "the test itself holds memory";
	// Holds only if the three numbers come from one consistent reading of the heap.
	EXPECT_EQ(used + free_bytes, total);

	console.clear();
	EXPECT_EQ(sh.run_line("free -m"), 1);
	EXPECT_EQ(console.text(), "nsh: free: usage: free\n");
}

} // namespace
