// The firmware application booted on fresh root folders and driven through its console: the
// boot transcript, the console, resets and the supervisor's chain.
#include "boot_chain.h"
#include "firmware_process.h"
#include "host_root.h"

#include <vyr/reset.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <stdint.h>
#include <string>
#include <vector>

namespace
{

using vyr_test::FirmwareProcess;
using vyr_test::TempFolder;
using vyr_test::expect_in_order;

using vyr_test::firmware;
using vyr_test::kTimeoutMs;
using vyr_test::reset_mode_word;

// Every line of a transcript that reports an error or an unknown command.
std::vector<std::string> error_lines(const std::string &out)
{
	std::vector<std::string> lines;
	size_t start = 0;

	while (start < out.size()) {
		size_t end = out.find('\n', start);
		end = end == std::string::npos ? out.size() : end;
		const std::string line = out.substr(start, end - start);

		if (line.find("ERROR") != std::string::npos || line.find("command not found") != std::string::npos) {
			lines.push_back(line);
		}

		start = end + 1;
	}

	return lines;
}

// A new board boots through its start-up script to the console, then boots again, and neither
// boot prints an error or an unknown command; a chip that does not answer is still reported.
TEST(SystemBoot, FreshRootFolderBootsTwiceWithoutFalseErrorsAndASilentChipIsReported)
{
	TempFolder root;
	ASSERT_FALSE(root.path().empty());
	FirmwareProcess fc(firmware(root.path()));
	ASSERT_TRUE(fc.started());

	ASSERT_NE(fc.wait_for("nsh> ", kTimeoutMs), std::string::npos) << fc.output();
	// param show -q prints the value of any parameter, used or not. The value saved last is for
	// the second boot to import.
	fc.send("echo SYS_AUTOSTART\nparam show -q SYS_AUTOSTART\n"
		"echo SENS_IMU_MODE\nparam show -q SENS_IMU_MODE\n"
		"echo MC_ROLL_P\nparam show -q MC_ROLL_P\n"
		"echo IMU_GYRO_RATEMAX\nparam show -q IMU_GYRO_RATEMAX\n"
		"dmesg\n"
		"work_queue status\n"
		"echo the console answers\n"
		"param set SDLOG_UTC_OFFSET 60\nparam save\n");
	fc.close_input();
	EXPECT_EQ(fc.wait_exit(kTimeoutMs), VYR_EXIT_SHUTDOWN);

	const std::string &out = fc.output();

	// The start-up script: versions first, the SD card, the parameters, the board defaults and
	// the airframe, the modules, then the console.
	expect_in_order(out, {
		"HW arch: MORVET_H743\n",
		"Vyr git-hash: ",
		"Vyr version: ",
		"Vyr git-branch: MorvetH743v1\n",
		"OS: NuttX\n",
		"OS version: ",
		"OS git-hash: ",
		"Build datetime: ",
		"Build uri: ",
		"Build variant: default\n",
		"Toolchain: GNU GCC, ",
		"VyrGUID: 000600000000",
		"MCU: STM32H7[4|5]xxx, rev. V\n",
		"INFO  [init] SD card mounted at /fs/microsd\n",
		// A fresh board has nothing stored yet: nothing to import, and the defaults apply.
		"INFO  [param] no parameters stored\n",
		"INFO  [param] selected parameter backup file /fs/microsd/parameters_backup.bson\n",
		"INFO  [init] loading airframe: /etc/init.d/airframes/4050_morvet_quad_x\n",
		// The board's defaults choose the mission record store in RAM.
		"INFO  [dataman] data manager RAM size is 68528 bytes\n",
		// SYS_AUTOSTART from the board defaults, SENS_IMU_MODE from them too, MC_ROLL_P from the
		// airframe, IMU_GYRO_RATEMAX from the multicopter defaults.
		"nsh> SYS_AUTOSTART\nnsh> 4050\n",
		"nsh> SENS_IMU_MODE\nnsh> 0\n",
		"nsh> MC_ROLL_P\nnsh> 8.0000\n",
		"nsh> IMU_GYRO_RATEMAX\nnsh> 800\n",
		// dmesg replays the console buffer, which holds the last 4 KiB the console printed
		// (it fills from a pipe, so the newest lines may not be in it yet).
		"INFO  [init] loading airframe: /etc/init.d/airframes/4050_morvet_quad_x\n",
		// The work-queue manager runs; the parameter autosave keeps a queue.
		"wq:lp_default",
		"nsh> the console answers\n",
	});

	// The root folder now has every part; the serial ports are links to pseudo-terminals (gone
	// with the process, so only the links are left).
	for (const char *part : {"/etc/init.d/rcS", "/etc/init.d/rc.autostart", "/fs/microsd", "/board/internal_flash.bin",
				 "/board/rtc_backup.bin", "/board/chip_uid.bin", "/dev"}) {
		SCOPED_TRACE(part);
		EXPECT_EQ(access((root.path() + part).c_str(), F_OK), 0);
	}

	for (const char *port : {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3", "/dev/ttyS4"}) {
		SCOPED_TRACE(port);
		EXPECT_TRUE(std::filesystem::is_symlink(root.path() + port));
	}

	// Nothing of it was an error, so nothing of a failure is kept on the card.
	EXPECT_EQ(error_lines(out), std::vector<std::string> {}) << out;
	const std::string card = root.path() + "/fs/microsd/";
	EXPECT_EQ(access((card + "parameters_backup.bson").c_str(), F_OK), 0) << "written by the save";
	EXPECT_NE(access((card + "param_import_fail.txt").c_str(), F_OK), 0);
	EXPECT_NE(access((card + "param_import_fail.bson").c_str(), F_OK), 0);

	// The second boot imports what the first saved, again without an error.
	{
		FirmwareProcess again(firmware(root.path()));
		const size_t prompt = again.wait_for("nsh> ", kTimeoutMs);
		ASSERT_NE(prompt, std::string::npos) << again.output();
		again.close_input();
		EXPECT_EQ(again.wait_exit(kTimeoutMs), VYR_EXIT_SHUTDOWN);
		const std::string boot = again.output().substr(0, prompt);
		EXPECT_NE(boot.find("INFO  [init] parameters imported\n"), std::string::npos) << boot;
		EXPECT_EQ(error_lines(boot), std::vector<std::string> {}) << boot;
	}

	// A third boot with the IMU on SPI bus 4 not answering (set by the card's configuration
	// script, which runs before the sensor drivers): the board script reports it and the chip it
	// looked for in its place, and nothing else.
	std::filesystem::create_directories(card + "etc");
	std::ofstream(card + "etc/config.txt") << "hostsim fault bmi270 1 nack\n";
	FirmwareProcess silent(firmware(root.path()));
	const size_t prompt = silent.wait_for("nsh> ", kTimeoutMs);
	ASSERT_NE(prompt, std::string::npos) << silent.output();
	silent.close_input();
	EXPECT_EQ(silent.wait_exit(kTimeoutMs), VYR_EXIT_SHUTDOWN);
	const std::string boot = silent.output().substr(0, prompt);
	EXPECT_EQ(error_lines(boot), (std::vector<std::string> {
		"ERROR [SPI_I2C] bmi270: no instance started (no device on bus?)",
		"ERROR [SPI_I2C] icm20948: no instance started (no device on bus?)",
	})) << boot;
	expect_in_order(boot, {"bmi270 #0 on SPI bus 1 rotation 10\n", "ERROR [SPI_I2C] bmi270: no instance started",
			       "bmp581 #0 on SPI bus 1\n"});
}

TEST(SystemBoot, VerAnswersScripts)
{
	TempFolder root;
	FirmwareProcess fc(firmware(root.path()));
	ASSERT_TRUE(fc.started());
	ASSERT_NE(fc.wait_for("nsh> ", kTimeoutMs), std::string::npos) << fc.output();
	const size_t console = fc.output().size();

	fc.send("ver hwcmp MORVET_H743\necho hwcmp=$?\n"
		"ver hwcmp OTHER_BOARD\necho hwcmp=$?\n"
		"ver hwcmp OTHER_BOARD MORVET_H743\necho hwcmp=$?\n");
	fc.close_input();
	EXPECT_EQ(fc.wait_exit(kTimeoutMs), VYR_EXIT_SHUTDOWN);
	expect_in_order(fc.output().substr(console), {"hwcmp=0\n", "hwcmp=1\n", "hwcmp=0\n"});
}

TEST(SystemBoot, BadInputIsReportedAndTheConsoleGoesOn)
{
	TempFolder root;
	FirmwareProcess fc(firmware(root.path()));
	ASSERT_TRUE(fc.started());
	ASSERT_NE(fc.wait_for("nsh> ", kTimeoutMs), std::string::npos) << fc.output();
	const size_t console = fc.output().size();

	fc.send("no_such_command\n"
		"echo after-unknown\n"
		". /fs/microsd/missing.sh\n"
		"echo after-missing\n"
		"echo if true > /fs/microsd/broken.sh\n"
		"sh /fs/microsd/broken.sh\n"
		"echo after-broken\n" +
		std::string(400, 'x') + "\n"
		"echo after-long\n");
	fc.close_input();
	EXPECT_EQ(fc.wait_exit(kTimeoutMs), VYR_EXIT_SHUTDOWN);

	// The shell's messages go to standard error, the echoes to standard output, which reaches
	// the terminal through the console buffer: the two keep their own order, not each other's.
	const std::string out = fc.output().substr(console);
	expect_in_order(out, {"after-unknown\n", "after-missing\n", "after-broken\n", "after-long\n"});
	expect_in_order(out, {
		"nsh: no_such_command: command not found\n",
		"nsh: /fs/microsd/missing.sh: No such file or directory\n",
		"/fs/microsd/broken.sh: line 1: 'if' without 'fi'",
		"line too long",
	});
}

TEST(SystemBoot, AListenerInAScriptTakesNothingButItsStopKey)
{
	TempFolder root;
	FirmwareProcess fc(firmware(root.path()));
	ASSERT_TRUE(fc.started());
	ASSERT_NE(fc.wait_for("nsh> ", kTimeoutMs), std::string::npos) << fc.output();
	const size_t console = fc.output().size();

	// Every line is on the console input before the first listener runs.
	fc.send("listener sensor_accel\n"
		"echo after-once\n"
		"listener sensor_accel -i 0\n"
		"echo after-instance\n"
		"listener sensor_accel -n 3\n"
		"echo after-three\n"
		"echo and-the-next\n"
		"listener sensor_accel -n 100\n"
		"q\n"
		"echo after-stopped\n");
	fc.close_input();
	EXPECT_EQ(fc.wait_exit(kTimeoutMs), VYR_EXIT_SHUTDOWN);

	const std::string out = fc.output().substr(console);
	expect_in_order(out, {"TOPIC: sensor_accel", "after-once\n", "TOPIC: sensor_accel instance 0 #1", "after-instance\n",
			      "TOPIC: sensor_accel instance 0 #3", "after-three\n", "and-the-next\n", "after-stopped\n"});
	EXPECT_EQ(out.find("command not found"), std::string::npos) << out;
	EXPECT_EQ(out.find("#100"), std::string::npos) << "the stop key ended the long listener";
}

TEST(SystemBoot, ResetsEndTheProcessAndOnlyTheBootLoaderResetSetsTheModeWord)
{
	TempFolder root;

	{
		FirmwareProcess fc(firmware(root.path()));
		ASSERT_NE(fc.wait_for("nsh> ", kTimeoutMs), std::string::npos) << fc.output();
		fc.send("reboot\n");
		EXPECT_EQ(fc.wait_exit(kTimeoutMs), VYR_EXIT_REBOOT) << fc.output();
	}

	EXPECT_EQ(reset_mode_word(root.path()), 0u);

	{
		FirmwareProcess fc(firmware(root.path()));
		ASSERT_NE(fc.wait_for("nsh> ", kTimeoutMs), std::string::npos) << fc.output();
		fc.send("reboot -b\n");
		EXPECT_EQ(fc.wait_exit(kTimeoutMs), VYR_EXIT_REBOOT_BOOTLOADER) << fc.output();
	}

	EXPECT_EQ(reset_mode_word(root.path()), 0xB007B007u);
}

TEST(SystemBoot, SupervisorStartsAgainAfterAResetAndParametersSurvive)
{
	TempFolder root;
	FirmwareProcess sv(vyr_test::boot_chain(root.path()));
	ASSERT_TRUE(sv.started());

	// A fresh board: the boot loader waits for an upload, which then starts the application.
	std::string log;
	ASSERT_EQ(vyr_test::upload_image(root.path(), false, &log), 0) << log;
	const size_t first_prompt = sv.wait_for("nsh> ", kTimeoutMs);
	ASSERT_NE(first_prompt, std::string::npos) << sv.output();
	sv.send("param set MPC_XY_VEL_MAX 9\nparam save\nreboot\n");

	const size_t restarted = sv.wait_for("[supervisor] reset: starting again\n", kTimeoutMs, first_prompt);
	ASSERT_NE(restarted, std::string::npos) << sv.output();
	// No upload host comes: after its wait the boot loader starts the application in the flash.
	// (An uploader started only now could miss that wait on a loaded host; the loader's tests
	// reach it where it stays, after `reboot -b`.)
	const size_t handed_over = sv.wait_for("[supervisor] boot loader: starting the application\n", kTimeoutMs, restarted);
	ASSERT_NE(handed_over, std::string::npos) << sv.output();
	const size_t second_boot = sv.wait_for("HW arch: MORVET_H743\n", kTimeoutMs, handed_over);
	ASSERT_NE(second_boot, std::string::npos) << sv.output();
	ASSERT_NE(sv.wait_for("nsh> ", kTimeoutMs, second_boot), std::string::npos) << sv.output();

	sv.send("param show -q MPC_XY_VEL_MAX\n");
	sv.close_input();
	EXPECT_EQ(sv.wait_exit(kTimeoutMs), 0) << sv.output();

	// The second boot imported what the first one saved.
	const std::string second = sv.output().substr(second_boot);
	expect_in_order(second, {"INFO  [init] parameters imported\n", "nsh> 9.0000\n"});
	EXPECT_EQ(second.find("[supervisor]"), std::string::npos) << "one restart only";
}

} // namespace
