// Offboard setpoints from a companion computer or ground station: SET_POSITION_TARGET_LOCAL_NED,
// SET_POSITION_TARGET_GLOBAL_INT and SET_ATTITUDE_TARGET. Every usable message publishes
// offboard_control_mode (the levels the source controls); the setpoint itself is published only
// in the offboard navigation state.
#define MODULE_NAME "mavlink"

#include "mavlink_main.h"
#include "mavlink_receiver.h"

#include <lib/geo/MapProjection.hpp>
#include <matrix/math.hpp>
#include <vyr_platform_common/events.h>

#include <math.h>
#include <stdio.h>

namespace
{

// Coordinate frames of the setpoint messages.
constexpr uint8_t kSetpointFrameLocalNed = 1;
// Frames 5, 6 and 11 are accepted only by the global handler, 1 and 8 only by the local one. The
// three global frames differ only in what the altitude is measured from.
constexpr uint8_t kSetpointFrameGlobalInt = 5;
constexpr uint8_t kSetpointFrameGlobalRelativeAltInt = 6;
constexpr uint8_t kSetpointFrameBodyNed = 8;
constexpr uint8_t kSetpointFrameGlobalTerrainAltInt = 11;

// Position type mask: a set bit ignores the field.
constexpr uint16_t kIgnorePosition = 0x7;     // bits 0-2
constexpr uint16_t kIgnoreVelocity = 0x38;    // bits 3-5
constexpr uint16_t kIgnoreAcceleration = 0x1C0; // bits 6-8
// Unlike its neighbours, this bit ignores nothing: it changes how the acceleration fields are to
// be read. Both position handlers refuse it when an acceleration component survives the mask.
constexpr uint16_t kAccelerationIsForce = 0x200;
constexpr uint16_t kIgnoreYaw = 0x400;
constexpr uint16_t kIgnoreYawRate = 0x800;

// Attitude type mask.
constexpr uint8_t kIgnoreRollRate = 0x01;
constexpr uint8_t kIgnorePitchRate = 0x02;
constexpr uint8_t kIgnoreYawRateAtt = 0x04;
// Selects the three-axis thrust_body vector in place of the scalar thrust; it does not ignore a
// field.
constexpr uint8_t kUseThrustBody = 0x20;
constexpr uint8_t kIgnoreThrust = 0x40;
constexpr uint8_t kIgnoreAttitude = 0x80;

// The three fields, each NaN when its bit (from first_bit on) of the mask is set.
void masked(float out[3], float a, float b, float c, uint16_t mask, int first_bit)
{
	const float in[3] = {a, b, c};

	for (int i = 0; i < 3; i++) {
		// Bit first_bit + i belongs to component i. With first_bit 3 and mask 0x20 only bit 5 is
		// set, so the first two velocities pass and the third becomes NaN.
		out[i] = (mask & (1u << (first_bit + i))) ? NAN : in[i];
	}
}

void set_nan(float out[3])
{
	out[0] = out[1] = out[2] = NAN;
}

// True when no component is finite, so an infinity from the source counts as unset just like NaN.
// One finite component makes it false: (NaN, NaN, -5) still counts as a usable vector.
bool all_nan(const float v[3])
{
	return !isfinite(v[0]) && !isfinite(v[1]) && !isfinite(v[2]);
}

} // namespace

// The gate that all three setpoint handlers pass before they publish anything. The forwarding
// parameter must be on, and system and component are matched separately, with 0 addressing
// everyone: target 0/0 is accepted, as is our own system with component 0.
bool MavlinkReceiver::setpoint_accepted(uint8_t target_system, uint8_t target_component) const
{
	return _mavlink._param_mav_fwdextsp.get()
	       && (target_system == 0 || target_system == mavlink_system.sysid)
	       && (target_component == 0 || target_component == mavlink_system.compid);
}

// Shared last step of the local and global handlers. It expects unused fields to be NaN already,
// because the control levels are derived from the values and not from the type mask.
void MavlinkReceiver::publish_position_setpoint(const trajectory_setpoint_s &setpoint)
{
	offboard_control_mode_s mode{};
	// The three flags are independent, and a single finite component raises one: a setpoint with
	// only a height and a horizontal velocity reports both position and velocity. Attitude and
	// body rate stay false from the zero initialisation.
	mode.position = !all_nan(setpoint.position);
	mode.velocity = !all_nan(setpoint.velocity);
	mode.acceleration = !all_nan(setpoint.acceleration);
	mode.timestamp = hrt_absolute_time();
	_input_pubs.offboard_control_mode.publish(mode);

	vehicle_status_s status{};
	_vehicle_status_sub.copy(&status);

	if (status.nav_state == vehicle_status_s::NAVIGATION_STATE_OFFBOARD) {
		// The argument is const, so the timestamp goes into a copy, taken at publication rather
		// than at decoding.
		trajectory_setpoint_s out = setpoint;
		out.timestamp = hrt_absolute_time();
		_input_pubs.trajectory_setpoint.publish(out);
	}
}

// Builds a NaN-marked setpoint in the local NED frame, either straight from the fields or by
// rotating body values with the current attitude. Each early return leaves offboard_control_mode
// unpublished too, so a rejected message does not count as a sign of life from the source.
void MavlinkReceiver::handle_message_set_position_target_local_ned(const mavlink_message_t *msg)
{
	mavlink_set_position_target_local_ned_t target;
	mavlink_msg_set_position_target_local_ned_decode(msg, &target);

	if (!setpoint_accepted(target.target_system, target.target_component)) {
		return;
	}

	const uint16_t mask = target.type_mask;
	trajectory_setpoint_s setpoint{};

	// Here each axis is masked on its own, so a source can, for example, hold a height while
	// commanding horizontal velocity.
	if (target.coordinate_frame == kSetpointFrameLocalNed) {
		masked(setpoint.position, target.x, target.y, target.z, mask, 0);
		masked(setpoint.velocity, target.vx, target.vy, target.vz, mask, 3);
		masked(setpoint.acceleration, target.afx, target.afy, target.afz, mask, 6);

	} else if (target.coordinate_frame == kSetpointFrameBodyNed) {
		// A position in the body frame is dropped whatever the mask says, so a body-frame message
		// that sets nothing else ends at the invalid check below.
		set_nan(setpoint.position);
		vehicle_attitude_s attitude{};
		const bool have_attitude = _vehicle_attitude_sub.copy(&attitude);

		// Velocity turns with the heading only; acceleration with the whole attitude. Without
		// an attitude the body frame cannot be placed.
		if ((mask & kIgnoreVelocity) || !have_attitude) {
			// One ignored component drops the whole vector, since after the rotation each
			// horizontal output mixes both horizontal inputs.
			set_nan(setpoint.velocity);

		} else {
			// Rotation about the vertical axis only, so roll and pitch do not tilt the commanded
			// velocity. With yaw at 90 degrees, c is 0 and s is 1: a forward velocity of 2 gives
			// (0, 2), which is due east. The vertical component passes unchanged.
			const float yaw = matrix::Eulerf(matrix::Quatf(attitude.q)).psi();
			const float c = cosf(yaw);
			const float s = sinf(yaw);
			setpoint.velocity[0] = c * target.vx - s * target.vy;
			setpoint.velocity[1] = s * target.vx + c * target.vy;
			setpoint.velocity[2] = target.vz;
		}

		if ((mask & kIgnoreAcceleration) || !have_attitude) {
			set_nan(setpoint.acceleration);

		} else {
			// The attitude quaternion becomes a rotation matrix from body to local axes, so a
			// body-frame acceleration on a tilted vehicle gets both horizontal and vertical parts.
			const matrix::Vector3f a = matrix::Dcmf(matrix::Quatf(attitude.q))
						   * matrix::Vector3f(target.afx, target.afy, target.afz);
			a.copyTo(setpoint.acceleration);
		}

	} else {
		char text[80];
		snprintf(text, sizeof(text), "SET_POSITION_TARGET_LOCAL_NED coordinate frame %u unsupported\t",
			 target.coordinate_frame);
		_mavlink.send_statustext_critical(text);
		/* EVENT
		 * @arg1 frame
		 * A local setpoint came in a coordinate frame other than local NED or body NED.
		 */
		events::send<uint8_t>(events::ID("mavlink_rcv_sp_target_unsup_coord"), events::LogLevel::Error,
				      "SET_POSITION_TARGET_LOCAL_NED: coordinate frame {1} unsupported", target.coordinate_frame);
		return;
	}

	setpoint.yaw = (mask & kIgnoreYaw) ? NAN : target.yaw;
	setpoint.yawspeed = (mask & kIgnoreYawRate) ? NAN : target.yaw_rate;

	// The force bit matters only if some acceleration is left after masking; a source that ignores
	// acceleration may leave the bit set.
	if (!all_nan(setpoint.acceleration) && (mask & kAccelerationIsForce)) {
		_mavlink.send_statustext_critical("SET_POSITION_TARGET_LOCAL_NED force not supported\t");
		/* EVENT
		 * A local setpoint gave its acceleration as a force, which is not supported.
		 */
		events::send(events::ID("mavlink_rcv_sp_target_unsup_force"), events::LogLevel::Error,
			     "SET_POSITION_TARGET_LOCAL_NED: FORCE is not supported");
		return;
	}

	// Yaw and yaw rate do not count here: a message that sets only those is refused.
	if (all_nan(setpoint.position) && all_nan(setpoint.velocity) && all_nan(setpoint.acceleration)) {
		_mavlink.send_statustext_critical("SET_POSITION_TARGET_LOCAL_NED invalid\t");
		/* EVENT
		 * A local setpoint that sets neither position, velocity nor acceleration.
		 */
		events::send(events::ID("mavlink_rcv_sp_target_invalid"), events::LogLevel::Error,
			     "SET_POSITION_TARGET_LOCAL_NED: invalid, no position, velocity or acceleration");
		return;
	}

	publish_position_setpoint(setpoint);
}

// Turns latitude, longitude and altitude into the local NED position, then shares the remaining
// steps with the local handler. When the local reference, home altitude or terrain altitude it
// needs is not valid, the message is dropped without a status text.
void MavlinkReceiver::handle_message_set_position_target_global_int(const mavlink_message_t *msg)
{
	mavlink_set_position_target_global_int_t target;
	mavlink_msg_set_position_target_global_int_decode(msg, &target);

	if (!setpoint_accepted(target.target_system, target.target_component)) {
		return;
	}

	const uint16_t mask = target.type_mask;
	trajectory_setpoint_s setpoint{};

	// Any one of the three bits drops the whole position, as latitude and longitude are projected
	// together. The frame is then not examined either, and a velocity or acceleration setpoint
	// works without a global reference.
	if (mask & kIgnorePosition) {
		set_nan(setpoint.position);

	} else {
		// The target goes into the estimator's local frame: without its global reference there
		// is nowhere to put it.
		vehicle_local_position_s local{};

		if (!_vehicle_local_position_sub.copy(&local) || !local.xy_global || !local.z_global) {
			return;
		}

		// Rebuilt for each message from the estimator's current reference, so a moved origin takes
		// effect with the next setpoint.
		const MapProjection reference(local.ref_lat, local.ref_lon, local.ref_timestamp);
		// The integers are degrees times 1e7: 473977420 stands for 47.397742 degrees. The scaling
		// is done in double because a float could not hold that many digits.
		reference.project(static_cast<double>(target.lat_int) * 1e-7, static_cast<double>(target.lon_int) * 1e-7,
				  setpoint.position[0], setpoint.position[1]);

		switch (target.coordinate_frame) {
		case kSetpointFrameGlobalInt:
			// Local z points down, so altitude is subtracted from the reference: reference 500 m
			// and target 520 m give -20, that is 20 m above the origin.
			setpoint.position[2] = local.ref_alt - target.alt;
			break;

		case kSetpointFrameGlobalRelativeAltInt: {
				home_position_s home{};

				if (!_home_position_sub.copy(&home) || !home.valid_alt) {
					return;
				}

				// The target altitude counts from home: with reference 500 m, home 490 m and
				// target 30 m, z is 500 - 520 = -20.
				setpoint.position[2] = local.ref_alt - (home.alt + target.alt);
				break;
			}

		case kSetpointFrameGlobalTerrainAltInt: {
				vehicle_global_position_s global{};

				if (!_vehicle_global_position_sub.copy(&global) || !global.terrain_alt_valid) {
					return;
				}

				// The target altitude counts from the ground at the vehicle's current global
				// position, not at the target: reference 500 m, terrain 480 m and target 15 m give
				// z = 5, below the origin.
				setpoint.position[2] = local.ref_alt - (target.alt + global.terrain_alt);
				break;
			}

		default: {
				char text[80];
				snprintf(text, sizeof(text), "SET_POSITION_TARGET_GLOBAL_INT invalid coordinate frame %u\t",
					 target.coordinate_frame);
				_mavlink.send_statustext_critical(text);
				/* EVENT
				 * @arg1 frame
				 * A global setpoint came in a frame other than global, relative or terrain altitude.
				 */
				events::send<uint8_t>(events::ID("mavlink_rcv_sp_target_gl_invalid_coord"), events::LogLevel::Error,
						      "SET_POSITION_TARGET_GLOBAL_INT: invalid coordinate frame {1}", target.coordinate_frame);
				return;
			}
		}
	}

	masked(setpoint.velocity, target.vx, target.vy, target.vz, mask, 3);
	masked(setpoint.acceleration, target.afx, target.afy, target.afz, mask, 6);
	setpoint.yaw = (mask & kIgnoreYaw) ? NAN : target.yaw;
	setpoint.yawspeed = (mask & kIgnoreYawRate) ? NAN : target.yaw_rate;

	if (!all_nan(setpoint.acceleration) && (mask & kAccelerationIsForce)) {
		_mavlink.send_statustext_critical("SET_POSITION_TARGET_GLOBAL_INT force not supported\t");
		/* EVENT
		 * A global setpoint gave its acceleration as a force, which is not supported.
		 */
		events::send(events::ID("mavlink_rcv_sp_target_gl_unsup_force"), events::LogLevel::Error,
			     "SET_POSITION_TARGET_GLOBAL_INT: FORCE is not supported");
		return;
	}

	// Unlike the local handler, this drops an empty setpoint silently.
	if (all_nan(setpoint.position) && all_nan(setpoint.velocity) && all_nan(setpoint.acceleration)) {
		return;
	}

	publish_position_setpoint(setpoint);
}

// Places a scalar thrust on the body axis along which the vehicle type pushes. It writes at most
// one element and leaves the array alone for types not listed, so callers must pass it zeroed.
void MavlinkReceiver::fill_thrust(float *thrust_body, uint8_t vehicle_type, float thrust) const
{
	switch (_mavlink.param_mav_type()) {
	case MAV_TYPE_VTOL_TAILSITTER_DUOROTOR:
	case MAV_TYPE_VTOL_TAILSITTER_QUADROTOR:
	case MAV_TYPE_VTOL_TILTROTOR:
	case MAV_TYPE_VTOL_FIXEDROTOR:
	case MAV_TYPE_VTOL_TAILSITTER:
	case MAV_TYPE_VTOL_TILTWING:
	case MAV_TYPE_VTOL_RESERVED5:
		// A VTOL changes axis with its current flight mode, so the parameter alone does not
		// decide.
		if (vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING) {
			thrust_body[2] = -thrust;

		} else if (vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING) {
			thrust_body[0] = thrust;
		}

		break;

	case MAV_TYPE_QUADROTOR:
	case MAV_TYPE_COAXIAL:
	case MAV_TYPE_HELICOPTER:
	case MAV_TYPE_HEXAROTOR:
	case MAV_TYPE_OCTOROTOR:
	case MAV_TYPE_TRICOPTER:
		// The body z axis points down, so lift is negative: a thrust of 0.6 becomes -0.6.
		thrust_body[2] = -thrust;
		break;

	case MAV_TYPE_FIXED_WING:
	case MAV_TYPE_GROUND_ROVER:
	case MAV_TYPE_SUBMARINE:
		thrust_body[0] = thrust;
		break;

	default:
		break;
	}
}

// One message can yield an attitude setpoint, a rates setpoint or both, depending on the mask. The
// vehicle status is read first, since it decides the thrust axis, the output topic and whether
// setpoints go out at all.
void MavlinkReceiver::handle_message_set_attitude_target(const mavlink_message_t *msg)
{
	mavlink_set_attitude_target_t target;
	mavlink_msg_set_attitude_target_decode(msg, &target);

	if (!setpoint_accepted(target.target_system, target.target_component)) {
		return;
	}

	vehicle_status_s status{};
	_vehicle_status_sub.copy(&status);

	const uint8_t mask = target.type_mask;
	const bool attitude_ignored = mask & kIgnoreAttitude;
	// Either bit discards roll and pitch rate together. The yaw rate has its own bit and does not
	// count: mask 0x07 gives an attitude setpoint alone, with its yaw rate NaN, and mask 0x80
	// gives rates alone.
	const bool rates_ignored = mask & (kIgnoreRollRate | kIgnorePitchRate);

	if (attitude_ignored && rates_ignored) {
		return;
	}

	offboard_control_mode_s mode{};
	mode.attitude = !attitude_ignored;
	mode.body_rate = !rates_ignored;
	mode.timestamp = hrt_absolute_time();
	_input_pubs.offboard_control_mode.publish(mode);

	const bool offboard = status.nav_state == vehicle_status_s::NAVIGATION_STATE_OFFBOARD;
	const float yaw_rate = (mask & kIgnoreYawRateAtt) ? NAN : target.body_yaw_rate;

	if (!attitude_ignored) {
		vehicle_attitude_setpoint_s setpoint{};

		for (int i = 0; i < 4; i++) {
			setpoint.q_d[i] = target.q[i];
		}

		setpoint.yaw_sp_move_rate = yaw_rate;

		// The vector wins even if the ignore-thrust bit is also set. With neither a vector nor a
		// usable scalar, thrust stays at zero from the initialisation.
		if (mask & kUseThrustBody) {
			for (int i = 0; i < 3; i++) {
				setpoint.thrust_body[i] = target.thrust_body[i];
			}

		} else if (!(mask & kIgnoreThrust)) {
			fill_thrust(setpoint.thrust_body, status.vehicle_type, target.thrust);
		}

		if (offboard) {
			setpoint.timestamp = hrt_absolute_time();

			// On a VTOL the setpoint goes to the virtual topic of the active flight mode instead
			// of the vehicle's own attitude topic. Other vehicles, and a VTOL reporting neither
			// type, use the plain topic.
			if (status.is_vtol && status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING) {
				_input_pubs.mc_virtual_attitude_setpoint.publish(setpoint);

			} else if (status.is_vtol && status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING) {
				_input_pubs.fw_virtual_attitude_setpoint.publish(setpoint);

			} else {
				_input_pubs.vehicle_attitude_setpoint.publish(setpoint);
			}
		}
	}

	if (!rates_ignored) {
		vehicle_rates_setpoint_s setpoint{};
		setpoint.roll = target.body_roll_rate;
		setpoint.pitch = target.body_pitch_rate;
		setpoint.yaw = yaw_rate;

		if (!(mask & kIgnoreThrust)) {
			fill_thrust(setpoint.thrust_body, status.vehicle_type, target.thrust);
		}

		if (offboard) {
			setpoint.timestamp = hrt_absolute_time();
			_input_pubs.vehicle_rates_setpoint.publish(setpoint);
		}
	}
}
