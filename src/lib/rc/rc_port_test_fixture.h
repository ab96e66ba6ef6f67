/*
 * Test fixture of the RC receiver drivers on a serial port of the host, on the test clock: the
 * test plays the receiver at the far end of /dev/ttyS3 (wired as the receiver would be), drives
 * the driver's cycles and reads what the driver sends back and publishes.
 *
 * A test program defines VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true) and derives its fixture,
 * supplying the driver's completed-cycle count (runs(), negative while no driver runs), its
 * command entry (entry()) and name. A driver whose read waits for input sets _blocking_reads.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/rc/rc_test_frames.h>
#include <support/command.h>
#include <support/serial_port_root.h>
#include <support/thread_state.h>
#include <support/wait_for.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <matrix/math.hpp>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/input_rc.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/log_message.h>
#include <vEDO/topics/vehicle_command_ack.h>
#include <vEDO/topics/vehicle_status.h>
#include <lib/parameters/param.h>
#include <vyr/clock.h>
#include <vyr/fs.h>
#include <vyr/serial.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkItem.hpp>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace rc_test
{

constexpr char kPort[] = "/dev/ttyS3";
constexpr uint64_t kCycleUs = 4000;

// Keeps a port's work queue for the whole program: a queue whose last item leaves ends, and a
// driver started right after a stop would find it ending.
class QueueKeeper : public vyr::WorkItem
{
public:
	explicit QueueKeeper(const vyr::wq_config_t &config) : WorkItem("queue_keeper", config) {}
	void Run() override {}
};

inline void set_param(const char *name, int32_t value)
{
	ASSERT_EQ(param_set(param_find(name), &value), 0) << name;
}

inline std::vector<uint16_t> values_of(const input_rc_s &rc)
{
	return std::vector<uint16_t>(rc.values, rc.values + rc.channel_count);
}

// The records telemetry to a receiver is made of: a 16 V battery at 2.5 A with 1200 mAh used and
// half left; a GNSS fix at 46.5 N 6.6 E, 400 m, 5 m/s towards the east, 10 satellites; an
// attitude of roll 0.50005, pitch -0.10005, yaw 1.00005 rad (clear of the truncation steps).
struct TelemetryRecords {
	TelemetryRecords()
	{
		battery.voltage_v = 16.f;
		battery.current_a = 2.5f;
		battery.discharged_mah = 1200.f;
		battery.remaining = 0.5f;
		gps.latitude_deg = 46.5;
		gps.longitude_deg = 6.6;
		gps.vel_m_s = 5.f;
		gps.cog_rad = static_cast<float>(M_PI / 2);
		gps.altitude_msl_m = 400.0;
		gps.satellites_used = 10;
		const matrix::Quatf q(matrix::Eulerf(0.50005f, -0.10005f, 1.00005f));
		q.copyTo(attitude.q);
	}

	// Publishes the three records anew.
	void publish()
	{
		battery.timestamp = gps.timestamp = attitude.timestamp = hrt_absolute_time();
		battery_pub.publish(battery);
		gps_pub.publish(gps);
		attitude_pub.publish(attitude);
	}

	battery_status_s battery{};
	sensor_gps_s gps{};
	vehicle_attitude_s attitude{};
	vEDO::Publication<battery_status_s> battery_pub{ORB_ID(battery_status)};
	vEDO::Publication<sensor_gps_s> gps_pub{ORB_ID(vehicle_gps_position)};
	vEDO::Publication<vehicle_attitude_s> attitude_pub{ORB_ID(vehicle_attitude)};
};

class RcPortTest : public ::testing::Test
{
protected:
	using Entry = int (*)(int, char *[]);

	static void SetUpTestSuite()
	{
		// The manager and the queue keepers live for the whole program (also across
		// --gtest_repeat rounds).
		static bool once = false;

		if (!once) {
			once = true;
			ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
			vyr_log_initialize();
			static QueueKeeper keeper3(vyr::wq_configurations::ttyS3);
			static QueueKeeper keeper2(vyr::wq_configurations::ttyS2);
			// A timer deadline of 0 means "not queued": begin after time 0.
			vyr_test_clock_advance(1000);
		}

		port_root().create("vyr_rc_port", kPort);
	}

	static void TearDownTestSuite() { port_root().remove(); }

	static vyr_test::SerialPortRoot &port_root()
	{
		static vyr_test::SerialPortRoot root;
		return root;
	}

	static const std::string &root() { return port_root().path(); }

	/* The driver's completed cycles; negative while none runs. */
	virtual int64_t runs() = 0;
	virtual Entry entry() = 0;
	virtual const char *name() = 0;

	void SetUp() override
	{
		ASSERT_EQ(vyr_serial_port_set_wiring(kPort, VYR_SERIAL_WIRING_ANY, 0), 0);
		_peer = open((root() + kPort).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
		ASSERT_GE(_peer, 0);
		_port = vyr_open(kPort, O_RDWR | O_NONBLOCK); // only to see what waits at the port
		ASSERT_GE(_port, 0);
		// Nothing of an earlier test's driver or receiver is left on the line.
		vyr_tcflush(_port, TCIOFLUSH);
		tcflush(_peer, TCIOFLUSH);
		publish_status(false);
		drain();
	}

	void TearDown() override
	{
		if (runs() >= 0) {
			EXPECT_EQ(stop(), 0);
		}

		close(_peer);
		vyr_close(_port);
	}

	// Drops what earlier tests left on the topics this fixture reads.
	void drain()
	{
		input_rc_s rc;
		log_message_s log;
		vehicle_command_ack_s ack;

		while (_input_rc_sub.update(&rc) || _log_sub.update(&log) || _ack_sub.update(&ack)) {}

		_log_text.clear();
	}

	vyr_test::CommandResult command(const std::string &words)
	{
		return vyr_test::run_entry(entry(), name(), words);
	}

	// Stops the driver while another thread moves the clock on: stopping waits in sleeps of the
	// clock.
	int stop()
	{
		std::atomic<bool> done{false};
		std::thread clock([&done] {
			while (!done.load()) {
				vyr_test_clock_advance(1000);
				std::this_thread::yield();
			}
		});
		const int status = command("stop").status;
		done = true;
		clock.join();
		return status;
	}

	void wiring(vyr_serial_wiring w, uint32_t baud)
	{
		ASSERT_EQ(vyr_serial_port_set_wiring(kPort, w, baud), 0);
	}

	void publish_status(bool armed, uint8_t nav_state = 0)
	{
		vehicle_status_s status{};
		status.arming_state = armed ? vehicle_status_s::ARMING_STATE_ARMED : 1;
		status.nav_state = nav_state;
		status.timestamp = hrt_absolute_time();
		_status_pub.publish(status);
	}

	// Starts the driver on a port; its first cycle (opening the port) is over on return.
	void start(const char *port = kPort)
	{
		_start = hrt_absolute_time();
		const vyr_test::CommandResult r = command(std::string("start -d ") + port);
		ASSERT_EQ(r.status, 0) << r.out;
		// The first run is due at once; the timer delivers it 50 us later at the soonest.
		const bool waits = _blocking_reads && pending() <= 0;
		vyr_test_clock_advance(50);
		_runs = 1;
		wait_run(waits);
		_next_cycle = (_blocking_reads ? hrt_absolute_time() : _start) + kCycleUs;
	}

	// Starts the driver and asks it for receiver pairing (command 500) among other commands: it
	// is refused on vehicle_command_ack, to the command's source, and the others get no answer.
	void expect_pairing_refused()
	{
		vEDO::Publication<vehicle_command_s> command_pub{ORB_ID(vehicle_command)};
		vehicle_command_s cmd{};
		cmd.source_system = 42;
		cmd.source_component = 190;
		cmd.command = 400; // not the driver's
		cmd.timestamp = hrt_absolute_time();
		command_pub.publish(cmd);
		start();
		silence(8000);

		cmd.command = vehicle_command_s::VEHICLE_CMD_START_RX_PAIR;
		command_pub.publish(cmd);
		cmd.command = 400;
		command_pub.publish(cmd);
		silence(8000);

		vehicle_command_ack_s ack{};
		ASSERT_TRUE(_ack_sub.update(&ack));
		EXPECT_EQ(ack.command, vehicle_command_s::VEHICLE_CMD_START_RX_PAIR);
		EXPECT_EQ(ack.result, vehicle_command_ack_s::VEHICLE_CMD_RESULT_UNSUPPORTED);
		EXPECT_EQ(ack.target_system, 42);
		EXPECT_EQ(ack.target_component, 190);
		EXPECT_FALSE(ack.from_external);
		EXPECT_FALSE(_ack_sub.update(&ack)) << "one answer, to command 500 only";
	}

	// Moves the clock to the next cycle and waits for the driver to finish it.
	void cycle()
	{
		_cycle_began = hrt_absolute_time();
		const bool waits = _blocking_reads && pending() <= 0;
		vyr_test_clock_advance(_next_cycle - hrt_absolute_time());
		_runs++;
		wait_run(waits);
		// A driver whose read waited for input schedules its next cycle from where it ended.
		// The clock may have gone a step past where it ended before the test saw the cycle end,
		// so that driver's next cycle can come a little before this one.
		_next_cycle = (waits ? hrt_absolute_time() : _next_cycle) + kCycleUs;
	}

	// A record the driver made in the last cycle: after the clock the cycle began at, and not
	// later than now. (A driver whose read waited may run a little before the cycle's end.)
	void expect_from_last_cycle(hrt_abstime timestamp)
	{
		EXPECT_GT(timestamp, _cycle_began);
		EXPECT_LE(timestamp, hrt_absolute_time());
	}

	// Waits until the driver has completed _runs cycles. A driver whose read waits for its first
	// byte on the clock (waits: nothing was pending) needs the clock to move on: it does, a
	// millisecond at a time, until the driver is done.
	void wait_run(bool waits)
	{
		if (waits) {
			// Time moves on only while the driver's thread sleeps: a step taken while it runs
			// (between scheduling its next cycle from the clock and counting the cycle done, say)
			// would put that next cycle behind the test's, and it would run before the test's
			// receiver had sent the cycle's bytes.
			vyr_test::ThreadState state;
			pid_t tid = 0;
			ASSERT_TRUE(vyr_test::wait_for([this, &state, &tid] {
				if (runs() >= _runs) {
					return true;
				}

				if (tid == 0) {
					tid = vyr_test::thread_named(vyr::serial_port_to_wq(kPort).name);
				}

				if (tid == 0 || state.running(tid)) {
					return false;
				}

				vyr_test_clock_advance(1000);
				return false;
			}, 20000));

		} else {
			ASSERT_TRUE(vyr_test::wait_for([this] { return runs() >= _runs; }));
		}
	}

	// Bytes the driver has written to the line so far.
	uint32_t sent_bytes()
	{
		vyr_serial_line line{};
		EXPECT_EQ(vyr_serial_port_line(kPort, &line), 0);
		return line.tx_bytes;
	}

	uint32_t configurations()
	{
		vyr_serial_line line{};
		EXPECT_EQ(vyr_serial_port_line(kPort, &line), 0);
		return line.configurations;
	}

	int pending()
	{
		int n = -1;
		vyr_ioctl(_port, FIONREAD, reinterpret_cast<unsigned long>(&n));
		return n;
	}

	// The receiver sends bytes; they are at the port on return, unless _bytes_dropped says the
	// line drops them (a receiver at another rate than the port's).
	void send(const Bytes &bytes)
	{
		const int before = pending();
		ASSERT_EQ(write(_peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));

		if (!_bytes_dropped) {
			ASSERT_TRUE(vyr_test::wait_for([&] { return pending() >= before + static_cast<int>(bytes.size()); }));
		}
	}

	// Runs the driver for duration_us while the receiver sends frame every period_us (the first
	// at once; none for an empty frame). Stops early once until() holds after a cycle; its
	// result.
	bool stream(const Bytes &frame, uint64_t period_us, uint64_t duration_us, const std::function<bool()> &until = nullptr)
	{
		const hrt_abstime end = hrt_absolute_time() + duration_us;
		hrt_abstime next_frame = hrt_absolute_time();

		while (_next_cycle <= end) {
			while (!frame.empty() && next_frame <= _next_cycle) {
				send(frame);
				next_frame += period_us;
			}

			cycle();

			if (HasFatalFailure()) {
				return false;
			}

			if (until && until()) {
				return true;
			}
		}

		return !until || until();
	}

	void silence(uint64_t duration_us) { stream({}, 0, duration_us); }

	// The last input_rc published since the previous call; false when none was.
	bool latest_rc(input_rc_s *rc)
	{
		bool any = false;

		while (_input_rc_sub.update(rc)) {
			any = true;
		}

		return any;
	}

	// How often text was logged so far.
	size_t logged(const std::string &text)
	{
		log_message_s log;

		while (_log_sub.update(&log)) {
			_log_text += log.text;
			_log_text += "\n";
		}

		size_t count = 0;

		for (size_t at = _log_text.find(text); at != std::string::npos; at = _log_text.find(text, at + 1)) {
			count++;
		}

		return count;
	}

	// What the driver sent to the receiver: waits until at least n bytes came (or a deadline).
	Bytes received(size_t n)
	{
		vyr_test::wait_for([&] {
			uint8_t buf[256];
			const ssize_t got = read(_peer, buf, sizeof(buf));

			if (got > 0) {
				_from_driver.insert(_from_driver.end(), buf, buf + got);
			}

			return _from_driver.size() >= n;
		}, 2000);
		Bytes out = _from_driver;
		_from_driver.clear();
		return out;
	}

	int _peer{-1};
	int _port{-1};
	bool _bytes_dropped{false};
	bool _blocking_reads{false};
	hrt_abstime _start{0};
	hrt_abstime _next_cycle{0};
	hrt_abstime _cycle_began{0};
	int64_t _runs{0};
	std::string _log_text;
	Bytes _from_driver;

	vEDO::Subscription _input_rc_sub{ORB_ID(input_rc)};
	vEDO::Subscription _log_sub{ORB_ID(log_message)};
	vEDO::Subscription _ack_sub{ORB_ID(vehicle_command_ack)};
	vEDO::Publication<vehicle_status_s> _status_pub{ORB_ID(vehicle_status)};
};

} // namespace rc_test
