/*
 * Power loss at every write point: a program running the store is ended at each write or fsync
 * of a sequence of record writes, and of a store reset, in turn; the store file it leaves (and
 * the next start) must hold every record either old or new, the key intact, 68,528 bytes.
 */
#include "dataman_backend.h"
#include <support/dataman_test_support.h>
#include "power_loss_sequence.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

using dataman_test::StoreRoot;
using power_loss::Bytes;
using power_loss::kSequence;
using power_loss::Record;

namespace
{

constexpr long kMaxWritePoints = 500;

// Runs the store program on the root folder in a forked copy of this process; returns its exit
// status. Only a process with one thread may go on running code after a fork: the test itself
// starts nothing of the platform, the store program does that in the copy.
int run_child(const StoreRoot &root, const char *scenario, long write_points)
{
	std::error_code ec;
	const auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task", ec),
					   std::filesystem::directory_iterator());
	EXPECT_EQ(threads, 1) << "the test started a thread: the store program cannot run in a fork of it";

	if (threads != 1) {
		return -1;
	}

	const std::string root_path = root.host("");
	fflush(stdout);
	fflush(stderr);
	const pid_t pid = fork();

	if (pid == 0) {
		// The program's console lines are not this test's.
		const int null = open("/dev/null", O_WRONLY);
		dup2(null, STDOUT_FILENO);
		power_loss::run_store_program(root_path.c_str(), scenario, write_points);
	}

	int status = 0;

	if (pid < 0 || waitpid(pid, &status, 0) != pid) {
		return -1;
	}

	return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

size_t slot_offset(dm_item_t item, uint32_t index)
{
	return dm_key_offset(item) + index * g_per_item_size_with_hdr[item];
}

// Whether the slot at off holds a record of length bytes whose check matches it.
bool header_checks(const std::vector<uint8_t> &file, size_t off, size_t length)
{
	if (off + DM_SLOT_HEADER_SIZE + length > file.size() || file[off] != length) {
		return false;
	}

	const uint32_t check = ::dataman::dm_record_check(&file[off], length);
	return file[off + 1] == static_cast<uint8_t>(check) && file[off + 2] == static_cast<uint8_t>(check >> 8)
	       && file[off + 3] == static_cast<uint8_t>(check >> 16);
}

// Whether the slot holds exactly this value (length, the record's check, data).
bool slot_holds(const std::vector<uint8_t> &file, dm_item_t item, uint32_t index, const Bytes &value)
{
	const size_t off = slot_offset(item, index);
	return header_checks(file, off, value.length)
	       && memcmp(&file[off + DM_SLOT_HEADER_SIZE], value.data, value.length) == 0;
}

// Whether the slot is empty: never written (all header bytes 0) or emptied (an empty record).
bool slot_empty(const std::vector<uint8_t> &file, size_t off)
{
	return (off + DM_SLOT_HEADER_SIZE <= file.size() && file[off] == 0 && file[off + 1] == 0 && file[off + 2] == 0
		&& file[off + 3] == 0) || header_checks(file, off, 0);
}

bool key_intact(const std::vector<uint8_t> &file)
{
	const std::vector<uint8_t> key{0x88, 0xA3, 0x28, 0x38, 0x05, 0x00, 0x00, 0x00};
	return file.size() >= DM_STORE_SIZE && header_checks(file, 68516, key.size())
	       && std::equal(key.begin(), key.end(), file.begin() + 68516 + DM_SLOT_HEADER_SIZE);
}

// Whether a record of the sequence is as a reset leaves it: state records fresh, others empty.
bool fresh(const std::vector<uint8_t> &file, const Record &r)
{
	const size_t off = slot_offset(r.item, r.index);

	if (off >= file.size()) {
		return false;
	}

	if (r.item == DM_KEY_FENCE_POINTS_STATE || r.item == DM_KEY_SAFE_POINTS_STATE) {
		return slot_holds(file, r.item, r.index, power_loss::Bytes{{}, sizeof(mission_stats_entry_s)});
	}

	if (r.item == DM_KEY_MISSION_STATE) {
		mission_s m;
		memcpy(&m, &file[off + DM_SLOT_HEADER_SIZE], sizeof(m));
		return header_checks(file, off, sizeof(mission_s)) && m.mission_dataman_id == DM_KEY_WAYPOINTS_OFFBOARD_0 && m.count == 0 &&
		       m.current_seq == 0 && m.mission_id == 0 && m.geofence_id == 0;
	}

	return slot_empty(file, off);
}

TEST(DatamanPowerLoss, EveryRecordIsOldOrNewWhereverThePowerFailsDuringWrites)
{
	StoreRoot root;
	ASSERT_EQ(run_child(root, "old", -1), 0);
	const std::vector<uint8_t> prepared = root.read_file(root.store_file());

	for (const Record &r : kSequence) {
		ASSERT_TRUE(slot_holds(prepared, r.item, r.index, r.old_value));
	}

	// (How many records are new at a given write point is not fixed: on a busy machine a client
	// may send a write again after 100 ms, and the store then writes that record twice.)
	bool completed = false;

	for (long n = 0; n < kMaxWritePoints && !completed; n++) {
		SCOPED_TRACE("power lost at write point " + std::to_string(n));
		root.write_file(root.store_file(), prepared);
		const int status = run_child(root, "new", n);
		ASSERT_TRUE(status == VYR_FS_POWER_CUT_EXIT || status == 0) << status;
		completed = status == 0;

		const std::vector<uint8_t> file = root.read_file(root.store_file());
		EXPECT_EQ(file.size(), DM_STORE_SIZE);
		EXPECT_TRUE(key_intact(file));

		// The writes done before the loss are there, none after it, and none is half done.
		size_t new_count = 0;

		while (new_count < std::size(kSequence) &&
		       slot_holds(file, kSequence[new_count].item, kSequence[new_count].index, kSequence[new_count].new_value)) {
			new_count++;
		}

		for (size_t i = new_count; i < std::size(kSequence); i++) {
			EXPECT_TRUE(slot_holds(file, kSequence[i].item, kSequence[i].index, kSequence[i].old_value)) << "record " << i;
		}

		if (completed) {
			EXPECT_EQ(new_count, std::size(kSequence));
		}
	}

	EXPECT_TRUE(completed);
}

// A reset (new file, or one with a wrong key) cut at every write point: the key is never valid
// over records the reset has not yet cleared, and the next start completes the reset.
void check_reset_cut_short(StoreRoot &root, const std::vector<uint8_t> *start_file)
{
	bool completed = false;

	for (long n = 0; n < kMaxWritePoints && !completed; n++) {
		SCOPED_TRACE("power lost at write point " + std::to_string(n));

		if (start_file != nullptr) {
			root.write_file(root.store_file(), *start_file);

		} else {
			unlink(root.store_file().c_str());
		}

		const int status = run_child(root, "start", n);
		ASSERT_TRUE(status == VYR_FS_POWER_CUT_EXIT || status == 0) << status;
		completed = status == 0;

		std::vector<uint8_t> file = root.read_file(root.store_file());

		if (key_intact(file)) {
			for (const Record &r : kSequence) {
				EXPECT_TRUE(fresh(file, r)) << "a valid key over an old record of type " << unsigned(r.item);
			}
		}

		if (!completed) {
			ASSERT_EQ(run_child(root, "start", -1), 0);
			file = root.read_file(root.store_file());
		}

		EXPECT_EQ(file.size(), DM_STORE_SIZE);
		EXPECT_TRUE(key_intact(file));

		for (const Record &r : kSequence) {
			EXPECT_TRUE(fresh(file, r)) << "record of type " << unsigned(r.item);
		}
	}

	EXPECT_TRUE(completed);
}

TEST(DatamanPowerLoss, AResetCutShortIsRedoneAtTheNextStart)
{
	StoreRoot root;
	ASSERT_EQ(run_child(root, "old", -1), 0);
	std::vector<uint8_t> wrong_key = root.read_file(root.store_file());
	wrong_key[68516 + 4] ^= 0xff;

	{
		SCOPED_TRACE("file with a wrong key");
		check_reset_cut_short(root, &wrong_key);
	}

	{
		SCOPED_TRACE("no file");
		check_reset_cut_short(root, nullptr);
	}
}

} // namespace
