/*
 * Publications of a voz2 instance: the solution at the IMU time, the filter's health at its
 * delayed horizon, and (verbose logging) its diagnostics.
 */
#define MODULE_NAME "voz2"

#include "VOZ2.hpp"

#include <lib/mathlib/math/Functions.hpp>

#include <cmath>
#include <float.h>

using matrix::Quatf;
using matrix::Vector2f;
using matrix::Vector3f;

namespace
{

// One second in microseconds. It is the longest silence for the sensor bias and status flags
// messages, the repeat period of the event flags, and also the settling time in
// PublishLocalPosition before a magnetometer heading counts as good for control, so changing it
// moves all of these.
constexpr hrt_abstime kRepublishIntervalUs = 1000000;

// A bias counts as changed beyond about 0.001 of its unit.
constexpr float kBiasChangeSqMin = 1.0000001e-6f;

// Height bias and vision position bias publication thresholds.
constexpr float kHeightBiasChangeMin = 1e-6f;
// This limit is a square, unlike the height limit above it: 1e-4 is compared with a squared
// distance and stands for a move of 0.01, while 1e-6 is compared with a plain absolute difference.
constexpr float kEvPosBiasChangeSqMin = 1e-4f;

// The largest sum of squared bias variances for which a bias counts as valid.
constexpr float kBiasVarianceSumMax = 0.010000001f;

// Innovation test ratio above which a pre-flight check fails.
constexpr float kPreflightTestRatioMax = 0.5f;

// NaN and both infinities become positive infinity, so a limit the filter does not set reads as no
// limit at all. Even negative infinity comes out positive.
float finite_or_infinity(float value)
{
	return std::isfinite(value) ? value : INFINITY;
}

/* Yaw of an attitude (3-2-1 Euler angles, with the gimbal-lock branches). */
float yaw_of(const Quatf &q)
{
	// Also applied to the quaternion of an attitude reset, where the result is the heading step. A
	// reset of (0.7071, 0, 0, 0.7071) gives about 1.57 rad.
	return matrix::Eulerf(matrix::Dcmf(q)).psi();
}

bool bias_valid(const Vector3f &variance)
{
	const float sum_sq = variance.norm_squared();
	return (sum_sq > 0.f) && (sum_sq <= kBiasVarianceSumMax);
}

// The overloads of pick let FillInnovations read a source of one, two or three axes with the same
// call. The kind is an InnovationKind cast to int: 0 selects the innovation, 1 its variance, and
// every other value the test ratio, so the order of the enumerators matters. The axis argument is
// ignored here.
float pick(const estimator_aid_source1d_s &s, int kind, int)
{
	return (kind == 0) ? s.innovation : ((kind == 1) ? s.innovation_variance : s.test_ratio);
}

// The axis has to be 0 or 1, as it indexes the arrays of the record directly.
float pick(const estimator_aid_source2d_s &s, int kind, int i)
{
	return (kind == 0) ? s.innovation[i] : ((kind == 1) ? s.innovation_variance[i] : s.test_ratio[i]);
}

// The axis runs from 0 to 2. For velocity sources the first two are horizontal and index 2 is the
// vertical one.
float pick(const estimator_aid_source3d_s &s, int kind, int i)
{
	return (kind == 0) ? s.innovation[i] : ((kind == 1) ? s.innovation_variance[i] : s.test_ratio[i]);
}

} // namespace

// Before tilt alignment there is no usable attitude, so live operation stays silent and only a
// replay gets a placeholder record.
void VOZ2::PublishAttitude(const hrt_abstime timestamp)
{
	if (_ekf.control_status().flags.tilt_align) {
		vehicle_attitude_s attitude{};
		attitude.timestamp_sample = timestamp;
		_ekf.output_predictor().getQuaternion().copyTo(attitude.q);
		// The reset quaternion and its counter travel together: a subscriber notices a reset by
		// the changed counter and then applies the change once.
		_ekf.state_reset_status().quat_change.copyTo(attitude.delta_q_reset);
		attitude.quat_reset_counter = _ekf.state_reset_status().reset_count.quat;
		attitude.timestamp = publication_time(timestamp);
		_attitude_pub.publish(attitude);

	} else if (_replay_mode) {
		// A replay keeps one attitude record per IMU sample, aligned or not.
		const vehicle_attitude_s attitude{};
		// Every field is zero here, both timestamps and the quaternion included, so this record
		// does not hold a valid rotation.
		_attitude_pub.publish(attitude);
	}
}

// Joins the output predictor's values for the IMU time with the validity, accuracy and reset data
// of the filter. It is published on each call, whatever the state of the filter; subscribers have
// to look at the validity flags.
void VOZ2::PublishLocalPosition(const hrt_abstime timestamp)
{
	const estimator::OutputPredictor &output = _ekf.output_predictor();
	const estimator::Ekf::StateResets &resets = _ekf.state_reset_status();
	const estimator::filter_control_status_u &control = _ekf.control_status();

	vehicle_local_position_s lpos{};
	lpos.timestamp_sample = timestamp;

	const Vector3f position = _ekf.getPosition();
	lpos.x = position(0);
	lpos.y = position(1);
	lpos.z = position(2);

	// The body reference point's velocity, not the IMU's.
	const Vector3f velocity = output.getVelocity() - output.getVelImuRelBodyNed();
	lpos.vx = velocity(0);
	lpos.vy = velocity(1);
	lpos.vz = velocity(2);
	// The vertical derivative comes from a separate output of the predictor than vz, but gets the
	// same correction for the IMU's offset, so that both describe the same point of the body.
	lpos.z_deriv = output.getVerticalVelocity() - output.getVelImuRelBodyNed()(2);

	// The deltas describe the latest reset and stay in the message afterwards. They mean something
	// new only when the matching reset counter, filled further down, has changed.
	resets.posNE_change.copyTo(lpos.delta_xy);
	lpos.delta_z = resets.posD_change;
	resets.velNE_change.copyTo(lpos.delta_vxy);
	lpos.delta_vz = resets.velD_change;

	const Vector3f acceleration = output.getVelocityDerivative();
	lpos.ax = acceleration(0);
	lpos.ay = acceleration(1);
	lpos.az = acceleration(2);
	// The accumulation is cleared only after the derivative has been read. In the other order the
	// interval just collected would be lost, and without the reset the next message would still
	// contain it.
	_ekf.output_predictor().resetVelocityDerivativeAccumulation();

	// The variances are about the north, east and down axes. Rotation about down is heading, and
	// the two horizontal axes together make up the tilt variance.
	const Vector3f rot_var = _ekf.getRotVarNed();
	lpos.heading = yaw_of(output.getQuaternion());
	lpos.heading_var = rot_var(2);
	lpos.unaided_heading = output.getUnaidedYaw();
	lpos.delta_heading = yaw_of(resets.quat_change);
	lpos.tilt_var = rot_var(0) + rot_var(1);

	const bool origin = _ekf.global_origin_valid();

	// Without an origin the reference is NaN rather than zero, because zero latitude and longitude
	// are a real place.
	if (origin) {
		lpos.ref_timestamp = _ekf.global_origin().getProjectionReferenceTimestamp();
		lpos.ref_lat = _ekf.global_origin().getProjectionReferenceLat();
		lpos.ref_lon = _ekf.global_origin().getProjectionReferenceLon();
		const float ref_alt = _ekf.getEkfGlobalOriginAltitude();
		// The origin can be valid while its altitude is not finite. The altitude is then sent as
		// 0, which differs from the NaN of the branch without an origin.
		lpos.ref_alt = std::isfinite(ref_alt) ? ref_alt : 0.f;

	} else {
		lpos.ref_timestamp = 0;
		lpos.ref_lat = NAN;
		lpos.ref_lon = NAN;
		lpos.ref_alt = NAN;
	}

	lpos.xy_global = origin;
	lpos.z_global = origin;

	const float hagl = _ekf.getHagl();
	// Written so that NaN also ends up as 0: the comparison is false for NaN just as it is for a
	// negative height.
	lpos.dist_bottom = (hagl > 0.f) ? hagl : 0.f;
	// The diagonal element of the covariance at the terrain state's index is the variance of that
	// state.
	lpos.dist_bottom_var = _ekf.stateCovariance(estimator::State::terrain.idx, estimator::State::terrain.idx);
	lpos.delta_dist_bottom = resets.hagl_change;
	lpos.dist_bottom_valid = _ekf.isTerrainEstimateValid();
	lpos.dist_bottom_reset_counter = resets.reset_count.hagl;
	// Both bits can be set at once when range finder and optical flow feed the terrain estimate
	// together; the field is 0 when neither does.
	lpos.dist_bottom_sensor_bitfield = (control.flags.rng_terrain ? vehicle_local_position_s::DIST_BOTTOM_SENSOR_RANGE : 0)
					   | (control.flags.opt_flow_terrain ? vehicle_local_position_s::DIST_BOTTOM_SENSOR_FLOW : 0);

	_ekf.get_ekf_lpos_accuracy(&lpos.eph, &lpos.epv);
	_ekf.get_ekf_vel_accuracy(&lpos.evh, &lpos.evv);

	// These are left uninitialised, so get_ekf_ctrl_limits has to write all five before they are
	// passed through finite_or_infinity.
	float vxy_max;
	float vz_max;
	float hagl_min;
	float hagl_max_z;
	float hagl_max_xy;
	_ekf.get_ekf_ctrl_limits(&vxy_max, &vz_max, &hagl_min, &hagl_max_z, &hagl_max_xy);
	lpos.vxy_max = finite_or_infinity(vxy_max);
	lpos.vz_max = finite_or_infinity(vz_max);
	lpos.hagl_min = finite_or_infinity(hagl_min);
	lpos.hagl_max_z = finite_or_infinity(hagl_max_z);
	lpos.hagl_max_xy = finite_or_infinity(hagl_max_xy);

	// Horizontal position and velocity share one validity: both are lost when horizontal dead
	// reckoning has lasted too long.
	lpos.xy_valid = !_ekf.horizontal_deadreckon_time_exceeded();
	lpos.v_xy_valid = lpos.xy_valid;
	// Height stays valid while either vertical position or vertical velocity aiding is recent
	// enough; only when both have timed out is it invalid. PublishGlobalPosition is stricter and
	// looks at the position timeout alone.
	lpos.z_valid = !_ekf.vertical_position_deadreckon_time_exceeded() || !_ekf.vertical_velocity_deadreckon_time_exceeded();
	lpos.v_z_valid = lpos.z_valid;

	lpos.xy_reset_counter = resets.reset_count.posNE;
	lpos.z_reset_counter = resets.reset_count.posD;
	lpos.vxy_reset_counter = resets.reset_count.velNE;
	lpos.vz_reset_counter = resets.reset_count.velD;
	// This counts every quaternion reset, so it can move even when delta_heading is close to zero.
	lpos.heading_reset_counter = resets.reset_count.quat;

	// A magnetometer heading is trusted for control only once it was aligned in flight a while
	// ago (the first in-flight alignment can still move it).
	bool heading_good = control.flags.yaw_align;

	// With other heading sources yaw alignment alone is enough. The extra conditions apply only
	// while the magnetometer is in use, either as a heading or as a 3D field.
	if (control.flags.mag_hdg || control.flags.mag_3D) {
		// The wait is measured on the filter's delayed clock, not on the IMU timestamp. If the
		// in-flight alignment began at 20000000 us, the flag stays false until the delayed time is
		// past 21000000 us.
		heading_good = heading_good && control.flags.mag_aligned_in_flight
			       && (_ekf.time_delayed_us() > _ekf.getFlightMagAlignStartTime() + kRepublishIntervalUs);
	}

	lpos.heading_good_for_control = heading_good;
	lpos.dead_reckoning = control.flags.inertial_dead_reckoning || control.flags.wind_dead_reckoning;

	lpos.timestamp = publication_time(timestamp);
	_local_position_pub.publish(lpos);
}

// Sends the same pose and velocity as PublishLocalPosition, in one record with full attitude and
// angular velocity, and like it publishes on each call without a validity check.
void VOZ2::PublishOdometry(const hrt_abstime timestamp)
{
	const estimator::OutputPredictor &output = _ekf.output_predictor();
	const estimator::Ekf::StateResetCounts &counts = _ekf.state_reset_status().reset_count;

	vehicle_odometry_s odom{};
	odom.timestamp_sample = timestamp;
	odom.pose_frame = vehicle_odometry_s::POSE_FRAME_NED;
	_ekf.getPosition().copyTo(odom.position);
	output.getQuaternion().copyTo(odom.q);

	odom.velocity_frame = vehicle_odometry_s::VELOCITY_FRAME_NED;
	(output.getVelocity() - output.getVelImuRelBodyNed()).copyTo(odom.velocity);
	// This getter has a side effect: reading the angular velocity restarts its accumulation. It
	// must be called once per message, since a second call would find only what was collected
	// after the first.
	_ekf.output_predictor().getAngularVelocityAndResetAccumulator().copyTo(odom.angular_velocity);

	_ekf.getPositionVariance().copyTo(odom.position_variance);
	// The orientation variance is given about the body axes, whereas PublishLocalPosition takes
	// its variances about the north, east and down axes.
	_ekf.getRotVarBody().copyTo(odom.orientation_variance);
	_ekf.getVelocityVariance().copyTo(odom.velocity_variance);

	// Any reset of the pose or velocity moves the one counter (modulo 256).
	odom.reset_counter = static_cast<uint8_t>(counts.quat + counts.velNE + counts.velD + counts.posNE + counts.posD);
	odom.quality = 0;

	odom.timestamp = publication_time(timestamp);
	_odometry_pub.publish(odom);
}

// A global position needs both a reference point and a known heading. Until both exist no message
// is sent at all, instead of one marked invalid.
void VOZ2::PublishGlobalPosition(const hrt_abstime timestamp)
{
	if (!_ekf.global_origin_valid() || !_ekf.control_status().flags.yaw_align) {
		return;
	}

	const estimator::Ekf::StateResets &resets = _ekf.state_reset_status();
	const LatLonAlt position = _ekf.output_predictor().getLatLonAlt();

	vehicle_global_position_s gpos{};
	gpos.timestamp_sample = timestamp;
	gpos.lat = position.latitude_deg();
	gpos.lon = position.longitude_deg();
	gpos.alt = position.altitude();
	// Adding the filtered geoid height turns the altitude above mean sea level into the height
	// above the ellipsoid.
	gpos.alt_ellipsoid = gpos.alt + _geoid_height_lpf;
	// The filter counts down as positive and altitude counts up, hence the change of sign: a posD
	// reset of +2 m is an altitude step of -2 m. In the same way, a reset that raises the height
	// above ground lowers the terrain.
	gpos.delta_alt = -resets.posD_change;
	gpos.delta_terrain = -resets.hagl_change;

	_ekf.get_ekf_lpos_accuracy(&gpos.eph, &gpos.epv);

	// The terrain state is held as a down coordinate, so its sign is flipped to give an altitude.
	gpos.terrain_alt = -_ekf.state().terrain;
	gpos.lat_lon_valid = !_ekf.horizontal_deadreckon_time_exceeded();
	// The altitude needs a finite origin altitude as well, because the horizontal origin can be
	// valid without one.
	gpos.alt_valid = std::isfinite(_ekf.getEkfGlobalOriginAltitude()) && !_ekf.vertical_position_deadreckon_time_exceeded();
	gpos.lat_lon_reset_counter = resets.reset_count.posNE;
	gpos.alt_reset_counter = resets.reset_count.posD;
	gpos.terrain_reset_counter = resets.reset_count.hagl;
	gpos.terrain_alt_valid = _ekf.isTerrainEstimateValid();
	gpos.dead_reckoning = _ekf.control_status().flags.inertial_dead_reckoning
			      || _ekf.control_status().flags.wind_dead_reckoning;

	gpos.timestamp = publication_time(timestamp);
	_global_position_pub.publish(gpos);
}

// Publishes as soon as one bias has moved noticeably, and otherwise once a second so that late
// subscribers still get a record. A change is never held back by the interval.
void VOZ2::PublishSensorBias(const hrt_abstime timestamp)
{
	const int32_t imu_ctrl = _param_voz2_imu_ctrl.get();
	// A gyro or accelerometer bias is reported only if the sensor is identified and the parameter
	// lets the filter estimate that bias. The magnetometer needs just a device id. The fields of a
	// sensor left out stay zero, including its device id.
	const bool gyro = (_device_id_gyro != 0) && (imu_ctrl & static_cast<int32_t>(estimator::ImuCtrl::GyroBias));
	const bool accel = (_device_id_accel != 0) && (imu_ctrl & static_cast<int32_t>(estimator::ImuCtrl::AccelBias));
	const bool mag = (_device_id_mag != 0);

	const Vector3f gyro_bias = _ekf.getGyroBias();
	const Vector3f accel_bias = _ekf.getAccelBias();
	const Vector3f mag_bias = _ekf.getMagBias();

	// The comparison is with the last published value, not the last estimate, so a slow drift adds
	// up until it crosses the limit. A move of 0.0006 on two axes gives 7.2e-7 and is ignored;
	// 0.0008 on two axes gives 1.28e-6 and triggers a message.
	const bool changed = (gyro && ((gyro_bias - _last_gyro_bias_published).norm_squared() > kBiasChangeSqMin))
			     || (accel && ((accel_bias - _last_accel_bias_published).norm_squared() > kBiasChangeSqMin))
			     || (mag && ((mag_bias - _last_mag_bias_published).norm_squared() > kBiasChangeSqMin));

	if (!changed && (timestamp < _last_sensor_bias_published + kRepublishIntervalUs)) {
		return;
	}

	estimator_sensor_bias_s bias{};
	bias.timestamp_sample = _ekf.time_delayed_us();

	// Once a message is due, each active sensor is written and its reference value updated, even
	// if another sensor caused the message. The references therefore always match what subscribers
	// last received.
	if (gyro) {
		const Vector3f variance = _ekf.getStateVariance<estimator::State::gyro_bias>();
		bias.gyro_device_id = _device_id_gyro;
		gyro_bias.copyTo(bias.gyro_bias);
		bias.gyro_bias_limit = _params->voz2_gyr_b_lim;
		variance.copyTo(bias.gyro_bias_variance);
		bias.gyro_bias_valid = bias_valid(variance);
		bias.gyro_bias_stable = _gyro_cal.cal_available;
		_last_gyro_bias_published = gyro_bias;
	}

	if (accel) {
		const Vector3f variance = _ekf.getStateVariance<estimator::State::accel_bias>();
		bias.accel_device_id = _device_id_accel;
		accel_bias.copyTo(bias.accel_bias);
		bias.accel_bias_limit = _params->voz2_abl_lim;
		variance.copyTo(bias.accel_bias_variance);
		bias.accel_bias_valid = bias_valid(variance);
		bias.accel_bias_stable = _accel_cal.cal_available;
		_last_accel_bias_published = accel_bias;
	}

	if (mag) {
		const Vector3f variance = _ekf.getStateVariance<estimator::State::mag_B>();
		bias.mag_device_id = _device_id_mag;
		mag_bias.copyTo(bias.mag_bias);
		// The magnetometer limit is a constant here, while the gyro and accelerometer limits come
		// from parameters.
		bias.mag_bias_limit = 0.5f;
		variance.copyTo(bias.mag_bias_variance);
		bias.mag_bias_valid = bias_valid(variance);
		bias.mag_bias_stable = _mag_cal.cal_available;
		_last_mag_bias_published = mag_bias;
	}

	bias.timestamp = publication_time(timestamp);
	_estimator_sensor_bias_pub.publish(bias);
	// Kept on the IMU clock, because the interval test above compares it with the IMU timestamp
	// and not with the publication time.
	_last_sensor_bias_published = timestamp;
}

// Wind is reported while the filter estimates it or after it was initialised from outside;
// otherwise the states hold no wind and nothing is sent.
void VOZ2::PublishWindEstimate(const hrt_abstime timestamp)
{
	if (!_ekf.control_status().flags.wind && !_ekf.externalWindInitialised()) {
		return;
	}

	const Vector2f wind = _ekf.getWindVelocity();
	const Vector2f variance = _ekf.getStateVariance<estimator::State::wind_vel>();

	wind_s record{};
	record.timestamp_sample = _ekf.time_delayed_us();
	record.windspeed_north = wind(0);
	record.windspeed_east = wind(1);
	record.variance_north = variance(0);
	record.variance_east = variance(1);
	// The airspeed and sideslip innovations are the latest ones stored, copied without a check of
	// their age or of whether the source is being fused now.
	record.tas_innov = _ekf.aid_src_airspeed().innovation;
	record.tas_innov_var = _ekf.aid_src_airspeed().innovation_variance;
	record.beta_innov = _ekf.aid_src_sideslip().innovation;
	record.beta_innov_var = _ekf.aid_src_sideslip().innovation_variance;
	record.timestamp = publication_time(timestamp);
	_wind_pub.publish(record);
}

// Turns the filter's one-shot events into a message, then repeats the last message once a second.
// The repeats give subscribers who missed the original a chance to see it.
void VOZ2::PublishEventFlags(const hrt_abstime timestamp)
{
	// A copy by value, so the bits read below do not depend on when the filter's events are
	// cleared.
	const estimator::information_event_status_u events = _ekf.information_event_status();

	if (events.value != 0) {
		// Counts the messages with new events, not the events: three bits set in the same update
		// raise it by one.
		_filter_information_event_changes++;

		// A reference to the member, not a local record. What is filled in here is kept for the
		// repeat in the other branch.
		estimator_event_flags_s &flags = _event_flags;
		flags = estimator_event_flags_s{};
		flags.timestamp_sample = _ekf.time_delayed_us();
		flags.information_event_changes = _filter_information_event_changes;
		flags.gps_checks_passed = events.flags.gps_checks_passed;
		flags.reset_vel_to_gps = events.flags.reset_vel_to_gps;
		flags.reset_vel_to_flow = events.flags.reset_vel_to_flow;
		flags.reset_vel_to_vision = events.flags.reset_vel_to_vision;
		flags.reset_vel_to_zero = events.flags.reset_vel_to_zero;
		flags.reset_pos_to_last_known = events.flags.reset_pos_to_last_known;
		flags.reset_pos_to_gps = events.flags.reset_pos_to_gps;
		flags.reset_pos_to_vision = events.flags.reset_pos_to_vision;
		flags.starting_gps_fusion = events.flags.starting_gps_fusion;
		flags.starting_vision_pos_fusion = events.flags.starting_vision_pos_fusion;
		flags.starting_vision_vel_fusion = events.flags.starting_vision_vel_fusion;
		flags.starting_vision_yaw_fusion = events.flags.starting_vision_yaw_fusion;
		flags.yaw_aligned_to_imu_gps = events.flags.yaw_aligned_to_imu_gps;
		flags.reset_hgt_to_baro = events.flags.reset_hgt_to_baro;
		flags.reset_hgt_to_gps = events.flags.reset_hgt_to_gps;
		flags.reset_hgt_to_rng = events.flags.reset_hgt_to_rng;
		flags.reset_hgt_to_ev = events.flags.reset_hgt_to_ev;

		flags.timestamp = publication_time(timestamp);
		_estimator_event_flags_pub.publish(flags);
		_last_event_flags_publish = timestamp;
		// Cleared only after the events were copied and published. Without this the same events
		// would appear as new, and be counted again, on the next call.
		_ekf.clear_information_events();

	} else if ((_last_event_flags_publish != 0) && (timestamp >= _last_event_flags_publish + kRepublishIntervalUs)) {
		// Only the publication time is renewed. The sample time and the change counter stay as
		// they were, which is how a subscriber tells a repeat from a new event. Nothing is
		// repeated before the first event, as the publish time is still 0.
		_event_flags.timestamp = publication_time(timestamp);
		_estimator_event_flags_pub.publish(_event_flags);
		_last_event_flags_publish = timestamp;
	}
}

// Collects the filter's health into one record on each call. Test ratios that have no meaning at
// the moment are sent as NaN.
void VOZ2::PublishStatus(const hrt_abstime timestamp)
{
	estimator_status_s status{};
	status.timestamp_sample = _ekf.time_delayed_us();

	status.control_mode_flags = _ekf.control_status().value;
	_ekf.output_predictor().getOutputTrackingError().copyTo(status.output_tracking_error);
	status.filter_fault_flags = _ekf.fault_status().value;

	_ekf.get_ekf_lpos_accuracy(&status.pos_horiz_accuracy, &status.pos_vert_accuracy);

	status.hdg_test_ratio = _ekf.getHeadingInnovationTestRatio();

	const float hvel_ratio = _ekf.getHorizontalVelocityInnovationTestRatio();
	const float vvel_ratio = _ekf.getVerticalVelocityInnovationTestRatio();

	// The worse of the two ratios is reported, but only finite ones take part. With a horizontal
	// NaN and a vertical 0.3 the result is 0.3. The explicit checks also keep out an infinity,
	// which fmaxf alone would let through.
	if (std::isfinite(hvel_ratio) && std::isfinite(vvel_ratio)) {
		status.vel_test_ratio = fmaxf(hvel_ratio, vvel_ratio);

	} else if (std::isfinite(hvel_ratio)) {
		status.vel_test_ratio = hvel_ratio;

	} else if (std::isfinite(vvel_ratio)) {
		status.vel_test_ratio = vvel_ratio;

	} else {
		status.vel_test_ratio = NAN;
	}

	status.pos_test_ratio = _ekf.getHorizontalPositionInnovationTestRatio();
	status.hgt_test_ratio = _ekf.getVerticalPositionInnovationTestRatio();
	// The filtered ratio can be negative and is on a squared scale, so its magnitude is taken
	// before the root: -0.25 becomes 0.5. The sideslip ratio below is treated alike.
	status.tas_test_ratio = _ekf.control_status().flags.fuse_aspd ?
				sqrtf(fabsf(_ekf.aid_src_airspeed().test_ratio_filtered)) : NAN;
	status.hagl_test_ratio = _ekf.getHeightAboveGroundInnovationTestRatio();
	status.beta_test_ratio = _ekf.control_status().flags.fuse_beta ?
				 sqrtf(fabsf(_ekf.aid_src_sideslip().test_ratio_filtered)) : NAN;

	// Converts microseconds to seconds; a slip of 2500 us is sent as 0.0025.
	status.time_slip = static_cast<float>(_last_time_slip_us) * 1e-6f;

	status.accel_device_id = _device_id_accel;
	status.gyro_device_id = _device_id_gyro;
	status.baro_device_id = _device_id_baro;
	status.mag_device_id = _device_id_mag;

	status.mag_inclination_deg = math::degrees(_ekf.getMagInclination());
	status.mag_inclination_ref_deg = math::degrees(_ekf.getWmmInclination());
	status.mag_strength_gs = _ekf.getMagStrength();
	status.mag_strength_ref_gs = _ekf.getWmmFieldStrength();

	// Failure bit 0 (fix) always shows; check bit k of the parameter enables failure bit k + 1.
	status.gps_check_fail_flags = _ekf.gps_check_fail_status()
				      & static_cast<uint16_t>(2 * _params->voz2_gps_check + 1);
	status.solution_status_flags = _ekf.get_ekf_soln_status();

	const estimator::Ekf::StateResetCounts &counts = _ekf.state_reset_status().reset_count;
	status.reset_count_vel_ne = counts.velNE;
	status.reset_count_vel_d = counts.velD;
	status.reset_count_pos_ne = counts.posNE;
	status.reset_count_pod_d = counts.posD;
	status.reset_count_quat = counts.quat;

	// A ratio of NaN compares false, so a source without a ratio does not raise its failure flag.
	status.pre_flt_fail_innov_heading = (status.hdg_test_ratio > kPreflightTestRatioMax);
	status.pre_flt_fail_innov_height = (status.hgt_test_ratio > kPreflightTestRatioMax);
	status.pre_flt_fail_innov_pos_horiz = (status.pos_test_ratio > kPreflightTestRatioMax);
	// Tests the two velocity ratios separately rather than the combined vel_test_ratio, so that
	// the message shows which axis group failed.
	status.pre_flt_fail_innov_vel_horiz = (hvel_ratio > kPreflightTestRatioMax);
	status.pre_flt_fail_innov_vel_vert = (vvel_ratio > kPreflightTestRatioMax);
	status.pre_flt_fail_mag_field_disturbed = _ekf.control_status().flags.mag_field_disturbed;

	status.health_flags = 0;
	status.timeout_flags = 0;

	status.timestamp = publication_time(timestamp);
	_estimator_status_pub.publish(status);
}

// Publishes when one of the three status words has changed, or after a second without a message.
// The stored words and change counters are members, so a subscriber can see from the counters that
// it missed a change.
void VOZ2::PublishStatusFlags(const hrt_abstime timestamp)
{
	bool update = false;

	const uint64_t control = _ekf.control_status().value;

	if (control != _filter_control_status) {
		_filter_control_status = control;
		_filter_control_status_changes++;
		update = true;

	} else if (timestamp >= _last_status_flags_publish + kRepublishIntervalUs) {
		update = true;
	}

	// This comparison and the next run even if an update is already due. Returning early would
	// leave the stored words and counters behind the filter.
	const uint32_t fault = _ekf.fault_status().value;

	if (fault != _filter_fault_status) {
		_filter_fault_status = fault;
		_filter_fault_status_changes++;
		update = true;
	}

	const uint32_t innov = _ekf.innov_check_fail_status().value;

	if (innov != _innov_check_fail_status) {
		_innov_check_fail_status = innov;
		_innov_check_fail_status_changes++;
		update = true;
	}

	if (!update) {
		return;
	}

	const estimator::filter_control_status_u cs = _ekf.control_status();
	const estimator::fault_status_u fs = _ekf.fault_status();
	const estimator::innovation_fault_status_u is = _ekf.innov_check_fail_status();

	estimator_status_flags_s flags{};
	flags.timestamp_sample = _ekf.time_delayed_us();
	flags.control_status_changes = _filter_control_status_changes;
	flags.fault_status_changes = _filter_fault_status_changes;
	flags.innovation_fault_status_changes = _innov_check_fail_status_changes;

	// Each bit is copied by name. A flag added to the control status does not show up in the
	// message until it gets a line here, even though its change already triggers a publication.
	flags.cs_tilt_align = cs.flags.tilt_align;
	flags.cs_yaw_align = cs.flags.yaw_align;
	flags.cs_gnss_pos = cs.flags.gnss_pos;
	flags.cs_opt_flow = cs.flags.opt_flow;
	flags.cs_mag_hdg = cs.flags.mag_hdg;
	flags.cs_mag_3d = cs.flags.mag_3D;
	flags.cs_mag_dec = cs.flags.mag_dec;
	flags.cs_in_air = cs.flags.in_air;
	flags.cs_wind = cs.flags.wind;
	flags.cs_baro_hgt = cs.flags.baro_hgt;
	flags.cs_rng_hgt = cs.flags.rng_hgt;
	flags.cs_gps_hgt = cs.flags.gps_hgt;
	flags.cs_ev_pos = cs.flags.ev_pos;
	flags.cs_ev_yaw = cs.flags.ev_yaw;
	flags.cs_ev_hgt = cs.flags.ev_hgt;
	flags.cs_fuse_beta = cs.flags.fuse_beta;
	flags.cs_mag_field_disturbed = cs.flags.mag_field_disturbed;
	flags.cs_fixed_wing = cs.flags.fixed_wing;
	flags.cs_mag_fault = cs.flags.mag_fault;
	flags.cs_fuse_aspd = cs.flags.fuse_aspd;
	flags.cs_gnd_effect = cs.flags.gnd_effect;
	flags.cs_rng_stuck = cs.flags.rng_stuck;
	flags.cs_gnss_yaw = cs.flags.gnss_yaw;
	flags.cs_mag_aligned_in_flight = cs.flags.mag_aligned_in_flight;
	flags.cs_ev_vel = cs.flags.ev_vel;
	flags.cs_synthetic_mag_z = cs.flags.synthetic_mag_z;
	flags.cs_vehicle_at_rest = cs.flags.vehicle_at_rest;
	flags.cs_gnss_yaw_fault = cs.flags.gnss_yaw_fault;
	flags.cs_rng_fault = cs.flags.rng_fault;
	flags.cs_inertial_dead_reckoning = cs.flags.inertial_dead_reckoning;
	flags.cs_wind_dead_reckoning = cs.flags.wind_dead_reckoning;
	flags.cs_rng_kin_consistent = cs.flags.rng_kin_consistent;
	flags.cs_fake_pos = cs.flags.fake_pos;
	flags.cs_fake_hgt = cs.flags.fake_hgt;
	flags.cs_gravity_vector = cs.flags.gravity_vector;
	flags.cs_mag = cs.flags.mag;
	flags.cs_ev_yaw_fault = cs.flags.ev_yaw_fault;
	flags.cs_mag_heading_consistent = cs.flags.mag_heading_consistent;
	flags.cs_aux_gpos = cs.flags.aux_gpos;
	flags.cs_rng_terrain = cs.flags.rng_terrain;
	flags.cs_opt_flow_terrain = cs.flags.opt_flow_terrain;
	flags.cs_valid_fake_pos = cs.flags.valid_fake_pos;
	flags.cs_constant_pos = cs.flags.constant_pos;
	flags.cs_baro_fault = cs.flags.baro_fault;
	flags.cs_gnss_vel = cs.flags.gnss_vel;
	flags.cs_gnss_fault = cs.flags.gnss_fault;
	flags.cs_yaw_manual = cs.flags.yaw_manual;
	flags.cs_gnss_hgt_fault = cs.flags.gnss_hgt_fault;

	flags.fs_bad_mag_x = fs.flags.bad_mag_x;
	flags.fs_bad_mag_y = fs.flags.bad_mag_y;
	flags.fs_bad_mag_z = fs.flags.bad_mag_z;
	flags.fs_bad_hdg = fs.flags.bad_hdg;
	flags.fs_bad_mag_decl = fs.flags.bad_mag_decl;
	flags.fs_bad_airspeed = fs.flags.bad_airspeed;
	flags.fs_bad_sideslip = fs.flags.bad_sideslip;
	flags.fs_bad_optflow_x = fs.flags.bad_optflow_X;
	flags.fs_bad_optflow_y = fs.flags.bad_optflow_Y;
	flags.fs_bad_acc_vertical = fs.flags.bad_acc_vertical;
	flags.fs_bad_acc_clipping = fs.flags.bad_acc_clipping;

	flags.reject_hor_vel = is.flags.reject_hor_vel;
	flags.reject_ver_vel = is.flags.reject_ver_vel;
	flags.reject_hor_pos = is.flags.reject_hor_pos;
	flags.reject_ver_pos = is.flags.reject_ver_pos;
	flags.reject_yaw = is.flags.reject_yaw;
	flags.reject_airspeed = is.flags.reject_airspeed;
	flags.reject_sideslip = is.flags.reject_sideslip;
	flags.reject_hagl = is.flags.reject_hagl;
	flags.reject_optflow_x = is.flags.reject_optflow_X;
	flags.reject_optflow_y = is.flags.reject_optflow_Y;

	flags.timestamp = publication_time(timestamp);
	_estimator_status_flags_pub.publish(flags);
	// Set for changes as well as for periodic messages, so the second is counted from the last
	// message of either sort.
	_last_status_flags_publish = timestamp;
}

// Publishes a source's record once per sample. The caller's last_published holds the sample time,
// not the publication time, and is passed by reference so that each source keeps its own.
template<typename T>
void VOZ2::PublishAidSource(const hrt_abstime timestamp, const T &status, hrt_abstime &last_published,
			    vEDO::PublicationMulti<T> &pub)
{
	// Strictly newer, so a record that is not updated is not sent twice, and a source that has
	// never run, with sample time 0, is not sent at all.
	if (status.timestamp_sample > last_published) {
		// Works on a copy because the filter's record is const and knows neither the instance
		// number nor the publication time.
		T record = status;
		record.estimator_instance = static_cast<uint8_t>(_instance);
		record.timestamp = publication_time(timestamp);
		pub.publish(record);
		last_published = status.timestamp_sample;
	}
}

// Each call pairs a source with its own marker and publisher, so the sources can run at different
// rates. A marker shared by two sources would let the newer one suppress the other.
void VOZ2::PublishAidSourceStatus(const hrt_abstime timestamp)
{
	PublishAidSource(timestamp, _ekf.aid_src_airspeed(), _status_airspeed_pub_last, _estimator_aid_src_airspeed_pub);
	PublishAidSource(timestamp, _ekf.aid_src_sideslip(), _status_sideslip_pub_last, _estimator_aid_src_sideslip_pub);
	PublishAidSource(timestamp, _ekf.aid_src_baro_hgt(), _status_baro_hgt_pub_last, _estimator_aid_src_baro_hgt_pub);
	PublishAidSource(timestamp, _ekf.aid_src_drag(), _status_drag_pub_last, _estimator_aid_src_drag_pub);
	PublishAidSource(timestamp, _ekf.aid_src_rng_hgt(), _status_rng_hgt_pub_last, _estimator_aid_src_rng_hgt_pub);
	PublishAidSource(timestamp, _ekf.aid_src_fake_pos(), _status_fake_pos_pub_last, _estimator_aid_src_fake_pos_pub);
	PublishAidSource(timestamp, _ekf.aid_src_fake_hgt(), _status_fake_hgt_pub_last, _estimator_aid_src_fake_hgt_pub);
	PublishAidSource(timestamp, _ekf.aid_src_ev_hgt(), _status_ev_hgt_pub_last, _estimator_aid_src_ev_hgt_pub);
	PublishAidSource(timestamp, _ekf.aid_src_ev_pos(), _status_ev_pos_pub_last, _estimator_aid_src_ev_pos_pub);
	PublishAidSource(timestamp, _ekf.aid_src_ev_vel(), _status_ev_vel_pub_last, _estimator_aid_src_ev_vel_pub);
	PublishAidSource(timestamp, _ekf.aid_src_ev_yaw(), _status_ev_yaw_pub_last, _estimator_aid_src_ev_yaw_pub);
	PublishAidSource(timestamp, _ekf.aid_src_gnss_hgt(), _status_gnss_hgt_pub_last, _estimator_aid_src_gnss_hgt_pub);
	PublishAidSource(timestamp, _ekf.aid_src_gnss_pos(), _status_gnss_pos_pub_last, _estimator_aid_src_gnss_pos_pub);
	PublishAidSource(timestamp, _ekf.aid_src_gnss_vel(), _status_gnss_vel_pub_last, _estimator_aid_src_gnss_vel_pub);
	PublishAidSource(timestamp, _ekf.aid_src_gnss_yaw(), _status_gnss_yaw_pub_last, _estimator_aid_src_gnss_yaw_pub);
	PublishAidSource(timestamp, _ekf.aid_src_mag(), _status_mag_pub_last, _estimator_aid_src_mag_pub);
	PublishAidSource(timestamp, _ekf.aid_src_gravity(), _status_gravity_pub_last, _estimator_aid_src_gravity_pub);
	PublishAidSource(timestamp, _ekf.aid_src_aux_vel(), _status_aux_vel_pub_last, _estimator_aid_src_aux_vel_pub);
	PublishAidSource(timestamp, _ekf.aid_src_optical_flow(), _status_optical_flow_pub_last,
			 _estimator_aid_src_optical_flow_pub);
}

// Fills one message layout with innovations, variances or test ratios, depending on the kind. The
// three publishers below differ only in the kind they ask for and the topic they use.
void VOZ2::FillInnovations(const InnovationKind kind, const hrt_abstime timestamp,
			   estimator_innovations_s &r) const
{
	const int k = static_cast<int>(kind);

	// Clears the whole record first; the callers pass in an uninitialised one.
	r = estimator_innovations_s{};
	r.timestamp_sample = _ekf.time_delayed_us();

	for (int i = 0; i < 2; i++) {
		r.gps_hvel[i] = pick(_ekf.aid_src_gnss_vel(), k, i);
		r.gps_hpos[i] = pick(_ekf.aid_src_gnss_pos(), k, i);
		r.ev_hvel[i] = pick(_ekf.aid_src_ev_vel(), k, i);
		r.ev_hpos[i] = pick(_ekf.aid_src_ev_pos(), k, i);
		r.aux_hvel[i] = pick(_ekf.aid_src_aux_vel(), k, i);
		r.flow[i] = pick(_ekf.aid_src_optical_flow(), k, i);
		r.drag[i] = pick(_ekf.aid_src_drag(), k, i);
	}

	// Index 2 is the vertical axis of the three-axis velocity sources. The height sources have a
	// single axis and ignore the index.
	r.gps_vvel = pick(_ekf.aid_src_gnss_vel(), k, 2);
	r.gps_vpos = pick(_ekf.aid_src_gnss_hgt(), k, 0);
	r.ev_vvel = pick(_ekf.aid_src_ev_vel(), k, 2);
	r.ev_vpos = pick(_ekf.aid_src_ev_hgt(), k, 0);
	r.rng_vpos = pick(_ekf.aid_src_rng_hgt(), k, 0);
	r.baro_vpos = pick(_ekf.aid_src_baro_hgt(), k, 0);

	// Heading does not come from one fixed source, so the filter's own accessors supply it instead
	// of pick.
	switch (kind) {
	case InnovationKind::innovation: r.heading = _ekf.getHeadingInnov(); break;

	case InnovationKind::variance: r.heading = _ekf.getHeadingInnovVar(); break;

	case InnovationKind::test_ratio: r.heading = _ekf.getHeadingInnovRatio(); break;
	}

	for (int i = 0; i < 3; i++) {
		r.mag_field[i] = pick(_ekf.aid_src_mag(), k, i);
		r.gravity[i] = pick(_ekf.aid_src_gravity(), k, i);
	}

	r.airspeed = pick(_ekf.aid_src_airspeed(), k, 0);
	r.beta = pick(_ekf.aid_src_sideslip(), k, 0);
	// The range finder's height record feeds both this field and rng_vpos, so the two are equal in
	// each message.
	r.hagl = pick(_ekf.aid_src_rng_hgt(), k, 0);

	r.timestamp = publication_time(timestamp);
}

void VOZ2::PublishInnovations(const hrt_abstime timestamp)
{
	// Needs no initialiser, as FillInnovations overwrites the entire record before it is
	// published.
	estimator_innovations_s innovations;
	FillInnovations(InnovationKind::innovation, timestamp, innovations);
	_estimator_innovations_pub.publish(innovations);
}

void VOZ2::PublishInnovationTestRatios(const hrt_abstime timestamp)
{
	estimator_innovations_s ratios;
	FillInnovations(InnovationKind::test_ratio, timestamp, ratios);
	_estimator_innovation_test_ratios_pub.publish(ratios);
}

void VOZ2::PublishInnovationVariances(const hrt_abstime timestamp)
{
	estimator_innovations_s variances;
	FillInnovations(InnovationKind::variance, timestamp, variances);
	_estimator_innovation_variances_pub.publish(variances);
}

void VOZ2::PublishStates(const hrt_abstime timestamp)
{
	estimator_states_s states{};
	states.timestamp_sample = _ekf.time_delayed_us();
	_ekf.state().vector().copyTo(states.states);
	_ekf.covariances_diagonal().copyTo(states.covariances);
	// Tells subscribers how many entries of the state and covariance arrays are in use. The
	// covariances are the diagonal only, that is, one variance per state.
	states.n_states = estimator::StateSample::kSize;
	states.timestamp = publication_time(timestamp);
	_estimator_states_pub.publish(states);
}

void VOZ2::PublishBaroBias(const hrt_abstime timestamp)
{
	const estimator_aid_source1d_s &baro = _ekf.aid_src_baro_hgt();
	const estimator::BiasEstimator::status &status = _ekf.getBaroBiasEstimator().getStatus();

	// Nothing is sent before the first barometer sample or while the bias stands still; unlike the
	// sensor biases, there is no periodic repeat.
	if ((baro.timestamp_sample != 0) && (fabsf(status.bias - _last_baro_bias_published) > kHeightBiasChangeMin)) {
		estimator_bias_s bias{};
		bias.timestamp_sample = baro.timestamp_sample;
		bias.device_id = _device_id_baro;
		bias.bias = status.bias;
		bias.bias_var = status.bias_var;
		bias.innov = status.innov;
		bias.innov_var = status.innov_var;
		bias.innov_test_ratio = status.innov_test_ratio;
		bias.timestamp = publication_time(timestamp);
		_estimator_baro_bias_pub.publish(bias);
		_last_baro_bias_published = status.bias;
	}
}

// Joins two estimators in one record: the horizontal axes come from the position bias estimator
// and the vertical axis from the height bias estimator. The vision height source supplies the
// sample time, so without a sample from it nothing is sent.
void VOZ2::PublishEvPosBias(const hrt_abstime timestamp)
{
	const estimator_aid_source1d_s &ev_hgt = _ekf.aid_src_ev_hgt();

	if (ev_hgt.timestamp_sample == 0) {
		return;
	}

	const estimator::PositionBiasEstimator &pos_bias = _ekf.getEvPosBiasEstimator();
	const estimator::BiasEstimator::status &hgt = _ekf.getEvHgtBiasEstimator().getStatus();
	const Vector3f bias_vector(pos_bias.getBias()(0), pos_bias.getBias()(1), hgt.bias);

	// The distance covers all three axes together. A move of 0.008 on two axes gives 1.28e-4 and
	// is published; 0.006 on two axes gives 7.2e-5 and is not.
	if ((bias_vector - _last_ev_pos_bias_published).norm_squared() > kEvPosBiasChangeSqMin) {
		estimator_bias3d_s bias{};
		bias.timestamp_sample = ev_hgt.timestamp_sample;
		bias.device_id = 0;

		for (unsigned axis = 0; axis < 2; axis++) {
			const estimator::BiasEstimator::status &s = pos_bias.getStatus(axis);
			bias.bias[axis] = s.bias;
			bias.bias_var[axis] = s.bias_var;
			bias.innov[axis] = s.innov;
			bias.innov_var[axis] = s.innov_var;
			bias.innov_test_ratio[axis] = s.innov_test_ratio;
		}

		bias.bias[2] = hgt.bias;
		bias.bias_var[2] = hgt.bias_var;
		bias.innov[2] = hgt.innov;
		bias.innov_var[2] = hgt.innov_var;
		bias.innov_test_ratio[2] = hgt.innov_test_ratio;

		bias.timestamp = publication_time(timestamp);
		_estimator_ev_pos_bias_pub.publish(bias);
		// Updated only on publication, so that small steps add up against the last value sent.
		_last_ev_pos_bias_published = bias_vector;
	}
}

void VOZ2::PublishGnssHgtBias(const hrt_abstime timestamp)
{
	// The GNSS height source stamps its record with the GNSS sample at the delayed horizon.
	const hrt_abstime gnss_sample = _ekf.aid_src_gnss_hgt().timestamp_sample;

	if ((gnss_sample == 0) || (gnss_sample == _last_gnss_hgt_bias_sample)) {
		return;
	}

	// The sample is marked as seen before the size of the change is tested, so each sample is
	// judged once, whether or not it leads to a message.
	_last_gnss_hgt_bias_sample = gnss_sample;
	const estimator::BiasEstimator::status &status = _ekf.getGpsHgtBiasEstimator().getStatus();

	if (fabsf(status.bias - _last_gnss_hgt_bias_published) > kHeightBiasChangeMin) {
		estimator_bias_s bias{};
		bias.timestamp_sample = gnss_sample;
		bias.device_id = 0;
		bias.bias = status.bias;
		bias.bias_var = status.bias_var;
		bias.innov = status.innov;
		bias.innov_var = status.innov_var;
		bias.innov_test_ratio = status.innov_test_ratio;
		bias.timestamp = publication_time(timestamp);
		_estimator_gnss_hgt_bias_pub.publish(bias);
		_last_gnss_hgt_bias_published = status.bias;
	}
}

// Sends one record per GNSS sample at the delayed horizon, including the outcome of the individual
// checks.
void VOZ2::PublishGpsStatus(const hrt_abstime timestamp)
{
	const hrt_abstime gnss_sample = _ekf.gps_sample_delayed_time_us();

	if (gnss_sample == _last_gps_status_sample) {
		return;
	}

	_last_gps_status_sample = gnss_sample;

	estimator_gps_status_s status{};
	status.timestamp_sample = gnss_sample;
	status.position_drift_rate_horizontal_m_s = _ekf.gps_horizontal_position_drift_rate_m_s();
	status.position_drift_rate_vertical_m_s = _ekf.gps_vertical_position_drift_rate_m_s();
	status.filtered_horizontal_speed_m_s = _ekf.gps_filtered_horizontal_velocity_m_s();
	status.checks_passed = _ekf.gps_checks_passed();

	// These are the raw failure bits. Unlike in PublishStatus, the parameter that selects checks
	// is not applied, so a disabled check can still show as failed here.
	const uint16_t failed = _ekf.gps_check_fail_status();
	// The position in this table is the bit number in the failure word, so the order must follow
	// the filter's bits. A word of 5 has bits 0 and 2 set and marks the fix and PDOP checks as
	// failed.
	bool *const bits[] = {&status.check_fail_gps_fix, &status.check_fail_min_sat_count, &status.check_fail_max_pdop,
			      &status.check_fail_max_horz_err, &status.check_fail_max_vert_err, &status.check_fail_max_spd_err,
			      &status.check_fail_max_horz_drift, &status.check_fail_max_vert_drift,
			      &status.check_fail_max_horz_spd_err, &status.check_fail_max_vert_spd_err,
			      &status.check_fail_spoofed_gps
			     };

	// The bound follows the size of the table; failure bits beyond its last entry are ignored.
	for (unsigned bit = 0; bit < sizeof(bits) / sizeof(bits[0]); bit++) {
		*bits[bit] = (failed & (1u << bit)) != 0;
	}

	status.timestamp = publication_time(timestamp);
	_estimator_gps_status_pub.publish(status);
}

void VOZ2::PublishYawEstimatorStatus(const hrt_abstime timestamp)
{
	yaw_estimator_status_s status{};

	// The estimator writes straight into the message. If it has nothing to report, the local
	// record is dropped unpublished.
	if (!_ekf.getDataEKFGSF().getLogData(&status.yaw_composite, &status.yaw_variance, status.yaw, status.innov_vn,
					     status.innov_ve, status.weight)) {
		return;
	}

	// getLogData answers only while the estimator fuses velocity.
	const float yaw_err_max = _params->EKFGSF_yaw_err_max;
	// The parameter is an angle and the estimate a variance, so the limit is squared: 0.25 rad
	// allows a variance below 0.0625. Zero and NaN both count as invalid.
	status.yaw_composite_valid = (status.yaw_variance > 0.f) && (status.yaw_variance < yaw_err_max * yaw_err_max);
	status.timestamp_sample = _ekf.time_delayed_us();
	status.timestamp = publication_time(timestamp);
	_yaw_estimator_status_pub.publish(status);
}

void VOZ2::PublishOpticalFlowVel(const hrt_abstime timestamp)
{
	// One record per flow sample the filter took at its delayed horizon.
	const hrt_abstime flow_sample = _ekf.aid_src_optical_flow().timestamp_sample;

	// Also returns for a sample time of 0, so nothing is sent before the first flow sample. The
	// marker is separate from the one PublishAidSourceStatus keeps for the same source, so neither
	// publication holds back the other.
	if (flow_sample <= _last_optical_flow_vel_sample) {
		return;
	}

	_last_optical_flow_vel_sample = flow_sample;

	vehicle_optical_flow_vel_s flow_vel{};
	flow_vel.timestamp_sample = flow_sample;
	_ekf.getFlowVelBody().copyTo(flow_vel.vel_body);
	_ekf.getFlowVelNE().copyTo(flow_vel.vel_ne);
	_ekf.getFilteredFlowVelBody().copyTo(flow_vel.vel_body_filtered);
	_ekf.getFilteredFlowVelNE().copyTo(flow_vel.vel_ne_filtered);
	_ekf.getFlowUncompensated().copyTo(flow_vel.flow_rate_uncompensated);
	_ekf.getFlowCompensated().copyTo(flow_vel.flow_rate_compensated);
	_ekf.getFlowGyro().copyTo(flow_vel.gyro_rate);
	_ekf.getFlowGyroBias().copyTo(flow_vel.gyro_bias);
	_ekf.getFlowRefBodyRate().copyTo(flow_vel.ref_gyro);
	flow_vel.timestamp = publication_time(timestamp);
	_estimator_optical_flow_vel_pub.publish(flow_vel);
}
