/*
 * Runs the threaded file writer against a simulated SD card and compares the bytes that reach the
 * host's file system with the bytes handed in. The usual course is to start a log, write messages
 * under the writer's lock, call notify, stop the log, and then poll file_open. The poll is needed
 * because stop_log can return while the writer thread is still draining the ring, so reading the
 * file back earlier could show it short. The simulated card is shared state, which the fixture
 * resets around each test.
 */
#include "log_writer_file.h"

#include <vfs/vfs_test_support.h>
#include <support/vori_reader.h>
#include <support/wait_for.h>

#include <drivers/drv_hrt.h>
#include <vEDO/vEDO.h>
#include <vyr/bbsram.h>
#include <vyr/sdcard_model.h>
#include <vyr_platform/hardfault.h>
#include <vyr/tim.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

using namespace vyr::logger;

namespace
{

// The real clock: the writer thread sleeps and waits on it.
struct RealClockEnvironment : ::testing::Environment {
	void SetUp() override
	{
		// The timer is reset before hrt_init starts counting on it, and the bus comes last. A
		// fatal failure here makes googletest skip the tests, which would otherwise wait on a
		// clock or bus that is not running.
		vyr_tim2_reset();
		hrt_init();
		ASSERT_EQ(vedo_start(), 0);
	}
};

// googletest takes ownership of the environment, so nothing here deletes it. Registering it during
// static initialisation has it in place before the tests run.
[[maybe_unused]] ::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new RealClockEnvironment);

size_t heap_20k() { return 20 * 1024; }

// Gives each test an empty root with the card's mount directory in it. The root is a member, so it
// exists before SetUp creates the directories and outlives TearDown.
class LogWriterFileTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		vyr_sdcard_reset();
		ASSERT_EQ(vyr_mkdir("/fs", 0777), 0);
		ASSERT_EQ(vyr_mkdir("/fs/microsd", 0777), 0);
	}

	void TearDown() override
	{
		vyr_sdcard_reset();
		// Drops a test's heap figure, so that heap_20k does not limit the buffers of later tests.
		set_heap_figure_function(nullptr);
	}

	// Turns a path as the writer sees it into the host's path, for checks that go round the
	// simulated card.
	std::string host(const char *path) const { return root.path() + path; }

	// Writes n messages of the given size (unreliable); returns how many went in.
	static int fill(LogWriterFile &writer, int n, size_t size, uint8_t first = 0)
	{
		std::vector<uint8_t> msg(size);
		int accepted = 0;

		for (int i = 0; i < n; i++) {
			// Message i consists of the byte first + i, wrapping at 256, so messages can be told
			// apart in the file.
			msg.assign(size, static_cast<uint8_t>(first + i));
			// The lock is taken per message and released in between, which lets the writer thread
			// in; the thread is notified once, after the last message.
			writer.lock();
			accepted += writer.write_message(LogType::Full, msg.data(), msg.size()) == 0 ? 1 : 0;
			writer.unlock();
		}

		writer.notify();
		return accepted;
	}

	vfs_test::TempRoot root;
};

TEST_F(LogWriterFileTest, BufferIsLimitedByTheHeapLessOneKiB)
{
	// The heap figure is 20480 bytes; less 1024 that leaves 19456, which is below the 65536 asked
	// for and therefore becomes the buffer size.
	set_heap_figure_function(heap_20k);
	LogWriterFile writer(64 * 1024);
	ASSERT_TRUE(writer.init());
	ASSERT_TRUE(writer.start_log(LogType::Full, "/fs/microsd/a.vori"));
	EXPECT_EQ(writer.get_buffer_size(LogType::Full), 19456u);
	writer.stop_log(LogType::Full);
	writer.thread_stop();
}

TEST_F(LogWriterFileTest, StoppingWritesWhatIsBufferedThenCloses)
{
	LogWriterFile writer(64 * 1024);
	ASSERT_TRUE(writer.init());
	ASSERT_TRUE(writer.start_log(LogType::Full, "/fs/microsd/b.vori"));

	// 100 bytes: below the minimum chunk, so they wait in the ring until the stop.
	uint8_t msg[100];

	for (int i = 0; i < 100; i++) { msg[i] = static_cast<uint8_t>(i); }

	writer.lock();
	ASSERT_EQ(writer.write_message(LogType::Full, msg, sizeof(msg)), 0);
	writer.unlock();
	writer.notify();
	// The notify above must not make the thread write so little: all 100 bytes are still in the
	// ring.
	EXPECT_EQ(writer.get_buffer_fill_count(LogType::Full), 100u);

	writer.stop_log(LogType::Full);
	ASSERT_TRUE(vyr_test::wait_for([&] { return !writer.file_open(LogType::Full); }, 20000));
	EXPECT_EQ(vori_test::read_file(host("/fs/microsd/b.vori")), std::vector<uint8_t>(msg, msg + 100));
	writer.thread_stop();
}

TEST_F(LogWriterFileTest, RingWrapsAndBytesComeOutInOrder)
{
	LogWriterFile writer(5000); // the ring is 5000 bytes; 300-byte messages wrap it
	ASSERT_TRUE(writer.init());
	ASSERT_TRUE(writer.start_log(LogType::Full, "/fs/microsd/c.vori"));

	std::vector<uint8_t> expected;

	for (int i = 0; i < 60; i++) {
		// Sixteen messages take 4800 bytes, so the seventeenth crosses the end of the ring: 200
		// bytes before it and 100 after. The 60 messages make 18000 bytes, more than three times
		// round.
		std::vector<uint8_t> msg(300, static_cast<uint8_t>(i));

		// Wait for room instead of dropping, so every byte must come out.
		ASSERT_TRUE(vyr_test::wait_for([&] {
			// The lock is released after every attempt, since the thread needs it to make room;
			// the notify wakes the thread even when the message was refused.
			writer.lock();
			const bool ok = writer.write_message(LogType::Full, msg.data(), msg.size()) == 0;
			writer.unlock();
			writer.notify();
			return ok;
		}, 20000));
		expected.insert(expected.end(), msg.begin(), msg.end());
	}

	writer.stop_log(LogType::Full);
	ASSERT_TRUE(vyr_test::wait_for([&] { return !writer.file_open(LogType::Full); }, 20000));
	EXPECT_EQ(vori_test::read_file(host("/fs/microsd/c.vori")), expected);
	writer.thread_stop();
}

TEST_F(LogWriterFileTest, MessageThatDoesNotFitIsDroppedAndTheNextCarriesADropoutMarker)
{
	LogWriterFile writer(4396);
	ASSERT_TRUE(writer.init());
	// Set before the log starts, so the fill counts below depend on the writes alone.
	vyr_sdcard_set_fault(VYR_SDCARD_STOP); // nothing leaves the ring
	ASSERT_TRUE(writer.start_log(LogType::Full, "/fs/microsd/d.vori"));

	std::vector<uint8_t> big(4000, 0xAA);
	writer.lock();
	ASSERT_EQ(writer.write_message(LogType::Full, big.data(), big.size()), 0);
	std::vector<uint8_t> too_big(500, 0xBB);
	EXPECT_EQ(writer.write_message(LogType::Full, too_big.data(), too_big.size()), -1) << "dropped whole";
	EXPECT_EQ(writer.get_buffer_fill_count(LogType::Full), 4000u);
	// With a dropout pending the marker needs 5 bytes more than the message.
	const uint64_t dropout_start = hrt_absolute_time() + 1; // starts now; the marker says 0 ms
	// 396 bytes are free after the 4000. With the marker, 392 bytes need 397 and are refused,
	// while 391 need exactly 396 and fill the ring to its last byte.
	std::vector<uint8_t> small(392, 0xCC);
	EXPECT_EQ(writer.write_message(LogType::Full, small.data(), small.size(), dropout_start), -1);
	small.resize(391);
	EXPECT_EQ(writer.write_message(LogType::Full, small.data(), small.size(), dropout_start), 0);
	writer.unlock();

	// The card must answer again before the stop, or the ring could not drain and the file would
	// not close.
	vyr_sdcard_set_fault(VYR_SDCARD_OK);
	writer.stop_log(LogType::Full);
	ASSERT_TRUE(vyr_test::wait_for([&] { return !writer.file_open(LogType::Full); }, 20000));
	const std::vector<uint8_t> file = vori_test::read_file(host("/fs/microsd/d.vori"));
	ASSERT_EQ(file.size(), 4000u + 5 + 391);
	const uint8_t *o = file.data() + 4000;
	// The marker's first two bytes hold the length, low byte first: 2, for the two bytes of
	// duration that follow the 'O'.
	EXPECT_EQ(o[0], 2);
	EXPECT_EQ(o[1], 0);
	EXPECT_EQ(o[2], 'O');
	EXPECT_LT(o[3] | (o[4] << 8), 5000) << "milliseconds since the dropout started";
	EXPECT_EQ(file[4005], 0xCC);
	writer.thread_stop();
}

TEST_F(LogWriterFileTest, ReliableWritesWaitForRoomInsteadOfDropping)
{
	LogWriterFile writer(4396);
	ASSERT_TRUE(writer.init());
	ASSERT_TRUE(writer.start_log(LogType::Full, "/fs/microsd/e.vori"));
	writer.set_need_reliable_transfer(true);

	// Far more than the ring holds, in one message.
	std::vector<uint8_t> header(20000);

	// Steps of 7 run through all 256 byte values before repeating, so a lost or repeated stretch
	// shows unless it is a multiple of 256 bytes long.
	for (size_t i = 0; i < header.size(); i++) { header[i] = static_cast<uint8_t>(i * 7); }

	writer.lock();
	// The message is over four times the ring's 4396 bytes, so the call can succeed only if the
	// thread drains the ring while it is in progress.
	EXPECT_EQ(writer.write_message(LogType::Full, header.data(), header.size()), 0);
	writer.unlock();
	writer.set_need_reliable_transfer(false);
	writer.stop_log(LogType::Full);
	ASSERT_TRUE(vyr_test::wait_for([&] { return !writer.file_open(LogType::Full); }, 20000));
	EXPECT_EQ(vori_test::read_file(host("/fs/microsd/e.vori")), header);
	writer.thread_stop();
}

TEST_F(LogWriterFileTest, FailedWriteIsRetriedOnceThenStopsTheLogWithAnError)
{
	LogWriterFile writer(4396);
	ASSERT_TRUE(writer.init());
	ASSERT_TRUE(writer.start_log(LogType::Full, "/fs/microsd/f.vori"));
	vyr_sdcard_set_fault(VYR_SDCARD_NACK);
	// The first 4096 bytes leave 300 free, so the second message is refused and the count is 1.
	EXPECT_EQ(fill(writer, 2, 4096), 1) << "the first fills the ring";
	ASSERT_TRUE(vyr_test::wait_for([&] { return writer.had_write_error(); }, 20000));
	EXPECT_FALSE(writer.is_started(LogType::Full));
	EXPECT_EQ(writer.get_buffer_fill_count(LogType::Full), 0u) << "the buffer is emptied";
	// The failed file must be closed before the next start_log on the same writer.
	ASSERT_TRUE(vyr_test::wait_for([&] { return !writer.file_open(LogType::Full); }, 20000));

	// A new file opens once the card answers again.
	vyr_sdcard_set_fault(VYR_SDCARD_OK);
	writer.clear_write_error();
	ASSERT_TRUE(writer.start_log(LogType::Full, "/fs/microsd/g.vori"));
	EXPECT_EQ(fill(writer, 1, 100), 1);
	writer.stop_log(LogType::Full);
	ASSERT_TRUE(vyr_test::wait_for([&] { return !writer.file_open(LogType::Full); }, 20000));
	EXPECT_EQ(std::filesystem::file_size(host("/fs/microsd/g.vori")), 100u);
	writer.thread_stop();
}

// What /fs/bbr3 holds, up to its terminating zero.
std::string crash_log_path()
{
	char path[64] = {};
	// At most 63 bytes are read into the zeroed array, so the text is terminated whatever the file
	// holds. A failed read yields an empty string.
	const int fd = vyr_open(HARDFAULT_VORI_PATH, O_RDONLY);

	if (fd < 0) {
		return "(no file)";
	}

	vyr_read(fd, path, sizeof(path) - 1);
	vyr_close(fd);
	return path;
}

TEST_F(LogWriterFileTest, FullLogPathIsKeptForTheCrashHandlerWhenItFits)
{
	// The fourth size, 64 bytes, is that of /fs/bbr3: room for a path of 63 characters and its
	// terminating zero.
	static const int sizes[] = {4, 384, 384, 64, -1, 0};
	ASSERT_EQ(vyr_bbsram_initialize("/fs/bbr", sizes), 5);
	LogWriterFile writer(4396);
	ASSERT_TRUE(writer.init());

	// "/fs/microsd/" has 12 characters and ".vori" has 5, so 46 letters make 63 and one more makes
	// 64.
	const std::string fits = "/fs/microsd/" + std::string(63 - 12 - 5, 'a') + ".vori"; // 63 characters
	const std::string too_long = "/fs/microsd/" + std::string(64 - 12 - 5, 'b') + ".vori";
	ASSERT_EQ(fits.size(), 63u);
	ASSERT_EQ(too_long.size(), 64u);

	const struct {
		const std::string &path;
		// The order of the rows matters: the path that is too long must leave the one recorded by
		// the first row in place.
		const std::string &recorded;
	} rows[] = {{fits, fits}, {too_long, fits}};

	for (const auto &row : rows) {
		SCOPED_TRACE(row.path);
		ASSERT_TRUE(writer.start_log(LogType::Full, row.path.c_str())) << "the log opens either way";
		EXPECT_EQ(crash_log_path(), row.recorded);
		writer.stop_log(LogType::Full);
		ASSERT_TRUE(vyr_test::wait_for([&] { return !writer.file_open(LogType::Full); }, 20000));
		EXPECT_TRUE(std::filesystem::exists(host(row.path.c_str())));
	}

	writer.thread_stop();
	vyr_bbsram_detach();
}

TEST_F(LogWriterFileTest, MissionLogHasItsOwnSmallBuffer)
{
	LogWriterFile writer(64 * 1024);
	ASSERT_TRUE(writer.init());
	ASSERT_TRUE(writer.start_log(LogType::Mission, "/fs/microsd/m.vori"));
	EXPECT_EQ(writer.get_buffer_size(LogType::Mission), 300u);
	uint8_t msg[200] = {};
	writer.lock();
	EXPECT_EQ(writer.write_message(LogType::Mission, msg, sizeof(msg)), 0);
	// Returns 0 as a success would, so the fill count is what shows that nothing was stored.
	EXPECT_EQ(writer.write_message(LogType::Full, msg, sizeof(msg)), 0) << "a type not running takes nothing";
	EXPECT_EQ(writer.get_buffer_fill_count(LogType::Full), 0u);
	writer.unlock();
	writer.notify();
	// The mission buffer's minimum chunk is one byte: it drains without a stop.
	ASSERT_TRUE(vyr_test::wait_for([&] { return writer.get_total_written(LogType::Mission) == 200; }, 20000));
	writer.thread_stop();
	// No stop_log came before: ending the thread must close the file by itself.
	EXPECT_FALSE(writer.file_open(LogType::Mission));
}

} // namespace
