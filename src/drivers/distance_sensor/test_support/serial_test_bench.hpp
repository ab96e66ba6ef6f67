/*
 * Test bench of the serial range-finder and flow drivers, on the real clock (the drivers read
 * their ports in real time): the platform with work queues and parameters, a root folder with
 * the board's serial ports, the test holding the far end of one of them as the sensor, the
 * console log lines, and waiting on topics with a deadline.
 *
 * Include it from one test source per program: it registers the program's environment.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <support/command.h>
#include <support/topic_take.h>
#include <support/wait_for.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/log_message.h>
#include <vEDO/vEDO.h>
#include <vyr/fs.h>
#include <vyr/serial.h>
#include <vyr/tim.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <limits.h>
#include <stdlib.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace vyr_test
{

class SerialRealClockEnvironment : public ::testing::Environment
{
public:
	void SetUp() override
	{
		vyr_tim2_reset();
		hrt_init();
		ASSERT_EQ(vedo_start(), 0);
		param_init();
		vyr_log_initialize();
		ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
	}
};

/* Registered once per program: the files of a test group (one program) each include this. */
inline ::testing::Environment *const serial_environment =
	::testing::AddGlobalTestEnvironment(new SerialRealClockEnvironment);

class SerialTestBench : public ::testing::Test
{
protected:
	static constexpr const char *kPort = "/dev/ttyS2";

	/* hold_far_end: the test plays the sensor on the port's far end (else a device model of the
	 * host world is attached there by the test). */
	explicit SerialTestBench(bool hold_far_end = true) : _hold_far_end(hold_far_end) {}

	void SetUp() override
	{
		char folder[] = "/tmp/vyr_serial_sensor_XXXXXX";
		ASSERT_NE(mkdtemp(folder), nullptr);
		char real[PATH_MAX];
		ASSERT_NE(realpath(folder, real), nullptr);
		_root = real;
		ASSERT_EQ(vyr_fs_set_root(_root.c_str()), 0);
		ASSERT_EQ(vyr_serial_port_create(kPort), 0);
		if (_hold_far_end) {
			_peer = open((_root + kPort).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
			ASSERT_GE(_peer, 0);
		}

		take_log();
	}

	void TearDown() override
	{
		if (_peer >= 0) {
			close(_peer);
		}

		vyr_serial_port_remove(kPort);
		vyr_fs_set_root(nullptr);
		std::error_code ec;
		std::filesystem::remove_all(_root, ec);
		param_reset_all();
	}

	static void set_param(const char *name, int32_t value)
	{
		ASSERT_EQ(param_set(param_find(name), &value), 0) << name;
	}

	/* The sensor sends bytes. */
	void send(const std::vector<uint8_t> &bytes)
	{
		ASSERT_EQ(write(_peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
	}

	/* What the driver wrote to the sensor so far (and not read before). */
	std::string received()
	{
		std::string out;
		char buf[256];
		ssize_t n;

		while ((n = read(_peer, buf, sizeof(buf))) > 0) {
			out.append(buf, static_cast<size_t>(n));
		}

		return out;
	}

	/* Waits until the driver took every byte sent so far from the port; false at the deadline. */
	static bool port_drained()
	{
		return wait_for([] {
			int waiting = 0;
			const int fd = vyr_open(kPort, O_RDONLY | O_NONBLOCK);
			vyr_ioctl(fd, FIONREAD, reinterpret_cast<unsigned long>(&waiting));
			vyr_close(fd);
			return waiting == 0;
		});
	}

	/* The console log lines since the last call ("[module] text" each). */
	std::string take_log() { return take_log_lines(_log_sub); }

	/* Records of a topic's instance 0 published since the last call of this subscription. */
	template<class T>
	static std::vector<T> take(vEDO::Subscription &sub) { return take_all<T>(sub); }

	const bool _hold_far_end;
	std::string _root;
	int _peer{-1};

private:
	vEDO::Subscription _log_sub{ORB_ID(log_message)};
};

} // namespace vyr_test
