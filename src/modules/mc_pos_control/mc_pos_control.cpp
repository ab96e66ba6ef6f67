/*
 * The multicopter position control module (see mc_pos_control.hpp).
 */
#define MODULE_NAME "mc_pos_control"

#include "mc_pos_control.hpp"

#include <drivers/drv_hrt.h>
#include <lib/mathlib/math/Functions.hpp>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>
#include <vyr_platform_common/module_usage.h>

#include <float.h>
#include <new>
#include <string.h>

using matrix::Vector2f;
using matrix::Vector3f;

// Runs one position control cycle for each new local position estimate. A cycle refreshes
// parameters, turns the estimate into states, takes the newest trajectory setpoint (a flight
// task's, or one the go-to control has just published), shifts it for estimator resets, passes it
// through the takeoff logic and limits, and publishes a local position and an attitude setpoint. A
// setpoint the controller rejects gives way to the last accepted one, then to a failsafe. The
// steps share the stored setpoint, the velocity filters and the reset counters, so their order
// within the cycle matters.
extern "C" int mc_pos_control_main(int argc, char *argv[]);

namespace
{
// Delay of the wake-up that each cycle re-arms, so Run() still comes round every 100 ms when no
// estimate triggers it.
constexpr uint32_t kBackupIntervalUs = 100000;
// How old the last accepted setpoint may be and still stand in for a rejected one.
constexpr hrt_abstime kLastValidSetpointTimeoutUs = 200000;
constexpr hrt_abstime kWarnIntervalUs = 2000000;
// An offboard setpoint older than this no longer counts as a wish to take off.
constexpr hrt_abstime kOffboardTakeoffTimeoutUs = 1000000;
constexpr float kTiltLimitSlewRate = 0.2f;   // rad/s
constexpr float kTakeoffStatusTiltChange = 0.0001f; // rad
constexpr float kBlindDescentAcceleration = 0.3f; // m/s^2, downwards
constexpr float kGroundContactDownwardAcceleration = 100.f; // m/s^2: keeps the thrust at its minimum

// Linear blend from a at t = 0 to b at t = 1; lerp(1, 15, 0.25) gives 4.5. t is not clamped, so a
// caller has to keep it within 0 to 1 or get a value beyond a or b.
float lerp(float a, float b, float t)
{
	return a * (1.f - t) + b * t;
}
} // namespace

// The vtol flag chooses the attitude setpoint topic once, for the life of the object. Everything
// parameters_update() reads has to be set up before the forced call below.
MulticopterPositionControl::MulticopterPositionControl(bool vtol) :
	ModuleParams(nullptr),
	ScheduledWorkItem(MODULE_NAME, vyr::wq_configurations::nav_and_controllers),
	_vehicle_attitude_setpoint_pub(vtol ? ORB_ID(mc_virtual_attitude_setpoint) : ORB_ID(vehicle_attitude_setpoint)),
	_cycle_perf(perf_alloc(PC_ELAPSED, MODULE_NAME": cycle time"))
{
	// Gives the interval mean a first sample of 10 ms, because the filter setup within
	// parameters_update() divides by that mean.
	_sample_interval_s.update(0.01f);
	// Until the first land detector message comes, the vehicle counts as standing on the ground.
	_vehicle_land_detected.ground_contact = true;
	_vehicle_land_detected.maybe_landed = true;
	_vehicle_land_detected.landed = true;
	_tilt_limit_slew_rate.setSlewRate(kTiltLimitSlewRate);

	// Forced, since the gains and limits are needed at once, whether or not a parameter update is
	// pending.
	parameters_update(true);

	_takeoff_status_pub.advertise();
}

MulticopterPositionControl::~MulticopterPositionControl()
{
	perf_free(_cycle_perf);
}

// Run() is triggered by new local position estimates. The first run is scheduled by hand, as the
// backup wake-up is armed within Run() itself and would otherwise wait for an estimate.
bool MulticopterPositionControl::init()
{
	if (!_local_pos_sub.registerCallback()) {
		VYR_ERR("callback registration failed");
		return false;
	}

	// Starts the interval measurement now; counting from zero would make the first interval as
	// long as the system's uptime.
	_time_stamp_last_loop = hrt_absolute_time();
	ScheduleNow();
	return true;
}

// Sends the same text to the ground station log and the console. It goes through "%s", so a
// percent sign in it is not taken as a format.
void MulticopterPositionControl::report_correction(const char *text)
{
	mavlink_vasprintf(MAVLINK_LOG_SEVERITY_CRITICAL, &_mavlink_log_pub, "%s", text);
	VYR_WARN("%s", text);
}

// Stores value in param and tells the user. The write comes first and the cached copy is refreshed
// after it, so checks later in the same parameter pass already compare against the corrected
// value.
template<typename Param>
void MulticopterPositionControl::correct_parameter(Param &param, float value, const char *text)
{
	// A notifying write brings another parameter update, which passes the corrected value on.
	param_set(param.handle(), &value);
	param.update();
	report_correction(text);
}

// Derives everything that depends on parameters. Without force it returns at once unless an update
// is pending. The combined settings are applied first because they overwrite the parameters that
// the constrain steps check afterwards.
void MulticopterPositionControl::parameters_update(bool force)
{
	if (!_parameter_update_sub.updated() && !force) {
		return;
	}

	parameter_update_s param_update;
	// The content is not used; the copy marks the update as seen.
	_parameter_update_sub.copy(&param_update);

	updateParams();
	update_velocity_filters();

	// Both calls write without notifying, and a single notification follows for all their writes.
	// The update it brings should find the values already in place, so that changed stays false
	// and the chain ends.
	bool changed = apply_vehicle_responsiveness();
	changed |= apply_speed_limits_for_all_modes();

	if (changed) {
		param_notify_changes();
	}

	constrain_tilt_limits();
	// The gains go out before the speed checks below. A cruise speed corrected there reaches the
	// go-to control with the further parameter update which that correction triggers.
	update_controller_gains();
	constrain_horizontal_speeds();
	constrain_vertical_speeds();
	constrain_hover_thrust();

	// With the hover thrust estimator in use, the parameter serves as the first value here; later
	// parameter changes do not overwrite the estimate from this place. This follows
	// constrain_hover_thrust(), so the value passed on is within the thrust limits.
	if (!_param_mpc_use_hte.get() || !_hover_thrust_initialized) {
		_control.setHoverThrust(_param_mpc_thr_hover.get());
		_hover_thrust_initialized = true;
	}

	// The landing speed never beyond the descent limit (kept here, not written).
	_land_speed = fminf(_param_mpc_land_speed.get(), _param_mpc_z_vel_max_dn.get());

	_takeoff.setSpoolupTime(_param_com_spoolup_time.get());
	_takeoff.setTakeoffRampTime(_param_mpc_tko_ramp_t.get());
	// The start of the takeoff ramp depends on the vertical velocity gain, so it is recomputed
	// whenever that may have changed.
	_takeoff.generateInitialRampValue(_param_mpc_z_vel_p_acc.get());
}

// Sets up the notch and low-pass filters for velocity and the low-pass for its derivative. The
// rate is the inverse of the mean interval, for example 100 Hz at 10 ms, and is taken over again
// only when parameters are updated.
void MulticopterPositionControl::update_velocity_filters()
{
	// Velocity filters at the mean cycle rate.
	const float fs = 1.f / _sample_interval_s.mean();

	// The notch needs both a frequency and a bandwidth; either one at zero or below turns it off
	// on all axes.
	if (_param_mpc_vel_nf_frq.get() > 0.f && _param_mpc_vel_nf_bw.get() > 0.f) {
		_vel_xy_notch_filter.setParameters(fs, _param_mpc_vel_nf_frq.get(), _param_mpc_vel_nf_bw.get());
		_vel_z_notch_filter.setParameters(fs, _param_mpc_vel_nf_frq.get(), _param_mpc_vel_nf_bw.get());

	} else {
		_vel_xy_notch_filter.disable();
		_vel_z_notch_filter.disable();
	}

	if (_param_mpc_vel_lp.get() > 0.f) {
		_vel_xy_lp_filter.setCutoffFreq(fs, _param_mpc_vel_lp.get());
		_vel_z_lp_filter.setCutoffFreq(fs, _param_mpc_vel_lp.get());

	} else {
		// An alpha of 1 lets each sample through unchanged, while the filter still keeps the last
		// value, which set_vehicle_states() needs for the derivative.
		_vel_xy_lp_filter.setAlpha(1.f);
		_vel_z_lp_filter.setAlpha(1.f);
	}

	if (_param_mpc_veld_lp.get() > 0.f) {
		_vel_deriv_xy_lp_filter.setCutoffFreq(fs, _param_mpc_veld_lp.get());
		_vel_deriv_z_lp_filter.setCutoffFreq(fs, _param_mpc_veld_lp.get());

	} else {
		_vel_deriv_xy_lp_filter.setAlpha(1.f);
		_vel_deriv_z_lp_filter.setAlpha(1.f);
	}
}

// Derives a group of limits from a single setting and returns whether a stored value changed. A
// negative setting leaves the individual parameters alone.
bool MulticopterPositionControl::apply_vehicle_responsiveness()
{
	// One responsiveness setting for accelerations, jerks, yaw and tilt.
	if (_param_sys_vehicle_resp.get() < 0.f) {
		return false;
	}

	// Squaring makes the lower part of the range finer: a setting of 0.5 gives r = 0.25 and a
	// horizontal acceleration of 1 * 0.75 + 15 * 0.25 = 4.5 m/s^2.
	const float r = _param_sys_vehicle_resp.get() * _param_sys_vehicle_resp.get();
	bool changed = false;

	changed |= _param_mpc_acc_hor.commit_no_notification(lerp(1.f, 15.f, r));
	changed |= _param_mpc_acc_hor_max.commit_no_notification(lerp(2.f, 15.f, r));
	changed |= _param_mpc_man_y_max.commit_no_notification(lerp(80.f, 450.f, r));

	if (r > 0.6f) {
		changed |= _param_mpc_man_y_tau.commit_no_notification(0.f);

	} else {
		// Falls from 0.5 at r = 0 to 0 at r = 0.6, so r = 0.3 gives 0.25. Without the separate
		// branch above, a larger r would turn the time constant negative.
		changed |= _param_mpc_man_y_tau.commit_no_notification(lerp(0.5f, 0.f, r / 0.6f));
	}

	if (r < 0.5f) {
		changed |= _param_mpc_tiltmax_air.commit_no_notification(45.f);

	} else {
		// The upper half of r is stretched to 0 to 1: r = 0.75 gives t = 0.5 and 57.5 degrees. The
		// cap is applied here so that constrain_tilt_limits() has nothing to correct and report.
		changed |= _param_mpc_tiltmax_air.commit_no_notification(fminf(MAX_SAFE_TILT_DEG,
			   lerp(45.f, 70.f, (r - 0.5f) * 2.f)));
	}

	changed |= _param_mpc_acc_down_max.commit_no_notification(lerp(0.8f, 15.f, r));
	changed |= _param_mpc_acc_up_max.commit_no_notification(lerp(1.f, 15.f, r));
	changed |= _param_mpc_jerk_max.commit_no_notification(lerp(2.f, 50.f, r));
	changed |= _param_mpc_jerk_auto.commit_no_notification(lerp(1.f, 25.f, r));
	return changed;
}

// Spreads one horizontal and one vertical limit over the individual speed parameters and returns
// whether one changed. Zero counts as a set limit; a negative value turns the spreading off.
bool MulticopterPositionControl::apply_speed_limits_for_all_modes()
{
	bool changed = false;

	// One horizontal speed limit for every mode.
	if (_param_mpc_xy_vel_all.get() >= 0.f) {
		const float xy_vel = _param_mpc_xy_vel_all.get();
		changed |= _param_mpc_vel_manual.commit_no_notification(xy_vel);
		changed |= _param_mpc_xy_cruise.commit_no_notification(xy_vel);
		changed |= _param_mpc_xy_vel_max.commit_no_notification(xy_vel);
		// Being negative, these two cannot exceed the manual speed set above, so
		// constrain_horizontal_speeds() leaves them as they are.
		changed |= _param_mpc_vel_man_back.commit_no_notification(-1.f);
		changed |= _param_mpc_vel_man_side.commit_no_notification(-1.f);
	}

	// One vertical speed limit for every mode.
	if (_param_mpc_z_vel_all.get() >= 0.f) {
		const float z_vel = _param_mpc_z_vel_all.get();
		changed |= _param_mpc_z_v_auto_up.commit_no_notification(z_vel);
		changed |= _param_mpc_z_vel_max_up.commit_no_notification(z_vel);
		// The other vertical speeds are fixed shares of the limit: 4 m/s up gives 3 m/s down, 2.4
		// m/s for takeoff and 2 m/s for landing. Landing thus stays below the descent limit.
		changed |= _param_mpc_z_v_auto_dn.commit_no_notification(z_vel * 0.75f);
		changed |= _param_mpc_z_vel_max_dn.commit_no_notification(z_vel * 0.75f);
		changed |= _param_mpc_tko_speed.commit_no_notification(z_vel * 0.6f);
		changed |= _param_mpc_land_speed.commit_no_notification(z_vel * 0.5f);
	}

	return changed;
}

// The airborne limit is corrected first, because the landing limit is then measured against it.
void MulticopterPositionControl::constrain_tilt_limits()
{
	if (_param_mpc_tiltmax_air.get() > MAX_SAFE_TILT_DEG) {
		correct_parameter(_param_mpc_tiltmax_air, MAX_SAFE_TILT_DEG, "Tilt constrained to safe value\t");
		/* EVENT
		 * @arg1 value
		 * <param>MPC_TILTMAX_AIR</param> is set to {1:.0}.
		 */
		events::send<float>(events::ID("mc_pos_ctrl_tilt_set"), events::LogLevel::Warning,
				    "Maximum tilt limit has been constrained to a safe value", MAX_SAFE_TILT_DEG);
	}

	// Compares with the value as corrected above, so one pass settles both limits.
	if (_param_mpc_tiltmax_lnd.get() > _param_mpc_tiltmax_air.get()) {
		correct_parameter(_param_mpc_tiltmax_lnd, _param_mpc_tiltmax_air.get(),
				  "Land tilt has been constrained by max tilt\t");
		/* EVENT
		 * @arg1 value
		 * <param>MPC_TILTMAX_LND</param> is set to {1:.0}.
		 */
		events::send<float>(events::ID("mc_pos_ctrl_land_tilt_set"), events::LogLevel::Warning,
				    "Land tilt limit has been constrained by maximum tilt", _param_mpc_tiltmax_air.get());
	}
}

// Hands the gains to the controller and the motion limits to the go-to control. Both horizontal
// axes share one gain.
void MulticopterPositionControl::update_controller_gains()
{
	_control.setPositionGains(Vector3f(_param_mpc_xy_p.get(), _param_mpc_xy_p.get(), _param_mpc_z_p.get()));
	_control.setVelocityGains(
		Vector3f(_param_mpc_xy_vel_p_acc.get(), _param_mpc_xy_vel_p_acc.get(), _param_mpc_z_vel_p_acc.get()),
		Vector3f(_param_mpc_xy_vel_i_acc.get(), _param_mpc_xy_vel_i_acc.get(), _param_mpc_z_vel_i_acc.get()),
		Vector3f(_param_mpc_xy_vel_d_acc.get(), _param_mpc_xy_vel_d_acc.get(), _param_mpc_z_vel_d_acc.get()));
	_control.setHorizontalThrustMargin(_param_mpc_thr_xy_marg.get());
	_control.decoupleHorizontalAndVecticalAcceleration(_param_mpc_acc_decouple.get());

	_goto_control.setParamMpcAccHor(_param_mpc_acc_hor.get());
	_goto_control.setParamMpcAccDownMax(_param_mpc_acc_down_max.get());
	_goto_control.setParamMpcAccUpMax(_param_mpc_acc_up_max.get());
	_goto_control.setParamMpcJerkAuto(_param_mpc_jerk_auto.get());
	_goto_control.setParamMpcXyCruise(_param_mpc_xy_cruise.get());
	_goto_control.setParamMpcXyErrMax(_param_mpc_xy_err_max.get());
	_goto_control.setParamMpcXyVelMax(_param_mpc_xy_vel_max.get());
	// These two parameters are in degrees, whereas the go-to control works in radians.
	_goto_control.setParamMpcYawrautoMax(math::radians(_param_mpc_yawrauto_max.get()));
	_goto_control.setParamMpcYawrautoAcc(math::radians(_param_mpc_yawrauto_acc.get()));
	_goto_control.setParamMpcZVAutoDn(_param_mpc_z_v_auto_dn.get());
	_goto_control.setParamMpcZVAutoUp(_param_mpc_z_v_auto_up.get());
}

// Cruise and manual speed are held to the overall maximum, then backward and sideways speed to the
// manual speed. The order lets a correction carry through: with a maximum of 10, a manual speed of
// 12 and a backward speed of 11, manual becomes 10 and then backward becomes 10 as well.
void MulticopterPositionControl::constrain_horizontal_speeds()
{
	if (_param_mpc_xy_cruise.get() > _param_mpc_xy_vel_max.get()) {
		correct_parameter(_param_mpc_xy_cruise, _param_mpc_xy_vel_max.get(),
				  "Cruise speed has been constrained by max speed\t");
		/* EVENT
		 * @arg1 value
		 * <param>MPC_XY_CRUISE</param> is set to {1:.0}.
		 */
		events::send<float>(events::ID("mc_pos_ctrl_cruise_set"), events::LogLevel::Warning,
				    "Cruise speed has been constrained by maximum speed", _param_mpc_xy_vel_max.get());
	}

	if (_param_mpc_vel_manual.get() > _param_mpc_xy_vel_max.get()) {
		correct_parameter(_param_mpc_vel_manual, _param_mpc_xy_vel_max.get(),
				  "Manual speed has been constrained by max speed\t");
		/* EVENT
		 * @arg1 value
		 * <param>MPC_VEL_MANUAL</param> is set to {1:.0}.
		 */
		events::send<float>(events::ID("mc_pos_ctrl_man_vel_set"), events::LogLevel::Warning,
				    "Manual speed has been constrained by maximum speed", _param_mpc_xy_vel_max.get());
	}

	// A negative backward speed passes this check unchanged as long as the manual speed is not
	// negative.
	if (_param_mpc_vel_man_back.get() > _param_mpc_vel_manual.get()) {
		correct_parameter(_param_mpc_vel_man_back, _param_mpc_vel_manual.get(),
				  "Manual backward speed has been constrained by forward speed\t");
		/* EVENT
		 * @arg1 value
		 * <param>MPC_VEL_MAN_BACK</param> is set to {1:.0}.
		 */
		events::send<float>(events::ID("mc_pos_ctrl_man_vel_back_set"), events::LogLevel::Warning,
				    "Manual backward speed has been constrained by forward speed", _param_mpc_vel_manual.get());
	}

	if (_param_mpc_vel_man_side.get() > _param_mpc_vel_manual.get()) {
		correct_parameter(_param_mpc_vel_man_side, _param_mpc_vel_manual.get(),
				  "Manual sideways speed has been constrained by forward speed\t");
		/* EVENT
		 * @arg1 value
		 * <param>MPC_VEL_MAN_SIDE</param> is set to {1:.0}.
		 */
		events::send<float>(events::ID("mc_pos_ctrl_man_vel_side_set"), events::LogLevel::Warning,
				    "Manual sideways speed has been constrained by forward speed", _param_mpc_vel_manual.get());
	}
}

// Holds the automatic climb and descent speeds to their maxima. Both are positive amounts here,
// the descent too. The landing speed is limited separately, through _land_speed in
// parameters_update().
void MulticopterPositionControl::constrain_vertical_speeds()
{
	if (_param_mpc_z_v_auto_up.get() > _param_mpc_z_vel_max_up.get()) {
		correct_parameter(_param_mpc_z_v_auto_up, _param_mpc_z_vel_max_up.get(),
				  "Ascent speed has been constrained by max speed\t");
		/* EVENT
		 * @arg1 value
		 * <param>MPC_Z_V_AUTO_UP</param> is set to {1:.0}.
		 */
		events::send<float>(events::ID("mc_pos_ctrl_up_vel_set"), events::LogLevel::Warning,
				    "Ascent speed has been constrained by max speed", _param_mpc_z_vel_max_up.get());
	}

	if (_param_mpc_z_v_auto_dn.get() > _param_mpc_z_vel_max_dn.get()) {
		correct_parameter(_param_mpc_z_v_auto_dn, _param_mpc_z_vel_max_dn.get(),
				  "Descent speed has been constrained by max speed\t");
		/* EVENT
		 * @arg1 value
		 * <param>MPC_Z_V_AUTO_DN</param> is set to {1:.0}.
		 */
		events::send<float>(events::ID("mc_pos_ctrl_down_vel_set"), events::LogLevel::Warning,
				    "Descent speed has been constrained by max speed", _param_mpc_z_vel_max_dn.get());
	}
}

void MulticopterPositionControl::constrain_hover_thrust()
{
	if (_param_mpc_thr_hover.get() > _param_mpc_thr_max.get() || _param_mpc_thr_hover.get() < _param_mpc_thr_min.get()) {
		// With limits of 0.1 and 0.8, a hover thrust of 0.9 becomes 0.8 and one of 0.05 becomes
		// 0.1.
		const float value = math::constrain(_param_mpc_thr_hover.get(), _param_mpc_thr_min.get(), _param_mpc_thr_max.get());
		correct_parameter(_param_mpc_thr_hover, value, "Hover thrust has been constrained by min/max\t");
		/* EVENT
		 * @arg1 value
		 * <param>MPC_THR_HOVER</param> is set to {1:.2}.
		 */
		events::send<float>(events::ID("mc_pos_ctrl_hover_thrust_set"), events::LogLevel::Warning,
				    "Hover thrust has been constrained by min/max thrust", value);
	}
}

// Turns an estimate into controller states, with NaN for whatever is unknown; the failsafe and the
// controller's input rely on that mark. Acceleration is the filtered difference of successive
// filtered velocities. It advances the filters, so it has to run once per estimate, and dt_s must
// be above zero because it is a divisor.
PositionControlStates MulticopterPositionControl::set_vehicle_states(const vehicle_local_position_s &local_pos,
		float dt_s)
{
	PositionControlStates states;

	const Vector2f position_xy(local_pos.x, local_pos.y);

	// The horizontal axes are valid together or not at all; one bad coordinate discards both.
	if (local_pos.xy_valid && position_xy.isAllFinite()) {
		states.position(0) = position_xy(0);
		states.position(1) = position_xy(1);

	} else {
		states.position(0) = states.position(1) = NAN;
	}

	states.position(2) = (isfinite(local_pos.z) && local_pos.z_valid) ? local_pos.z : NAN;

	const Vector2f velocity_xy(local_pos.vx, local_pos.vy);

	if (local_pos.v_xy_valid && velocity_xy.isAllFinite()) {
		// Has to be read before the filter is updated, or the difference below would be zero.
		const Vector2f vel_xy_prev = _vel_xy_lp_filter.getState();

		// The notch starts from the current velocity, so that it does not answer a jump from an
		// old or empty state.
		if (!_vel_xy_notch_filter.initialized()) {
			_vel_xy_notch_filter.reset(velocity_xy);
		}

		const Vector2f vel_xy = _vel_xy_lp_filter.update(_vel_xy_notch_filter.apply(velocity_xy));
		// A step from 1.0 to 1.1 m/s within 10 ms enters this filter as 10 m/s^2.
		const Vector2f accel_xy = _vel_deriv_xy_lp_filter.update((vel_xy - vel_xy_prev) / dt_s);
		states.velocity(0) = vel_xy(0);
		states.velocity(1) = vel_xy(1);
		states.acceleration(0) = accel_xy(0);
		states.acceleration(1) = accel_xy(1);

	} else {
		states.velocity(0) = states.velocity(1) = NAN;
		states.acceleration(0) = states.acceleration(1) = NAN;

		// Velocities from before the gap are dropped, so they do not mix with those that come
		// after it.
		_vel_xy_lp_filter.reset(Vector2f(0.f, 0.f));
		_vel_deriv_xy_lp_filter.reset(Vector2f(0.f, 0.f));
		_vel_xy_notch_filter.markUninitialized();
	}

	if (isfinite(local_pos.vz) && local_pos.v_z_valid) {
		const float vel_z_prev = _vel_z_lp_filter.getState();

		if (!_vel_z_notch_filter.initialized()) {
			_vel_z_notch_filter.reset(local_pos.vz);
		}

		states.velocity(2) = _vel_z_lp_filter.update(_vel_z_notch_filter.apply(local_pos.vz));
		states.acceleration(2) = _vel_deriv_z_lp_filter.update((states.velocity(2) - vel_z_prev) / dt_s);

	} else {
		states.velocity(2) = states.acceleration(2) = NAN;

		_vel_z_lp_filter.reset(0.f);
		_vel_deriv_z_lp_filter.reset(0.f);
		_vel_z_notch_filter.markUninitialized();
	}

	states.yaw = local_pos.heading;

	return states;
}

// When the estimator shifts its position, velocity or heading, the setpoint is moved by the same
// amount and the vehicle sees no sudden error. A changed counter marks a shift. Fields that are
// NaN stay NaN after the addition, so unset ones remain unset.
void MulticopterPositionControl::adjustSetpointForEKFResets(const vehicle_local_position_s &vehicle_local_position,
		trajectory_setpoint_s &setpoint)
{
	// Only a setpoint made before the reset needs to move with it.
	if ((setpoint.timestamp != 0) && (setpoint.timestamp < vehicle_local_position.timestamp)) {
		if (vehicle_local_position.vxy_reset_counter != _vxy_reset_counter) {
			setpoint.velocity[0] += vehicle_local_position.delta_vxy[0];
			setpoint.velocity[1] += vehicle_local_position.delta_vxy[1];
		}

		if (vehicle_local_position.vz_reset_counter != _vz_reset_counter) {
			setpoint.velocity[2] += vehicle_local_position.delta_vz;
		}

		if (vehicle_local_position.xy_reset_counter != _xy_reset_counter) {
			setpoint.position[0] += vehicle_local_position.delta_xy[0];
			setpoint.position[1] += vehicle_local_position.delta_xy[1];
		}

		if (vehicle_local_position.z_reset_counter != _z_reset_counter) {
			setpoint.position[2] += vehicle_local_position.delta_z;
		}

		if (vehicle_local_position.heading_reset_counter != _heading_reset_counter) {
			// Wrapping keeps the yaw within half a turn either way: 3.0 + 0.5 = 3.5 rad becomes
			// about -2.78 rad.
			setpoint.yaw = matrix::wrap_pi(setpoint.yaw + vehicle_local_position.delta_heading);
		}
	}

	// The filters hold past velocities whatever the age of the setpoint, so they are shifted
	// outside the timestamp check above.
	if (vehicle_local_position.vxy_reset_counter != _vxy_reset_counter) {
		_vel_xy_lp_filter.reset(_vel_xy_lp_filter.getState() + Vector2f(vehicle_local_position.delta_vxy));
		_vel_xy_notch_filter.markUninitialized();
	}

	if (vehicle_local_position.vz_reset_counter != _vz_reset_counter) {
		_vel_z_lp_filter.reset(_vel_z_lp_filter.getState() + vehicle_local_position.delta_vz);
		_vel_z_notch_filter.markUninitialized();
	}

	// Taking the counters over last lets all the comparisons above see the old values, and makes
	// each shift count once.
	_vxy_reset_counter = vehicle_local_position.vxy_reset_counter;
	_vz_reset_counter = vehicle_local_position.vz_reset_counter;
	_xy_reset_counter = vehicle_local_position.xy_reset_counter;
	_z_reset_counter = vehicle_local_position.z_reset_counter;
	_heading_reset_counter = vehicle_local_position.heading_reset_counter;
}

// Builds a setpoint from what is still known. With horizontal velocity it stops, otherwise it
// stays level and descends at landing speed. Without vertical velocity a small downward
// acceleration replaces the vertical speed. The result carries now as its timestamp, so it counts
// as fresh in Run().
trajectory_setpoint_s MulticopterPositionControl::generateFailsafeSetpoint(const hrt_abstime &now,
		const PositionControlStates &states, bool warn)
{
	// Warn at most every 2 s.
	if (warn && (_last_warn != 0) && (now - _last_warn <= kWarnIntervalUs)) {
		// This also silences the messages in the branches below, which test the same flag.
		warn = false;
	}

	if (warn) {
		VYR_WARN("invalid setpoints");
		_last_warn = now;
	}

	trajectory_setpoint_s failsafe_setpoint = PositionControl::empty_trajectory_setpoint;
	failsafe_setpoint.timestamp = now;

	if (Vector2f(states.velocity.xy()).isAllFinite()) {
		// Horizontal velocity known: stop there.
		failsafe_setpoint.velocity[0] = failsafe_setpoint.velocity[1] = 0.f;

		if (warn) {
			VYR_WARN("Failsafe: stop and wait");
		}

	} else {
		// Unknown horizontal velocity: keep level and come down.
		failsafe_setpoint.acceleration[0] = failsafe_setpoint.acceleration[1] = 0.f;
		// The z axis points down, so a positive speed is a descent.
		failsafe_setpoint.velocity[2] = _land_speed;

		if (warn) {
			VYR_WARN("Failsafe: blind land");
		}
	}

	if (isfinite(states.velocity(2))) {
		// Holds the height, unless the blind landing above has already set a descent speed, which
		// must stay.
		if (!isfinite(failsafe_setpoint.velocity[2])) {
			failsafe_setpoint.velocity[2] = 0.f;
		}

	} else {
		// Unknown vertical velocity: descend slowly by acceleration alone.
		failsafe_setpoint.velocity[2] = NAN;
		// Used alone, because the speed set above cannot be followed without a measured vertical
		// velocity.
		failsafe_setpoint.acceleration[2] = kBlindDescentAcceleration;

		if (warn) {
			VYR_WARN("Failsafe: blind descent");
		}
	}

	return failsafe_setpoint;
}

void MulticopterPositionControl::Run()
{
	// The callback is removed before the cleanup, so that no new estimate schedules an object on
	// its way out.
	if (should_exit()) {
		_local_pos_sub.unregisterCallback();
		exit_and_cleanup();
		return;
	}

	// The backup wake-up keeps parameters handled while no estimate arrives.
	ScheduleDelayed(kBackupIntervalUs);

	// Comes before the check for an estimate, so parameters are handled on backup wake-ups too.
	parameters_update(false);

	perf_begin(_cycle_perf);
	vehicle_local_position_s vehicle_local_position;

	// A backup wake-up without a new estimate ends here and publishes no setpoint.
	if (!_local_pos_sub.update(&vehicle_local_position)) {
		perf_end(_cycle_perf);
		return;
	}

	// Signed, because init() stores the current time, which can be later than the sample time of
	// the first estimate. A sample 5 ms older gives -5000 us, which the limit below turns into 2
	// ms; unsigned, it would wrap to a huge interval.
	const int64_t elapsed_us = static_cast<int64_t>(vehicle_local_position.timestamp_sample) - static_cast<int64_t>
				   (_time_stamp_last_loop);
	// The lower bound keeps the divisions by dt sound, and the upper one keeps a gap in the
	// estimates from becoming one large control step.
	const float dt = math::constrain(static_cast<float>(elapsed_us) * 1e-6f, 0.002f, 0.04f);
	_time_stamp_last_loop = vehicle_local_position.timestamp_sample;
	_sample_interval_s.update(dt);


	if (_vehicle_control_mode_sub.updated()) {
		// Kept before the update overwrites it, so that switching on and off can be told from an
		// unchanged mode.
		const bool previous_position_control_enabled = _vehicle_control_mode.flag_multicopter_position_control_enabled;

		if (_vehicle_control_mode_sub.update(&_vehicle_control_mode)) {
			if (!previous_position_control_enabled && _vehicle_control_mode.flag_multicopter_position_control_enabled) {
				// Setpoints stamped earlier than this belong to an earlier phase and are not
				// followed.
				_time_position_control_enabled = _vehicle_control_mode.timestamp;

			} else if (previous_position_control_enabled && !_vehicle_control_mode.flag_multicopter_position_control_enabled) {
				// Forget the setpoint of the task that is no longer flying.
				_setpoint = PositionControl::empty_trajectory_setpoint;
			}
		}
	}

	_vehicle_land_detected_sub.update(&_vehicle_land_detected);

	if (_param_mpc_use_hte.get()) {
		hover_thrust_estimate_s hte;

		// Requires a new message that is marked valid; otherwise the controller keeps the hover
		// thrust it has.
		if (_hover_thrust_estimate_sub.update(&hte) && hte.valid) {
			_control.updateHoverThrust(hte.hover_thrust);
		}
	}

	PositionControlStates states = set_vehicle_states(vehicle_local_position, dt);

	const bool position_control_enabled = _vehicle_control_mode.flag_multicopter_position_control_enabled;

	// A flight task's setpoint pending in this cycle takes precedence over the go-to.
	if (_goto_control.checkForSetpoint(vehicle_local_position.timestamp_sample,
					   position_control_enabled && !_trajectory_setpoint_sub.updated())) {
		// Publishes on trajectory_setpoint, which the update just below picks up, so the go-to
		// setpoint is flown without a cycle of delay.
		_goto_control.update(dt, states.position, states.yaw);
	}

	_trajectory_setpoint_sub.update(&_setpoint);
	// Comes after the new setpoint has been taken, since that one may also date from before the
	// shift.
	adjustSetpointForEKFResets(vehicle_local_position, _setpoint);

	if (position_control_enabled) {
		// No setpoint since control was enabled: stop and wait, without a warning.
		if ((_setpoint.timestamp < _time_position_control_enabled)
		    && (vehicle_local_position.timestamp_sample > _time_position_control_enabled)) {
			// Its timestamp is the sample time, which is later than the enabling, so it passes the
			// check below and is flown in this cycle.
			_setpoint = generateFailsafeSetpoint(vehicle_local_position.timestamp_sample, states, false);
		}
	}

	const bool armed = _vehicle_control_mode.flag_armed;

	if (position_control_enabled && (_setpoint.timestamp >= _time_position_control_enabled)) {
		_vehicle_constraints_sub.update(&_vehicle_constraints);

		// NaN means that the sender sets no limit of its own, as with the go-to control's empty
		// constraints.
		if (!isfinite(_vehicle_constraints.speed_up) || (_vehicle_constraints.speed_up > _param_mpc_z_vel_max_up.get())) {
			_vehicle_constraints.speed_up = _param_mpc_z_vel_max_up.get();
		}

		if (_vehicle_control_mode.flag_control_offboard_enabled) {
			// Offboard has no flight task to ask for a takeoff: a recent upward setpoint does.
			const bool want_takeoff = armed && (vehicle_local_position.timestamp_sample < _setpoint.timestamp + kOffboardTakeoffTimeoutUs)
						  && ((isfinite(_setpoint.position[2]) && (_setpoint.position[2] < states.position(2)))
						      || (isfinite(_setpoint.velocity[2]) && (_setpoint.velocity[2] < 0.f))
						      || (isfinite(_setpoint.acceleration[2]) && (_setpoint.acceleration[2] < 0.f)));
			// Replaces whatever the last constraints message held, so a request left by a flight
			// task cannot start an offboard takeoff.
			_vehicle_constraints.want_takeoff = want_takeoff;
			_vehicle_constraints.speed_up = _param_mpc_z_vel_max_up.get();
			_vehicle_constraints.speed_down = _param_mpc_z_vel_max_dn.get();
		}

		_takeoff.updateTakeoffState(armed, _vehicle_land_detected.landed, _vehicle_constraints.want_takeoff,
					    _param_com_throw_en.get(), vehicle_local_position.timestamp_sample);

		// Relies on the order of the TakeoffState values: those before rampup are on the ground,
		// and flight or later is airborne.
		const bool not_taken_off = _takeoff.getTakeoffState() < TakeoffState::rampup;
		const bool flying = _takeoff.getTakeoffState() >= TakeoffState::flight;
		const bool flying_but_ground_contact = flying && _vehicle_land_detected.ground_contact;

		if (!flying) {
			// Until flight is reached the configured hover thrust applies, overriding any estimate
			// taken earlier in this cycle.
			_control.setHoverThrust(_param_mpc_thr_hover.get());
		}

		// The ramp alone raises the climb speed; a feed-forward would disturb it.
		if ((_takeoff.getTakeoffState() == TakeoffState::rampup) && isfinite(_setpoint.velocity[2])) {
			_setpoint.acceleration[2] = NAN;
		}

		if (not_taken_off || flying_but_ground_contact) {
			// Hold the thrust at its minimum on the ground.
			_setpoint = PositionControl::empty_trajectory_setpoint;
			// The empty setpoint needs a current time, or it would look outdated if it is reused
			// as the last accepted one.
			_setpoint.timestamp = vehicle_local_position.timestamp_sample;
			_setpoint.acceleration[0] = 0.f;
			_setpoint.acceleration[1] = 0.f;
			_setpoint.acceleration[2] = kGroundContactDownwardAcceleration;
			// The vehicle cannot move on the ground, so errors summed up there would otherwise
			// burst out at liftoff.
			_control.resetIntegral();
		}

		const float tilt_limit_deg = flying ? _param_mpc_tiltmax_air.get() : _param_mpc_tiltmax_lnd.get();
		// The limit moves gradually when it switches between landing and flight: from 12 to 45
		// degrees is 0.58 rad, which takes about 2.9 s at 0.2 rad/s.
		_control.setTiltLimit(_tilt_limit_slew_rate.update(math::radians(tilt_limit_deg), dt));

		// The ramp restrains the climb speed during takeoff, so it is advanced in every controlled
		// cycle.
		const float speed_up = _takeoff.updateRamp(dt, isfinite(_vehicle_constraints.speed_up) ?
				       _vehicle_constraints.speed_up : _param_mpc_z_vel_max_up.get());
		const float speed_down = isfinite(_vehicle_constraints.speed_down) ? _vehicle_constraints.speed_down :
					 _param_mpc_z_vel_max_dn.get();

		// Before takeoff no minimum thrust is needed.
		const float minimum_thrust = flying ? _param_mpc_thr_min.get() : 0.f;
		_control.setThrustLimits(minimum_thrust, _param_mpc_thr_max.get());

		float max_speed_xy = _param_mpc_xy_vel_max.get();

		// The estimator may ask for a lower speed than the parameter: 12 m/s configured and 5 m/s
		// asked gives 5 m/s.
		if (isfinite(vehicle_local_position.vxy_max)) {
			max_speed_xy = fminf(max_speed_xy, vehicle_local_position.vxy_max);
		}

		_control.setVelocityLimits(max_speed_xy, fminf(speed_up, _param_mpc_z_vel_max_up.get()), fmaxf(speed_down, 0.f));
		_control.setInputSetpoint(_setpoint);

		// Commanded descent or climb without altitude setpoint: blend towards the vertical
		// channel's own velocity, whose delay is smaller.
		if (!isfinite(_setpoint.position[2]) && isfinite(_setpoint.velocity[2]) && (fabsf(_setpoint.velocity[2]) > FLT_EPSILON)
		    && isfinite(vehicle_local_position.z_deriv) && vehicle_local_position.z_valid && vehicle_local_position.v_z_valid) {
			// The share grows with the commanded speed up to the landing speed. At a landing speed
			// of 0.7 and a command of 0.35 m/s it is 0.5, so z_deriv = 0.4 and vz = 0.2 give 0.3
			// m/s. The gradual change avoids a jump between the two sources.
			const float weighting = fminf(fabsf(_setpoint.velocity[2]) / _land_speed, 1.f);
			states.velocity(2) = vehicle_local_position.z_deriv * weighting + vehicle_local_position.vz * (1.f - weighting);
		}

		if (!(Vector2f(_setpoint.velocity).isAllFinite() || Vector2f(_setpoint.position).isAllFinite())) {
			// With neither a horizontal velocity nor a position to follow, there is no error the
			// horizontal integral could correct.
			_control.resetIntegralXY();
		}

		// Comes after the blending, so that the controller sees the replaced vertical velocity.
		_control.setState(states);

		// False means that setpoint and states do not make a usable combination; an accepted
		// setpoint is kept for the fallback below.
		if (_control.update(dt)) {
			_last_valid_setpoint = _setpoint;

		} else {
			bool recovered = false;

			// A brief fault is bridged with the last accepted setpoint while that is less than 200
			// ms old, before the failsafe changes the motion.
			if (vehicle_local_position.timestamp_sample < _last_valid_setpoint.timestamp + kLastValidSetpointTimeoutUs) {
				adjustSetpointForEKFResets(vehicle_local_position, _last_valid_setpoint);
				_control.setInputSetpoint(_last_valid_setpoint);
				recovered = _control.update(dt);
			}

			if (!recovered) {
				// Drops the limits and any takeoff request that came with the rejected setpoint.
				_vehicle_constraints = {0, NAN, NAN, false};
				_control.setInputSetpoint(generateFailsafeSetpoint(vehicle_local_position.timestamp_sample, states, true));
				// The failsafe works with the full configured speeds rather than the limits set
				// for the rejected setpoint.
				_control.setVelocityLimits(_param_mpc_xy_vel_max.get(), _param_mpc_z_vel_max_up.get(),
							   _param_mpc_z_vel_max_dn.get());
				(void)_control.update(dt);
			}
		}

		// Reports what the controller ended up with, be it from the setpoint, the fallback or the
		// failsafe.
		vehicle_local_position_setpoint_s local_pos_sp{};
		_control.getLocalPositionSetpoint(local_pos_sp);
		local_pos_sp.timestamp = hrt_absolute_time();
		_local_pos_sp_pub.publish(local_pos_sp);

		vehicle_attitude_setpoint_s attitude_setpoint{};
		_control.getAttitudeSetpoint(attitude_setpoint);
		attitude_setpoint.timestamp = hrt_absolute_time();
		_vehicle_attitude_setpoint_pub.publish(attitude_setpoint);

	} else {
		// Not controlling: the takeoff state follows arming alone.
		_takeoff.updateTakeoffState(armed, _vehicle_land_detected.landed, false, true,
					    vehicle_local_position.timestamp_sample);
		// Control starts afresh when it is enabled again, without the integral of an earlier
		// flight phase.
		_control.resetIntegral();
	}

	const uint8_t takeoff_state = static_cast<uint8_t>(_takeoff.getTakeoffState());
	const float tilt_limit = _tilt_limit_slew_rate.getState();

	// Published on a change alone. While the tilt limit moves, even the shortest step of 2 ms
	// changes it by 0.0004 rad, which is above the threshold, so the movement is reported
	// throughout.
	if ((takeoff_state != _takeoff_status_pub.get().takeoff_state)
	    || (fabsf(tilt_limit - _takeoff_status_pub.get().tilt_limit) > kTakeoffStatusTiltChange)) {
		_takeoff_status_pub.get().takeoff_state = takeoff_state;
		_takeoff_status_pub.get().tilt_limit = tilt_limit;
		_takeoff_status_pub.get().timestamp = hrt_absolute_time();
		_takeoff_status_pub.update();
	}

	perf_end(_cycle_perf);
}

int MulticopterPositionControl::task_spawn(int argc, char *argv[])
{
	// The argument count is checked first, so argv[1] is read only if it exists; any other word
	// there selects the normal mode.
	const bool vtol = argc > 1 && strcmp(argv[1], "vtol") == 0;
	// The nothrow form yields a null pointer when memory is short, which is passed on to
	// start_work_item().
	return start_work_item(new (std::nothrow) MulticopterPositionControl(vtol));
}

int MulticopterPositionControl::custom_command(int argc, char *argv[])
{
	return print_usage("unknown command");
}

// Prints the reason, if there is one, ahead of the usage. It returns 0 in either case, so an
// unknown command also ends with 0.
int MulticopterPositionControl::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_WARN("%s\n", reason);
	}

	PRINT_MODULE_USAGE_NAME("mc_pos_control", "controller");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_ARG("vtol", "VTOL mode", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return 0;
}

int mc_pos_control_main(int argc, char *argv[])
{
	return MulticopterPositionControl::main(argc, argv);
}
