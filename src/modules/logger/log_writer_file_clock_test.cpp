// The file writer's thread on a platform whose high-resolution timer started seconds after the
// platform clock (as in a program that starts the timer late): its timed wait must still let go of
// the writer's lock, or the logger, waiting for that lock to start a file, never gets it.

#include "log_writer_file.h"

#include <vfs/vfs_test_support.h>
#include <support/platform_environment.h>
#include <support/wait_for.h>

#include <drivers/drv_hrt.h>
#include <vyr/clock.h>
#include <vyr/sdcard_model.h>
#include <vyr/fs.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdio.h>
#include <thread>
#include <unistd.h>

using namespace vyr::logger;

// The test clock stands at 5 s when the timer starts counting from 0.
VYR_TEST_PLATFORM_ENVIRONMENT(5'000'000);

TEST(LogWriterFileClockTest, WriterLetsGoOfItsLockWhenTheTimerLagsThePlatformClock)
{
	ASSERT_GT(vyr_clock_us(), hrt_absolute_time() + 2'000'000) << "the timer must lag the clock";

	vfs_test::TempRoot root;
	vyr_sdcard_reset();
	ASSERT_EQ(vyr_mkdir("/fs", 0777), 0);
	ASSERT_EQ(vyr_mkdir("/fs/microsd", 0777), 0);

	LogWriterFile writer(64 * 1024);
	ASSERT_TRUE(writer.init());
	ASSERT_TRUE(writer.start_log(LogType::Full, "/fs/microsd/a.vori"));

	// The writer thread now waits for work; taking its lock, as the logger does for every
	// message, must succeed within a moment.
	std::atomic<bool> locked{false};
	std::thread taker([&] {
		writer.lock();
		locked = true;
		writer.unlock();
	});

	if (!vyr_test::wait_for([&] { return locked.load(); }, 5000)) {
		// The writer spins with its lock held: nothing can end this program cleanly.
		ADD_FAILURE() << "the writer thread kept its lock for 5 s";
		fflush(stdout);
		_exit(1);
	}

	taker.join();
	writer.stop_log(LogType::Full);
	ASSERT_TRUE(vyr_test::wait_for([&] { return !writer.file_open(LogType::Full); }, 20000));
	writer.thread_stop();
	vyr_sdcard_reset();
}
