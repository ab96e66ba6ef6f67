/*
 * Checks the log storage rules against a modelled SD card and the time choice against plain
 * numbers. The storage tests build directories through host paths under a temporary root, call the
 * code with the matching /fs/microsd paths, and then compare what is left on the host. Sparse
 * files give the directories their size, so free space can follow deletions without using real
 * disk. The time tests need no fixture, as the rule depends only on its arguments.
 */
#include "util.h"

#include <support/platform_environment.h>
#include <support/stdout_capture.h>
#include <vfs/vfs_test_support.h>
#include <vyr/fs.h>
#include <vyr/sdcard_model.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000);

using namespace vyr::logger;

namespace
{

constexpr uint64_t kMiB = 1024 * 1024;

// The card model's settings outlive a single test, so they are reset both before and after each
// one; otherwise a size set by one test would decide the result of the next.
class LogStorageTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		vyr_sdcard_reset();
		std::filesystem::create_directories(log_root());
	}

	void TearDown() override { vyr_sdcard_reset(); }

	// The host's path of the directory that the code under test knows as /fs/microsd/log.
	std::string log_root() const { return root.path() + "/fs/microsd/log"; }

	// A log directory holding one file of the given apparent size (sparse: costs no disk).
	void make_dir(const std::string &name, uint64_t bytes)
	{
		std::filesystem::create_directories(log_root() + "/" + name);
		const std::string file = log_root() + "/" + name + "/log.vori";
		// The file has to exist before resize_file can extend it.
		std::ofstream(file).close();
		std::filesystem::resize_file(file, bytes);
	}

	// A set, because directory_iterator gives the entries in no fixed order.
	std::set<std::string> dirs() const
	{
		std::set<std::string> out;

		for (const auto &e : std::filesystem::directory_iterator(log_root())) {
			out.insert(e.path().filename().string());
		}

		return out;
	}

	vfs_test::TempRoot root;
	orb_advert_t mavlink_log_pub{nullptr};
};

TEST_F(LogStorageTest, CardModelReportsTotalAndFreeSpace)
{
	struct statfs fs;
	ASSERT_EQ(vyr_statfs("/fs/microsd", &fs), 0);
	EXPECT_EQ(fs.f_blocks * fs.f_bsize, 16384 * kMiB) << "a 16 GiB card by default";
	EXPECT_EQ(fs.f_bavail * fs.f_bsize, 16384 * kMiB);

	make_dir("sess100", 1000 * kMiB);
	ASSERT_EQ(vyr_statfs("/fs/microsd/log", &fs), 0);
	EXPECT_EQ(fs.f_bavail * fs.f_bsize, 15384 * kMiB) << "auto: the total less what the files hold";

	// With a fixed free figure, removing the 1000 MiB directory must leave the 250 MiB unchanged.
	vyr_sdcard_set_size(8000, 250);
	std::filesystem::remove_all(log_root() + "/sess100");
	ASSERT_EQ(vyr_statfs("/fs/microsd", &fs), 0);
	EXPECT_EQ(fs.f_blocks * fs.f_bsize, 8000 * kMiB);
	EXPECT_EQ(fs.f_bavail * fs.f_bsize, 250 * kMiB) << "a fixed figure stays as set";
}

// Each row is worked through by the loop in check_free_space, one directory per pass. In the row
// with 90 MiB free, the limit is 1000 / 10 = 100, so sess100 goes and its 460 MiB bring the free
// space to 550.
TEST_F(LogStorageTest, FreeSpaceRuleDeletesTheOldestDirectoriesFirst)
{
	struct Case {
		const char *name;
		uint32_t card_mib;
		std::vector<std::pair<std::string, uint64_t>> dirs; // name, MiB
		int32_t dirs_max;
		std::set<std::string> left;
		int result;
	};
	const Case cases[] = {
		// 250 MiB free of 8000: the oldest date goes, then 300 MiB are free.
		{"oldest date until 300 MiB free", 8000, {{"2024-03-01", 2000}, {"2023-12-31", 2000}, {"2024-01-15", 3750}}, 0,
		 {"2024-03-01", "2024-01-15"}, 0},
		// On a card under 3000 MiB a tenth is required: 1000 MiB needs 100.
		{"1000 MiB card with 120 free keeps all", 1000, {{"sess100", 440}, {"sess101", 440}}, 0, {"sess100", "sess101"}, 0},
		{"1000 MiB card with 90 free deletes", 1000, {{"sess100", 460}, {"sess101", 450}}, 0, {"sess101"}, 0},
		// The directory limit applies with plenty of space: five down to two.
		{"dirs max 2 of 5", 16384, {{"sess100", 1}, {"sess101", 1}, {"sess102", 1}, {"2024-01-01", 1}, {"2024-01-02", 1}}, 2,
		 {"sess102", "2024-01-02"}, 0},
		// Nothing left to delete and under 50 MiB free: no logging.
		{"almost full and nothing to delete", 1000, {{"notalog", 960}}, 0, {"notalog"}, 1},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Each row starts from an empty log root, so that directories left by the previous row are
		// not counted.
		std::filesystem::remove_all(log_root());
		std::filesystem::create_directories(log_root());

		for (const auto &d : c.dirs) {
			make_dir(d.first, d.second * kMiB);
		}

		// Here -1 lets the free space follow the files. With a fixed figure, a deletion would gain
		// nothing and the loop would go on until no log directory was left.
		vyr_sdcard_set_size(c.card_mib, -1);
		int32_t sess = 0;
		vyr_test::StdoutCapture out;
		EXPECT_EQ(util::check_free_space("/fs/microsd/log", c.dirs_max, mavlink_log_pub, sess), c.result);
		EXPECT_EQ(dirs(), c.left);
	}
}

// 250 MiB is below the 300 required, so the only directory is deleted. The next pass finds none
// and stops, and the result is 0 because 250 is still above the 50 MiB minimum.
TEST_F(LogStorageTest, DeletionIsAnnouncedWithTheSpaceLeft)
{
	make_dir("2024-01-01", 1 * kMiB);
	vyr_sdcard_set_size(8000, 250); // deleting frees nothing: every log directory goes
	int32_t sess = 0;
	vyr_test::StdoutCapture out;
	EXPECT_EQ(util::check_free_space("/fs/microsd/log", 0, mavlink_log_pub, sess), 0);
	EXPECT_NE(out.text().find("removing log directory /fs/microsd/log/2024-01-01 to get more space (left=250 MiB)"),
		  std::string::npos) << out.text();
	EXPECT_TRUE(dirs().empty());
}

// The log root is empty, so the loop ends on its first pass and only the 50 MiB minimum decides.
TEST_F(LogStorageTest, AlmostFullCardRefusesLogging)
{
	vyr_sdcard_set_size(16384, 40);
	int32_t sess = 0;
	vyr_test::StdoutCapture out;
	EXPECT_EQ(util::check_free_space("/fs/microsd/log", 0, mavlink_log_pub, sess), 1);
	EXPECT_NE(out.text().find("WARN  [logger] [logger] Not logging; SD almost full: 40 MiB"), std::string::npos)
			<< out.text();
}

// Session 5 would give 6, which is raised to 100; session 104 gives 105, and the date directory
// has no influence on the number.
TEST_F(LogStorageTest, NextSessionNumberFollowsTheHighestAndStartsAt100)
{
	const struct {
		std::vector<std::string> dirs;
		int32_t expected;
	} rows[] = {{{}, 100}, {{"sess005"}, 100}, {{"sess100", "sess104", "2024-01-01"}, 105}};

	for (const auto &row : rows) {
		std::filesystem::remove_all(log_root());
		std::filesystem::create_directories(log_root());

		for (const std::string &d : row.dirs) { make_dir(d, 1); }

		int32_t sess = 0;
		EXPECT_EQ(util::check_free_space("/fs/microsd/log", 0, mavlink_log_pub, sess), 0);
		EXPECT_EQ(sess, row.expected);
	}
}

// Files lie at two depths, so both the unlinking and the descent into subdirectories are needed
// before the top directory can go. The last checks show that file_exist is also true for a
// directory.
TEST_F(LogStorageTest, RemoveDirectoryDeletesATree)
{
	std::filesystem::create_directories(log_root() + "/a/b/c");
	std::ofstream(log_root() + "/a/x").put('1');
	std::ofstream(log_root() + "/a/b/c/y").put('2');
	EXPECT_EQ(util::remove_directory("/fs/microsd/log/a"), 0);
	EXPECT_FALSE(std::filesystem::exists(log_root() + "/a"));
	EXPECT_LT(util::remove_directory("/fs/microsd/log/missing"), 0);
	EXPECT_TRUE(util::file_exist("/fs/microsd/log"));
	EXPECT_FALSE(util::file_exist("/fs/microsd/log/a"));
}

// The rows sit on both sides of the limit, valid and valid - 1. The GPS and clock times differ (+5
// and +99), so the expected value shows which source was chosen.
TEST(LogTime, ATimeBefore2009CountsAsNone)
{
	const uint64_t valid = 1234567890ULL * 1000000;
	const struct {
		const char *name;
		uint8_t fix;
		uint64_t gps_us;
		uint64_t clock_us;
		uint64_t expected;
	} rows[] = {
		{"gnss with a fix comes first", 3, valid + 5, valid + 99, valid + 5},
		{"2D fix is enough", 2, valid, valid + 99, valid},
		{"no fix: the clock", 1, valid + 5, valid + 99, valid + 99},
		{"gnss time too early: the clock", 3, valid - 1, valid + 99, valid + 99},
		{"both too early: none", 3, valid - 1, valid - 1, 0},
		{"no gnss, clock at the limit", 0, 0, valid, valid},
	};

	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		EXPECT_EQ(util::choose_log_time(row.fix, row.gps_us, row.clock_us), row.expected);
	}
}

} // namespace
