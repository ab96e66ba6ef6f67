/*
 * Optical flow: the ground's apparent motion times the height above ground gives the horizontal
 * velocity; needs a valid terrain estimate.
 */
#define MODULE_NAME "local_position_estimator"

#include "../BlockLocalPositionEstimator.hpp"

#include <lib/mathlib/math/Functions.hpp>

namespace
{
constexpr uint32_t REQ_FLOW_INIT_COUNT = 10;
constexpr uint32_t FLOW_TIMEOUT = 1000000;   // us
constexpr float kFlowMaxTilt = 0.5f;         // rad
}

void BlockLocalPositionEstimator::flowInit()
{
	Vector<float, n_y_flow> y;

	if (flowMeasure(y) != 0) {
		_flowQStats.reset();
		return;
	}

	// Eleven accepted samples in a row are needed. The statistics hold flow quality, not velocity,
	// and only feed the message.
	if (_flowQStats.getCount() > REQ_FLOW_INIT_COUNT) {
		info("%sflow init: quality %d std %d", msg_label, static_cast<int>(_flowQStats.getMean()(0)),
		     as_int(_flowQStats.getStdDev()(0)));
		_sensorTimeout &= ~SENSOR_FLOW;
		_sensorFault &= ~SENSOR_FLOW;
	}
}

// Turns one flow sample into a horizontal velocity in the local frame, or returns -1 with y
// untouched. An accepted call also advances the quality statistics and, with compensation on, the
// gyro filters, so a second call on the same sample would count it twice.
int BlockLocalPositionEstimator::flowMeasure(Vector<float, n_y_flow> &y)
{
	const vehicle_optical_flow_s &flow = _sub_flow.get();
	const Eulerf euler(Quatf(_sub_att.get().q));

	// Only the positive tilt limit is checked.
	if (euler.phi() > kFlowMaxTilt || euler.theta() > kFlowMaxTilt) {
		return -1;
	}

	if (agl() < flow.min_ground_distance) {
		return -1;
	}

	if (flow.quality < _param_lpe_flw_qmin.get()) {
		return -1;
	}

	// Flow gives only an angle; without a terrain estimate there is no usable distance to turn it
	// into metres.
	if (!(_estimatorInitialized & EST_TZ)) {
		return -1;
	}

	const float dt_flow = static_cast<float>(flow.integration_timespan_us) * 1e-6f;

	// Keeps the later division by dt_flow in range: at least 1 us, at most half a second.
	if (dt_flow > 0.5f || dt_flow < 1.0e-6f) {
		return -1;
	}

	// With compensation off these stay zero, and the whole apparent motion is taken for
	// translation.
	float gyro_x = 0.f;
	float gyro_y = 0.f;

	if (fuse(FUSE_FLOW_GYRO_COMP)) {
		gyro_x = _flow_gyro_x_high_pass.update(flow.delta_angle[0]);
		gyro_y = _flow_gyro_y_high_pass.update(flow.delta_angle[1]);
	}

	const float flow_x_rad = flow.pixel_flow[0];
	const float flow_y_rad = flow.pixel_flow[1];
	const float scale = _param_lpe_flw_scale.get();

	// Body displacement over the integration time, on level ground.
	Vector3f delta_b(
		(scale * flow_y_rad - gyro_y) * agl(),
		(gyro_x - scale * flow_x_rad) * agl(),
		0.f);
	// Flow about body y is motion along body x, and flow about x is motion along negative y. With
	// scale 1, 0.05 rad of flow, 0.01 rad of gyro and 10 m of height, delta_b(0) is 0.4 m in level
	// flight; over 0.1 s that is 4 m/s.
	delta_b *= cosf(euler.phi()) * cosf(euler.theta());

	const Vector3f delta_n = _R_att * delta_b;

	y.setZero();
	y(Y_flow_vx) = delta_n(0) / dt_flow;
	y(Y_flow_vy) = delta_n(1) / dt_flow;

	// Reached only by accepted samples, so a second of bad tilt, height or quality ends in a
	// timeout just as silence does.
	_time_last_flow = _timeStamp;
	Vector<float, 1> quality;
	quality(0) = static_cast<float>(flow.quality);
	_flowQStats.update(quality);
	return 0;
}

void BlockLocalPositionEstimator::flowCorrect()
{
	Vector<float, n_y_flow> y;

	if (flowMeasure(y) != 0) {
		return;
	}

	Matrix<float, n_y_flow, n_x> C;
	C.setZero();
	C(Y_flow_vx, X_vx) = 1;
	C(Y_flow_vy, X_vy) = 1;

	// The flow sensor's noise grows with height and speed (a fit to flight data), with tilt and
	// with the body rate.
	const Eulerf euler(Quatf(_sub_att.get().q));
	// The polynomial is used only inside these limits, so 20 m counts as 8 m and hover as 0.5 m/s.
	// At the low ends, 2 m and 0.5 m/s, it gives about 0.051 m/s.
	const float h = math::constrain(agl(), 2.f, 8.f);
	const float v = math::constrain(Vector2f(y(0), y(1)).norm(), 0.5f, 1.f);
	const float flow_vxy_stddev = 0.04005232f * h - 0.00656446f * h * h - 0.26265872f * v + 0.13686658f * v * h
				      - 0.00397357f * v * h * h;
	const Vector3f rates(_sub_angular_velocity.get().xyz);
	const float rot_sq = euler.phi() * euler.phi() + euler.theta() * euler.theta();
	const float rotrate_sq = rates.norm_squared();

	SquareMatrix<float, n_y_flow> R;
	R.setZero();
	R(Y_flow_vx, Y_flow_vx) = flow_vxy_stddev * flow_vxy_stddev + _param_lpe_flw_r.get() * _param_lpe_flw_r.get() * rot_sq
				  + _param_lpe_flw_rr.get() * _param_lpe_flw_rr.get() * rotrate_sq;
	R(Y_flow_vy, Y_flow_vy) = R(Y_flow_vx, Y_flow_vx);

	Innovation<n_y_flow> innov;
	innovate(y, C, R, _x, innov);
	_pub_innov.get().flow[0] = innov.r(0);
	_pub_innov.get().flow[1] = innov.r(1);
	_pub_innov_var.get().flow[0] = innov.S(0, 0);
	_pub_innov_var.get().flow[1] = innov.S(1, 1);

	if (innov.beta > BETA_TABLE[n_y_flow]) {
		if (setFault(SENSOR_FLOW)) {
			info("%sflow fault,  beta %5.2f", msg_label, static_cast<double>(innov.beta));
		}

		return;
	}

	if (clearFault(SENSOR_FLOW)) {
		info("%sflow OK", msg_label);
	}

	applyCorrection(C, innov);
}

void BlockLocalPositionEstimator::flowCheckTimeout()
{
	if (_timeStamp - _time_last_flow > FLOW_TIMEOUT) {
		if (!(_sensorTimeout & SENSOR_FLOW)) {
			_sensorTimeout |= SENSOR_FLOW;
			_flowQStats.reset();
			critical("%sflow timeout ", msg_label);
		}
	}
}
