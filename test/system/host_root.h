/*
 * The first-boot set-up that `make run` gives a fresh root folder (Tools/host_root_setup.sh):
 * the identity calibration of the host's sensor models and the transmitter's channels in the SD
 * card's etc/config.txt.
 */
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string>
#include <vector>

namespace vyr_test
{

/* The command line of the firmware under test on root. */
inline std::vector<std::string> firmware(const std::string &root)
{
	return {VYR_FIRMWARE_PATH, "--root", root};
}

/* Runs the set-up on root (a fresh, empty folder); fails the test when it fails. */
inline void host_root_setup(const std::string &root)
{
	const std::string command = std::string("bash '") + VYR_ROOT_SETUP_PATH + "' '" + root + "' > /dev/null";
	ASSERT_EQ(system(command.c_str()), 0) << command;
}

} // namespace vyr_test
