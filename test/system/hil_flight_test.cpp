// The hover of the default airframe in hardware-in-the-loop mode: the firmware started with
// SYS_HITL 1 takes its sensors from the HIL simulator (build/host/hil_sim) on the USB link's
// pseudo-terminal and drives the simulator's motors. The simulator is a process of its own, which
// the lockstep clock cannot pace: both run on the host's clock, and the simulator holds its world
// while either side falls behind, so a busy host slows the flight rather than spoil it.
#include "flight_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctype.h>
#include <memory>
#include <signal.h>
#include <string>

namespace
{

using vyr_test::FirmwareProcess;
using vyr_test::FlightSession;
using vyr_test::GeoPosition;
using vyr_test::HoverCheck;
using vyr_test::Record;
using vyr_test::ned_between;

// The ids the link gives the simulated sensors: bus type SIMULATION, bus 1, an address and a
// device type each.
constexpr long long kSimulatedImuId = 1310988;
constexpr long long kSimulatedMagId = 197388;
constexpr long long kSimulatedBaroId = 6620172;

class SystemFlightHil : public FlightSession
{
protected:
	SystemFlightHil()
	{
		_real_time = true;
		// The firmware's own world only stands by: no chip driver reads it.
		_options.clear();
		// The hover's length is checked by the lockstep flight; here each second is one of the
		// host, and 10 s of holding the point within 1 m on the simulator's sensors show that
		// they and the motors' outputs close the loop.
		_hover_s = 10.0;
	}

	std::string config_lines() const override { return FlightSession::config_lines() + "param set SYS_HITL 1\n"; }

	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(FlightSession::SetUp());
		_sim = std::make_unique<FirmwareProcess>(
			       std::vector<std::string> {VYR_HIL_SIM_PATH, "--port", _root.path() + "/dev/ttyACM0", "--vehicle", "quad_x"});
		ASSERT_TRUE(_sim->started());
		// Connected once the USB link is up: the world is the default airframe's quadcopter.
		ASSERT_NE(_sim->wait_for("hil_sim: airframe: 4 rotors", kTimeoutMs), std::string::npos) << _sim->output();
	}

	void TearDown() override
	{
		if (_sim) {
			printf("%s", sim_status().c_str());
			kill(_sim->pid(), SIGTERM);
			EXPECT_EQ(_sim->wait_exit(kTimeoutMs), 0) << _sim->output();
			_sim.reset();
		}

		FlightSession::TearDown();
	}

	/* What the simulator's status command printed. */
	std::string sim_status()
	{
		const size_t from = _sim->output().size();
		_sim->send("status\n");
		const size_t motors = _sim->wait_for("motors:", kTimeoutMs, from);

		if (motors == std::string::npos || _sim->wait_for("\n", kTimeoutMs, motors) == std::string::npos) {
			ADD_FAILURE() << "no status from the simulator\n" << _sim->output().substr(from);
			return "";
		}

		const size_t start = _sim->output().find("hil_sim status", from);
		return _sim->output().substr(start, _sim->output().find('\n', motors) + 1 - start);
	}

	/* The truth is the simulator's world. */
	GeoPosition truth() override { return vyr_test::world_position(sim_status()); }

	/* The simulated sensors come over the link; nothing to calibrate in this mode. Waits until
	 * each of them has published. */
	void prepare_sensors() override
	{
		const struct {
			const char *topic;
			long long id;
		} sensors[] = {
			{"sensor_accel", kSimulatedImuId},
			{"sensor_gyro", kSimulatedImuId},
			{"sensor_mag", kSimulatedMagId},
			{"sensor_baro", kSimulatedBaroId},
		};

		for (const auto &s : sensors) {
			const Record r = poll(s.topic, 0, [](const Record & rec) { return rec.integer("device_id") != 0; });
			ASSERT_EQ(r.integer("device_id"), s.id) << s.topic;
		}
	}

	std::unique_ptr<FirmwareProcess> _sim;
};

TEST_F(SystemFlightHil, HoversOnTheSimulatorsSensorsThenLandsAndDisarms)
{
	make_ready_to_fly();
	const GeoPosition ground = truth();
	ASSERT_TRUE(ground.valid()) << sim_status();

	// Only the simulated sensors: one instance of each, and no chip driver started.
	for (const char *topic : {"sensor_accel", "sensor_gyro", "sensor_mag", "sensor_baro"}) {
		EXPECT_FALSE(record(topic, 1).found()) << topic;
	}

	for (const char *driver : {"bmi270", "icm20948", "bmp388", "bmp581", "gps"}) {
		std::string out = output_of(std::string(driver) + " status");
		std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
		EXPECT_NE(out.find("not running"), std::string::npos) << driver << "\n" << out;
	}

	HoverCheck hover;
	expect_hover_and_land(ground, &hover);
}

} // namespace
