/*
 * The world of a hardware-in-the-loop run (see hil_world.hpp).
 */
#include "hil_world.hpp"

#include <sim/chips/gnss_sky.hpp>
#include <sim/world.hpp>
#include <vyr/bus_model.h>

#include <math.h>

namespace vyr
{
namespace sim
{
namespace
{
constexpr float kStep_s = static_cast<float>(HilWorld::kStepUs) * 1e-6f;

int32_t scaled(double value, double scale)
{
	// No clamp here, so the product must fit 32 bits: 180 degrees at 1e7 is 1.8e9, below the limit
	// of about 2.147e9.
	return static_cast<int32_t>(llround(value * scale));
}

uint16_t scaled_u16(float value, float scale)
{
	const float v = value * scale;
	// Clamped before the cast, since an out-of-range value would not survive it: 700 m/s at 100
	// gives 70000, sent as 65535.
	return v <= 0.f ? 0 : (v >= 65535.f ? 65535 : static_cast<uint16_t>(lroundf(v)));
}

int16_t scaled_i16(float value, float scale)
{
	const float v = value * scale;
	return v <= -32768.f ? -32768 : (v >= 32767.f ? 32767 : static_cast<int16_t>(lroundf(v)));
}
} // namespace

// Before C++17, a constexpr member bound to a reference (as gtest comparisons do) needs a
// definition like these to link.
constexpr uint64_t HilWorld::kStepUs;
constexpr int HilWorld::kMaxCatchUpSteps;
constexpr uint64_t HilWorld::kOutputTimeoutUs;
constexpr uint64_t HilWorld::kOutputsLateUs;
constexpr uint64_t HilWorld::kPassLateUs;
constexpr uint32_t HilWorld::kInertialFields;
constexpr uint32_t HilWorld::kSensorFields;

HilWorld::HilWorld(uint64_t now_us, const HostVehicle &vehicle) : _time_us(now_us)
{
	// The world is shared by the whole process, so state left by an earlier HilWorld is cleared
	// first.
	world().reset();
	world().set_dynamic(true);

	for (int i = 0; i < Airframe::kMaxRotors; i++) {
		_commands[i] = VehicleDynamics::kMotorOff;
		_applied[i] = VehicleDynamics::kMotorOff;
	}

	_dynamics.set_airframe(vehicle.airframe);

	for (int c = 0; c < kMaxChannels; c++) {
		_channels[c] = vehicle.outputs[c];
	}
}

void HilWorld::set_outputs(const uint16_t *pulses_us, int count, uint64_t now_us)
{
	// Start from all stopped: a motor whose channel is not in this report must not keep its
	// previous command.
	for (int i = 0; i < Airframe::kMaxRotors; i++) {
		_commands[i] = VehicleDynamics::kMotorOff;
	}

	for (int c = 0; c < count && c < kMaxChannels; c++) {
		const OutputChannel &ch = _channels[c];

		// Channels without a valid motor index are skipped. With channel 3 wired to motor index 0,
		// a 1250 us pulse there sets _commands[0] to 0.25.
		if (ch.motor >= 0 && ch.motor < Airframe::kMaxRotors) {
			_commands[ch.motor] = esc_command(static_cast<float>(pulses_us[c]));
		}
	}

	_outputs_us = now_us;
	_have_outputs = true;
}

void HilWorld::step()
{
	// Compared as a sum because a report can be stamped later than the world's time, where an
	// unsigned difference would wrap. A report exactly 500000 us old is already stale.
	const bool fresh = _have_outputs && _time_us < _outputs_us + kOutputTimeoutUs;

	for (int i = 0; i < Airframe::kMaxRotors; i++) {
		_applied[i] = fresh ? _commands[i] : VehicleDynamics::kMotorOff;
	}

	const WorldState s = world().state();
	_dynamics.step(kStep_s, _applied, s.wind_ned_m_s);
	const BodyState &b = _dynamics.state();
	world().set_body(b.position_ned_m, b.velocity_ned_m_s, b.attitude, b.rate_rad_s, b.specific_force_m_s2,
			 b.motor_rad_s, _dynamics.airframe().rotor_count);
}

void HilWorld::run_until(uint64_t now_us)
{
	int steps = 0;

	while (_time_us + kStepUs <= now_us) {
		// 400 steps of 250 us cover 100 ms; only a longer gap reaches the jump, which also moves
		// the step grid to now_us.
		if (steps++ >= kMaxCatchUpSteps) {
			// Too far behind (a stalled host): drop the backlog rather than run the world in a
			// burst the firmware never saw.
			_time_us = now_us;
			break;
		}

		_time_us += kStepUs;
		_steps++;
		step();
	}
}

// Both limits are inclusive: a report 10000 us old still runs the world, one of 12000 us holds it.
bool HilWorld::advance(uint64_t now_us, uint64_t pass_late_us)
{
	// Before the first report the motors are stopped whatever the pacing: nothing to hold.
	const bool outputs_late = _have_outputs && now_us > _outputs_us + kOutputsLateUs;

	if (!outputs_late && pass_late_us <= kPassLateUs) {
		run_until(now_us);
		return false;
	}

	// Whole steps only, so that the steps keep their grid.
	if (_time_us + kStepUs <= now_us) {
		// The division drops the partial step: 10100 us behind holds 10000 and leaves 100 for a
		// later call.
		const uint64_t held = (now_us - _time_us) / kStepUs * kStepUs;
		// Moving the time without step() keeps the body frozen and stops a later run_until() from
		// catching up the held span.
		_time_us += held;
		_held_us += held;
	}

	return true;
}

mavlink_hil_sensor_t HilWorld::sensor(uint64_t now_us)
{
	// Kept until return, so no bus model callback runs between the state copy and the last noise
	// draw.
	BusModelLock lock;
	const WorldState w = world().state();
	const matrix::Vector3f rate = World::rate_at(w, now_us);

	mavlink_hil_sensor_t m{};
	m.time_usec = now_us;
	m.xacc = w.specific_force_m_s2(0) + _noise.sensor_noise(w, kAccelNoise_m_s2);
	m.yacc = w.specific_force_m_s2(1) + _noise.sensor_noise(w, kAccelNoise_m_s2);
	m.zacc = w.specific_force_m_s2(2) + _noise.sensor_noise(w, kAccelNoise_m_s2);
	m.xgyro = rate(0) + _noise.sensor_noise(w, kGyroNoise_rad_s);
	m.ygyro = rate(1) + _noise.sensor_noise(w, kGyroNoise_rad_s);
	m.zgyro = rate(2) + _noise.sensor_noise(w, kGyroNoise_rad_s);
	m.xmag = w.field_gauss(0) + _noise.sensor_noise(w, kMagNoise_gauss);
	m.ymag = w.field_gauss(1) + _noise.sensor_noise(w, kMagNoise_gauss);
	m.zmag = w.field_gauss(2) + _noise.sensor_noise(w, kMagNoise_gauss);
	// Noise is added in pascals, before the conversion: 0.5 Pa becomes 0.005 hPa.
	m.abs_pressure = (w.static_pressure_pa + _noise.sensor_noise(w, kPressureNoise_pa)) * 0.01f; // hPa
	// Filled in, but its bit (10) is clear in kSensorFields, so the receiver is told it was not
	// updated.
	m.diff_pressure = w.diff_pressure_pa * 0.01f;
	m.pressure_alt = w.altitude_m;
	m.temperature = w.temperature_degc + _noise.sensor_noise(w, kTemperatureNoise_degc);
	m.fields_updated = kSensorFields;
	return m;
}

mavlink_hil_gps_t HilWorld::gps(uint64_t now_us)
{
	BusModelLock lock;
	const WorldState w = world().state();
	const GnssSolution s = gnss_solution(w, now_us, true, _noise);

	mavlink_hil_gps_t m{};
	// A negative UTC is sent as 0; cast directly it would wrap to a huge time.
	m.time_usec = s.utc_us < 0 ? 0 : static_cast<uint64_t>(s.utc_us);
	m.lat = scaled(s.latitude_deg, 1e7);
	m.lon = scaled(s.longitude_deg, 1e7);
	m.alt = scaled(s.altitude_msl_m, 1e3);
	m.eph = scaled_u16(s.eph_m, 100.f);
	m.epv = scaled_u16(s.epv_m, 100.f);
	m.vel = scaled_u16(s.ground_speed_m_s, 100.f);
	m.vn = scaled_i16(s.vel_n_m_s, 100.f);
	m.ve = scaled_i16(s.vel_e_m_s, 100.f);
	m.vd = scaled_i16(s.vel_d_m_s, 100.f);
	m.cog = scaled_u16(s.course_deg, 100.f);
	m.fix_type = s.fix_type;
	m.satellites_visible = s.satellites;
	return m;
}

} // namespace sim
} // namespace vyr
