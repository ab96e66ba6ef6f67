/*
 * A root folder of the platform's file system under /tmp with one serial port in it, for test
 * programs that play a device at the port's far end (the pseudo-terminal linked at
 * <root><port>). One per test suite:
 *
 *     static void SetUpTestSuite() { port_root().create("vyr_osd", "/dev/ttyS2"); }
 *     static void TearDownTestSuite() { port_root().remove(); }
 *     ... open(port_root().far_end().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK) ...
 */
#pragma once

#include <vyr/fs.h>
#include <vyr/serial.h>

#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace vyr_test
{

class SerialPortRoot
{
public:
	/* Makes the folder /tmp/<prefix>_XXXXXX the platform's root and creates the port in it. */
	void create(const char *prefix, const char *port)
	{
		std::string folder = std::string("/tmp/") + prefix + "_XXXXXX";
		ASSERT_NE(mkdtemp(&folder[0]), nullptr);
		char real[PATH_MAX];
		ASSERT_NE(realpath(folder.c_str(), real), nullptr);
		_path = real;
		_port = port;
		ASSERT_EQ(vyr_fs_set_root(_path.c_str()), 0);
		ASSERT_EQ(vyr_serial_port_create(port), 0);
	}

	/* Removes the port, the root and the folder. */
	void remove()
	{
		vyr_serial_port_remove(_port.c_str());
		vyr_fs_set_root(nullptr);
		std::error_code ec;
		std::filesystem::remove_all(_path, ec);
	}

	const std::string &path() const { return _path; }
	/* The host path of the port's far end. */
	std::string far_end() const { return _path + _port; }

private:
	std::string _path;
	std::string _port;
};

} // namespace vyr_test
