// The script language: conditions, nesting, variables, sourcing, redirection, exit, comments,
// and scripts with errors.

#include "shell_test_support.h"

#include <support/wait_for.h>

#include <vyr/clock.h>

#include <atomic>
#include <string>
#include <thread>

using namespace shell_test;

namespace
{

// Runs short scripts on Shell objects and compares the complete captured output and the status
// with fixed expectations. SetUp puts the script files that some cases source or run with sh under
// the fixture's root. A Console then captures what the shell, its error messages and its command
// tasks print, so one string also checks their order. Tests of background commands and sleeping
// hold the command back with gate() or the test clock, look at the running task, and only then let
// it finish. The test clock is shared between threads, so a test that enables it must disable it
// again before it ends.
class ShellScriptTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		root.write("/etc/vars.sh", "set FROM_FILE yes\necho in=$OUTER\n");
		root.write("/etc/exit.sh", "echo sourced\nexit 5\necho never\n");
		root.write("/etc/child.sh", "echo child=$OUTER\nset OUTER changed\nset NEW n\nexit 2\n");
		// The echo stands before the misplaced 'then', so "bad-ran" missing from the expected
		// output shows that a sourced file is checked whole before its first line runs.
		root.write("/etc/bad.sh", "echo bad-ran\nthen\n");
		root.write("/etc/self.sh", ". /etc/self.sh\n");
	}

	// Gives each case a new Shell, so variables, open blocks and $? cannot leak from one case to
	// the next. Files do persist, because the cases share the fixture's root; that is why the
	// redirection cases write to different file names. The "t" is the script name that syntax
	// errors are reported under.
	void run_cases(const ScriptCase *cases, size_t count)
	{
		for (size_t i = 0; i < count; i++) {
			const ScriptCase &c = cases[i];
			SCOPED_TRACE(c.name);
			vyr::Shell sh(test_commands());
			Console console;
			const int status = sh.run_text(c.script, "t");
			EXPECT_EQ(console.text(), c.output);
			EXPECT_EQ(status, c.status);
		}
	}

	TempRoot root;
};

// A case's status is what run_text returns: the number given to exit, or else the status of the
// last command. "echo a" followed by "ret 4" therefore gives 4, while a case that ends in a
// successful echo gives 0 even if an earlier command failed. For test and [, 0 is true, 1 is false
// and 2 is a malformed expression, so "[ 3 -eq x ]" must give 2 and not just false.
TEST_F(ShellScriptTest, ScriptsGiveTheirOutputAndStatus)
{
	static const ScriptCase cases[] = {
		{"comments and words",
		 "# a comment\n"
		 "echo one   # trailing comment\n"
		 "echo a#b 'c # d' \"e\"\n"
		 "   \n",
		 "one\na#b c # d e\n", 0},
		{"variables in both forms, unset",
		 "set A hello\n"
		 "set B \"two words\"\n"
		 "echo $A ${A}x \"$B\" [$B]\n"
		 "unset A\n"
		 "echo \"[$A]\"\n",
		 "hello hellox two words [two words]\n[]\n", 0},
		{"quotes and escapes keep dollars literal",
		 "set A x\n"
		 "echo '$A' \"\\$A\" \\$A \"a\\\"b\" $ \"${A}\"\n",
		 "$A $A $A a\"b $ x\n", 0},
		{"variable as the command name",
		 "set CMD echo\n"
		 "$CMD hi\n",
		 "hi\n", 0},
		{"if, then, else on separate lines and with ;",
		 "if [ a = a ]\n"
		 "then\n"
		 "  echo yes\n"
		 "else\n"
		 "  echo no\n"
		 "fi\n"
		 "if [ a = b ]; then echo yes; else echo no; fi\n"
		 "if [ 1 = 2 ]\n"
		 "then echo a\n"
		 "else echo b\n"
		 "fi\n",
		 "yes\nno\nb\n", 0},
		{"nested blocks run only the taken branches",
		 "set X 1\n"
		 "if [ $X = 1 ]\n"
		 "then\n"
		 "  if [ -d /etc ]\n"
		 "  then\n"
		 "    if [ -f /etc/missing ]\n"
		 "    then\n"
		 "      nosuchcommand\n"
		 "    else\n"
		 "      echo inner-else\n"
		 "    fi\n"
		 "    echo middle\n"
		 "  else\n"
		 "    nosuchcommand2\n"
		 "  fi\n"
		 "else\n"
		 "  if [ 1 = 1 ]; then nosuchcommand3; else nosuchcommand4; fi\n"
		 "fi\n"
		 "echo end\n",
		 "inner-else\nmiddle\nend\n", 0},
		{"! inverts the condition",
		 "if ! [ -f /nope ]; then echo absent; fi\n"
		 "if ! [ -f /etc/data.txt ]; then echo wrong; else echo present; fi\n",
		 "absent\npresent\n", 0},
		{"the exit code of a command task decides and is $?",
		 "ret 5\n"
		 "echo $?\n"
		 "if ret 3; then echo t; else echo f; fi\n"
		 "if ret 0; then echo t; else echo f; fi\n",
		 "5\nf\nt\n", 0},
		{"the script's status is its last command's",
		 "echo a\n"
		 "ret 4\n",
		 "a\n", 4},
		{"an unknown command in a condition is false and reported",
		 "if nosuch arg; then echo t; else echo f; fi\n"
		 "nosuch\n"
		 "echo $?\n",
		 "nsh: nosuch: command not found\nf\nnsh: nosuch: command not found\n127\n", 0},
		{"file tests",
		 "test -f /etc/data.txt; echo f=$?\n"
		 "test -f /fs/microsd; echo fdir=$?\n"
		 "test -d /fs/microsd; echo d=$?\n"
		 "test -d /etc/data.txt; echo dfile=$?\n"
		 "test -e /nope; echo e=$?\n"
		 "test -e /etc/empty; echo e2=$?\n"
		 "test -s /etc/empty; echo s0=$?\n"
		 "test -s /etc/data.txt; echo s=$?\n"
		 "test -r /etc/data.txt; echo r=$?\n",
		 "f=0\nfdir=1\nd=0\ndfile=1\ne=1\ne2=0\ns0=1\ns=0\nr=0\n", 0},
		{"string and integer comparison",
		 "[ abc = abc ]; echo $?\n"
		 "[ abc != abc ]; echo $?\n"
		 "[ abc == abd ]; echo $?\n"
		 "[ -z \"\" ]; echo $?\n"
		 "[ -n \"\" ]; echo $?\n"
		 "[ 10 -gt 9 ]; echo $?\n"
		 "[ 10 -lt 9 ]; echo $?\n"
		 "[ -3 -le -3 ]; echo $?\n"
		 "test ! abc = abc; echo $?\n"
		 "[ 3 -eq x ]; echo $?\n"
		 "[ a = a; echo $?\n"
		 "[ -q x ]; echo $?\n",
		 "0\n1\n1\n0\n1\n0\n1\n0\n1\n"
		 "nsh: [: x: integer expected\n2\n"
		 "nsh: [: missing ']'\n2\n"
		 "nsh: [: -q: unknown operator\n2\n", 0},
		{"exit ends the script with its status",
		 "echo a\n"
		 "if [ 1 = 1 ]; then exit 3; fi\n"
		 "echo never\n",
		 "a\n", 3},
		{"exit without a number keeps the last status",
		 "ret 6\n"
		 "exit\n"
		 "echo never\n",
		 "", 6},
		{"sourcing shares the variables both ways",
		 "set OUTER o\n"
		 ". /etc/vars.sh\n"
		 "echo $FROM_FILE\n"
		 "unset FROM_FILE\n"
		 "source /etc/vars.sh\n"
		 "echo $FROM_FILE\n",
		 "in=o\nyes\nin=o\nyes\n", 0},
		{"exit in a sourced script ends the caller too",
		 ". /etc/exit.sh\n"
		 "echo never\n",
		 "sourced\n", 5},
		{"sh runs a child with a copy of the variables",
		 "set OUTER o\n"
		 "sh /etc/child.sh\n"
		 "echo st=$? outer=$OUTER new=[$NEW]\n",
		 "child=o\nst=2 outer=o new=[]\n", 0},
		{"> truncates and >> appends",
		 "echo one > /fs/microsd/out.txt\n"
		 "echo two >> /fs/microsd/out.txt\n"
		 "cat /fs/microsd/out.txt\n"
		 "echo three >/fs/microsd/out.txt\n"
		 "cat /fs/microsd/out.txt\n",
		 "one\ntwo\nthree\n", 0},
		{"a command task writes into the redirected file",
		 "set F /fs/microsd/p.txt\n"
		 "probe a \"b c\" > $F\n"
		 "echo shell\n"
		 "cat $F\n",
		 "shell\nprobe prio=123 stack=3000 args=a,b c\n", 0},
		{"a condition can be redirected",
		 "if echo x > /fs/microsd/c.txt; then cat /fs/microsd/c.txt; fi\n",
		 "x\n", 0},
		{"a redirection into a missing folder fails the command",
		 "echo x > /no/such/dir/f\n"
		 "echo $?\n",
		 "nsh: /no/such/dir/f: No such file or directory\n1\n", 0},
		{"a script with a syntax error, sourced, is reported and the caller goes on",
		 ". /etc/bad.sh\n"
		 "echo after=$?\n",
		 "nsh: /etc/bad.sh: line 2: 'then' without 'if'\nafter=1\n", 0},
		{"missing scripts",
		 ". /etc/nope.sh\n"
		 "echo $?\n"
		 "sh /etc/nope.sh\n"
		 "echo $?\n",
		 "nsh: /etc/nope.sh: No such file or directory\n1\n"
		 "nsh: /etc/nope.sh: No such file or directory\n1\n", 0},
		{"a script sourcing itself stops at the depth limit",
		 ". /etc/self.sh\n"
		 "echo after=$?\n",
		 "nsh: /etc/self.sh: scripts nested too deep (limit 8)\nafter=1\n", 0},
	};

	// The count comes from the array itself, so a new row is picked up without a second change.
	run_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

// An unquoted empty variable yields no word at all, a quoted one yields an empty word, and one
// inside other text just adds nothing.
TEST_F(ShellScriptTest, EmptyExpansionsVanishUnlessQuoted)
{
	vyr::Shell sh(test_commands());
	Console console;
	EXPECT_EQ(sh.run_text("set E \"\"\n"
			      "if [ \"$E\" = \"\" ]; then echo empty; fi\n"
			      "echo x${E}y $E \"$E\" end\n"
			      "probe a $E \"$E\" b\n", "t"), 0);
	// The echo receives xy, an empty word and end; joined by single spaces they give two spaces
	// between xy and end. The probe line shows the same as arguments: a, an empty one and b, with
	// the unquoted $E gone.
	EXPECT_EQ(console.text(), "empty\nxy  end\nprobe prio=123 stack=3000 args=a,,b\n");
}

// Scripts are checked to the end before they run. Each one starts with "echo ran" and has its
// fault on a later line, so running line by line would show up as "ran" in the output.
TEST_F(ShellScriptTest, ScriptsWithSyntaxErrorsRunNothing)
{
	// "echo " is 5 characters and the word is the limit less 4, which makes the line one character
	// too long: 5 + 251 = 256 against 255.
	std::string too_long = "echo " + std::string(VYR_SHELL_LINE_MAX - 4, 'x') + "\n";
	std::string nested;

	for (int i = 0; i <= VYR_SHELL_NEST_MAX; i++) {
		nested += "if [ 1 = 1 ]\nthen\n";
	}

	// The script is a std::string because two of the rows are put together at run time. The
	// message leaves out the "nsh: t: " prefix, which the loop adds. Its line is where the fault
	// is noticed, except for a missing 'fi', which is reported at the 'if' that was left open.
	struct Case {
		const char *name;
		std::string script;
		const char *message;
	};

	const Case cases[] = {
		{"then without if", "echo ran\nthen\n", "line 2: 'then' without 'if'"},
		{"else without if", "echo ran\nelse\n", "line 2: 'else' without 'if'"},
		{"fi without if", "echo ran\nfi\n", "line 2: 'fi' without 'if'"},
		{"missing fi", "echo ran\nif [ 1 = 1 ]\nthen\necho x\n", "line 2: 'if' without 'fi'"},
		{"missing then", "echo ran\nif [ 1 = 1 ]\necho x\nfi\n", "line 3: 'then' expected"},
		{"fi before then", "echo ran\nif [ 1 = 1 ]\nfi\n", "line 3: 'fi' before 'then'"},
		{"else before then", "echo ran\nif [ 1 = 1 ]\nelse\nfi\n", "line 3: 'else' before 'then'"},
		{"second else", "echo ran\nif [ 1 = 1 ]; then echo a; else echo b; else echo c; fi\n",
		 "line 2: second 'else' in one 'if'"},
		{"if without a command", "echo ran\nif\nthen\nfi\n", "line 2: 'if' without a command"},
		{"if ! without a command", "echo ran\nif !\nthen\nfi\n", "line 2: 'if' without a command"},
		{"text after fi", "echo ran\nif [ 1 = 1 ]; then echo a; fi echo b\n", "line 2: unexpected text after 'fi'"},
		{"unterminated double quote", "echo ran\necho \"abc\n", "line 2: unterminated quote (\")"},
		{"unterminated single quote", "echo ran\necho 'abc\n", "line 2: unterminated quote (')"},
		{"pipe", "echo ran\necho a | cat\n", "line 2: pipes and '||' are not supported"},
		{"and list", "echo ran\necho a && echo b\n", "line 2: '&&' is not supported"},
		{"input redirection", "echo ran\ncat < /etc/data.txt\n", "line 2: input redirection is not supported"},
		{"redirection without a file", "echo ran\necho a >\n", "line 2: '>' without a file name"},
		{"two redirections", "echo ran\necho a > /x >> /y\n", "line 2: more than one redirection"},
		{"stderr redirection", "echo ran\necho a 2> /x\n", "line 2: only standard output can be redirected"},
		{"bad substitution", "echo ran\necho ${A\n", "line 2: bad substitution"},
		{"bad substitution name", "echo ran\necho ${1x}\n", "line 2: bad substitution"},
		{"& without a command", "echo ran\n&\n", "line 2: '&' without a command"},
		{"blocks nested too deep", "echo ran\n" + nested, "line 18: if blocks nested too deep (limit 8)"},
		{"line too long", "echo ran\n" + too_long, "line 2: line too long (limit 255 characters)"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vyr::Shell sh(test_commands());
		Console console;
		EXPECT_EQ(sh.run_text(c.script.c_str(), "t"), 1);
		// An exact comparison, not a search: it also proves that "ran" was not printed and that
		// only one fault is reported.
		EXPECT_EQ(console.text(), std::string("nsh: t: ") + c.message + "\n");
		// The failure must also be left in the shell's own status, not just in the return value.
		EXPECT_EQ(sh.last_status(), 1);
	}
}

// The counterpart of the "line too long" case: 5 + 250 characters are exactly the limit of 255.
// The line ends in "\r\n", so a carriage return counted as part of the line would push it over.
TEST_F(ShellScriptTest, TheLongestLineIsAccepted)
{
	const std::string word(VYR_SHELL_LINE_MAX - 5, 'x');
	const std::string script = "echo " + word + "\r\necho crlf\r\n";
	vyr::Shell sh(test_commands());
	Console console;
	EXPECT_EQ(sh.run_text(script.c_str(), "t"), 0);
	EXPECT_EQ(console.text(), word + "\ncrlf\n");
}

// Covers the free functions, which take no Shell from the caller. The paths are the ones given to
// root.write, not host paths. One Console spans the three calls, so its text adds up.
TEST_F(ShellScriptTest, ScriptFilesRunThroughTheRootFolder)
{
	root.write("/etc/init.d_rc", "set V from-file\necho $V\nexit 9\necho never\n");
	Console console;
	EXPECT_EQ(vyr_shell_run_script("/etc/init.d_rc"), 9);
	EXPECT_EQ(vyr_shell_run_script("/etc/none"), 1);
	EXPECT_EQ(vyr_shell_run_line("echo line; echo two"), 0);
	EXPECT_EQ(console.text(), "from-file\n"
		  "nsh: /etc/none: No such file or directory\nline\ntwo\n");
}

TEST_F(ShellScriptTest, BackgroundCommandRunsAsItsOwnTaskWhileTheScriptGoesOn)
{
	// Must come before the script starts: block has to find the gate closed, or it could print and
	// end before the checks below.
	gate().reset();
	vyr::Shell sh(test_commands());
	Console console;

	// After & the status is that of starting the task, so $? is 0 although block later ends with
	// 7.
	EXPECT_EQ(sh.run_text("block &\necho after $?\n", "t"), 0);
	EXPECT_EQ(console.text(), "after 0\n");

	// Still waiting at the gate, as its own task with the table's priority and stack.
	const vyr_task_info task = find_task("block");
	// find_task gives id 0 when no task has the name; without a real id the wait below would mean
	// nothing.
	ASSERT_GT(task.id, 0);
	EXPECT_EQ(task.priority, 42);
	EXPECT_EQ(task.stack_size, 1024);

	gate().release();
	int status = 0;
	// The deadline is a point in time on the platform clock in microseconds, here 10 s from now,
	// not a duration.
	ASSERT_EQ(vyr_task_wait(task.id, &status, vyr_clock_us() + 10000000), 0);
	EXPECT_EQ(status, 7);
	EXPECT_EQ(console.text(), "after 0\nblock done\n");
}

TEST_F(ShellScriptTest, ForegroundCommandIsWaitedForAndGetsItsTableEntry)
{
	vyr::Shell sh(test_commands());
	Console console;
	EXPECT_EQ(sh.run_text("probe x y\nprobe\n", "t"), 0);
	EXPECT_EQ(console.text(), "probe prio=123 stack=3000 args=x,y\nprobe prio=123 stack=3000 args=\n");
	// No task of that name is left, so the shell waited for both probes to end instead of just
	// starting them.
	EXPECT_EQ(find_task("probe").id, 0);
}

TEST_F(ShellScriptTest, BackgroundBuiltinRunsAsATask)
{
	// With the clock standing at 0 the sleep cannot run out, so the task is certain to exist when
	// it is looked up below.
	vyr_test_clock_enable(0);
	vyr::Shell sh(test_commands());
	Console console;
	EXPECT_EQ(sh.run_text("usleep 5000 &\necho started\n", "t"), 0);
	EXPECT_EQ(console.text(), "started\n");
	const vyr_task_info task = find_task("usleep");
	ASSERT_GT(task.id, 0);
	// A built-in has no entry in the command table to take these from, so it gets the default
	// priority and the shell's own background stack size.
	EXPECT_EQ(task.priority, SCHED_PRIORITY_DEFAULT);
	EXPECT_EQ(task.stack_size, VYR_SHELL_BG_STACK);

	std::atomic<bool> ended{false};
	// Waiting blocks, and the task ends only if the clock moves, so the wait needs a thread of its
	// own while this one advances the clock. It has no deadline, since the clock it would be
	// measured on is the one being stepped.
	std::thread waiter([&] {
		int status = -1;
		ended = vyr_task_wait(task.id, &status, UINT64_MAX) == 0 && status == 0;
	});

	EXPECT_TRUE(vyr_test::wait_for([&] {
		vyr_test_clock_advance(1000);
		return ended.load();
	}, 10000));
	waiter.join();
	// The clock moves only in the steps above, so a lower value would mean that the sleep ended
	// early.
	EXPECT_GE(vyr_clock_us(), 5000u);
	vyr_test_clock_disable();
}

TEST_F(ShellScriptTest, UsleepWaitsForThePlatformClock)
{
	vyr_test_clock_enable(0);
	std::atomic<bool> done{false};
	std::atomic<int> status{-1};
	// run_line returns only when the sleep is over, so it runs on a thread while this one moves
	// the clock. status is stored before done, so it is valid once done is seen.
	std::thread runner([&] {
		vyr::Shell sh(test_commands());
		status = sh.run_line("usleep 5000");
		done = true;
	});

	vyr_test_clock_advance(4000);
	// Holds whichever thread was first: a sleep begun at 0 ends at 5000, and one begun after the
	// advance ends at 9000. This is also why the clock is then stepped until done instead of by a
	// fixed 1000.
	EXPECT_FALSE(done.load());
	EXPECT_TRUE(vyr_test::wait_for([&] {
		vyr_test_clock_advance(1000);
		return done.load();
	}, 10000));
	runner.join();
	EXPECT_EQ(status.load(), 0);
	EXPECT_GE(vyr_clock_us(), 5000u);
	vyr_test_clock_disable();

	vyr::Shell sh(test_commands());
	Console console;
	EXPECT_EQ(sh.run_line("usleep 12ms"), 1);
	EXPECT_EQ(console.text(), "nsh: usleep: 12ms: number of microseconds expected\n");
}

// The value limit is inclusive, and a value over it is refused, not cut short: LONG stays unset.
// Bad names and a full table have error codes of their own.
TEST_F(ShellScriptTest, VariableLimitsAreReported)
{
	vyr::Shell sh(test_commands());
	Console console;
	const std::string long_value(VYR_SHELL_VAR_VALUE_MAX + 1, 'v');
	const std::string ok_value(VYR_SHELL_VAR_VALUE_MAX, 'v');
	EXPECT_EQ(sh.set_var("OK", ok_value.c_str()), 0);
	EXPECT_EQ(sh.set_var("LONG", long_value.c_str()), -ENAMETOOLONG);
	EXPECT_EQ(sh.set_var("1A", "x"), -EINVAL);
	EXPECT_EQ(sh.set_var("A-B", "x"), -EINVAL);
	EXPECT_STREQ(sh.get_var("OK"), ok_value.c_str());
	EXPECT_EQ(sh.get_var("LONG"), nullptr);

	EXPECT_EQ(sh.run_line("set 1A x"), 1);
	EXPECT_EQ(sh.run_line("set A"), 1);
	EXPECT_EQ(console.text(), "nsh: set: 1A: invalid variable name\n"
		  "nsh: set: usage: set <name> <value>\n");

	// Starts at 1 because OK already holds a slot, so the loop fills the table exactly. It would
	// fail early if one of the refused variables above had taken a slot.
	for (int i = 1; i < VYR_SHELL_VARS_MAX; i++) {
		ASSERT_EQ(sh.set_var(("V" + std::to_string(i)).c_str(), "x"), 0) << i;
	}

	EXPECT_EQ(sh.set_var("ONE_MORE", "x"), -ENOSPC);
	EXPECT_EQ(sh.set_var("V7", "changed"), 0); // replacing needs no new slot
	// Removing a variable frees its slot, so the name refused just before now fits.
	EXPECT_EQ(sh.unset_var("V7"), 0);
	EXPECT_EQ(sh.set_var("ONE_MORE", "x"), 0);
}

// The calls on the two shells alternate within one task, so variables kept per task or per process
// would be overwritten by b and then lost with its unset.
TEST_F(ShellScriptTest, VariablesBelongToOneInstance)
{
	vyr::Shell a(test_commands());
	vyr::Shell b(test_commands());
	Console console;
	EXPECT_EQ(a.run_line("set X from-a"), 0);
	EXPECT_EQ(b.run_line("set X from-b"), 0);
	EXPECT_EQ(a.run_line("echo $X"), 0);
	EXPECT_EQ(b.run_line("unset X; echo [$X]"), 0);
	EXPECT_EQ(a.run_line("echo $X"), 0);
	EXPECT_EQ(console.text(), "from-a\n[]\nfrom-a\n");
}

// Lines given singly keep an 'if' open until its 'fi', whereas run_text refuses a script that
// lacks one. Typing a block line by line depends on this.
TEST_F(ShellScriptTest, BlocksStayOpenAcrossLinesOfOneInstance)
{
	vyr::Shell sh(test_commands());
	Console console;
	// The status is that of the condition, which is false; the block is now open and waits for
	// 'then'.
	EXPECT_EQ(sh.run_line("if [ 1 = 2 ]"), 1);
	sh.run_line("then");
	sh.run_line("echo hidden");
	sh.run_line("else");
	sh.run_line("echo shown");
	sh.run_line("fi");
	// The 'fi' closed the block, so this 'then' belongs to nothing. The error must not leave the
	// shell stuck: the next line runs normally.
	EXPECT_EQ(sh.run_line("then"), 1);
	EXPECT_EQ(sh.run_line("echo ok"), 0);
	EXPECT_EQ(console.text(), "shown\nnsh: 'then' without 'if'\nok\n");
}

} // namespace
