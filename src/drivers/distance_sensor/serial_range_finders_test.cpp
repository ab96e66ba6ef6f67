// The serial range finders and the flow sensor against their device models of the host world on
// a board port (real clock): tfmini, lightware_laser_serial (text and simple serial, its models'
// rates), ulanding_radar and thoneflow follow the world's ground and flow; the commands' texts.
#include <drivers/distance_sensor/test_support/serial_test_bench.hpp>
#include <sim/chips/serial_range_models.hpp>
#include <sim/serial_device.hpp>
#include <sim/world.hpp>
#include <vEDO/topics/distance_sensor.h>
#include <vEDO/topics/sensor_optical_flow.h>

#include <gtest/gtest.h>

#include <functional>
#include <math.h>
#include <string>

// Starts the real drivers through their command entry points on a serial port with a simulated
// sensor attached, then checks what they publish. A test attaches a model to kPort, sets the range
// or flow in the shared world, starts the driver and waits for a record that carries that value,
// so driver, port and parser are tested together. The last two tests attach no sensor and look at
// command status and text instead. Port and world are shared by the tests, so the fixture resets
// the world before and after each one and stops the drivers before it detaches the port.
extern "C" int tfmini_main(int argc, char *argv[]);
extern "C" int lightware_laser_serial_main(int argc, char *argv[]);
extern "C" int ulanding_radar_main(int argc, char *argv[]);
extern "C" int thoneflow_main(int argc, char *argv[]);

namespace
{

using vyr::sim::world;
using vyr_test::run_entry;

class SerialRangeFinders : public vyr_test::SerialTestBench
{
protected:
	SerialRangeFinders() : SerialTestBench(false) {}

	void SetUp() override
	{
		SerialTestBench::SetUp();
		world().reset();
		world().set_noise(false);
		// The result is dropped on purpose: records published before the test must not count as an
		// answer to it.
		take<distance_sensor_s>(_distance_sub);
	}

	void TearDown() override
	{
		// Stops all four, whichever the test used, because a failed ASSERT leaves a test before
		// its own stop. The status is ignored, since stopping a driver that is not running may
		// report an error.
		for (auto entry : {tfmini_main, lightware_laser_serial_main, ulanding_radar_main, thoneflow_main}) {
			run_entry(entry, "driver", "stop");
		}

		vyr::sim::serial_device_detach(kPort);
		world().reset();
		SerialTestBench::TearDown();
	}

	// The first record (within the deadline) that satisfies done; a default record otherwise.
	distance_sensor_s distance_where(const std::function<bool(const distance_sensor_s &)> &done)
	{
		// Stays at its defaults when the deadline passes, so the caller's comparison with the
		// expected distance fails instead of the test hanging.
		distance_sensor_s found{};
		vyr_test::wait_for([&] {
			for (const auto &r : take<distance_sensor_s>(_distance_sub))
			{
				if (done(r)) {
					found = r;
					return true;
				}
			}
			return false;
		});
		return found;
	}

	distance_sensor_s distance_of(float metres)
	{
		// Records that still show an earlier range are passed over, so a test can change the range
		// while the driver runs. The tolerance of 0.1 mm is far below the 1 cm steps of the
		// sensors' data.
		return distance_where([metres](const distance_sensor_s & r) { return fabsf(r.current_distance - metres) < 1e-4f; });
	}

	vEDO::Subscription _distance_sub{ORB_ID(distance_sensor)};
};

TEST_F(SerialRangeFinders, TfminiFollowsTheGround)
{
	vyr::sim::TfminiModel tfmini;
	// Declared after the model, so it is destroyed before the model it points to.
	const vyr::sim::SerialAttachment tfmini_attached(kPort, &tfmini);
	ASSERT_EQ(tfmini_attached.result(), 0);
	ASSERT_EQ(run_entry(tfmini_main, "tfmini", "start -d /dev/ttyS2").status, 0);
	world().set_range(5.f);
	const distance_sensor_s r = distance_of(5.f);
	EXPECT_FLOAT_EQ(r.current_distance, 5.f);
	// Three fields put together: 5 in the lowest bits, 2 from bit 3 and 0x97 from bit 16, which
	// makes 0x970015. The other drivers here differ in the upper field only.
	EXPECT_EQ(r.device_id, 5u | (2u << 3) | (0x97u << 16));
	world().set_range(7.25f);
	EXPECT_FLOAT_EQ(distance_of(7.25f).current_distance, 7.25f);
}

TEST_F(SerialRangeFinders, LightwareSerialAsksAndReadsTheAnswerOfEachModel)
{
	const struct {
		int32_t model;
		bool simple;
		uint32_t baud;
		float min_m, max_m;
		float range;
	} cases[] = {
		{1, false, 9600, 0.3f, 40.f, 12.34f},   // SF02: text at 9600
		{5, false, 115200, 0.2f, 120.f, 3.05f}, // SF11/c
		{6, true, 115200, 0.2f, 50.f, 1.33f},   // SF30/b: simple serial
		{8, false, 115200, 0.2f, 100.f, 20.5f}, // LW20/c: text after "www\r\n"
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.model);
		vyr::sim::LightwareSerialModel sensor(c.simple, c.baud);
		const vyr::sim::SerialAttachment sensor_attached(kPort, &sensor);
		ASSERT_EQ(sensor_attached.result(), 0);
		// Must come before the start command, which reads the model and refuses an unknown one, as
		// the last test shows.
		set_param("SENS_EN_SF0X", c.model);
		world().set_range(c.range);
		ASSERT_EQ(run_entry(lightware_laser_serial_main, "lightware_laser_serial", "start -d /dev/ttyS2").status, 0);
		const distance_sensor_s r = distance_of(c.range);
		EXPECT_FLOAT_EQ(r.current_distance, c.range);
		EXPECT_FLOAT_EQ(r.min_distance, c.min_m);
		EXPECT_FLOAT_EQ(r.max_distance, c.max_m);
		EXPECT_EQ(r.signal_quality, -1);
		EXPECT_EQ(r.device_id, 5u | (2u << 3) | (0x73u << 16));
		vyr_serial_line line{};
		ASSERT_EQ(vyr_serial_port_line(kPort, &line), 0);
		EXPECT_EQ(line.ispeed, c.baud);
		// Shows that the driver asks for its measurements and does not merely listen.
		EXPECT_GT(sensor.requests(), 0u);
		// rfind with position 0 can match only at the very start, so this tests for a prefix. The
		// comparison works both ways: model 8 must send the sequence first, and the other models
		// must not.
		EXPECT_EQ(sensor.heard().rfind("www\r\n", 0) == 0, c.model == 8) << sensor.heard();
		// The driver has to be stopped inside the loop, so that the next case starts it anew with
		// its own model and baud rate.
		EXPECT_EQ(run_entry(lightware_laser_serial_main, "lightware_laser_serial", "stop").status, 0);
	}
}

TEST_F(SerialRangeFinders, UlandingRadarFollowsTheGround)
{
	vyr::sim::UlandingModel radar;
	const vyr::sim::SerialAttachment radar_attached(kPort, &radar);
	ASSERT_EQ(radar_attached.result(), 0);
	world().set_range(7.5f);
	ASSERT_EQ(run_entry(ulanding_radar_main, "ulanding_radar", "start -d /dev/ttyS2").status, 0);
	const distance_sensor_s r = distance_of(7.5f);
	EXPECT_FLOAT_EQ(r.current_distance, 7.5f);
	EXPECT_EQ(r.type, distance_sensor_s::MAV_DISTANCE_SENSOR_RADAR);
	EXPECT_EQ(r.device_id, 5u | (2u << 3) | (0x98u << 16));
	EXPECT_FLOAT_EQ(r.min_distance, 0.315f);
	EXPECT_FLOAT_EQ(r.max_distance, 50.f);
	EXPECT_NE(take_log().find("successfully opened UART port /dev/ttyS2"), std::string::npos);
}

TEST_F(SerialRangeFinders, ThoneflowReadsTheWorldsFlowAndSurface)
{
	vyr::sim::ThoneflowModel flow;
	const vyr::sim::SerialAttachment flow_attached(kPort, &flow);
	ASSERT_EQ(flow_attached.result(), 0);
	vEDO::Subscription sub{ORB_ID(sensor_optical_flow)};
	// Empties the subscription, so that the wait below sees only flow published from here on.
	take<sensor_optical_flow_s>(sub);
	world().set_flow(0.5f, -0.25f);
	world().set_surface(40, 1000.f);
	ASSERT_EQ(run_entry(thoneflow_main, "thoneflow", "-d /dev/ttyS2 start").status, 0);
	sensor_optical_flow_s f{};
	ASSERT_TRUE(vyr_test::wait_for([&] {
		// Keeps the newest record of each look; a timestamp still at 0 means that none has come
		// yet.
		for (const auto &r : take<sensor_optical_flow_s>(sub)) { f = r; }
		return f.timestamp != 0;
	}));
	// One frame of 10.526 ms in counts of 0.00176 rad.
	EXPECT_NEAR(f.pixel_flow[0], 0.5f * 0.010526f, 0.00176f);
	// -0.25 * 0.010526 is about -0.00263 rad, or 1.5 counts, which no whole number of counts can
	// match. A tolerance of one count leaves room for rounding either way.
	EXPECT_NEAR(f.pixel_flow[1], -0.25f * 0.010526f, 0.00176f);
	EXPECT_EQ(f.quality, 40);
}

// What the range finders share: status names the port (where the driver does) and shows the read
// time and the errors under the driver's name, each counter of its kind (time: "elapsed").
TEST_F(SerialRangeFinders, StatusShowsThePortAndTheDriversCounters)
{
	const struct {
		int (*entry)(int, char *[]);
		const char *name;
		bool shows_port;
	} cases[] = {
		{tfmini_main, "tfmini", true},
		{lightware_laser_serial_main, "lightware_laser_serial", true},
		{ulanding_radar_main, "ulanding_radar", false},
	};

	// The counter's line of the status text, empty when there is none.
	const auto line_of = [](const std::string &text, const std::string &counter) {
		const size_t at = text.find(counter + ": ");
		// Without a closing line feed the length becomes huge and substr cuts it at the end of the
		// text.
		return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// No sensor model is attached here: start and status have to succeed without any data
		// arriving.
		ASSERT_EQ(run_entry(c.entry, "driver", "start -d /dev/ttyS2").status, 0);
		const vyr_test::CommandResult r = run_entry(c.entry, "driver", "status");
		EXPECT_EQ(r.status, 0);
		// Joins command output and log, so it does not matter which of the two a driver prints its
		// status to.
		const std::string all = r.out + take_log();
		EXPECT_EQ(all.find("Using port '/dev/ttyS2'") != std::string::npos, c.shows_port) << all;
		const std::string read = line_of(all, std::string(c.name) + ": read");
		const std::string errors = line_of(all, std::string(c.name) + ": com_err");
		EXPECT_NE(read.find("elapsed"), std::string::npos) << all;
		// Also proves that the line exists, since an empty one would pass the check after it.
		EXPECT_NE(errors.find("events"), std::string::npos) << all;
		EXPECT_EQ(errors.find("elapsed"), std::string::npos) << all;
		EXPECT_EQ(run_entry(c.entry, "driver", "stop").status, 0);
	}
}

TEST_F(SerialRangeFinders, TheCommandsTexts)
{
	struct Step {
		int (*entry)(int, char *[]);
		const char *words;
		int status;
		const char *text;
	};
	// The order matters, because each step meets the driver as the previous one left it: status
	// fails before the start, and a second start returns 0 but says that the driver already runs.
	const Step steps[] = {
		{lightware_laser_serial_main, "start", -1, "no device specified"},
		{lightware_laser_serial_main, "status", -1, "driver not running"},
		{lightware_laser_serial_main, "stop", -1, nullptr},
		{ulanding_radar_main, "start", -1, "serial port required"},
		{ulanding_radar_main, "status", -1, "driver not running"},
		{ulanding_radar_main, "start -d /dev/ttyS2", 0, nullptr},
		{ulanding_radar_main, "start -d /dev/ttyS2", 0, "already started"},
		{ulanding_radar_main, "status", 0, "ulanding_radar: com_err"},
		{ulanding_radar_main, "stop", 0, nullptr},
	};

	for (const Step &s : steps) {
		SCOPED_TRACE(s.words);
		const vyr_test::CommandResult r = run_entry(s.entry, "driver", s.words);
		EXPECT_EQ(r.status, s.status);

		if (s.text != nullptr) {
			const std::string all = r.out + take_log();
			EXPECT_NE(all.find(s.text), std::string::npos) << all;
		}
	}

	// 9 is not a model the driver knows, so start must fail and name the value in the log.
	set_param("SENS_EN_SF0X", 9);
	EXPECT_EQ(run_entry(lightware_laser_serial_main, "lightware_laser_serial", "start -d /dev/ttyS2").status, -1);
	EXPECT_NE(take_log().find("invalid HW model 9."), std::string::npos);
}

} // namespace
