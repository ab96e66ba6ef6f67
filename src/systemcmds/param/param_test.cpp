// The param command, verb by verb: output and exit code of each command line, in sequences that
// build on each other. Parameter indexes come from the compiled table, so expected lines are
// formed from the names.

#include <lib/parameters/param.h>
#include <lib/parameters/param_persistence.h>
#include <lib/parameters/persistence_test_support.h>

#include <drivers/drv_hrt.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/vEDO.h>

#include <vyr/shell.h>

#include <support/command.h>

#include <gtest/gtest.h>
#include <support/stdout_capture.h>
#include <support/wait_for.h>

#include <stdio.h>

#include <algorithm>

#include <sstream>
#include <string>
#include <vector>

// Calls param_main inside the test process, one command line at a time, and compares the exit
// status and printed text with what is expected. The environment starts the services once, and the
// fixture gives each test a fresh parameter store, a flash board and a temporary root folder.
// Steps within a test share that state, so their order matters: a mark or a "curr" value in one
// expected line comes from the steps before it. Expected lines are built before the first step of
// their list runs, so any used mark they depend on must already be set.
extern "C" int param_main(int argc, char *argv[]);

using namespace persistence_test;

namespace
{

// Runs before the first test. There is no TearDown, so the services stay up until the process
// ends. Googletest owns the registered object and deletes it, so nothing here may do so.
class Environment : public ::testing::Environment
{
public:
	void SetUp() override
	{
		hrt_init();
		// A failure here is fatal: param_init is not reached and googletest skips the tests. The
		// bus comes up before the parameter library, which announces changes on a vEDO topic.
		ASSERT_EQ(vedo_start(), 0);
		param_init();
	}
};

::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new Environment);

using Result = vyr_test::CommandResult;

// Runs "param <words>" (words split at blanks) and captures what it prints.
Result run(const std::string &line)
{
	// The entry point is called directly, without the shell; only the shell test further down goes
	// through command parsing. An empty line gives the usage text.
	return vyr_test::run_entry(param_main, "param", line);
}

// Both status and out must match exactly, so an empty out asserts that the command prints nothing.
struct Step {
	std::string command;
	int status;
	std::string out;
};

void run_steps(const std::vector<Step> &steps)
{
	for (const Step &step : steps) {
		// Adds the command to any failure message, as all steps fail on the same source lines.
		// EXPECT lets the remaining steps run, but they then start from a state the failed step
		// may have left wrong, so the first failure is the one to look at.
		SCOPED_TRACE("param " + step.command);
		const Result r = run(step.command);
		EXPECT_EQ(r.status, step.status);
		EXPECT_EQ(r.out, step.out);
	}
}

// The show line of a parameter as it should look.
std::string line(const char *name, char used, char mark, const std::string &value)
{
	// Both indexes are read at the time of the call. A parameter that becomes used later can
	// change its used index, so the line must be built after the used marks are final.
	const param_t p = param_find_no_notification(name);
	char buf[128];
	// Repeats the layout of print_line in param.cpp and has to change with it. The value is passed
	// as text, so that each test spells out the expected decimals.
	snprintf(buf, sizeof(buf), "%c %c %s [%d,%d] : %s\n", used, mark, name, param_get_used_index(p), param_get_index(p),
		 value.c_str());
	return buf;
}

// Looks the position up at run time, so adding parameters to the table does not break the expected
// texts.
std::string index_of(const char *name)
{
	return std::to_string(param_get_index(param_find_no_notification(name)));
}

class ParamCommandTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		reset_store();
		// If the board does not come up, the test body is skipped, but TearDown still runs.
		ASSERT_EQ(board.power_up(), 0);
		param_set_backup_file(nullptr);
	}

	void TearDown() override
	{
		// Clears the path that select-backup may have set, so that one test's choice does not
		// reach the next.
		param_set_backup_file(nullptr);
		board.power_down();
		reset_store();
	}

	// A parameter_update record was published since the last call.
	bool notified()
	{
		parameter_update_s record;
		bool any = false;

		// Reads until no record is left, so several changes count as one answer and the next call
		// sees only newer ones. Tests also call this without using the result, to discard what
		// their own preparation published.
		while (_updates.update(&record)) {
			any = true;
		}

		return any;
	}

	// Stands behind the /fs/microsd paths of the commands. It is declared before board, so it is
	// created first and destroyed last.
	TempRoot root;
	FlashBoard board;

private:
	vEDO::Subscription _updates{ORB_ID(parameter_update)};
};

TEST_F(ParamCommandTest, SetPrintsChangesOnlyAndNotifiesOnlyThem)
{
	// Discards records from before the first step, so the check below can only see the two sets.
	notified();
	run_steps({
		{"set SYS_AUTOSTART 4001", 0, "  SYS_AUTOSTART: curr: 0 -> new: 4001\n"},
		{"set MPC_XY_VEL_MAX 11.5", 0, "  MPC_XY_VEL_MAX: curr: 12.0000 -> new: 11.5000\n"},
	});
	EXPECT_TRUE(notified());

	// The same values again: nothing printed, nothing announced, but held and marked unsaved.
	run_steps({
		{"set SYS_AUTOSTART 4001", 0, ""},
		{"set MPC_XY_VEL_MAX 11.5", 0, ""},
		{"set SYS_AUTOSTART 4002", 0, "* SYS_AUTOSTART: curr: 4001 -> new: 4002\n"},
	});
	// Only the last of the three steps changes a value, and a single yes cannot tell which step
	// sent it. The repeat below therefore runs alone and must send nothing.
	EXPECT_TRUE(notified());
	run_steps({{"set SYS_AUTOSTART 4002", 0, ""}});
	EXPECT_FALSE(notified());

	// A missing parameter is an error only with the word fail. 12abc stops at the a, and nan
	// parses but is not finite. The two show -q steps then prove that the values from before are
	// still held.
	run_steps({
		{"set NO_SUCH_PARAM 1", 0, "ERROR [param] Parameter NO_SUCH_PARAM not found.\n"},
		{"set NO_SUCH_PARAM 1 fail", 1, "ERROR [param] Parameter NO_SUCH_PARAM not found.\n"},
		{"set SYS_AUTOSTART", 1, "ERROR [param] not enough arguments.\nTry 'param set SYS_AUTOSTART 3 [fail]'\n"},
		{"set", 1, "ERROR [param] not enough arguments.\nTry 'param set PARAM_NAME 3 [fail]'\n"},
		// A value that is not a number changes nothing.
		{"set SYS_AUTOSTART 12abc", 1, "ERROR [param] invalid value '12abc' for SYS_AUTOSTART\n"},
		{"set MPC_XY_VEL_MAX nan", 1, "ERROR [param] invalid value 'nan' for MPC_XY_VEL_MAX\n"},
		{"show -q SYS_AUTOSTART", 0, "4002\n"},
		{"show -q MPC_XY_VEL_MAX", 0, "11.5000\n"},
	});
	EXPECT_FALSE(notified());
}

// A number the parameter's definition does not allow is refused with the reason, also when it
// equals the current value, and changes nothing.
TEST_F(ParamCommandTest, SetRefusesValuesOutsideTheDeclaredBounds)
{
	set_f("MPC_THR_HOVER", 0.6f);
	// The direct set above publishes a record too; it is dropped here so that the refusals can be
	// shown to send none.
	notified();
	// 5.87747e-39 lies below the smallest normal float, about 1.18e-38, and also below 0.1; the
	// expected text shows that the denormal reason is the one reported. NAV_RCL_ACT is held to a
	// list of values, not to a range. The word fail changes nothing for a parameter that exists.
	run_steps({
		{"set MPC_THR_HOVER -5", 1, "ERROR [param] MPC_THR_HOVER: -5 refused, outside 0.1 .. 0.8\n"},
		{"set MPC_THR_HOVER 5.87747e-39", 1, "ERROR [param] MPC_THR_HOVER: 5.87747e-39 refused, a denormal number\n"},
		{"set MIS_TAKEOFF_ALT 1e9", 1, "ERROR [param] MIS_TAKEOFF_ALT: 1e+09 refused, outside 0 .. 10000\n"},
		{"set COM_RC_IN_MODE 99", 1, "ERROR [param] COM_RC_IN_MODE: 99 refused, outside 0 .. 8\n"},
		{"set SYS_AUTOSTART -1", 1, "ERROR [param] SYS_AUTOSTART: -1 refused, outside 0 .. 9999999\n"},
		{"set SYS_AUTOSTART -1 fail", 1, "ERROR [param] SYS_AUTOSTART: -1 refused, outside 0 .. 9999999\n"},
		{"set NAV_RCL_ACT 4", 1, "ERROR [param] NAV_RCL_ACT: 4 refused, not one of its values\n"},
		{"show -q MPC_THR_HOVER", 0, "0.6000\n"},
		{"show -q MIS_TAKEOFF_ALT", 0, "2.5000\n"},
		{"show -q COM_RC_IN_MODE", 0, "3\n"},
		{"show -q SYS_AUTOSTART", 0, "0\n"},
	});
	EXPECT_FALSE(notified());

	// The bounds themselves are allowed.
	run_steps({
		{"set MPC_THR_HOVER 0.8", 0, "* MPC_THR_HOVER: curr: 0.6000 -> new: 0.8000\n"},
		{"set COM_RC_IN_MODE 8", 0, "  COM_RC_IN_MODE: curr: 3 -> new: 8\n"},
	});
	// Both bounds must have gone through to the store. The first line carries '*' because 0.6 was
	// set and never saved, the second ' ' because 3 is the default.
	EXPECT_TRUE(notified());
}

TEST_F(ParamCommandTest, CompareAndGreaterDecideByExitCode)
{
	set_i("SYS_AUTOSTART", 4001);
	set_f("MPC_XY_VEL_MAX", 11.5f);
	// With several values one match is enough: 4050 fails and 4001 matches, 5000 fails and 4000 is
	// below 4001. An equal value is not greater. With -s a missing parameter still gives 1, only
	// without text.
	run_steps({
		{"compare SYS_AUTOSTART 4050 4001", 0, ""},
		{"compare SYS_AUTOSTART 4050", 1, ""},
		{"compare MPC_XY_VEL_MAX 11.5", 0, ""},
		// Within FLT_EPSILON, but not within 1e-7.
		{"compare MPC_XY_VEL_MAX 11.500001", 1, ""},
		{"greater SYS_AUTOSTART 5000 4000", 0, ""},
		{"greater SYS_AUTOSTART 4001", 1, ""},
		{"greater MPC_XY_VEL_MAX 11.4", 0, ""},
		{"compare -s SYS_AUTOSTART 4001", 0, ""},
		{"greater -s NO_SUCH_PARAM 1", 1, ""},
		{"compare NO_SUCH_PARAM 1", 1, "ERROR [param] Parameter NO_SUCH_PARAM not found\n"},
		{"compare SYS_AUTOSTART", 1, "ERROR [param] not enough arguments.\nTry 'param compare SYS_AUTOSTART 3'\n"},
		{"greater", 1, "ERROR [param] not enough arguments.\nTry 'param greater PARAM_NAME 3'\n"},
	});
}

TEST_F(ParamCommandTest, ShowListsByFilterWithUseAndSaveMarks)
{
	set_i("SYS_AUTOSTART", 4001);       // used (set finds it), unsaved
	set_f("MPC_XY_VEL_MAX", 11.5f);
	// Marked explicitly, because a plain show lists only used parameters and the expected lines
	// carry an 'x'.
	param_set_used(param_find_no_notification("MPC_XY_VEL_MAX"));
	param_set_used(param_find_no_notification("SYS_AUTOSTART"));
	// A user value equal to the default, saved: listed by -c with the mark ' '.
	set_i("SYS_PARAM_VER", 1);
	// Turns the marks of everything set so far to saved. SYS_AUTOCONFIG is set after this call and
	// is therefore the one that shows '*'.
	param_mark_all_saved();
	set_i("SYS_AUTOCONFIG", 1);         // never marked used in this program

	// Counted after the marks above are set; the steps that use this footer must not make another
	// parameter used.
	const std::string used_footer = "\n " + std::to_string(param_count_used()) + "/" + std::to_string(param_count()) + " parameters used.\n";
	// sys_autoconfig finds nothing because the parameter is unused, sys_auto because a prefix
	// needs its '*'. The misplaced '*' in sys_*x warns once, although several names begin with
	// SYS_. With -c the unused parameter appears, and so does SYS_PARAM_VER, whose user value
	// equals its default.
	run_steps({
		{"show mpc_xy*", 0, "Symbols: x = used, + = saved, * = unsaved\n" + line("MPC_XY_VEL_MAX", 'x', '+', "11.5000") + used_footer},
		{"show SYS_AUTOSTART", 0, "Symbols: x = used, + = saved, * = unsaved\n" + line("SYS_AUTOSTART", 'x', '+', "4001") + used_footer},
		{"show sys_autoconfig", 0, "Symbols: x = used, + = saved, * = unsaved\n" + used_footer},
		{"show sys_auto", 0, "Symbols: x = used, + = saved, * = unsaved\n" + used_footer},
		{"show sys_*x", 0, "Symbols: x = used, + = saved, * = unsaved\nWARN  [param] * symbol only allowed at end of search string\n" + used_footer},
		{"show -c SYS_*", 0, "Symbols: x = used, + = saved, * = unsaved\n" + line("SYS_AUTOCONFIG", ' ', '*', "1")
		 + line("SYS_AUTOSTART", 'x', '+', "4001") + line("SYS_PARAM_VER", ' ', ' ', "1") + used_footer},
		{"show -q sys_autostart", 1, ""},
	});
	const Result quiet_without_name = run("show -q");
	EXPECT_EQ(quiet_without_name.status, 1);
	// Compared with the output of an unknown verb, so the usage text is not repeated here and may
	// change freely.
	EXPECT_EQ(quiet_without_name.out, run("bogus").out) << "the usage";

	// Without a filter: every used parameter; -a: all of them.
	const Result used = run("show");
	EXPECT_EQ(used.status, 0);
	EXPECT_NE(used.out.find(line("MPC_XY_VEL_MAX", 'x', '+', "11.5000")), std::string::npos);
	EXPECT_EQ(used.out.find("SYS_AUTOCONFIG"), std::string::npos);
	// Each listed parameter takes one line. The 3 are the symbols line and the two line breaks of
	// the footer, which begins with one and ends with one.
	EXPECT_EQ(static_cast<unsigned>(std::count(used.out.begin(), used.out.end(), '\n')), param_count_used() + 3);

	const Result all = run("show -a");
	EXPECT_EQ(all.status, 0);
	EXPECT_NE(all.out.find(line("SYS_AUTOCONFIG", ' ', '*', "1")), std::string::npos);
	EXPECT_EQ(static_cast<unsigned>(std::count(all.out.begin(), all.out.end(), '\n')), param_count() + 3);
	EXPECT_NE(all.out.find("\n " + std::to_string(param_count()) + " parameters total, " + std::to_string(param_count_used()) + " used.\n"),
		  std::string::npos);
}

TEST_F(ParamCommandTest, IndexFindAndTouch)
{
	set_i("SYS_AUTOSTART", 4001);
	const std::string autostart = index_of("SYS_AUTOSTART");
	// Read after the parameter has been set and before the steps run; touch comes after index_used
	// in the list, so it cannot disturb this position.
	const std::string used_position = std::to_string(param_get_used_index(param_find_no_notification("SYS_AUTOSTART")));
	run_steps({
		{"index " + autostart, 0, "index " + autostart + ": " + line("SYS_AUTOSTART", 'x', '*', "4001")},
		{"index_used " + used_position, 0, "index " + used_position + ": " + line("SYS_AUTOSTART", 'x', '*', "4001")},
		{"index 99999", 1, "ERROR [param] param not found for index 99999\n"},
		{"index", 1, "ERROR [param] no index provided\n"},
		{"find SYS_AUTOSTART", 0, "Found param SYS_AUTOSTART at index " + autostart + "\n"},
		{"find NOPE", 1, "ERROR [param] Parameter NOPE not found\n"},
		{"find", 1, "ERROR [param] not enough arguments.\nTry 'param find PARAM_NAME'\n"},
		{"touch SYS_HITL NOPE", 0, "ERROR [param] param NOPE not found\n"},
		{"touch", 1, "ERROR [param] not enough arguments.\n"},
	});
	// The unknown second name did not keep the first from being marked.
	EXPECT_TRUE(param_used(param_find_no_notification("SYS_HITL")));
}

TEST_F(ParamCommandTest, ResetsAndDefaults)
{
	set_i("SYS_AUTOSTART", 4001);
	set_i("SYS_HITL", 2);
	set_f("MPC_XY_VEL_MAX", 11.5f);
	set_f("MPC_XY_P", 2.f);
	// The wildcard reset returns both MPC_XY_ values to 12 and 0.95 and leaves SYS_HITL at 2. With
	// reset_all the words work the other way round: SYS_HITL and MPC_* are kept and SYS_AUTOSTART
	// goes to 0. The bare reset_all must come before set-default, because a user value still held
	// would hide the new default.
	run_steps({
		{"reset MPC_XY_*", 0, ""},
		{"compare MPC_XY_VEL_MAX 12", 0, ""},
		{"compare MPC_XY_P 0.95", 0, ""},
		{"compare SYS_HITL 2", 0, ""},
		{"reset", 1, "ERROR [param] not enough arguments (use 'param reset_all' to reset all).\n"},
		// Reset leaves the unsaved mark of the earlier change: the flash still holds no value.
		{"set MPC_XY_VEL_MAX 3", 0, "* MPC_XY_VEL_MAX: curr: 12.0000 -> new: 3.0000\n"},
		{"reset_all SYS_HITL MPC_*", 0, ""},
		{"compare SYS_AUTOSTART 0", 0, ""},
		{"compare SYS_HITL 2", 0, ""},
		{"compare MPC_XY_VEL_MAX 3", 0, ""},
		{"reset_all", 0, ""},
		{"compare SYS_HITL 0", 0, ""},
		{"compare MPC_XY_VEL_MAX 12", 0, ""},

		// Run-time defaults: a default equal to the current one changes nothing.
		{"set-default SYS_HITL 1", 0, ""},
		{"compare SYS_HITL 1", 0, ""},
		{"set-default -s MPC_XY_VEL_MAX 10", 0, ""},
		{"compare MPC_XY_VEL_MAX 10", 0, ""},
		{"set-default NOPE 1", -1, "ERROR [param] Parameter NOPE not found.\n"},
		{"set-default -s NOPE 1", 1, ""},
		{"set-default SYS_HITL", 1, "ERROR [param] not enough arguments.\nTry 'param set-default SYS_HITL 3'\n"},
	});
	// The parameter reads 1 only through its new default; set-default must not store a user value.
	EXPECT_FALSE(holds_user_value(param_find_no_notification("SYS_HITL")));
}

TEST_F(ParamCommandTest, SaveLoadImportAndFiles)
{
	const std::string usage = run("").out;
	// The usage is used below as the expected output of bogus, so it is first shown to be the real
	// text and not an empty capture.
	ASSERT_NE(usage.find("Usage: param <command> [arguments...]"), std::string::npos) << usage;

	set_i("SYS_AUTOSTART", 4001);
	set_f("MPC_XY_VEL_MAX", 11.5f);
	// The 48 bytes follow from the BSON layout: 4 for the length, 19 for the int (type, 14 for the
	// name with its zero, 4 for the value), 24 for the float stored as a double (1 + 15 + 8) and 1
	// to close. SYS_HITL is not in that file, so load returns it to 0. The codes -2, -21 and -13
	// are negated errno values: no such file, is a directory, permission denied.
	run_steps({
		// Nothing saved yet: nothing to import, the values stay, and scripts see status 2.
		{"import", 2, "INFO  [param] no parameters stored\n"},
		{"compare SYS_AUTOSTART 4001", 0, ""},
		{"save /fs/microsd/p.bson", 0, ""},
		{"reset_all", 0, ""},
		{"import /fs/microsd/p.bson", 0, "INFO  [param] importing from '/fs/microsd/p.bson'\n"
		 "INFO  [parameters] BSON document size 48 bytes, decoded 48 bytes (INT32:1, FLOAT:1)\n"},
		{"compare SYS_AUTOSTART 4001", 0, ""},
		{"set SYS_HITL 1", 0, "  SYS_HITL: curr: 0 -> new: 1\n"},
		{"load /fs/microsd/p.bson", 0, "INFO  [parameters] BSON document size 48 bytes, decoded 48 bytes (INT32:1, FLOAT:1)\n"},
		{"compare SYS_HITL 0", 0, ""},
		{"load /fs/microsd/missing.bson", 1, "ERROR [param] open '/fs/microsd/missing.bson' failed (-2)\n"},
		{"import /fs/microsd/missing.bson", 1, "ERROR [param] open '/fs/microsd/missing.bson' failed (-2)\n"},
		{"select-backup /fs/microsd/parameters_backup.bson", 0, "INFO  [param] selected parameter backup file /fs/microsd/parameters_backup.bson\n"},
		{"select /fs/microsd/params", 0, ""},
		{"select /fs/microsd/parameters_backup.bson", 0,
		 "ERROR [parameters] default file can't be the same as the backup file /fs/microsd/parameters_backup.bson\n"},
		{"save", 0, ""},
		{"reset_all", 0, ""},
		{"import", 0, ""},
		{"compare MPC_XY_VEL_MAX 11.5", 0, ""},
		{"set SYS_HITL 1", 0, "  SYS_HITL: curr: 0 -> new: 1\n"},
		{"load", 0, ""},
		{"compare SYS_HITL 0", 0, ""},
		{"bogus", 1, usage},
		// A path that cannot be opened: an error naming it, nothing saved anywhere else.
		{"save /fs/microsd/nodir/p.bson", 1, "ERROR [parameters] cannot open '/fs/microsd/nodir/p.bson': No such file or directory\n"
		 "ERROR [param] exporting to '/fs/microsd/nodir/p.bson' failed (-2)\n"},
		{"save /fs/microsd", 1, "ERROR [parameters] cannot open '/fs/microsd': Is a directory\n"
		 "ERROR [param] exporting to '/fs/microsd' failed (-21)\n"},
		{"save /../../escape.bson", 1, "ERROR [parameters] cannot open '/../../escape.bson': Permission denied\n"
		 "ERROR [param] exporting to '/../../escape.bson' failed (-13)\n"},
	});
	// The backup is written by a task of its own, soon after the save.
	EXPECT_TRUE(vyr_test::wait_for([&] { return root.exists("/fs/microsd/parameters_backup.bson"); }));

	// A file that is not a parameter document.
	root.write("/fs/microsd/junk.bson", {1, 2, 3});
	// Three bytes cannot even hold the 4-byte length that starts a BSON document.
	const Result junk = run("import /fs/microsd/junk.bson");
	EXPECT_EQ(junk.status, 1);
	// Searched for and not compared as a whole, since the library may print lines of its own
	// before this one.
	EXPECT_NE(junk.out.find("ERROR [param] importing from '/fs/microsd/junk.bson' failed (-1)\n"), std::string::npos) << junk.out;

	// Flash that cannot be written.
	set_i("SYS_AUTOSTART", 5);
	// Comes last because the flash stays cut for the rest of the test. The new value set just
	// before gives the save something to write; an unchanged store would not touch the flash.
	vyr_flash_model_power_cut(0, false);
	const Result failed = run("save");
	EXPECT_EQ(failed.status, 1);
	EXPECT_NE(failed.out.find("ERROR [param] Param save failed (-27)\n"), std::string::npos) << failed.out;
}

TEST_F(ParamCommandTest, StatusAndShowForAirframe)
{
	const Result status = run("status");
	EXPECT_EQ(status.status, 0);
	// rfind with start position 0 can only match at the beginning, so this checks how the output
	// starts and leaves the changing figures open.
	EXPECT_EQ(status.out.rfind("INFO  [parameters] summary: ", 0), 0u) << status.out;

	set_i("SYS_AUTOSTART", 4001);          // left out by name
	set_f("MPC_XY_VEL_MAX", 11.5f);
	// Called for its side effect: set_f stores the value, and the lookup marks the parameter as
	// used, which the airframe listing requires.
	param_find("MPC_XY_VEL_MAX");
	set_f("SENS_DPRES_OFF", 0.5f);         // volatile
	param_find("SENS_DPRES_OFF");
	set_f("CAL_ACC0_XOFF", 0.1f);          // by prefix
	param_find("CAL_ACC0_XOFF");
	set_i("SYS_AUTOCONFIG", 1);            // not used
	// Five parameters are changed but one is listed; each of the others is held back for the
	// reason noted beside it. SYS_AUTOSTART still supplies the ID in the closing reminder.
	run_steps({
		{"show-for-airframe", 0, "param set-default MPC_XY_VEL_MAX 11.5000\n"
		 "# Make sure to add all params from the current airframe (ID=4001) as well\n"},
	});
}

TEST_F(ParamCommandTest, TheShellRunsItAsACommandAndBranchesOnItsExitCode)
{
	vyr_test::StdoutCapture out;
	EXPECT_EQ(vyr_shell_run_line("param set SYS_AUTOSTART 4001"), 0);
	EXPECT_EQ(vyr_shell_run_line("param compare SYS_AUTOSTART 4001"), 0);
	EXPECT_EQ(vyr_shell_run_line("param greater SYS_AUTOSTART 4001"), 1);
	// The second value matches, so compare gives 0 and the then branch runs. Its output, checked
	// below, is the proof that the branch was taken.
	EXPECT_EQ(vyr_shell_run_line("if param compare SYS_AUTOSTART 4050 4001; then param set SYS_HITL 1; fi"), 0);
	// Covers everything printed since the capture began, so it also shows that compare and greater
	// print nothing.
	EXPECT_EQ(out.text(), "  SYS_AUTOSTART: curr: 0 -> new: 4001\n  SYS_HITL: curr: 0 -> new: 1\n");
}

TEST_F(ParamCommandTest, AConsoleRoundTripAcrossARestartOfTheStore)
{
	// What a second boot on the same root folder does, in one process: the store's memory is
	// gone, the flash image stays, the start-up imports it.
	run_steps({
		{"set MPC_XY_VEL_MAX 11.5", 0, "  MPC_XY_VEL_MAX: curr: 12.0000 -> new: 11.5000\n"},
		{"save", 0, ""},
	});
	reset_store();
	board.power_down();
	// From here the value can only come from the flash image, because reset_store has dropped the
	// copy in memory.
	ASSERT_EQ(board.power_up(), 0);
	ASSERT_EQ(flash_param_import(), 0);
	// The mark '+' shows that an imported value counts as saved, not as a new change.
	run_steps({
		{"show MPC_XY_VEL_MAX", 0, "Symbols: x = used, + = saved, * = unsaved\n" + line("MPC_XY_VEL_MAX", 'x', '+', "11.5000")
		 + "\n " + std::to_string(param_count_used()) + "/" + std::to_string(param_count()) + " parameters used.\n"},
	});
	// Clears the counters after the first save and the import, so the figure below belongs to the
	// second save alone.
	vyr_flash_model_reset_stats();
	run_steps({{"save", 0, ""}});
	EXPECT_EQ(vyr_flash_model_get_stats().operations, 0u) << "an identical save writes nothing";
}

} // namespace
