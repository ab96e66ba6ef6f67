// The storage commands on this board: the manifest has no storage device, so every query for a
// partition fails and no instance exists.
#include <support/command.h>
#include <support/stdout_capture.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <string>
#include <vector>

// Calls the entry points of the three commands directly, in the test's own process, and compares
// exit status and console text with what this board should give. All calls go through run, which
// builds the argument vector and captures the output; the tables hold one command line per row.
extern "C" int mft_main(int argc, char *argv[]);
extern "C" int mft_cfg_main(int argc, char *argv[]);
extern "C" int mtd_main(int argc, char *argv[]);

namespace
{

using Result = vyr_test::CommandResult;

Result run(int (*entry)(int, char *[]), const char *name, std::vector<std::string> args)
{
	// The name goes in before any pointer is taken, as inserting moves the strings. The pointers
	// stay valid during the call because args is this function's own copy.
	args.insert(args.begin(), name);
	std::vector<char *> argv;

	for (std::string &a : args) {
		argv.push_back(a.data());
	}

	// Ends argv with a null pointer as for a real main; argc comes from args and doesn't count it.
	argv.push_back(nullptr);
	vyr_test::StdoutCapture capture;
	const int status = entry(static_cast<int>(args.size()), argv.data());
	return {status, capture.text()};
}

TEST(MftCommand, QueriesTheBoardManifest)
{
	struct Case {
		std::vector<std::string> args;
		int status;
		const char *out;
	};
	// The two MTD_CALDATA lookups differ only in -q, which drops the echoed value and leaves the
	// status alone. The row without -v gets its -EINVAL from mft_main, before any lookup.
	const Case cases[] = {
		{{"query", "-q", "-k", "MTD", "-s", "MTD_CALDATA", "-v", "/fs/mtd_caldata"}, -ENOENT, ""},
		{{"query", "-k", "MTD", "-s", "MTD_CALDATA", "-v", "/fs/mtd_caldata"}, -ENOENT, "/fs/mtd_caldata\n"},
		{{"query", "-q", "-k", "MFT", "-s", "MFT_ETHERNET", "-v", "true"}, -EINVAL, ""},
		{{"query", "-q", "-k", "MTD", "-s", "MTD_UNKNOWN", "-v", "x"}, -EINVAL, ""},
		{{"query", "-q", "-k", "MTD", "-s", "MTD_CALDATA"}, -EINVAL, ""},
		{{"status"}, 0, ""},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.args[0] + " " + c.args.back());
		const Result r = run(mft_main, "mft", c.args);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, c.out);
	}

	// A bad option value gives -1, an unknown verb 1; both print the usage.
	Result r = run(mft_main, "mft", {"-k", "EEPROM", "query"});
	EXPECT_EQ(r.status, -1);
	EXPECT_NE(r.out.find("Usage: mfd"), std::string::npos) << r.out;

	r = run(mft_main, "mft", {"list"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.out.find("Usage: mfd"), std::string::npos) << r.out;
}

TEST(MftCfgCommand, ReportsThatTheBoardKeepsNoHardwareId)
{
	struct Case {
		std::vector<std::string> args;
		int status;
		const char *message;
	};
	// The -2 in the messages is -ENOENT. A bare "get" reports both ids and returns 0 although both
	// lookups fail; with a type named, the failed lookup ends the command before its verb is
	// examined.
	const Case cases[] = {
		{{"get"}, 0, "ERROR [mft_cfg] Can't get mtd query (MTD_MFT_VER, -2)\nERROR [mft_cfg] Can't get mtd query (MTD_MFT_REV, -2)\n"},
		{{"get", "hwver"}, 1, "ERROR [mft_cfg] Can't get mtd query (-2)\n"},
		{{"set", "hwrev", "-i", "17"}, 1, "ERROR [mft_cfg] Can't get mtd query (-2)\n"},
		{{"reset", "hwrev"}, 1, "ERROR [mft_cfg] Can't get mtd query (-2)\n"},
		{{"get", "hwfoo"}, 1, "ERROR [mft_cfg] Missing <hwver> or <hwrev> arguments'\n"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.args[0] + " " + c.args.back());
		const Result r = run(mft_cfg_main, "mft_cfg", c.args);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, c.message);
	}

	const Result r = run(mft_cfg_main, "mft_cfg", {"set"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.out.find("Error, not enough parameters."), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("Usage: mft_cfg"), std::string::npos) << r.out;
}

TEST(MtdCommand, EveryVerbFindsNoInstanceOnThisBoard)
{
	// The instance check comes before the verb is told apart, hence one message for all four.
	for (const char *verb : {"status", "readtest", "rwtest", "erase"}) {
		SCOPED_TRACE(verb);
		const Result r = run(mtd_main, "mtd", {verb});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "ERROR [mtd] invalid instance\n");
	}

	Result r = run(mtd_main, "mtd", {"-i", "1", "status"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "ERROR [mtd] invalid instance\n");

	// Without a verb the usage appears instead, since that is checked before the instances are
	// fetched.
	r = run(mtd_main, "mtd", {});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.out.find("Usage: mtd"), std::string::npos) << r.out;
}

} // namespace
