// The bsondump command: the listing of a file, the document-size check and its repair, and the
// failures.

#include <lib/parameters/persistence_test_support.h>

#include <support/command.h>

#include <gtest/gtest.h>
#include <support/stdout_capture.h>

#include <sstream>
#include <string>
#include <vector>

extern "C" int bsondump_main(int argc, char *argv[]);

using persistence_test::DocBuilder;
using persistence_test::TempRoot;

namespace
{

using Result = vyr_test::CommandResult;

// Runs "bsondump <words>" (words split at blanks) and captures what it prints.
Result run(const std::string &line)
{
	return vyr_test::run_entry(bsondump_main, "bsondump", line);
}

TEST(Bsondump, ListsEveryElementOfAFile)
{
	TempRoot root;
	// One element of each type the decoder counts, so each counter in the closing line must be 1.
	// BIG does not fit in 32 bits and shows that the 64-bit value is printed whole.
	const std::vector<uint8_t> doc = DocBuilder()
					 .int32("SYS_AUTOSTART", 4001)
					 .dbl("MPC_XY_VEL_MAX", 11.5)
					 .boolean("FLAG", true)
					 .int64("BIG", -5000000000LL)
					 .string("NOTE", "hi")
					 .binary("BLOB", {1, 2})
					 .doc();
	root.write("/fs/microsd/p.bson", doc);
	const Result r = run("/fs/microsd/p.bson");
	// The string and the blob are listed as unhandled, yet the command succeeds and goes on to the
	// end marker.
	EXPECT_EQ(r.status, 0);
	// The document size appears twice: first as the length saved in the file, then as the bytes
	// the decoder went through.
	EXPECT_EQ(r.out, "[bsondump] reading from /fs/microsd/p.bson\n"
		  "BSON document size " + std::to_string(doc.size()) + "\n"
		  "BSON_INT32:  SYS_AUTOSTART = 4001\n"
		  "BSON_DOUBLE: MPC_XY_VEL_MAX = 11.500000\n"
		  "BSON_BOOL:   FLAG = 1\n"
		  "BSON_INT64:  BIG = -5000000000\n"
		  "ERROR NOTE unhandled bson type 2\n"
		  "ERROR BLOB unhandled bson type 5\n"
		  "BSON_EOO\n"
		  "BSON decoded " + std::to_string(doc.size()) + " bytes (double:1, string:1, bin:1, bool:1, int32:1, int64:1)\n");
}

TEST(Bsondump, DocsizeRepairsALengthFieldOfZero)
{
	TempRoot root;
	std::vector<uint8_t> doc = DocBuilder().int32("SYS_AUTOSTART", 4001).dbl("MPC_XY_VEL_MAX", 11.5).doc();
	// Kept to compare the repaired file with, byte for byte.
	const std::vector<uint8_t> good = doc;
	const std::string size = std::to_string(doc.size());

	root.write("/fs/microsd/p.bson", doc);
	Result r = run("docsize /fs/microsd/p.bson");
	EXPECT_EQ(r.status, 0);
	// Two newlines end the line: one is in the command's own format string, the other is added by
	// the log macro.
	EXPECT_EQ(r.out, "INFO  [bsondump] DECODED_SIZE:" + size + " SAVED_SIZE:" + size + "\n\n");

	// The first four bytes hold the document length; zeroing them gives a file whose writer never
	// filled it in.
	doc[0] = doc[1] = doc[2] = doc[3] = 0;
	root.write("/fs/microsd/p.bson", doc);
	r = run("docsize /fs/microsd/p.bson");
	// Status 1 here reports a repair, not a failure; the run after it finds the length in place
	// and returns 0.
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "INFO  [bsondump] DECODED_SIZE:" + size + " SAVED_SIZE:0\n\n"
		  "WARN  [bsondump] Mismatch in BSON sizes and saved size is zero. Setting document size to decoded size.\n");
	EXPECT_EQ(root.read("/fs/microsd/p.bson"), good);

	r = run("docsize /fs/microsd/p.bson");
	EXPECT_EQ(r.status, 0) << "repaired";
}

TEST(Bsondump, FailuresAndUsage)
{
	TempRoot root;
	// The length claims 30 bytes, then comes type 16 (int32), the name A with its terminator, and
	// only one of the four value bytes, so the read of the value fails.
	root.write("/fs/microsd/cut.bson", std::vector<uint8_t> {30, 0, 0, 0, 16, 'A', 0, 1});
	// A plausible length followed by 0xFF bytes where the first element type belongs, which the
	// decoder reports as missing data rather than a read error.
	root.write("/fs/microsd/erased.bson", std::vector<uint8_t> {30, 0, 0, 0, 0xFF, 0xFF});
	// Two of the four length bytes: the decoder does not even start, and the command returns -1
	// without a message of its own.
	root.write("/fs/microsd/short.bson", std::vector<uint8_t> {30, 0});

	const Result cut = run("/fs/microsd/cut.bson");
	EXPECT_EQ(cut.status, -1);
	EXPECT_NE(cut.out.find("ERROR [tinybson] killed: read error on BSON_INT\nERROR [bsondump] failed (-1)\n"), std::string::npos) << cut.out;

	const Result erased = run("/fs/microsd/erased.bson");
	EXPECT_EQ(erased.status, -1);
	EXPECT_NE(erased.out.find("WARN  [bsondump] no data\n"), std::string::npos) << erased.out;

	const Result short_file = run("/fs/microsd/short.bson");
	EXPECT_EQ(short_file.status, -1);
	EXPECT_NE(short_file.out.find("killed: failed reading length"), std::string::npos) << short_file.out;

	const Result missing = run("/fs/microsd/none.bson");
	EXPECT_EQ(missing.status, 1);
	// The number is the negative errno from the open, here -ENOENT. A file that cannot be opened
	// gives status 1, unlike the decoding failures above.
	EXPECT_EQ(missing.out, "ERROR [bsondump] open '/fs/microsd/none.bson' failed (-2)\n");

	const Result none = run("");
	EXPECT_EQ(none.status, -1);
	// rfind with position 0 can only match at the start, so this checks how the output begins and
	// leaves the rest of the usage text open.
	EXPECT_EQ(none.out.rfind("ERROR [bsondump] Invalid number of arguments.\nUsage: bsondump docsize [arguments...]\n", 0), 0u) << none.out;
	EXPECT_NE(none.out.find("The BSON file to decode and print."), std::string::npos);

	const Result wrong = run("docsize");
	EXPECT_EQ(wrong.status, -1);
	EXPECT_EQ(wrong.out.rfind("INFO  [bsondump] Usage: bsondump docsize <file>\n", 0), 0u) << wrong.out;
}

} // namespace
