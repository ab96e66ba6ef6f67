// External navigation and ranging: odometry from vision, visual-inertial and motion-capture
// systems, optical flow, range finders, obstacle ranges, landing-target observations and the
// request to set the estimator's global origin. Sender time stamps become local time through the
// link's time synchronisation (the receive time until it has converged).
#define MODULE_NAME "mavlink"

#include "mavlink_main.h"
#include "mavlink_receiver.h"

#include <matrix/math.hpp>
#include <vyr_platform_common/events.h>

#include <math.h>
#include <stdio.h>

namespace
{

constexpr uint8_t kFrameLocalNed = 1;
constexpr uint8_t kFrameLocalEnu = 4;
// The three body frames are treated alike, as forward-right-down, and are accepted for velocities
// only.
constexpr uint8_t kFrameBodyNed = 8;
constexpr uint8_t kFrameBodyOffsetNed = 9;
constexpr uint8_t kFrameBodyFrd = 12;
constexpr uint8_t kFrameLocalFrd = 20;
constexpr uint8_t kFrameLocalFlu = 21;

constexpr uint8_t kEstimatorNaive = 1;
// An exclusive limit: types 0 to 3 pass. Types 4 and 5 and those above 6 are refused.
constexpr uint8_t kEstimatorVisionLimit = 4; // unknown, naive, vision and VIO go to visual odometry
constexpr uint8_t kEstimatorMocap = 6;

constexpr uint8_t kDeviceTypeFlow = 178;
constexpr uint8_t kDeviceTypeDistance = 148;

// Entries of the diagonal of an upper-triangle 6x6 covariance (x, y, z, roll, pitch, yaw).
constexpr int kCovX = 0;
// The rows of the triangle hold 6, 5, 4, 3, 2 and 1 entries, so the diagonal lies at 0, 0 + 6 = 6,
// 6 + 5 = 11, then 15, 18 and 20.
constexpr int kCovY = 6;
constexpr int kCovZ = 11;
constexpr int kCovRoll = 15;
constexpr int kCovPitch = 18;
constexpr int kCovYaw = 20;

// Vectors are taken whole or not at all: one NaN or infinite component makes all three count as
// missing.
bool all_finite(float a, float b, float c)
{
	return isfinite(a) && isfinite(b) && isfinite(c);
}

// A record whose floats start as NaN ("not measured") and the rest as 0.
vehicle_odometry_s empty_odometry()
{
	// The zeroed frame fields stand for "unknown", which the handlers rely on when no supported
	// frame is found.
	vehicle_odometry_s odom{};

	for (int i = 0; i < 3; i++) {
		odom.position[i] = NAN;
		odom.velocity[i] = NAN;
		odom.angular_velocity[i] = NAN;
		odom.position_variance[i] = NAN;
		odom.orientation_variance[i] = NAN;
		odom.velocity_variance[i] = NAN;
	}

	for (int i = 0; i < 4; i++) {
		odom.q[i] = NAN;
	}

	return odom;
}

void set3(float out[3], float a, float b, float c)
{
	out[0] = a;
	out[1] = b;
	out[2] = c;
}

} // namespace

// Position, orientation, velocity and angular rate are checked separately. A part that is missing
// or in an unsupported frame stays NaN while the others are still published; only an unsupported
// estimator type discards the whole message.
void MavlinkReceiver::handle_message_odometry(const mavlink_message_t *msg)
{
	mavlink_odometry_t in;
	mavlink_msg_odometry_decode(msg, &in);

	vehicle_odometry_s odom = empty_odometry();
	odom.timestamp_sample = _mavlink_timesync.timesync().sync_stamp(in.time_usec);
	// A naive estimator supplies no meaningful uncertainty, so its variances stay NaN instead of
	// being copied.
	const bool naive = in.estimator_type == kEstimatorNaive;
	const float *pc = in.pose_covariance;
	const float *vc = in.velocity_covariance;

	if (all_finite(in.x, in.y, in.z)) {
		switch (in.frame_id) {
		case kFrameLocalNed:
			odom.pose_frame = vehicle_odometry_s::POSE_FRAME_NED;
			set3(odom.position, in.x, in.y, in.z);
			break;

		case kFrameLocalEnu:
			odom.pose_frame = vehicle_odometry_s::POSE_FRAME_NED;
			// East-north-up to north-east-down swaps the first two axes and negates the third: (1,
			// 2, 3) becomes (2, 1, -3).
			set3(odom.position, in.y, in.x, -in.z);
			break;

		case kFrameLocalFrd:
			// This frame is not aligned with north, so it keeps a pose frame of its own although
			// the numbers are copied unchanged.
			odom.pose_frame = vehicle_odometry_s::POSE_FRAME_FRD;
			set3(odom.position, in.x, in.y, in.z);
			break;

		case kFrameLocalFlu:
			odom.pose_frame = vehicle_odometry_s::POSE_FRAME_FRD;
			// Forward-left-up to forward-right-down negates y and z: (1, 2, 3) becomes (1, -2,
			// -3).
			set3(odom.position, in.x, -in.y, -in.z);
			break;

		default:
			break;
		}

		// A position in an unsupported frame was not copied, so its variances are left out as
		// well.
		if (odom.pose_frame != vehicle_odometry_s::POSE_FRAME_UNKNOWN && !naive) {
			if (in.frame_id == kFrameLocalEnu) {
				// The variances follow the swapped axes. Negating an axis does not change its
				// variance, so z needs no sign here and the FLU case needs no branch of its own.
				set3(odom.position_variance, pc[kCovY], pc[kCovX], pc[kCovZ]);

			} else {
				set3(odom.position_variance, pc[kCovX], pc[kCovY], pc[kCovZ]);
			}
		}
	}

	// All four components have to be finite; otherwise q and its variances remain NaN.
	if (isfinite(in.q[0]) && isfinite(in.q[1]) && isfinite(in.q[2]) && isfinite(in.q[3])) {
		for (int i = 0; i < 4; i++) {
			odom.q[i] = in.q[i];
		}

		if (!naive) {
			set3(odom.orientation_variance, pc[kCovRoll], pc[kCovPitch], pc[kCovYaw]);
		}
	}

	if (all_finite(in.vx, in.vy, in.vz)) {
		// The velocity has its own frame in child_frame_id, independent of the position's
		// frame_id, so a local position may come with a body velocity.
		switch (in.child_frame_id) {
		case kFrameLocalNed:
			odom.velocity_frame = vehicle_odometry_s::VELOCITY_FRAME_NED;
			set3(odom.velocity, in.vx, in.vy, in.vz);
			break;

		case kFrameLocalEnu:
			odom.velocity_frame = vehicle_odometry_s::VELOCITY_FRAME_NED;
			set3(odom.velocity, in.vy, in.vx, -in.vz);
			break;

		case kFrameBodyNed:
		case kFrameBodyOffsetNed:
		case kFrameBodyFrd:
			odom.velocity_frame = vehicle_odometry_s::VELOCITY_FRAME_BODY_FRD;
			set3(odom.velocity, in.vx, in.vy, in.vz);
			break;

		case kFrameLocalFrd:
			odom.velocity_frame = vehicle_odometry_s::VELOCITY_FRAME_FRD;
			set3(odom.velocity, in.vx, in.vy, in.vz);
			break;

		case kFrameLocalFlu:
			odom.velocity_frame = vehicle_odometry_s::VELOCITY_FRAME_FRD;
			set3(odom.velocity, in.vx, -in.vy, -in.vz);
			break;

		default:
			break;
		}

		if (odom.velocity_frame != vehicle_odometry_s::VELOCITY_FRAME_UNKNOWN && !naive) {
			if (in.child_frame_id == kFrameLocalEnu) {
				// The same axis swap as for the position variances, applied to the velocity
				// covariance.
				set3(odom.velocity_variance, vc[kCovY], vc[kCovX], vc[kCovZ]);

			} else {
				set3(odom.velocity_variance, vc[kCovX], vc[kCovY], vc[kCovZ]);
			}
		}
	}

	if (all_finite(in.rollspeed, in.pitchspeed, in.yawspeed)) {
		set3(odom.angular_velocity, in.rollspeed, in.pitchspeed, in.yawspeed);
	}

	odom.reset_counter = in.reset_counter;
	odom.quality = in.quality;

	// Types 0 to 3 go to visual odometry and 6 to motion capture. Anything else, such as 4,
	// publishes nothing and is reported to the operator as text and as an event.
	if (in.estimator_type < kEstimatorVisionLimit) {
		// Set just before publishing; its distance from timestamp_sample shows the age of the
		// measurement.
		odom.timestamp = hrt_absolute_time();
		_input_pubs.vehicle_visual_odometry.publish(odom);

	} else if (in.estimator_type == kEstimatorMocap) {
		odom.timestamp = hrt_absolute_time();
		_input_pubs.vehicle_mocap_odometry.publish(odom);

	} else {
		char text[60];
		snprintf(text, sizeof(text), "ODOMETRY: estimator_type %u unsupported\t", in.estimator_type);
		_mavlink.send_statustext_critical(text);
		/* EVENT
		 * @arg1 estimator_type
		 * Odometry is taken from vision, visual-inertial and motion-capture estimators only.
		 */
		events::send<uint8_t>(events::ID("mavlink_rcv_odom_unsup_estimator_type"), events::LogLevel::Error,
				      "ODOMETRY: unsupported estimator_type {1}", in.estimator_type);
	}
}

// The message has no frame or estimator type, so the pose is taken as NED and goes to visual
// odometry. It has no velocity either; those fields keep their NaN. Values are passed on without a
// finite check.
void MavlinkReceiver::handle_message_vision_position_estimate(const mavlink_message_t *msg)
{
	mavlink_vision_position_estimate_t in;
	mavlink_msg_vision_position_estimate_decode(msg, &in);

	vehicle_odometry_s odom = empty_odometry();
	odom.timestamp_sample = _mavlink_timesync.timesync().sync_stamp(in.usec);
	odom.pose_frame = vehicle_odometry_s::POSE_FRAME_NED;
	set3(odom.position, in.x, in.y, in.z);
	// Roll, pitch and yaw become the quaternion that the record expects.
	const matrix::Quatf q(matrix::Eulerf(in.roll, in.pitch, in.yaw));
	q.copyTo(odom.q);
	set3(odom.position_variance, in.covariance[kCovX], in.covariance[kCovY], in.covariance[kCovZ]);
	set3(odom.orientation_variance, in.covariance[kCovRoll], in.covariance[kCovPitch], in.covariance[kCovYaw]);
	odom.reset_counter = in.reset_counter;
	odom.timestamp = hrt_absolute_time();
	_input_pubs.vehicle_visual_odometry.publish(odom);
}

// Like the vision estimate, but the attitude already arrives as a quaternion and the record goes
// to the motion-capture topic.
void MavlinkReceiver::handle_message_att_pos_mocap(const mavlink_message_t *msg)
{
	mavlink_att_pos_mocap_t in;
	mavlink_msg_att_pos_mocap_decode(msg, &in);

	vehicle_odometry_s odom = empty_odometry();
	odom.timestamp_sample = _mavlink_timesync.timesync().sync_stamp(in.time_usec);
	odom.pose_frame = vehicle_odometry_s::POSE_FRAME_NED;
	set3(odom.position, in.x, in.y, in.z);

	for (int i = 0; i < 4; i++) {
		odom.q[i] = in.q[i];
	}

	set3(odom.position_variance, in.covariance[kCovX], in.covariance[kCovY], in.covariance[kCovZ]);
	set3(odom.orientation_variance, in.covariance[kCovRoll], in.covariance[kCovPitch], in.covariance[kCovYaw]);
	odom.velocity_frame = vehicle_odometry_s::VELOCITY_FRAME_UNKNOWN;
	odom.timestamp = hrt_absolute_time();
	_input_pubs.vehicle_mocap_odometry.publish(odom);
}

// Common end of OPTICAL_FLOW_RAD and HIL_OPTICAL_FLOW. The caller supplies the device id, since
// only it knows the sender and whether the sensor is simulated.
void MavlinkReceiver::publish_optical_flow(const mavlink_optical_flow_rad_t &flow, uint32_t device_id)
{
	sensor_optical_flow_s out{};
	// The local receive time is used; the sender's time_usec is not read.
	out.timestamp_sample = hrt_absolute_time();
	out.device_id = device_id;
	out.pixel_flow[0] = flow.integrated_x;
	out.pixel_flow[1] = flow.integrated_y;

	// Without three finite gyro integrals delta_angle stays zero, so a reader has to check the
	// flag to tell "no rotation" from "not measured".
	if (all_finite(flow.integrated_xgyro, flow.integrated_ygyro, flow.integrated_zgyro)) {
		set3(out.delta_angle, flow.integrated_xgyro, flow.integrated_ygyro, flow.integrated_zgyro);
		out.delta_angle_available = true;
	}

	// A negative distance means unknown, while zero is a valid reading.
	if (isfinite(flow.distance) && flow.distance >= 0.0f) {
		out.distance_m = flow.distance;
		out.distance_available = true;
	}

	out.integration_timespan_us = flow.integration_time_us;
	out.quality = flow.quality;
	// The message does not state the sensor's limits, so they are NaN.
	out.max_flow_rate = NAN;
	out.min_ground_distance = NAN;
	out.max_ground_distance = NAN;
	out.timestamp = out.timestamp_sample;
	_input_pubs.sensor_optical_flow.publish(out);
}

void MavlinkReceiver::handle_message_optical_flow_rad(const mavlink_message_t *msg)
{
	mavlink_optical_flow_rad_t flow;
	mavlink_msg_optical_flow_rad_decode(msg, &flow);
	publish_optical_flow(flow, mavlink_device_id(kDeviceTypeFlow, msg->sysid));
}

void MavlinkReceiver::handle_message_distance_sensor(const mavlink_message_t *msg)
{
	mavlink_distance_sensor_t in;
	mavlink_msg_distance_sensor_decode(msg, &in);

	distance_sensor_s out{};
	out.timestamp = hrt_absolute_time();
	out.device_id = mavlink_device_id(kDeviceTypeDistance, msg->sysid);
	// Centimetres to metres: 250 becomes 2.5.
	out.min_distance = static_cast<float>(in.min_distance) * 0.01f;
	out.max_distance = static_cast<float>(in.max_distance) * 0.01f;
	out.current_distance = static_cast<float>(in.current_distance) * 0.01f;
	// Square centimetres to square metres, hence the factor 0.01 squared: 4 becomes 0.0004.
	out.variance = static_cast<float>(in.covariance) * 0.0001f;
	out.h_fov = in.horizontal_fov;
	out.v_fov = in.vertical_fov;

	for (int i = 0; i < 4; i++) {
		out.q[i] = in.quaternion[i];
	}

	// The message's 1..100 (0 unknown) onto 0..100 (-1 unknown).
	out.signal_quality = in.signal_quality == 0 ? -1 : static_cast<int8_t>((in.signal_quality - 1) * 100 / 99);
	out.type = in.type;
	out.orientation = in.orientation;
	_input_pubs.distance_sensor.publish(out);
}

void MavlinkReceiver::handle_message_obstacle_distance(const mavlink_message_t *msg)
{
	mavlink_obstacle_distance_t in;
	mavlink_msg_obstacle_distance_decode(msg, &in);

	obstacle_distance_s out{};
	out.timestamp = hrt_absolute_time();
	out.frame = in.frame;
	out.sensor_type = in.sensor_type;

	// The 72 sector ranges are copied unscaled, in the same unit as the minimum and maximum below.
	for (int i = 0; i < 72; i++) {
		out.distances[i] = in.distances[i];
	}

	// The float increment takes precedence when it is positive, allowing steps such as 2.5
	// degrees. Zero or NaN fails the comparison and falls back to the whole-degree field.
	out.increment = in.increment_f > 0.0f ? in.increment_f : static_cast<float>(in.increment);
	out.min_distance = in.min_distance;
	out.max_distance = in.max_distance;
	out.angle_offset = in.angle_offset;
	_input_pubs.obstacle_distance.publish(out);
}

// Takes one of two routes: a target with a valid position becomes a landing_target_pose, and one
// without becomes an angular irlock_report.
void MavlinkReceiver::handle_message_landing_target(const mavlink_message_t *msg)
{
	mavlink_landing_target_t in;
	mavlink_msg_landing_target_decode(msg, &in);

	if (in.position_valid) {
		// A position in another frame is reported and dropped; the return below keeps it from
		// being used as an angle report.
		if (in.frame != kFrameLocalNed) {
			char text[60];
			snprintf(text, sizeof(text), "Landing target: coordinate frame %u unsupported\t", in.frame);
			_mavlink.send_statustext_critical(text);
			/* EVENT
			 * @arg1 frame
			 * A landing target position is taken in the local NED frame only.
			 */
			events::send<uint8_t>(events::ID("mavlink_rcv_lnd_target_unsup_coord"), events::LogLevel::Error,
					      "Landing target: unsupported coordinate frame {1}", in.frame);
			return;
		}

		landing_target_pose_s pose{};
		// The synchronised sender time goes into timestamp itself, unlike the angle report below,
		// which carries the receive time.
		pose.timestamp = _mavlink_timesync.timesync().sync_stamp(in.time_usec);
		pose.x_abs = in.x;
		pose.y_abs = in.y;
		pose.z_abs = in.z;
		pose.abs_pos_valid = true;
		_input_pubs.landing_target_pose.publish(pose);
		return;
	}

	irlock_report_s report{};
	report.timestamp = hrt_absolute_time();
	report.signature = in.target_num;
	report.pos_x = in.angle_x;
	report.pos_y = in.angle_y;
	report.size_x = in.size_x;
	report.size_y = in.size_y;
	_input_pubs.irlock_report.publish(report);
}

void MavlinkReceiver::handle_message_set_gps_global_origin(const mavlink_message_t *msg)
{
	mavlink_set_gps_global_origin_t origin;
	mavlink_msg_set_gps_global_origin_decode(msg, &origin);

	// Requires an exact match with this system's id; a request addressed to another system changes
	// nothing and goes straight to the reply.
	if (origin.target_system == mavlink_system.sysid) {
		// The origin is not set here but passed on as a vehicle command, with latitude and
		// longitude in degrees as doubles and the altitude converted from millimetres to metres.
		vehicle_command_s command{};
		command.timestamp = hrt_absolute_time();
		command.command = vehicle_command_s::VEHICLE_CMD_SET_GPS_GLOBAL_ORIGIN;
		command.param5 = static_cast<double>(origin.latitude) * 1e-7;
		command.param6 = static_cast<double>(origin.longitude) * 1e-7;
		command.param7 = static_cast<float>(origin.altitude) * 0.001f;
		command.target_system = origin.target_system;
		command.target_component = 0;
		// The sender is recorded as the command's source, and from_external marks it as coming
		// from outside the vehicle.
		command.source_system = msg->sysid;
		command.source_component = msg->compid;
		command.from_external = true;
		_cmd_pub.publish(command);
	}

	// The sender learns the origin in use either way.
	handle_request_message_command(MAVLINK_MSG_ID_GPS_GLOBAL_ORIGIN);
}
