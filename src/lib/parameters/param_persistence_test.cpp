// Saving to flash and files, importing, loading and exporting parameter documents, on the flash
// model and a root folder of their own. Runs on the real clock (the file import waits 10 ms
// between attempts).

#include "param_internal.h"
#include "param_persistence_internal.h"
#include "persistence_test_support.h"

#include <lib/parameters/param.h>
#include <lib/parameters/param_persistence.h>

#include <drivers/drv_hrt.h>
#include <vEDO/vEDO.h>
#include <vyr/flash_model.h>
#include <vyr/crc32.h>
#include <vyr/fs.h>
#include <vyr/sdcard_model.h>
#include <vyr_platform_common/shutdown.h>

#include "../../../platforms/common/shutdown/shutdown_internal.h"

#include <gtest/gtest.h>
#include <support/stdout_capture.h>
#include <support/wait_for.h>

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace persistence_test;

namespace
{

// Drives the persistence functions end to end: a test sets values or builds a document by hand,
// then saves, exports, imports or loads, and compares the store, the files, the log text and the
// flash model's counters. The store, the flash model, the autosave handler and the backup file
// name are shared by the whole process, so the fixture resets them around each test. The clock,
// vEDO and the parameter store are started once, in that order, before the first test. A restart
// is played by clearing the store and cycling the board's power, so that afterwards only the flash
// document or a file can bring values back.
class Environment : public ::testing::Environment
{
public:
	void SetUp() override
	{
		hrt_init();
		ASSERT_EQ(vedo_start(), 0);
		param_init();
	}
};

::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Stores the document as the flash store's parameter file, as a save would.
void write_flash_document(const std::vector<uint8_t> &doc)
{
	// The ASSERT macros leave only this helper, which must therefore return void; the calling test
	// goes on after a failure here. The write reports the number of bytes stored, not 0, and the
	// buffer is given back only after it because the write still reads from it.
	uint8_t *buffer;
	size_t size = doc.size();
	ASSERT_EQ(parameter_flashfs_alloc(parameters_token, &buffer, &size), 0);
	memcpy(buffer, doc.data(), doc.size());
	ASSERT_EQ(parameter_flashfs_write(parameters_token, buffer, doc.size()), static_cast<int>(doc.size()));
	parameter_flashfs_free();
}

// Takes the place of the autosave while a test runs: a change only raises the counter, so no save
// starts by itself and the flash statistics show just the saves that the test makes.
class CountingAutosave final : public vyr::ParamAutosaveHandler
{
public:
	void request() override { requests++; }
	bool enabled() const override { return true; }
	uint64_t last_save_time_us() const override { return 0; }
	std::atomic<int> requests{0};
};

// Gives each test an empty store, a powered flash board and a root folder of its own. The members
// are constructed before SetUp and destroyed after TearDown, in reverse order, so the board and
// the handler are gone before the folder is.
class PersistenceTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		reset_store();
		ASSERT_EQ(board.power_up(), 0);
		// The selected name would otherwise outlive the test that set it, and a later test's save
		// would also ask for a backup.
		param_set_backup_file(nullptr);
		// Cleared after the power-up, so that flash work done while starting is not counted
		// against the test.
		vyr_flash_model_reset_stats();
		vyr::param_set_autosave_handler(&autosave);
	}

	void TearDown() override
	{
		// The store holds a pointer to a member of this fixture, so it must let go of it before
		// the fixture is destroyed; the next change would otherwise call a dead object.
		vyr::param_set_autosave_handler(nullptr);
		param_set_backup_file(nullptr);
		board.power_down();
		reset_store();
	}

	// A reset: the store's memory is gone, the flash stays; the start imports the flash document.
	int reboot()
	{
		reset_store();
		board.power_down();
		// EXPECT, because the ASSERT macros cannot be used in a function that returns a value. The
		// import's result is handed on unchecked, since some tests want it to fail: -1 without a
		// stored document, for example.
		EXPECT_EQ(board.power_up(), 0);
		return flash_param_import();
	}

	// Selects the backup file, saves and waits for the backup task; the backup's bytes.
	std::vector<uint8_t> save_with_backup()
	{
		EXPECT_EQ(param_set_backup_file("/fs/microsd/parameters_backup.bson"), 0);
		EXPECT_EQ(param_save_default(true), 0);
		// The save has only asked for the backup when it returns, so reading the file at once
		// could find the old one or none. The wait ends as soon as the backup task is done; 5 s is
		// just its upper limit.
		EXPECT_EQ(vyr::param_backup_wait(5'000'000), 0);
		return root.read("/fs/microsd/parameters_backup.bson");
	}

	// Imports a file of the root folder; the import's result.
	static int import_file(const char *path)
	{
		const int fd = vyr_open(path, O_RDONLY);
		// Reported before the import, because param_import takes a negative descriptor as a
		// request for the flash document: a failed open could otherwise look like a successful
		// import.
		EXPECT_GE(fd, 0) << path;
		const int ret = param_import(fd);
		vyr_close(fd);
		return ret;
	}

	TempRoot root;
	FlashBoard board;
	CountingAutosave autosave;
};

/* ---- Flash ---- */

TEST_F(PersistenceTest, SavedValuesComeBackAfterAReboot)
{
	set_i("SYS_AUTOSTART", 4001);
	set_f("MPC_XY_VEL_MAX", 11.5f);
	set_f("SENS_DPRES_OFF", -0.25f);
	set_f("SYS_RGB_MAXBRT", 1.0f); // its default: held, but not worth saving

	ASSERT_EQ(param_save_default(true), 0);
	EXPECT_FALSE(param_value_unsaved(param_find_no_notification("SYS_AUTOSTART")));

	ASSERT_EQ(reboot(), 0);
	EXPECT_EQ(get_i("SYS_AUTOSTART"), 4001);
	// Exact comparison is right here: a float widens to the stored double without loss and narrows
	// back to the same float.
	EXPECT_EQ(get_f("MPC_XY_VEL_MAX"), 11.5f);
	EXPECT_EQ(get_f("SENS_DPRES_OFF"), -0.25f);
	EXPECT_FALSE(holds_user_value(param_find_no_notification("SYS_RGB_MAXBRT")));

	for (const char *name : {"SYS_AUTOSTART", "MPC_XY_VEL_MAX", "SENS_DPRES_OFF"}) {
		SCOPED_TRACE(name);
		const param_t p = param_find_no_notification(name);
		EXPECT_TRUE(holds_user_value(p));
		EXPECT_FALSE(param_value_unsaved(p)) << "imported values count as saved";
		EXPECT_FALSE(param_value_is_default(p));
	}
}

// Three saves show that the skip depends on the contents and not on having saved before. The first
// programs words; the second, after the same value is set again, performs no flash operation but
// still clears the unsaved mark; the third, with 4002, programs again. The counters are still 0
// after the second save, so what is counted at the end belongs to the third.
TEST_F(PersistenceTest, AnIdenticalSecondSaveWritesNothing)
{
	set_i("SYS_AUTOSTART", 4001);
	ASSERT_EQ(param_save_default(true), 0);
	const uint32_t first = vyr_flash_model_get_stats().words_programmed;
	EXPECT_GT(first, 0u);

	vyr_flash_model_reset_stats();
	set_i("SYS_AUTOSTART", 4001);
	ASSERT_EQ(param_save_default(true), 0);
	EXPECT_EQ(vyr_flash_model_get_stats().operations, 0u);
	EXPECT_FALSE(param_value_unsaved(param_find_no_notification("SYS_AUTOSTART")));

	set_i("SYS_AUTOSTART", 4002);
	ASSERT_EQ(param_save_default(true), 0);
	EXPECT_GT(vyr_flash_model_get_stats().words_programmed, 0u);
}

// Keeps two cases apart that both leave the store without user values: no document at all gives
// -1, a stored document without elements gives 0.
TEST_F(PersistenceTest, ANewBoardImportsNothingAndAnEmptyDocumentImportsAsSuccess)
{
	EXPECT_EQ(flash_param_import(), -1) << "no stored document";
	EXPECT_EQ(vyr::param_user_config().size(), 0);

	// Nothing differs from the defaults: the saved document is empty (5 bytes).
	ASSERT_EQ(param_save_default(true), 0);
	const uint8_t *data;
	size_t size;
	ASSERT_EQ(parameter_flashfs_read(parameters_token, &data, &size), 0);
	// An empty BSON document is its 4-byte length field followed by the closing zero byte: 4 + 1 =
	// 5.
	EXPECT_EQ(size, 5u);
	EXPECT_EQ(reboot(), 0);
	EXPECT_EQ(vyr::param_user_config().size(), 0);
}

// The marks must outlive a failed save, since they are what shows that the value has not reached
// the flash. The power cut is set before the save, so the entry cannot be written completely and
// the result is -EFBIG; EFBIG is 27, hence the number in the message.
TEST_F(PersistenceTest, AFailedFlashSaveKeepsTheUnsavedMarks)
{
	set_i("SYS_AUTOSTART", 4001);
	vyr_flash_model_power_cut(0, false);
	vyr_test::StdoutCapture out;
	EXPECT_EQ(param_save_default(true), -EFBIG);
	EXPECT_NE(out.text().find("ERROR [parameters] param export failed (-27)"), std::string::npos);
	EXPECT_TRUE(param_value_unsaved(param_find_no_notification("SYS_AUTOSTART")));
}

// The usable element stands last, so its value shows that decoding goes on after each element that
// was passed over. The log is compared as a whole: the unknown name OLD_PARAM must leave no line,
// whereas a file import warns about such a name.
TEST_F(PersistenceTest, TheFlashImportPassesOverUnknownNamesAndWrongTypes)
{
	const std::vector<uint8_t> doc = DocBuilder()
					 .int32("OLD_PARAM", 3)
					 .dbl("SYS_AUTOSTART", 2.0)
					 .string("SYS_HITL", "x")
					 .dbl("MPC_XY_VEL_MAX", 9.0)
					 .doc();
	write_flash_document(doc);

	vyr_test::StdoutCapture out;
	EXPECT_EQ(reboot(), 0);
	EXPECT_EQ(out.text(), "WARN  [parameters] unexpected type for SYS_AUTOSTART\n"
		  "ERROR [parameters] SYS_HITL unrecognised node type 2\n");
	EXPECT_EQ(get_f("MPC_XY_VEL_MAX"), 9.0f);
	EXPECT_EQ(get_i("SYS_AUTOSTART"), 0);
}

// The flash document is what this firmware saved: a value outside its declared range (set by the
// firmware's own writes, or under older bounds) comes back as it was; only a float that is not a
// finite number is never stored.
TEST_F(PersistenceTest, TheFlashImportSkipsFloatsThatAreNotFinite)
{
	const std::vector<uint8_t> doc = DocBuilder()
					 .dbl("MC_ROLLRATE_P", NAN)
					 .dbl("MPC_THR_HOVER", 0.9)
					 .dbl("MPC_XY_VEL_MAX", INFINITY)
					 .int32("SYS_AUTOSTART", 4001)
					 .doc();
	write_flash_document(doc);

	vyr_test::StdoutCapture out;
	EXPECT_EQ(reboot(), 0);
	EXPECT_EQ(out.text(), "WARN  [parameters] ignoring MC_ROLLRATE_P: not a finite number\n"
		  "WARN  [parameters] ignoring MPC_XY_VEL_MAX: not a finite number\n");
	// The skipped entries leave the compiled defaults in force, 0.15 and 12, while the elements
	// between and after them are still applied.
	EXPECT_EQ(get_f("MC_ROLLRATE_P"), 0.15f);
	EXPECT_EQ(get_f("MPC_XY_VEL_MAX"), 12.0f);
	EXPECT_EQ(get_f("MPC_THR_HOVER"), 0.9f);
	EXPECT_EQ(get_i("SYS_AUTOSTART"), 4001);
}

/* ---- Files ---- */

TEST_F(PersistenceTest, TheExportedFileIsStandardBson)
{
	// The values are set in an order that differs from the table's, so SYS_AUTOSTART, set first
	// but listed last, shows that the export follows the table.
	set_i("SYS_AUTOSTART", -4001);
	set_f("MPC_XY_VEL_MAX", 11.5f);
	set_f("SENS_DPRES_OFF", 0.1f);
	ASSERT_EQ(param_export("/fs/microsd/params.bson", nullptr), 0);

	// Read by a decoder that shares nothing with ours.
	const std::string out = root.host("/fs/microsd/check.txt");
	// The script runs outside the firmware's file system and needs the host's path of the file.
	// Its output goes to a file because system() hands back only a status.
	const std::string command = std::string(VYR_PYTHON) + " " + BSON_CHECK_SCRIPT + " " + root.host("/fs/microsd/params.bson") + " > " + out;
	const int status = system(command.c_str());
	// The exit code means something only when the command ended normally, so this is asserted
	// before WEXITSTATUS is used.
	ASSERT_TRUE(WIFEXITED(status));
	std::ifstream in(out);
	std::stringstream text;
	text << in.rdbuf();
	EXPECT_EQ(WEXITSTATUS(status), 0) << text.str();
	// Table order; the float widened to double exactly (0.1f is 0.100000001490116...).
	EXPECT_EQ(text.str(), "MPC_XY_VEL_MAX double 11.5\n"
		  "SENS_DPRES_OFF double 0.10000000149011612\n"
		  "SYS_AUTOSTART int32 -4001\n");
}

// The old file is longer than the new document, the case in which leftovers remain. One INT32
// element takes 1 type byte, 14 for the name with its zero and 4 for the value; with the 5 bytes
// of an empty document that makes 24. The other 276 of the 300 bytes stay 0xAB, and the import
// must neither decode them nor take them for a check record.
TEST_F(PersistenceTest, ExportOverwritesTheDocumentOfAnExistingFile)
{
	root.write("/fs/microsd/params.bson", std::vector<uint8_t>(300, 0xAB));
	set_i("SYS_AUTOSTART", 7);
	ASSERT_EQ(param_export("/fs/microsd/params.bson", nullptr), 0);
	const std::vector<uint8_t> bytes = root.read("/fs/microsd/params.bson");
	// Not truncated: the document's length tells where it ends.
	ASSERT_EQ(bytes.size(), 300u);
	const std::vector<uint8_t> expected = DocBuilder().int32("SYS_AUTOSTART", 7).doc();
	EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin()));

	reset_store();
	EXPECT_EQ(import_file("/fs/microsd/params.bson"), 0);
	EXPECT_EQ(get_i("SYS_AUTOSTART"), 7);
}

// Covers a missing folder, a path that is itself a folder and a path that climbs out of the root.
// Each must give the negated errno of its open, log the name and leave the flash untouched.
// Afterwards no folder may have been created and both locks must be free, since a lock kept on an
// error path would block later saves or a reboot.
TEST_F(PersistenceTest, AnExportToAPathThatCannotBeOpenedFailsAndSavesNothingElsewhere)
{
	set_i("SYS_AUTOSTART", 33);
	const struct {
		const char *path;
		int result;
	} cases[] = {
		{"/fs/microsd/missing/params.bson", -ENOENT},
		{"/fs/microsd", -EISDIR},
		{"/../../escape.bson", -EACCES},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		vyr_flash_model_reset_stats();
		vyr_test::StdoutCapture out;
		EXPECT_EQ(param_export(c.path, nullptr), c.result);
		EXPECT_EQ(out.text(), std::string("ERROR [parameters] cannot open '") + c.path + "': " + strerror(-c.result) + "\n");
		EXPECT_EQ(vyr_flash_model_get_stats().operations, 0u) << "not saved to flash instead";
	}

	EXPECT_FALSE(root.exists("/fs/microsd/missing"));
	EXPECT_EQ(vyr_shutdown_lock_count(), 0);
	EXPECT_EQ(vyr_mutex_trylock(param_file_mutex()), 0) << "the file lock given back";
	vyr_mutex_unlock(param_file_mutex());
}

// The check record the backup file carries behind its document: the magic word "PHCK" and the
// CRC-32 of the document.
std::vector<uint8_t> with_check_record(std::vector<uint8_t> doc)
{
	// Computed before anything is appended, because the checksum covers the document alone. The
	// document is taken by value, so the caller's copy stays without a record.
	const uint32_t crc = crc32(doc.data(), doc.size());
	doc.insert(doc.end(), {'P', 'H', 'C', 'K'});

	for (int i = 0; i < 4; i++) {
		// Lowest byte first: a checksum of 0x11223344 is stored as 44 33 22 11.
		doc.push_back(static_cast<uint8_t>(crc >> (8 * i)));
	}

	return doc;
}

TEST_F(PersistenceTest, AnImportAppliesAWholeDocumentOrNothing)
{
	// This document is 48 bytes long: 5 for the frame, 19 for SYS_AUTOSTART and 24 for
	// MPC_XY_VEL_MAX. The damaged variants below are measured from that size.
	const std::vector<uint8_t> good = DocBuilder().int32("SYS_AUTOSTART", 4001).dbl("MPC_XY_VEL_MAX", 11.5).doc();
	std::vector<uint8_t> truncated = DocBuilder().int32("SYS_AUTOSTART", 4001).dbl("MPC_XY_VEL_MAX", 11.5).int32("SYS_HITL", 1).doc();
	// Cuts off the closing zero and 3 of the 4 value bytes of SYS_HITL. The two elements before it
	// remain whole, so an import that applied values while reading would be noticed.
	truncated.resize(truncated.size() - 4);
	std::vector<uint8_t> oversized = good;
	// The length field now claims 88 bytes where 48 can be decoded. Changing its lowest byte is
	// enough because the sum stays below 256.
	oversized[0] = static_cast<uint8_t>(good.size() + 40);
	std::vector<uint8_t> erased = DocBuilder().int32("SYS_AUTOSTART", 4001).dbl("MPC_XY_VEL_MAX", 11.5).raw({0xFF}).doc();
	// Removes the closing zero, so the file ends in 0xFF, the value of erased flash, where an
	// element type or the end of the document belongs. The import reports this as -61, which is
	// -ENODATA.
	erased.resize(erased.size() - 1);
	const std::vector<uint8_t> checked = with_check_record(good);
	// One bit of MPC_XY_VEL_MAX's value flipped behind the check record's back: 11.5 reads 11.
	std::vector<uint8_t> flipped = checked;
	// The document ends with the two highest bytes of the double, 0x27 and 0x40, and the closing
	// zero, so this index hits 0x27 and makes it 0x26. The result still decodes without an error;
	// only the checksum reveals the change.
	flipped[good.size() - 3] ^= 0x01;
	std::vector<uint8_t> cut = checked;
	// Takes away the whole check record and the last 6 bytes of the document, leaving 3 of the 8
	// bytes of the double.
	cut.resize(good.size() - 6);

	const std::string good_size = std::to_string(good.size());
	const std::string good_message = "INFO  [parameters] BSON document size " + good_size + " bytes, decoded " + good_size + " bytes (INT32:1, FLOAT:1)";
	const std::string oversized_message = "ERROR [parameters] BSON document size (" + std::to_string(good.size() + 40)
					      + ") doesn't match bytes decoded (" + good_size + ")";

	// In each row, values tells whether both SYS_AUTOSTART and MPC_XY_VEL_MAX must arrive; if not,
	// neither may. Elements that are skipped do not make the import fail, while a document that
	// cannot be read to its end does. The messages are searched for as parts of the log, so
	// further lines are allowed; some point into the strings built above, which must outlive the
	// table.
	const struct {
		const char *name;
		std::vector<uint8_t> file;
		int result;
		bool values;
		std::vector<const char *> messages;
	} cases[] = {
		{"good document", good, 0, true, {good_message.c_str()}},
		{"good document with its check record", checked, 0, true, {good_message.c_str()}},
		{"unknown name", DocBuilder().int32("SYS_AUTOSTART", 4001).int32("NO_SUCH_PARAM", 5).dbl("MPC_XY_VEL_MAX", 11.5).doc(),
		 0, true, {"WARN  [parameters] ignoring unrecognised parameter 'NO_SUCH_PARAM'"}},
		{"wrongly typed", DocBuilder().int32("SYS_AUTOSTART", 4001).int32("SYS_RGB_MAXBRT", 1).dbl("SYS_HITL", 1.0).dbl("MPC_XY_VEL_MAX", 11.5).doc(),
		 0, true, {"WARN  [parameters] unexpected type for SYS_RGB_MAXBRT", "WARN  [parameters] unexpected type for SYS_HITL"}},
		{"floats that are not finite (1e300 narrows to infinity)",
		 DocBuilder().int32("SYS_AUTOSTART", 4001).dbl("SYS_RGB_MAXBRT", NAN).dbl("MPC_THR_HOVER", -INFINITY)
		 .dbl("MC_ROLLRATE_P", 1e300).dbl("MPC_XY_VEL_MAX", 11.5).doc(),
		 0, true, {"WARN  [parameters] ignoring SYS_RGB_MAXBRT: not a finite number", "WARN  [parameters] ignoring MPC_THR_HOVER: not a finite number",
			   "WARN  [parameters] ignoring MC_ROLLRATE_P: not a finite number"}},
		{"other element types", DocBuilder().int32("SYS_AUTOSTART", 4001).string("SYS_HITL", "1").boolean("SYS_AUTOCONFIG", true).int64("SYS_PARAM_VER", 9).dbl("MPC_XY_VEL_MAX", 11.5).doc(),
		 0, true, {"ERROR [parameters] import: unrecognised node type for 'SYS_HITL'", "ERROR [parameters] import: unrecognised node type for 'SYS_AUTOCONFIG'"}},
		{"truncated", truncated, -1, false, {"ERROR [tinybson] killed: read error on BSON_INT", "ERROR [parameters] param import failed (-1) attempt 3"}},
		{"a backup cut in its middle", cut, -1, false, {"ERROR [parameters] param import failed (-1) attempt 3"}},
		{"a bit flipped", flipped, -1, false, {"ERROR [parameters] BSON document checksum"}},
		{"length field beyond the end", oversized, -1, false, {oversized_message.c_str()}},
		{"name too long", DocBuilder().int32("SYS_AUTOSTART", 4001).dbl("MPC_XY_VEL_MAX", 11.5).int32(std::string(40, 'X'), 1).doc(),
		 -1, false, {"ERROR [tinybson] killed: node name overflow"}},
		{"nested document", DocBuilder().int32("SYS_AUTOSTART", 4001).dbl("MPC_XY_VEL_MAX", 11.5).raw({3, 'O', 0, 5, 0, 0, 0, 0}).doc(),
		 -1, false, {"ERROR [tinybson] killed: unsupported node type"}},
		{"empty file", {}, -1, false, {"ERROR [parameters] param import bson decoder init failed (attempt 3)"}},
		{"erased after the values", erased, -1, false, {"ERROR [parameters] param import failed (-61) attempt 3"}},
		{"erased document", {5, 0, 0, 0, 0xFF}, 0, false, {}},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Each row starts without user values, so nothing from the row before can pass for an
		// imported value or raise the count checked below.
		reset_store();
		root.write("/fs/microsd/in.bson", c.file);
		vyr_test::StdoutCapture out;
		EXPECT_EQ(import_file("/fs/microsd/in.bson"), c.result);
		const std::string text = out.text();

		for (const char *message : c.messages) {
			EXPECT_NE(text.find(message), std::string::npos) << message << "\nin:\n" << text;
		}

		EXPECT_EQ(get_i("SYS_AUTOSTART"), c.values ? 4001 : 0);
		EXPECT_EQ(get_f("MPC_XY_VEL_MAX"), c.values ? 11.5f : 12.0f);
		EXPECT_EQ(vyr::param_user_config().size(), c.values ? 2 : 0) << "nothing else applied";
		EXPECT_FALSE(param_value_unsaved(param_find_no_notification("SYS_AUTOSTART")));
		EXPECT_EQ(get_f("SYS_RGB_MAXBRT"), 1.0f) << "a value of the wrong type changes nothing";
		EXPECT_EQ(get_i("SYS_HITL"), 0);
	}
}

// The valid element comes before the nested document that the decoder refuses. An empty store
// therefore shows that the flash import, like the file import, applies nothing until the whole
// document has been decoded.
TEST_F(PersistenceTest, AFlashDocumentThatDoesNotDecodeWholeAppliesNothing)
{
	const std::vector<uint8_t> doc = DocBuilder().int32("SYS_AUTOSTART", 4001).raw({3, 'O', 0, 5, 0, 0, 0, 0}).doc();
	write_flash_document(doc);

	vyr_test::StdoutCapture quiet;
	EXPECT_EQ(reboot(), -1);
	EXPECT_EQ(vyr::param_user_config().size(), 0);
}

// Elements are handled in document order, which the breaker rows rely on: SYS_HAS_NUM_ASPD is
// first imported as 1, then the engaged breaker sets it to 0, while a breaker with the value 5
// leaves the 1 alone. The airspeed mode is inverted on its way: 0 becomes 1 and 2 becomes 0.
TEST_F(PersistenceTest, OldParameterNamesAreTranslatedOnImport)
{
	const struct {
		const char *name;
		std::vector<uint8_t> file;
		std::vector<std::pair<const char *, int32_t>> expected;
		const char *message;
	} cases[] = {
		{"airspeed mode 0 means use airspeed", DocBuilder().int32("FW_ARSP_MODE", 0).doc(), {{"FW_USE_AIRSPD", 1}},
		 "INFO  [parameters] copying and inverting FW_ARSP_MODE -> FW_USE_AIRSPD"},
		{"airspeed mode 2 means do not", DocBuilder().int32("FW_ARSP_MODE", 2).doc(), {{"FW_USE_AIRSPD", 0}}, nullptr},
		{"engaged airspeed breaker: no sensor", DocBuilder().int32("SYS_HAS_NUM_ASPD", 1).int32("CBRK_AIRSPD_CHK", 162128).doc(),
		 {{"SYS_HAS_NUM_ASPD", 0}}, "INFO  [parameters] copying CBRK_AIRSPD_CHK -> SYS_HAS_NUM_ASPD"},
		{"other breaker value: passed over", DocBuilder().int32("SYS_HAS_NUM_ASPD", 1).int32("CBRK_AIRSPD_CHK", 5).doc(),
		 {{"SYS_HAS_NUM_ASPD", 1}}, "WARN  [parameters] ignoring unrecognised parameter 'CBRK_AIRSPD_CHK'"},
		{"estimator group 1", DocBuilder().int32("SYS_MC_EST_GROUP", 1).doc(), {{"LPE_EN", 1}, {"ATT_EN", 1}, {"VOZ2_EN", 0}}, nullptr},
		{"estimator group 2", DocBuilder().int32("SYS_MC_EST_GROUP", 2).doc(), {{"LPE_EN", 0}, {"ATT_EN", 0}, {"VOZ2_EN", 1}}, nullptr},
		{"estimator group 3", DocBuilder().int32("SYS_MC_EST_GROUP", 3).doc(), {{"LPE_EN", 0}, {"ATT_EN", 1}, {"VOZ2_EN", 0}}, nullptr},
		{"logging off becomes no backend", DocBuilder().int32("SDLOG_MODE", -1).doc(), {{"SDLOG_MODE", 0}, {"SDLOG_BACKEND", 0}},
		 "INFO  [parameters] migrating SDLOG_MODE -> SDLOG_BACKEND"},
		{"other logging modes stay", DocBuilder().int32("SDLOG_MODE", 2).doc(), {{"SDLOG_MODE", 2}, {"SDLOG_BACKEND", 7}}, nullptr},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		reset_store();
		// Start away from the expected values where the default is the expected one.
		set_i("LPE_EN", 7);
		set_i("ATT_EN", 7);
		set_i("VOZ2_EN", 7);
		// Must become 0 when SDLOG_MODE is -1 and must still be 7 when the mode is 2, which shows
		// that only the value for logging off touches the backend.
		set_i("SDLOG_BACKEND", 7);
		root.write("/fs/microsd/old.bson", c.file);
		vyr_test::StdoutCapture out;
		EXPECT_EQ(import_file("/fs/microsd/old.bson"), 0);
		const std::string text = out.text();

		for (const auto &e : c.expected) {
			EXPECT_EQ(get_i(e.first), e.second) << e.first;
			// An expected value can equal the compiled default; this check tells a value that was
			// really set from one that was never stored.
			EXPECT_TRUE(holds_user_value(param_find_no_notification(e.first))) << e.first;
		}

		if (c.message != nullptr) {
			EXPECT_NE(text.find(c.message), std::string::npos) << text;
		}
	}
}

// Calls the translation directly to see the element itself, which an import hides. The double row
// uses 0 on purpose: as an INT32 that value would be renamed and inverted, so the row fails if the
// type is not looked at.
TEST_F(PersistenceTest, TranslationsChangeTheElementInPlace)
{
	const struct {
		const char *name;
		bson_type_t type;
		const char *in_name;
		int32_t in_value;
		const char *out_name;
		int32_t out_value;
	} cases[] = {
		{"fallback renamed, value kept", BSON_INT32, "ASPD_FALLBACK_GW", 1, "ASPD_FALLBACK", 1},
		{"airspeed mode of another type left alone", BSON_DOUBLE, "FW_ARSP_MODE", 0, "FW_ARSP_MODE", 0},
		{"logging mode 0 left alone", BSON_INT32, "SDLOG_MODE", 0, "SDLOG_MODE", 0},
		{"unrelated element", BSON_INT32, "SYS_AUTOSTART", 4001, "SYS_AUTOSTART", 4001},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		bson_node_s node{};
		snprintf(node.name, sizeof(node.name), "%s", c.in_name);
		node.type = c.type;
		node.i = c.in_value;
		vyr_test::StdoutCapture quiet;
		vyr::param_modify_on_import(&node);
		EXPECT_STREQ(node.name, c.out_name);
		EXPECT_EQ(node.i, c.out_value);
	}
}

// Both forms of param_load must drop values that their document lacks; a plain import would leave
// them standing.
TEST_F(PersistenceTest, LoadReplacesEveryUserValue)
{
	set_i("SYS_AUTOSTART", 4001);
	set_i("SYS_HITL", 1);
	root.write("/fs/microsd/load.bson", DocBuilder().dbl("MPC_XY_VEL_MAX", 3.0).doc());

	const int fd = vyr_open("/fs/microsd/load.bson", O_RDONLY);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(param_load(fd), 0);
	vyr_close(fd);

	EXPECT_FALSE(holds_user_value(param_find_no_notification("SYS_AUTOSTART")));
	EXPECT_FALSE(holds_user_value(param_find_no_notification("SYS_HITL")));
	EXPECT_EQ(get_f("MPC_XY_VEL_MAX"), 3.0f);

	// Without a file: the flash document over the compiled defaults.
	set_i("SYS_AUTOSTART", 5);
	// The save writes 3.0 as well as 5, although the imported 3.0 already counted as saved: the
	// document holds every user value that differs from its default, not just the unsaved ones.
	// The load below depends on this.
	ASSERT_EQ(param_save_default(true), 0);
	// Set after the save, so the flash document does not hold it and the load must remove it.
	set_i("SYS_HITL", 2);
	EXPECT_EQ(param_load(-1), 0);
	EXPECT_EQ(get_i("SYS_AUTOSTART"), 5);
	EXPECT_EQ(get_f("MPC_XY_VEL_MAX"), 3.0f);
	EXPECT_FALSE(holds_user_value(param_find_no_notification("SYS_HITL")));
}

/* ---- Backup file and verification ---- */

TEST_F(PersistenceTest, EachSaveWritesTheBackupFileAndVerifiesIt)
{
	ASSERT_EQ(param_set_backup_file("/fs/microsd/parameters_backup.bson"), 0);
	EXPECT_STREQ(param_get_backup_file(), "/fs/microsd/parameters_backup.bson");
	set_i("SYS_AUTOSTART", 4001);
	set_f("MPC_XY_VEL_MAX", 11.5f);

	vyr_test::StdoutCapture out;
	ASSERT_EQ(param_save_default(true), 0);
	ASSERT_EQ(vyr::param_backup_wait(5'000'000), 0);
	EXPECT_EQ(out.text(), "") << "verified without complaint";

	// The flash document, then its check record; nothing left beside it.
	const uint8_t *data;
	size_t size;
	ASSERT_EQ(parameter_flashfs_read(parameters_token, &data, &size), 0);
	EXPECT_EQ(root.read("/fs/microsd/parameters_backup.bson"), with_check_record(std::vector<uint8_t>(data, data + size)));
	EXPECT_FALSE(root.exists("/fs/microsd/parameters_backup.bson.tmp"));

	// A lost flash document comes back from the backup, as the start-up script does it.
	board.power_down();
	// The model is attached again so that the sector can be erased while the board is off; the
	// next power-up then finds no document.
	vyr_flash_model_attach();
	ASSERT_EQ(up_progmem_eraseblock(kParamSector), static_cast<ssize_t>(VYR_PROGMEM_BLOCK_SIZE));
	// Proves that the flash document is really gone; otherwise the value checked below could have
	// come from the flash and not from the backup.
	EXPECT_EQ(reboot(), -1);
	EXPECT_EQ(import_file("/fs/microsd/parameters_backup.bson"), 0);
	EXPECT_EQ(get_i("SYS_AUTOSTART"), 4001);
}

// The stalled card keeps the backup task in the middle of its work, which makes the states in
// between visible: the save has succeeded, the file lock is free, the shutdown lock is held for
// the backup, and the old file is unchanged because the new one is written beside it.
TEST_F(PersistenceTest, ASaveReturnsWhileTheCardHoldsTheBackupAndTheOldOneStaysWhole)
{
	set_f("MPC_XY_VEL_MAX", 7.5f);
	const std::vector<uint8_t> old_backup = save_with_backup();
	ASSERT_FALSE(old_backup.empty());

	vyr_sdcard_set_fault(VYR_SDCARD_STOP);
	set_f("MPC_XY_VEL_MAX", 9.5f);
	ASSERT_EQ(param_save_default(true), 0) << "the flash holds the value";
	EXPECT_FALSE(param_value_unsaved(param_find_no_notification("MPC_XY_VEL_MAX")));
	EXPECT_EQ(vyr_mutex_trylock(param_file_mutex()), 0) << "the file lock is not held across the card";
	vyr_mutex_unlock(param_file_mutex());
	EXPECT_EQ(vyr::param_backup_wait(300'000), -ETIMEDOUT) << "the card holds the backup";
	EXPECT_EQ(vyr_shutdown_lock_count(), 1) << "a reset waits for the backup";
	EXPECT_EQ(root.read("/fs/microsd/parameters_backup.bson"), old_backup);

	// Two more saves while the card is stalled: one more write once it answers.
	set_f("MPC_XY_VEL_MAX", 10.5f);
	ASSERT_EQ(param_save_default(true), 0);
	// The card must answer again before the wait, or the pending backup could not finish.
	vyr_sdcard_set_fault(VYR_SDCARD_OK);
	ASSERT_EQ(vyr::param_backup_wait(5'000'000), 0);
	EXPECT_EQ(vyr_shutdown_lock_count(), 0);
	EXPECT_FALSE(root.exists("/fs/microsd/parameters_backup.bson.tmp"));

	reset_store();
	EXPECT_EQ(import_file("/fs/microsd/parameters_backup.bson"), 0);
	// The save of 10.5 came while the backup for 9.5 was stalled, so this value shows that the
	// request was not lost and that the file ends up with the latest values.
	EXPECT_EQ(get_f("MPC_XY_VEL_MAX"), 10.5f);
}

// Here the card refuses the writes at once and does not stall. The save still returns 0 because
// its result covers the flash only; the backup's failure shows in param_backup_wait and in the old
// file being kept.
TEST_F(PersistenceTest, ABackupThatCannotBeWrittenLeavesTheOldOne)
{
	set_i("SYS_AUTOSTART", 4001);
	const std::vector<uint8_t> old_backup = save_with_backup();
	ASSERT_FALSE(old_backup.empty());

	vyr_sdcard_set_fault(VYR_SDCARD_NACK);
	set_i("SYS_AUTOSTART", 4002);
	ASSERT_EQ(param_save_default(true), 0);
	EXPECT_EQ(vyr::param_backup_wait(5'000'000), -1) << "the card refused the writes";
	vyr_sdcard_set_fault(VYR_SDCARD_OK);
	EXPECT_EQ(root.read("/fs/microsd/parameters_backup.bson"), old_backup);
}

// The value, name and type mismatches all return -1, so the message is what tells them apart; a
// document of erased bytes has its own result, -ENODATA. The values are set once for all rows,
// because verifying compares with the store and does not change it.
TEST_F(PersistenceTest, VerificationNamesTheFirstMismatch)
{
	set_i("SYS_AUTOSTART", 4001);
	set_f("MPC_XY_VEL_MAX", 11.5f);

	const struct {
		const char *name;
		std::vector<uint8_t> file;
		int result;
		const char *message;
	} cases[] = {
		{"matching", DocBuilder().dbl("MPC_XY_VEL_MAX", 11.5).int32("SYS_AUTOSTART", 4001).doc(), 0, nullptr},
		{"int value", DocBuilder().int32("SYS_AUTOSTART", 4002).doc(), -1, "ERROR [parameters] verify: 'SYS_AUTOSTART' invalid BSON value 4002(expected 4001)"},
		{"float value", DocBuilder().dbl("MPC_XY_VEL_MAX", 11.0).doc(), -1, "ERROR [parameters] verify: 'MPC_XY_VEL_MAX' invalid BSON value 11.000 (expected 11.500)"},
		{"unknown", DocBuilder().int32("NOPE", 1).doc(), -1, "ERROR [parameters] verify: invalid parameter 'NOPE'"},
		{"double for int", DocBuilder().dbl("SYS_AUTOSTART", 4001).doc(), -1, "ERROR [parameters] verify: invalid param type 1 for 'SYS_AUTOSTART' (BSON_DOUBLE)"},
		{"int for float", DocBuilder().int32("MPC_XY_VEL_MAX", 11).doc(), -1, "ERROR [parameters] verify: invalid param type 2 for 'MPC_XY_VEL_MAX' (BSON_INT32)"},
		{"string", DocBuilder().string("SYS_AUTOSTART", "x").doc(), -1, "ERROR [parameters] verify: 'SYS_AUTOSTART' invalid node type 2"},
		{"erased", std::vector<uint8_t> {10, 0, 0, 0, 0xFF}, -ENODATA, "ERROR [parameters] verify: no BSON data"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		root.write("/fs/microsd/v.bson", c.file);
		const int fd = vyr_open("/fs/microsd/v.bson", O_RDONLY);
		ASSERT_GE(fd, 0);
		vyr_test::StdoutCapture out;
		EXPECT_EQ(vyr::param_verify(fd), c.result);
		vyr_close(fd);
		const std::string text = out.text();

		if (c.message == nullptr) {
			EXPECT_EQ(text, "");

		} else {
			EXPECT_NE(text.find(c.message), std::string::npos) << text;
		}
	}
}

// Accepting a name does not store it: the second call returns 0 and logs nothing, yet the default
// file stays null.
TEST_F(PersistenceTest, TheDefaultFileCannotBeTheBackupFile)
{
	ASSERT_EQ(param_set_backup_file("/fs/microsd/parameters_backup.bson"), 0);
	vyr_test::StdoutCapture out;
	EXPECT_EQ(param_set_default_file("/fs/microsd/parameters_backup.bson"), -1);
	EXPECT_EQ(param_set_default_file("/fs/microsd/params"), 0);
	EXPECT_EQ(param_get_default_file(), nullptr);
	EXPECT_EQ(out.text(), "ERROR [parameters] default file can't be the same as the backup file /fs/microsd/parameters_backup.bson\n");
}

/* ---- Locks ---- */

TEST_F(PersistenceTest, SaveAndExportGiveWayToAHeldFileLock)
{
	vyr_mutex_lock(param_file_mutex());
	// Starts at 1, which neither call returns here, so a result that was never written cannot pass
	// for the expected one.
	std::atomic<int> save_result{1};
	std::atomic<int> export_result{1};
	// The calls come from a second thread, so that the holder of the lock and the callers differ,
	// as they do between two tasks.
	std::thread other([&] {
		save_result = param_save_default(false);
		vyr_test::StdoutCapture out;
		export_result = param_export("/fs/microsd/x.bson", nullptr);
		EXPECT_EQ(out.text(), "ERROR [parameters] param_export: file lock failed (already locked)\n");
	});
	// Joined before the lock is released; otherwise the save or the export could get the lock and
	// succeed.
	other.join();
	vyr_mutex_unlock(param_file_mutex());
	EXPECT_EQ(save_result, -EAGAIN);
	EXPECT_EQ(export_result, -1);
	EXPECT_EQ(vyr_shutdown_lock_count(), 0) << "the export gave its shutdown lock back";
}

} // namespace
