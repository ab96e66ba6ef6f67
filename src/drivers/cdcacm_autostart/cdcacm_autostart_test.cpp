// The USB autostart on lp_default, with the host board's USB supply switched by the test and the
// test clock moving steadily on: registering the port, leaving it alone, listening for a
// terminal or a ground station, nothing while armed, and unplugging.
#include "cdcacm_autostart.hpp"

#include <board_config.h>
#include <lib/mavlink/mavlink.h>
#include <lib/mavlink/test_support/mavlink_test_frames.h>
#include <lib/parameters/param.h>
#include <modules/mavlink/mavlink_main.h>
#include <support/command.h>
#include <support/platform_environment.h>
#include <support/wait_for.h>
#include <vEDO/Publication.hpp>
#include <vEDO/topics/actuator_armed.h>
#include <vyr/clock.h>
#include <vyr/fs.h>
#include <vyr/serial.h>
#include <vyr/tim_model.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

extern "C" int cdcacm_autostart_main(int argc, char *argv[]);

namespace
{

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

using State = CdcAcmAutostart::UsbAutoStartState;
using Protocol = CdcAcmAutostart::UsbProtocol;

// Each test gets its own root folder, a disarmed vehicle and an unplugged cable, while a thread
// moves the test clock on. The module runs on its real work queue, so tests wait for states
// instead of stepping cycles.
class CdcAcmAutostartTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		// Started once for the suite; the queues are shared by all its tests.
		ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
	}

	void SetUp() override
	{
		char tmpl[] = "/tmp/vyr_cdcacm_XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		_root = tmpl;
		std::filesystem::create_directories(_root + "/dev");
		std::filesystem::create_directories(_root + "/fs/microsd");
		ASSERT_EQ(vyr_fs_set_root(_root.c_str()), 0);
		// The cable is out and the vehicle disarmed before the clock thread starts, so nothing
		// left from an earlier test reaches the first cycle.
		vyr_gpio_model_set_input(GPIO_OTGFS_VBUS, false);
		publish_armed(false);

		// The clock runs about five times faster than real time, all through the test.
		_driver = std::thread([this] {
			while (!_stop.load()) {
				// 1 ms of test time for each 0.2 ms of sleep gives the factor of five: a 500 ms
				// cycle takes roughly 100 ms of real time.
				vyr_test_clock_advance(1000);
				usleep(200);
			}
		});
	}

	void TearDown() override
	{
		// Both stops come while the clock still runs, because the module notices the request in
		// its next scheduled cycle. Joining the clock thread first could leave it waiting for a
		// cycle that never comes.
		command("stop");
		vyr_run_command("mavlink stop-all");
		_stop = true;
		_driver.join();
		vyr_serial_port_remove("/dev/ttyACM0");
		vyr_fs_set_root(nullptr);
		std::error_code ec;
		// The error code form does not throw, so a folder that cannot be removed does not end the
		// test run.
		std::filesystem::remove_all(_root, ec);
	}

	// Splits the line at single spaces and passes the words after the first as arguments. The
	// strings in words own the text that args points to, so args is filled only once words has
	// stopped growing.
	static void vyr_run_command(const char *line)
	{
		std::vector<const char *> args;
		std::string copy = line;
		std::vector<std::string> words;
		size_t pos = 0;

		while (pos < copy.size()) {
			size_t end = copy.find(' ', pos);
			words.push_back(copy.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
			pos = end == std::string::npos ? copy.size() : end + 1;
		}

		for (size_t i = 1; i < words.size(); i++) {
			args.push_back(words[i].c_str());
		}

		vyr_test::run_builtin(words[0].c_str(), args);
	}

	static int command(const char *verb)
	{
		char name[] = "cdcacm_autostart";
		char *argv[] = {name, const_cast<char *>(verb), nullptr};
		return cdcacm_autostart_main(2, argv);
	}

	static void publish_armed(bool armed)
	{
		// Static, so one publisher serves all tests and is not created anew at each call.
		static vEDO::Publication<actuator_armed_s> pub{ORB_ID(actuator_armed)};
		actuator_armed_s a{};
		a.timestamp = hrt_absolute_time();
		a.armed = armed;
		pub.publish(a);
	}

	// Called before the start command in these tests, since the module loads its parameters when
	// it starts.
	static void set_usb_auto(int32_t value)
	{
		ASSERT_EQ(param_set(param_find("SYS_USB_AUTO"), &value), 0);
	}

	// Waits until state and protocol match together; no instance counts as no match. With a
	// timeout of 0 it serves as a check of the present state after a waiting time.
	static bool in_state(State state, Protocol protocol, int timeout_ms = 10000)
	{
		return vyr_test::wait_for([&] {
			CdcAcmAutostart *m = CdcAcmAutostart::get_instance();
			return m != nullptr && m->state() == state && m->active_protocol() == protocol;
		}, timeout_ms);
	}

	bool device_registered() const
	{
		// Asks the board's file layer, not the host's, so it sees the registration itself and not
		// the link in the root folder.
		struct stat st;
		return vyr_stat("/dev/ttyACM0", &st) == 0;
	}

	// The computer's end of the USB port. It is linked into the root folder just after the device
	// is registered (never before: a board program opening the path would get the host's end), so
	// the computer waits for it as a real one waits for its device node.
	int open_computer_end() const
	{
		int fd = -1;
		vyr_test::wait_for([&] {
			fd = open((_root + "/dev/ttyACM0").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
			return fd >= 0;
		});
		return fd;
	}

	// Collects for the whole time given and does not return at the first data, as a shell may
	// answer in several pieces. The deadline is real time, independent of the faster test clock;
	// each poll waits at most 20 ms.
	static std::string read_for(int fd, int ms)
	{
		std::string out;
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);

		while (std::chrono::steady_clock::now() < deadline) {
			pollfd p{fd, POLLIN, 0};

			if (poll(&p, 1, 20) > 0) {
				char buf[512];
				const ssize_t n = read(fd, buf, sizeof(buf));

				if (n > 0) {
					out.append(buf, static_cast<size_t>(n));
				}
			}
		}

		return out;
	}

	std::string _root;
	std::thread _driver;
	std::atomic<bool> _stop{false};
};

TEST_F(CdcAcmAutostartTest, WithAutoZeroTheDeviceIsRegisteredAndLeftAlone)
{
	set_usb_auto(0);
	ASSERT_EQ(command("start"), 0);
	EXPECT_TRUE(in_state(State::disconnected, Protocol::none));
	EXPECT_FALSE(device_registered()) << "no cable";

	vyr_gpio_model_set_input(GPIO_OTGFS_VBUS, true);
	// Being connected implies that the device was registered and opened, so the device check below
	// needs no wait of its own.
	EXPECT_TRUE(in_state(State::connected, Protocol::none));
	EXPECT_TRUE(device_registered());

	// Pulled out: nothing was started, so nothing is stopped and the state stays.
	vyr_gpio_model_set_input(GPIO_OTGFS_VBUS, false);
	// Two seconds of test time are four cycles, twice what the module needs to take the cable as
	// removed.
	const uint64_t later = vyr_clock_us() + 2000000;
	EXPECT_TRUE(vyr_test::wait_for([later] { return vyr_clock_us() > later; }));
	EXPECT_TRUE(in_state(State::connected, Protocol::none, 0));
	EXPECT_EQ(command("status"), 0);
}

TEST_F(CdcAcmAutostartTest, NothingHappensWhileArmed)
{
	set_usb_auto(0);
	// Published before the start, so even the first cycle finds the vehicle armed.
	publish_armed(true);
	ASSERT_EQ(command("start"), 0);
	vyr_gpio_model_set_input(GPIO_OTGFS_VBUS, true);
	// Six cycles with the cable in: disarmed, the second sighting would already have registered
	// the device.
	const uint64_t later = vyr_clock_us() + 3000000;
	EXPECT_TRUE(vyr_test::wait_for([later] { return vyr_clock_us() > later; }));
	EXPECT_TRUE(in_state(State::disconnected, Protocol::none, 0));
	EXPECT_FALSE(device_registered());

	publish_armed(false);
	// No new plugging is needed: the supply was tracked while armed and the machine goes on from
	// there.
	EXPECT_TRUE(in_state(State::connected, Protocol::none));
	EXPECT_TRUE(device_registered());
}

TEST_F(CdcAcmAutostartTest, ThreeCarriageReturnsGetTheShell)
{
	set_usb_auto(1);
	ASSERT_EQ(command("start"), 0);
	vyr_gpio_model_set_input(GPIO_OTGFS_VBUS, true);
	EXPECT_TRUE(in_state(State::connecting, Protocol::none));
	ASSERT_TRUE(vyr_test::wait_for([this] { return device_registered(); }));
	const int fd = open_computer_end();
	ASSERT_GE(fd, 0);

	// Bytes that are neither MAVLink nor a terminal's: still listening.
	ASSERT_EQ(write(fd, "hello", 5), 5);
	const uint64_t later = vyr_clock_us() + 2000000;
	EXPECT_TRUE(vyr_test::wait_for([later] { return vyr_clock_us() > later; }));
	EXPECT_TRUE(in_state(State::connecting, Protocol::none, 0));

	// Exactly three bytes, the shortest input that is accepted.
	ASSERT_EQ(write(fd, "\r\r\r", 3), 3);
	EXPECT_TRUE(in_state(State::connected, Protocol::nsh));
	ASSERT_EQ(write(fd, "echo on usb\n", 12), 12);
	const std::string out = read_for(fd, 1000);
	// The echoed words prove that a shell really runs on the port, beyond the state the module
	// reports.
	EXPECT_NE(out.find("on usb"), std::string::npos) << out;
	// Ends the shell before the computer's side closes.
	ASSERT_EQ(write(fd, "exit\n", 5), 5);
	close(fd);
}

TEST_F(CdcAcmAutostartTest, AHeartbeatStartsMavlinkInTheUsbModeAndUnpluggingStopsIt)
{
	set_usb_auto(1);
	ASSERT_EQ(command("start"), 0);
	vyr_gpio_model_set_input(GPIO_OTGFS_VBUS, true);
	ASSERT_TRUE(vyr_test::wait_for([this] { return device_registered(); }, 10000));
	const int fd = open_computer_end();
	ASSERT_GE(fd, 0);

	mavlink_test_frames::FrameSpec hb;
	hb.msgid = MAVLINK_MSG_ID_HEARTBEAT;
	// A heartbeat payload is 9 bytes, the length the scan looks for; the vehicle type is at index
	// 4, after the 4-byte custom mode.
	hb.payload.assign(9, 0);
	hb.payload[4] = MAV_TYPE_GCS;
	hb.sysid = 255;
	hb.compid = 190;
	const mavlink_test_frames::Bytes frame = mavlink_test_frames::make_frame(hb);
	ASSERT_EQ(write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));

	EXPECT_TRUE(in_state(State::connected, Protocol::mavlink));
	// The module is connected as soon as the program was launched, but the link object appears
	// only when that program has run far enough, so it gets a wait of its own.
	EXPECT_TRUE(vyr_test::wait_for([] { return Mavlink::get_instance_for_device("/dev/ttyACM0") != nullptr; }, 10000));
	Mavlink *link = Mavlink::get_instance_for_device("/dev/ttyACM0");
	ASSERT_NE(link, nullptr);
	EXPECT_EQ(link->get_mode(), MAVLINK_MODE_ONBOARD) << "USB_MAV_MODE";
	EXPECT_TRUE(link->is_usb_uart());
	close(fd);

	vyr_gpio_model_set_input(GPIO_OTGFS_VBUS, false);
	// Passes through three steps: two cycles without supply stop MAVLink, the next removes the
	// device, and only then does the state read disconnected. The two checks after this can
	// therefore follow without waiting.
	EXPECT_TRUE(in_state(State::disconnected, Protocol::none));
	EXPECT_EQ(Mavlink::get_instance_for_device("/dev/ttyACM0"), nullptr);
	EXPECT_FALSE(device_registered());
}

} // namespace
