// The DShot output driver on the host timer models, on the test clock: throttle values on the
// wire through the mixing library, DSHOT_MIN, one bit rate for all groups, 3D scaling and
// reversible motors, shell and vehicle-command DShot commands with their repetitions, the shell's
// give-up, the driver that stops itself without DShot groups, serial ESC telemetry with the test
// playing the ESCs on the port's other end, and bidirectional eRPM through the capture model.

#include "DShot.hpp"

#include <drivers/drv_dshot.h>
#include <lib/parameters/param.h>
#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/actuator_armed.h>
#include <vEDO/topics/actuator_motors.h>
#include <vEDO/topics/actuator_outputs.h>
#include <vEDO/topics/esc_status.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_command_ack.h>
#include <vyr/clock.h>
#include <vyr/dma.h>
#include <vyr/fs.h>
#include <vyr/serial.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <support/command.h>
#include <support/platform_environment.h>
#include <support/test_clock_driver.h>
#include <support/test_params.h>
#include <support/timer_outputs.h>
#include <support/topic_watch.h>
#include <support/wait_for.h>
#include <support/work_queue_probe.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <limits.h>
#include <math.h>
#include <mutex>
#include <stdlib.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" int dshot_main(int argc, char *argv[]);

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

namespace
{

using vyr_test::output_dshot_frame;
using vyr_test::output_timer_view;
using vyr_test::set_param;
using vyr_test::set_params;

constexpr char kTelemetryPort[] = "/dev/ttyS4";

// The 11-bit value of an output's last frame, or -1 without one.
int wire_value(unsigned output)
{
	const int frame = output_dshot_frame(output);
	return frame < 0 ? -1 : frame >> 5;
}

bool wire_telemetry_bit(unsigned output)
{
	const int frame = output_dshot_frame(output);
	return frame >= 0 && ((frame >> 4) & 1);
}

// An ESC telemetry frame with its CRC.
std::vector<uint8_t> esc_frame(int8_t temperature, int16_t voltage, int16_t current, int16_t erpm)
{
	std::vector<uint8_t> f = {
		static_cast<uint8_t>(temperature),
		static_cast<uint8_t>(voltage >> 8), static_cast<uint8_t>(voltage),
		static_cast<uint8_t>(current >> 8), static_cast<uint8_t>(current),
		0, 42,
		static_cast<uint8_t>(erpm >> 8), static_cast<uint8_t>(erpm),
	};
	f.push_back(DShotTelemetry::crc8(f.data(), f.size()));
	return f;
}

// Holds a work queue busy until released.
class QueueBlocker : public vyr::WorkItem
{
public:
	explicit QueueBlocker(const vyr::wq_config_t &config) : WorkItem("queue_blocker", config) {}
	~QueueBlocker() override { release(); }

	void block()
	{
		ScheduleNow();
		std::unique_lock<std::mutex> lock(_mutex);
		_cv.wait(lock, [this] { return _running; });
	}

	void release()
	{
		std::lock_guard<std::mutex> lock(_mutex);
		_released = true;
		_cv.notify_all();
	}

private:
	void Run() override
	{
		std::unique_lock<std::mutex> lock(_mutex);
		_running = true;
		_cv.notify_all();
		_cv.wait(lock, [this] { return _released; });
	}

	std::mutex _mutex;
	std::condition_variable _cv;
	bool _running{false};
	bool _released{false};
};

class DShotTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		static bool started = false;

		if (!started) {
			ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
			vyr_log_initialize();
			started = true;
		}

		static vyr_test::WorkQueueProbe hp_default{vyr::wq_configurations::hp_default};
		static vyr_test::WorkQueueProbe rate_ctrl{vyr::wq_configurations::rate_ctrl};
		_hp_default = &hp_default;
		_rate_ctrl = &rate_ctrl;
	}

	void SetUp() override
	{
		param_reset_all();
		vyr_test::reset_timer_outputs();
		vyr_test_clock_advance(1000000);
		armed(false);
	}

	void TearDown() override
	{
		if (DShot::get_instance() != nullptr) {
			vyr_test::TestClockDriver clock;
			EXPECT_EQ(command("stop").status, 0);
		}

		param_reset_all();
	}

	static vyr_test::CommandResult command(const char *words)
	{
		return vyr_test::run_entry(dshot_main, "dshot", words);
	}

	void flush()
	{
		ASSERT_TRUE(_hp_default->flush());
		ASSERT_TRUE(_rate_ctrl->flush());
	}

	// Starts the driver; its first cycles (and the move to wq:rate_ctrl) are over on return.
	void start()
	{
		const vyr_test::CommandResult r = command("start");
		ASSERT_EQ(r.status, 0) << r.out;
		ASSERT_NE(DShot::get_instance(), nullptr) << r.out;
		flush();
		flush();
	}

	void advance(uint64_t us)
	{
		vyr_test_clock_advance(us);
		flush();
	}

	void armed(bool is_armed)
	{
		actuator_armed_s a{};
		a.armed = is_armed;
		a.timestamp = hrt_absolute_time();
		_armed_pub.publish(a);
	}

	// One driver cycle with these motor commands.
	void motors(std::initializer_list<float> values, uint16_t reversible = 0)
	{
		actuator_motors_s m{};

		for (float &c : m.control) { c = NAN; }

		int i = 0;

		for (float v : values) { m.control[i++] = v; }

		m.reversible_flags = reversible;
		m.timestamp_sample = hrt_absolute_time();
		m.timestamp = hrt_absolute_time();
		_motors_pub.publish(m);
		flush();
	}

	// Motors 1-4 on outputs 0-3, DShot600 on the two groups holding outputs 0-5.
	static void quad()
	{
		set_params({
			{"PWM_MAIN_TIM0", -3}, {"PWM_MAIN_TIM2", -3},
			{"PWM_MAIN_FUNC1", 101}, {"PWM_MAIN_FUNC2", 102}, {"PWM_MAIN_FUNC3", 103}, {"PWM_MAIN_FUNC4", 104},
		});
	}

	// Changes a parameter with its announcement and lets the driver read it.
	void change(const char *name, float value)
	{
		const param_t handle = param_find(name);

		if (param_type(handle) == PARAM_TYPE_INT32) {
			const int32_t i = static_cast<int32_t>(value);
			ASSERT_EQ(param_set(handle, &i), 0);

		} else {
			ASSERT_EQ(param_set(handle, &value), 0);
		}

		advance(1000000);
	}

	vEDO::Publication<actuator_armed_s> _armed_pub{ORB_ID(actuator_armed)};
	vEDO::Publication<actuator_motors_s> _motors_pub{ORB_ID(actuator_motors)};

	static vyr_test::WorkQueueProbe *_hp_default;
	static vyr_test::WorkQueueProbe *_rate_ctrl;
};

vyr_test::WorkQueueProbe *DShotTest::_hp_default = nullptr;
vyr_test::WorkQueueProbe *DShotTest::_rate_ctrl = nullptr;

TEST_F(DShotTest, ThrottleOnTheWire)
{
	quad();
	start();

	const vyr_test::CommandResult status = command("status");

	for (const char *line : {"INFO  [dshot] Outputs initialized: yes\n", "INFO  [dshot] Outputs used: 0x3f\n",
				 "INFO  [dshot] Outputs on: yes\n", "INFO  [mixer_module] Switched to rate_ctrl work queue\n",
				 "Channel 0: func: 101, value: 0, failsafe: 0, disarmed: 0, min: 109, max: 1999"}) {
		EXPECT_NE(status.out.find(line), std::string::npos) << line << "\n--- status ---\n" << status.out;
	}

	EXPECT_NEAR(output_timer_view(0).count_hz, 12e6, 1e-3) << "DShot600: 20 counts per bit";

	armed(true);
	motors({0.5f, 1.f, 0.f, NAN});
	EXPECT_EQ(wire_value(0), 1102) << "channel value 1054 + 48";
	EXPECT_EQ(wire_value(1), 2047);
	EXPECT_EQ(wire_value(2), 157) << "the minimum 109 + 48";
	EXPECT_EQ(wire_value(3), 0) << "stopped";
	EXPECT_EQ(wire_value(4), 0) << "no function: stop";

	vEDO::Subscription outputs_sub{ORB_ID(actuator_outputs), 0};
	actuator_outputs_s outputs{};
	ASSERT_TRUE(outputs_sub.copy(&outputs));
	EXPECT_EQ(outputs.output[0], 1054.f) << "actuator_outputs carries the channel value";

	struct Case {
		float dshot_min;
		float motor;
		int expected;
	};
	const Case cases[] = {
		{0.f, 0.f, 49},      // minimum 1
		{0.f, 1.f, 2047},
		{1.f, 0.f, 2047},    // minimum 1999
		{0.2f, 0.f, 447},    // trunc(0.2 x 1999) = 399
	};

	for (const Case &c : cases) {
		SCOPED_TRACE("DSHOT_MIN " + std::to_string(c.dshot_min));
		change("DSHOT_MIN", c.dshot_min);
		motors({c.motor});
		EXPECT_EQ(wire_value(0), c.expected);
	}

	armed(false);
	motors({1.f});
	EXPECT_EQ(wire_value(0), 0) << "disarmed: stop";
}

TEST_F(DShotTest, OneBitRateForAllGroups)
{
	set_params({{"PWM_MAIN_TIM0", -4}, {"PWM_MAIN_TIM1", -5}, {"PWM_MAIN_TIM2", -3}, {"PWM_MAIN_FUNC1", 101}});
	vyr_test::LogLines log;
	start();

	EXPECT_TRUE(log.contains("Only supporting a single frequency, adjusting param PWM_MAIN_TIM1")) << log.text();
	EXPECT_TRUE(log.contains("Only supporting a single frequency, adjusting param PWM_MAIN_TIM2")) << log.text();
	int32_t value = 0;
	param_get(param_find("PWM_MAIN_TIM2"), &value);
	EXPECT_EQ(value, -4);
	param_get(param_find("PWM_MAIN_TIM1"), &value);
	EXPECT_EQ(value, -4);

	motors({0.f});

	for (unsigned output : {0u, 2u, 6u}) {
		EXPECT_NEAR(output_timer_view(output).count_hz, 6e6, 1e-3) << "output " << output << " at DShot300";
	}
}

TEST_F(DShotTest, ThreeDScalingAndReversibleMotors)
{
	quad();
	set_param("DSHOT_3D_ENABLE", 1);
	start();
	armed(true);

	// Channel value 1500 (1391 steps above the minimum 109): the upper direction.
	motors({1391.f / 1890.f});
	EXPECT_EQ(wire_value(0), 1575);

	// Without 3D, a reversible motor still gets it, from a minimum of 1.
	armed(false);
	change("DSHOT_3D_ENABLE", 0);
	motors({0.f, 0.f}, 1u << 1); // the reversible flag is taken while disarmed
	motors({0.f, 0.f}, 1u << 1);
	armed(true);

	struct Case {
		float motor;
		int expected;
	};
	const Case cases[] = {
		{-1.f, 1046},  // channel value 1: full speed in the lower direction
		{0.f, 1102},   // channel value 1000: slowest in the upper direction
		{1.f, 2047},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.motor);
		motors({0.5f, c.motor}, 1u << 1);
		EXPECT_EQ(wire_value(1), c.expected);
		EXPECT_EQ(wire_value(0), 1102) << "the other motor: plain scaling";
	}
}

// Runs the shell verb in a thread while the test drives cycles 1 ms apart; the frames of
// `output` per cycle until the verb has returned (the driver has taken the command) and then
// `cycles` cycles more. The shell's thread may post the command only after many cycles on a
// loaded host: the cycles that must carry it are counted from when it was taken.
std::vector<int> frames_during(DShotTest &test, const char *words, unsigned output, int cycles,
			       const std::function<void()> &cycle)
{
	std::atomic<bool> done{false};
	vyr_test::CommandResult result{};
	std::thread shell([&] {
		result = vyr_test::run_entry(dshot_main, "dshot", words);
		done = true;
	});
	std::vector<int> frames;
	int after = 0;

	while (after < cycles) {
		const bool taken = done.load();
		vyr_test_clock_advance(1000);
		cycle();
		frames.push_back(output_dshot_frame(output));
		after += taken ? 1 : 0;
	}

	shell.join();
	EXPECT_EQ(result.status, 0) << result.out;
	return frames;
}

// Frames carrying a command (value below 48, telemetry bit set) of the given value.
int count_command(const std::vector<int> &frames, int command)
{
	int n = 0;

	for (int f : frames) {
		n += (f >= 0 && (f >> 5) == command && ((f >> 4) & 1)) ? 1 : 0;
	}

	return n;
}

TEST_F(DShotTest, ShellCommandsWithRepetitions)
{
	quad();
	set_param("PWM_MAIN_TIM1", -3); // outputs 6-9 too
	start();
	auto cycle = [this] { motors({NAN}); };

	const std::vector<int> reverse = frames_during(*this, "reverse -m 2", 1, 30, cycle);
	EXPECT_EQ(count_command(reverse, DShot_cmd_spin_direction_2), 10);
	EXPECT_EQ(reverse.back(), 0) << "then stop frames again";
	EXPECT_EQ(wire_value(0), 0) << "another motor is not addressed";

	// Without -m: channels 1-8 (outputs 0-7) only, once.
	std::vector<std::vector<int>> beeps;

	for (unsigned output : {0u, 5u, 7u, 8u}) {
		beeps.push_back(frames_during(*this, "beep1", output, 5, cycle));
	}

	EXPECT_EQ(count_command(beeps[0], DShot_cmd_beacon1), 1);
	EXPECT_EQ(count_command(beeps[1], DShot_cmd_beacon1), 1) << "a channel without function gets it too";
	EXPECT_EQ(count_command(beeps[2], DShot_cmd_beacon1), 1);
	EXPECT_EQ(count_command(beeps[3], DShot_cmd_beacon1), 0) << "the ninth channel cannot be addressed";

	// A spinning motor does not get the command (its repetitions pass).
	armed(true);
	const std::vector<int> spinning = frames_during(*this, "normal -m 1", 0, 20, [this] { motors({0.5f}); });
	EXPECT_EQ(count_command(spinning, DShot_cmd_spin_direction_1), 0);
	EXPECT_EQ(spinning.back() >> 5, 1102);
}

TEST_F(DShotTest, ShellGivesUpWhenTheDriverDoesNotTakeTheCommand)
{
	quad();
	start();
	QueueBlocker blocker{vyr::wq_configurations::rate_ctrl};
	blocker.block();
	vyr_test::CommandResult result{};

	{
		vyr_test::TestClockDriver clock;
		result = command("beep2");
	}

	blocker.release();
	flush();
	EXPECT_EQ(result.status, 0);
	EXPECT_NE(result.out.find("WARN  [dshot] DShot command timeout!\n"), std::string::npos) << result.out;

	// The driver goes on, and the abandoned command is not sent.
	motors({NAN});
	motors({NAN});
	EXPECT_EQ(wire_value(0), 0);
}

TEST_F(DShotTest, ConfigureActuatorCommand)
{
	quad();
	start();
	vEDO::Publication<vehicle_command_s> command_pub{ORB_ID(vehicle_command)};
	vEDO::Subscription ack_sub{ORB_ID(vehicle_command_ack)};
	vyr_test::LogLines log;
	vehicle_command_ack_s earlier;

	while (ack_sub.update(&earlier)) {} // acknowledgements of an earlier round

	auto send = [&](float action, double motor) {
		vehicle_command_s c{};
		c.command = vehicle_command_s::VEHICLE_CMD_CONFIGURE_ACTUATOR;
		c.param1 = action;
		c.param5 = motor;
		c.source_system = 255;
		c.source_component = 190;
		c.timestamp = hrt_absolute_time();
		command_pub.publish(c);
	};

	auto ack = [&]() {
		vehicle_command_ack_s a{};
		EXPECT_TRUE(ack_sub.update(&a));
		EXPECT_EQ(a.command, vehicle_command_s::VEHICLE_CMD_CONFIGURE_ACTUATOR);
		EXPECT_EQ(a.target_system, 255);
		EXPECT_EQ(a.target_component, 190);
		return a.result;
	};

	// Motor 2 (output 1), spin direction 2: 10 times, then save 10 times.
	send(5.f, 2.0);
	std::vector<int> frames;

	for (int i = 0; i < 25; i++) {
		motors({NAN});
		frames.push_back(output_dshot_frame(1));
	}

	EXPECT_EQ(ack(), vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED);
	EXPECT_EQ(count_command(frames, DShot_cmd_spin_direction_2), 10);
	EXPECT_EQ(count_command(frames, DShot_cmd_save_settings), 10);
	EXPECT_EQ(frames.back(), 0);

	// The function code form (1000 + 103) addresses motor 3 (output 2).
	send(1.f, 1103.0);
	motors({NAN}); // the command is read after this cycle's frames went out
	motors({NAN});
	EXPECT_EQ(ack(), vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED);
	EXPECT_EQ(wire_value(2), DShot_cmd_beacon1);

	for (int i = 0; i < 25; i++) {
		motors({NAN});
	}

	send(7.f, 1.0);
	motors({NAN});
	EXPECT_EQ(ack(), vehicle_command_ack_s::VEHICLE_CMD_RESULT_UNSUPPORTED);
	EXPECT_TRUE(log.contains("unknown command: 7")) << log.text();

	send(1.f, 7.0); // motor 7 is on no channel
	motors({NAN});
	EXPECT_EQ(ack(), vehicle_command_ack_s::VEHICLE_CMD_RESULT_UNSUPPORTED);
	EXPECT_EQ(wire_value(0), 0);
}

TEST_F(DShotTest, StopsItselfWithoutDshotGroups)
{
	set_param("PWM_MAIN_FUNC1", 101); // every group at its default: PWM
	const vyr_test::CommandResult r = command("start");
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(DShot::get_instance(), nullptr) << "gone before start returned";

	// The PWM driver, started next, gets actuator_outputs instance 0.
	vEDO::PublicationMulti<actuator_outputs_s> next_driver{ORB_ID(actuator_outputs)};
	EXPECT_EQ(next_driver.get_instance(), 0);

	for (unsigned output = 0; output < 12; output++) {
		EXPECT_EQ(io_timer_get_channel_mode(output), IOTimerChanMode_NotUsed) << output;
	}

	const vyr_test::CommandResult reverse = command("reverse");
	EXPECT_EQ(reverse.status, -1);
	EXPECT_NE(reverse.out.find("ERROR [dshot] module not running\n"), std::string::npos) << reverse.out;

	const vyr_test::CommandResult bad_flag = command("beep1 -q");
	EXPECT_NE(bad_flag.out.find("unrecognized flag"), std::string::npos) << bad_flag.out;
}

class DShotTelemetryTest : public DShotTest
{
protected:
	static void SetUpTestSuite()
	{
		DShotTest::SetUpTestSuite();
		char folder[] = "/tmp/vyr_dshot_XXXXXX";
		ASSERT_NE(mkdtemp(folder), nullptr);
		char real[PATH_MAX];
		ASSERT_NE(realpath(folder, real), nullptr);
		_root = real;
		ASSERT_EQ(vyr_fs_set_root(_root.c_str()), 0);
		ASSERT_EQ(vyr_serial_port_create(kTelemetryPort), 0);
	}

	static void TearDownTestSuite()
	{
		vyr_serial_port_remove(kTelemetryPort);
		vyr_fs_set_root(nullptr);
		std::error_code ec;
		std::filesystem::remove_all(_root, ec);
	}

	void SetUp() override
	{
		DShotTest::SetUp();
		_esc = open((_root + kTelemetryPort).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
		ASSERT_GE(_esc, 0);
		_port = vyr_open(kTelemetryPort, O_RDWR | O_NONBLOCK); // only to see what waits at the port
		ASSERT_GE(_port, 0);
		// Nothing of an earlier test's ESCs is left on the line.
		vyr_tcflush(_port, TCIOFLUSH);
		tcflush(_esc, TCIOFLUSH);
	}

	void TearDown() override
	{
		DShotTest::TearDown();
		close(_esc);
		vyr_close(_port);
	}

	int pending()
	{
		int n = -1;
		vyr_ioctl(_port, FIONREAD, reinterpret_cast<unsigned long>(&n));
		return n;
	}

	// The ESC sends a frame; it waits at the port on return.
	void send(const std::vector<uint8_t> &frame)
	{
		const int before = pending();
		ASSERT_EQ(write(_esc, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
		ASSERT_TRUE(vyr_test::wait_for([&] { return pending() >= before + static_cast<int>(frame.size()); }));
	}

	// One cycle; the ESC whose channel asked answers (unless answer is false), as after a
	// frame: the driver reads it in its next cycle.
	void cycle_with_escs(bool answer = true)
	{
		motors({NAN});

		for (unsigned output = 0; output < 4; output++) {
			if (wire_telemetry_bit(output)) {
				_asked.push_back(static_cast<int>(output));

				if (answer) {
					send(esc_frame(static_cast<int8_t>(30 + output), static_cast<int16_t>(1600 + output),
						       static_cast<int16_t>(250 * (output + 1)), static_cast<int16_t>(70 * (output + 1))));
				}
			}
		}

		vyr_test_clock_advance(1000);
	}

	static std::string _root;
	int _esc{-1};
	int _port{-1};
	std::vector<int> _asked;
};

std::string DShotTelemetryTest::_root;

TEST_F(DShotTelemetryTest, Crc8KnownVector)
{
	const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
	EXPECT_EQ(DShotTelemetry::crc8(check, sizeof(check)), 0xf4);
}

TEST_F(DShotTelemetryTest, EscsAnswerInTurn)
{
	quad();
	// Before the driver runs: the request waits for it.
	ASSERT_EQ(command("telemetry -d /dev/ttyS4").status, 0);
	start();
	vEDO::Subscription esc_sub{ORB_ID(esc_status)};

	// An answer is read in the cycle after its request, the next request goes out in the cycle
	// after that: one motor every second cycle.
	for (int i = 0; i < 24; i++) {
		cycle_with_escs();
	}

	ASSERT_GE(_asked.size(), 11u);

	for (size_t i = 1; i < _asked.size(); i++) {
		EXPECT_EQ(_asked[i], (_asked[i - 1] + 1) % 4) << "request " << i;
	}

	esc_status_s esc{};
	ASSERT_TRUE(esc_sub.update(&esc)) << "published once a round over the motors completed";
	EXPECT_EQ(esc.esc_count, 4);
	EXPECT_EQ(esc.esc_connectiontype, esc_status_s::ESC_CONNECTION_TYPE_DSHOT);
	EXPECT_EQ(esc.esc_online_flags, 0x0f);

	for (int m = 0; m < 4; m++) {
		SCOPED_TRACE("motor " + std::to_string(m));
		EXPECT_EQ(esc.esc[m].esc_rpm, 70 * (m + 1) * 100 / 7) << "eRPM x 100 / (14 poles / 2)";
		EXPECT_FLOAT_EQ(esc.esc[m].esc_voltage, (1600 + m) * 0.01f);
		EXPECT_FLOAT_EQ(esc.esc[m].esc_current, 2.5f * (m + 1));
		EXPECT_FLOAT_EQ(esc.esc[m].esc_temperature, 30.f + m);
		EXPECT_EQ(esc.esc[m].actuator_function, 101 + m);
	}

	// A corrupted frame counts as a checksum error; the next motor is asked.
	int asked = -1;

	for (int i = 0; i < 3 && asked < 0; i++) {
		motors({NAN});

		for (unsigned output = 0; output < 4; output++) {
			asked = wire_telemetry_bit(output) ? static_cast<int>(output) : asked;
		}
	}

	ASSERT_GE(asked, 0);
	std::vector<uint8_t> bad = esc_frame(1, 2, 3, 4);
	bad[9] ^= 0xff;
	send(bad);
	vyr_test_clock_advance(1000);
	motors({NAN});
	motors({NAN});
	EXPECT_TRUE(wire_telemetry_bit(static_cast<unsigned>((asked + 1) % 4)));

	const vyr_test::CommandResult status = command("status");

	for (const char *line : {"INFO  [dshot] telemetry on: /dev/ttyS4\n", "INFO  [dshot] Number of CRC errors: 1\n",
				 "INFO  [dshot] Number of timeouts: 0\n"}) {
		EXPECT_NE(status.out.find(line), std::string::npos) << line << "\n--- status ---\n" << status.out;
	}
}

TEST_F(DShotTelemetryTest, SilentEscsTimeOutEvery30MsAndTheRoundGoesOn)
{
	quad();
	start();
	ASSERT_EQ(command("telemetry -d /dev/ttyS4").status, 0);
	motors({NAN}); // takes the request

	// 1 ms cycles: a request is given up after more than 30 ms; the next starts one cycle later.
	for (int i = 0; i < 320; i++) {
		cycle_with_escs(false);
	}

	std::vector<int> distinct;

	for (int a : _asked) {
		if (distinct.empty() || distinct.back() != a) {
			distinct.push_back(a);
		}
	}

	ASSERT_GE(distinct.size(), 9u);

	for (size_t i = 1; i < distinct.size(); i++) {
		EXPECT_EQ(distinct[i], (distinct[i - 1] + 1) % 4);
	}

	const vyr_test::CommandResult status = command("status");
	const size_t at = status.out.find("Number of timeouts: ");
	ASSERT_NE(at, std::string::npos) << status.out;
	const int timeouts = atoi(status.out.c_str() + at + 20);
	EXPECT_GE(timeouts, 9);
	EXPECT_LE(timeouts, 10);
	EXPECT_NE(status.out.find("Number of successful ESC frames: 0"), std::string::npos) << status.out;
}

TEST_F(DShotTest, BidirectionalErpmFromTheCaptureBuffers)
{
	set_params({{"PWM_MAIN_TIM0", -3}, {"PWM_MAIN_FUNC1", 101}, {"PWM_MAIN_FUNC2", 102}, {"DSHOT_BIDIR_EN", 1}});
	start();
	vEDO::Subscription esc_sub{ORB_ID(esc_status)};

	// The ESC on each output in turn answers its frame: period 100 us on output 0, 1000 us on
	// output 1.
	const std::vector<uint16_t> answers[2] = {vyr_test::bdshot_esc_answer(0x064d), vyr_test::bdshot_esc_answer(0x3f47)};

	for (int frame = 0; frame < 6; frame++) {
		motors({NAN});
		ASSERT_EQ(vyr_dma_model_complete(VYR_DMAMUX1_TIM3_UP), 0) << "frame " << frame;
		const vyr_tim_view v = output_timer_view(0);
		const unsigned listening = v.ch[2].ccs == 1 ? 0 : 1; // timer channel 3 is output 0
		const unsigned timer_channel = timer_io_channels[listening].timer_channel;
		const std::vector<uint16_t> &answer = answers[listening];
		ASSERT_EQ(vyr_tim_model_esc_reply(VYR_TIM3_BASE, timer_channel, answer.data(), answer.size()), 0);
		vyr_test_clock_advance(66); // decoded 16000000 / 600000 + 40 us after the frame
	}

	esc_status_s esc{};
	ASSERT_TRUE(esc_sub.update(&esc));
	EXPECT_EQ(esc.esc_count, 2);
	EXPECT_EQ(esc.esc_connectiontype, esc_status_s::ESC_CONNECTION_TYPE_DSHOT);
	EXPECT_EQ(esc.esc_online_flags, 0x03);
	EXPECT_EQ(esc.esc[0].esc_rpm, 6000 * 100 / 7);
	EXPECT_EQ(esc.esc[1].esc_rpm, 600 * 100 / 7);
	EXPECT_EQ(esc.esc[0].actuator_function, 101);

	const vyr_test::CommandResult status = command("status");
	EXPECT_NE(status.out.find("INFO  [dshot] dshot driver stats:\n"), std::string::npos) << status.out;
	EXPECT_NE(status.out.find("dshot: bdshot rpm: "), std::string::npos) << status.out;
}

} // namespace
