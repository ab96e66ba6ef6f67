/*
 * The host world run for a flight controller outside this process (hardware in the loop): the
 * rigid body of sim/vehicle_dynamics.hpp moved by the motor pulses the firmware reports, and the
 * sensor readings the firmware's HIL input takes, made from the same world state (sim/world.hpp)
 * and sensor rules the chip models use.
 *
 * Vehicle and outputs: the world is one of the host world's vehicles (sim/host_airframes.hpp),
 * given at the start: its body, rotors and hover command, and its wiring (which output channel
 * feeds which motor's ESC). Only its motors are driven: a vehicle with control surfaces is not
 * one this world flies (flies_vehicle()). Until the first output report, and while none is fresh
 * (kOutputTimeoutUs, as an ESC that loses its signal), every motor is stopped. The ESCs read the
 * pulses by their own calibration (motor_commands.hpp).
 *
 * Time: the world steps in fixed kStepUs increments up to the time run_until() gives; a host that
 * fell far behind drops the backlog beyond kMaxCatchUpSteps instead of running it in a burst.
 * advance() paces the world by both sides of the loop, as the host clock cannot: it holds the
 * world (its time moves on, the body stays as it is) while the firmware's last output report is
 * more than kOutputsLateUs old, or when the caller itself came more than kPassLateUs late. A
 * loaded host then slows the flight down instead of flying the body on commands the firmware
 * did not give in time, or through readings it never sent.
 *
 * Sensor readings carry seeded noise at levels typical of the board's chips while the world's
 * noise is on (the default): exact repeats would be judged stale by the sensor pipeline.
 *
 * Uses the process's one world (sim::world()): a process runs one HilWorld. Not thread-safe:
 * one thread drives it.
 */
#pragma once

#include <lib/mavlink/mavlink.h>
#include <sim/chip_model.hpp>
#include <sim/host_airframes.hpp>
#include <sim/motor_commands.hpp>
#include <sim/vehicle_dynamics.hpp>

#include <stdint.h>

namespace vyr
{
namespace sim
{

class HilWorld
{
public:
	static constexpr uint64_t kStepUs = 250;
	static constexpr int kMaxCatchUpSteps = 400;
	static constexpr uint64_t kOutputTimeoutUs = 500000;
	static constexpr uint64_t kOutputsLateUs = 10000;
	static constexpr uint64_t kPassLateUs = 8000;
	static constexpr int kMaxChannels = MotorCommands::kMaxChannels;

	static constexpr float kAccelNoise_m_s2 = 0.04f;
	static constexpr float kGyroNoise_rad_s = 0.003f;
	static constexpr float kMagNoise_gauss = 0.002f;
	static constexpr float kPressureNoise_pa = 0.5f;
	static constexpr float kTemperatureNoise_degc = 0.005f;

	/* HIL_SENSOR fields_updated: accelerometer and gyroscope; with them magnetometer and
	 * barometer (absolute pressure, pressure altitude, temperature). A multicopter has no airspeed
	 * sensor. */
	static constexpr uint32_t kInertialFields = 0x3Fu;
	static constexpr uint32_t kSensorFields = 0x1FFu | (1u << 9) | (1u << 11) | (1u << 12);

	/* True for a vehicle this world flies: one without control surfaces. */
	static bool flies_vehicle(const HostVehicle &vehicle) { return vehicle.airframe.surface_count == 0; }

	/* The world at its defaults and the vehicle (one flies_vehicle() takes) at rest on the ground
	 * at the start point, at now_us. */
	HilWorld(uint64_t now_us, const HostVehicle &vehicle);

	int rotor_count() const { return _dynamics.airframe().rotor_count; }
	float hover_command() const { return _dynamics.airframe().hover_command; }

	/* The pulses (us) of output channels 1..count of the main outputs, reported at now_us. */
	void set_outputs(const uint16_t *pulses_us, int count, uint64_t now_us);

	/* Steps the world up to now_us. */
	void run_until(uint64_t now_us);

	/* Steps the world up to now_us, or holds it up to there (see above); pass_late_us is how much
	 * later than planned the caller came. True when the world was held. */
	bool advance(uint64_t now_us, uint64_t pass_late_us);

	/* The motor commands the last step used (VehicleDynamics::kMotorOff for a stopped motor). */
	const float *commands() const { return _applied; }

	/* Every reading at now_us; fields_updated is kSensorFields. */
	mavlink_hil_sensor_t sensor(uint64_t now_us);
	/* The receiver's solution at now_us; time_usec is UTC. */
	mavlink_hil_gps_t gps(uint64_t now_us);

	const BodyState &body() const { return _dynamics.state(); }
	uint64_t time_us() const { return _time_us; }
	/* Steps run so far. */
	uint64_t steps() const { return _steps; }
	/* Time the world was held so far. */
	uint64_t held_us() const { return _held_us; }

private:
	void step();

	VehicleDynamics _dynamics;
	OutputChannel _channels[kMaxChannels] {};
	float _commands[Airframe::kMaxRotors] {};
	float _applied[Airframe::kMaxRotors] {};
	uint64_t _outputs_us{0};
	bool _have_outputs{false};
	uint64_t _time_us;
	uint64_t _steps{0};
	uint64_t _held_us{0};
	ChipModel _noise{"hil"};
};

} // namespace sim
} // namespace vyr
