/*
 * Tests of a task that talks on a serial port, on the real clock (the task paces its line with
 * sleeps and time-outs of its own): a temporary root folder holding one port of the registry, and
 * the test as the device at the port's far end (its pseudo-terminal), reading what the task sends
 * and writing what the device says.
 *
 * It registers the program's environment (the real clock, the message bus, the log), once however
 * many of the program's sources include it.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <support/wait_for.h>
#include <vEDO/vEDO.h>
#include <vyr/fs.h>
#include <vyr/serial.h>
#include <vyr/tim.h>
#include <vyr_common/log.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vyr_test
{

class RealClockEnvironment : public ::testing::Environment
{
public:
	void SetUp() override
	{
		vyr_tim2_reset();
		hrt_init();
		ASSERT_EQ(vedo_start(), 0);
		vyr_log_initialize();
	}
};

inline ::testing::Environment *const real_clock_environment = ::testing::AddGlobalTestEnvironment(new RealClockEnvironment);

class SerialPeerTest : public ::testing::Test
{
protected:
	static constexpr char kPort[] = "/dev/ttyS3";

	/* The root folder and the port (wired "any" until a test says otherwise). */
	static void SetUpTestSuite()
	{
		char folder[] = "/tmp/vyr_serial_peer_XXXXXX";
		ASSERT_NE(mkdtemp(folder), nullptr);
		char real[PATH_MAX];
		ASSERT_NE(realpath(folder, real), nullptr);
		root() = real;
		ASSERT_EQ(vyr_fs_set_root(root().c_str()), 0);
		ASSERT_EQ(vyr_serial_port_create(kPort), 0);
	}

	static void TearDownTestSuite()
	{
		vyr_serial_port_remove(kPort);
		vyr_fs_set_root(nullptr);
		std::error_code ec;
		std::filesystem::remove_all(root(), ec);
	}

	static std::string &root()
	{
		static std::string path;
		return path;
	}

	/* The far end, opened afresh with nothing left from the test before. */
	void SetUp() override
	{
		_peer = open((root() + kPort).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
		ASSERT_GE(_peer, 0);
		tcflush(_peer, TCIOFLUSH);
	}

	void TearDown() override
	{
		if (_peer >= 0) {
			close(_peer);
			_peer = -1;
		}
	}

	/* Bytes from the task until n came or timeout_ms passed. */
	std::vector<uint8_t> receive(size_t n, int timeout_ms = 5000)
	{
		std::vector<uint8_t> got;
		wait_for([&] {
			uint8_t buf[256];
			const ssize_t r = read(_peer, buf, sizeof(buf));

			if (r > 0) {
				got.insert(got.end(), buf, buf + r);
			}

			return got.size() >= n;
		}, timeout_ms);
		return got;
	}

	void send(const std::vector<uint8_t> &bytes)
	{
		ASSERT_EQ(write(_peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
	}

	int _peer{-1};
};

} // namespace vyr_test
