/*
 * What the navigation filter reports about itself: the solution status, the innovation test
 * ratios per kind of observation, the accuracies, the limits the vehicle must keep for the
 * estimate to stay valid, and the heading innovation of the active heading source.
 */
#include "ekf.h"

#include <cfloat>
#include <cmath>

#include <lib/mathlib/math/Functions.hpp>

namespace estimator
{
namespace
{
// Euclidean length of the first n elements, e.g. (3, 4) gives 5. The array must hold at least n
// elements; the callers below pass 2 to take only the horizontal part of a record, and n = 0 gives
// 0.
float vectorLength(const float *v, unsigned n)
{
	float sum = 0.f;

	for (unsigned i = 0; i < n; i++) {
		sum += v[i] * v[i];
	}

	return sqrtf(sum);
}

/* The largest magnitude of filtered test ratios seen, and whether any source was looked at. */
struct LargestRatio {
	float value{0.f};
	bool any{false};

	void add(const float test_ratio_filtered)
	{
		// The first ratio replaces the start value, and fmaxf() drops a NaN there as soon as a
		// number follows. The sign is ignored: after 0.25 and -0.49 the value is 0.49, and
		// sqrtOrNan() returns 0.7.
		value = any ? fmaxf(value, fabsf(test_ratio_filtered)) : fabsf(test_ratio_filtered);
		any = true;
	}

	// NaN tells the caller that no source was active, which must not be confused with a ratio of 0
	// from a source that agrees perfectly. An infinite ratio is reported as NaN too.
	float sqrtOrNan() const
	{
		if (!any) {
			return NAN;
		}

		const float r = sqrtf(value);
		return std::isfinite(r) ? r : NAN;
	}
};

/* Mean of square roots of the magnitudes, at least the smallest normal float; NaN without terms. */
struct MeanOfRoots {
	float sum{0.f};
	unsigned n{0};

	void add(const float magnitude)
	{
		// The root is taken per term, before averaging: 0.04 and 0.36 give (0.2 + 0.6) / 2 = 0.4,
		// where LargestRatio would give 0.6.
		sum += sqrtf(fabsf(magnitude));
		n++;
	}

	float value() const { return (n > 0) ? fmaxf(sum / static_cast<float>(n), FLT_MIN) : NAN; }
};
} // namespace

// Packs the flags into one word through the union; the value initialisation clears the bits that
// are not assigned here. The velocity and relative position bits follow the dead-reckoning
// time-outs, whereas the pred_ bits follow the aiding that is active now.
uint16_t Ekf::get_ekf_soln_status() const
{
	const auto &flags = _control_status.flags;
	ekf_solution_status_u status{};

	status.flags.attitude = flags.tilt_align;
	status.flags.velocity_horiz = !_horizontal_deadreckon_time_exceeded;
	// Vertical velocity is given up only when both time-outs have passed, so either vertical
	// velocity or vertical position aiding is enough to keep it valid.
	status.flags.velocity_vert = !(_vertical_velocity_deadreckon_time_exceeded && _vertical_position_deadreckon_time_exceeded);
	status.flags.pos_horiz_rel = !_horizontal_deadreckon_time_exceeded;
	status.flags.pos_horiz_abs = !_horizontal_deadreckon_time_exceeded && _local_origin_lat_lon.isInitialized();
	status.flags.pos_vert_abs = isVerticalAidingActive();
	status.flags.pos_vert_agl = isTerrainEstimateValid();
	status.flags.const_pos_mode = flags.fake_pos || flags.valid_fake_pos || flags.vehicle_at_rest;
	status.flags.pred_pos_horiz_rel = isHorizontalAidingActive();
	status.flags.pred_pos_horiz_abs = flags.gnss_pos || flags.aux_gpos;

	// GNSS disagreeing with the estimate, whether or not it is being fused
	float gnss_ratio = 0.f;

	// The unfiltered ratios are used, so a single bad sample shows at once. Starting from 0 with
	// fmaxf() skips NaN entries, and a ratio of exactly 1 is not yet a glitch.
	for (unsigned i = 0; i < 3; i++) {
		gnss_ratio = fmaxf(gnss_ratio, _aid_src_gnss_vel.test_ratio[i]);
	}

	for (unsigned i = 0; i < 2; i++) {
		gnss_ratio = fmaxf(gnss_ratio, _aid_src_gnss_pos.test_ratio[i]);
	}

	status.flags.gps_glitch = gnss_ratio > 1.f;
	status.flags.accel_error = _fault_status.flags.bad_acc_vertical || _fault_status.flags.bad_acc_clipping;

	return status.value;
}

// Test ratios --------------------------------------------------------------------------------------

float Ekf::getHeadingInnovationTestRatio() const
{
	// More than one heading source may be active; the worst one is reported, whereas
	// getHeadingInnov() and its companions below stop at the first active source.
	LargestRatio r;

	if (_control_status.flags.mag_hdg || _control_status.flags.mag_3D) {
		for (unsigned i = 0; i < 3; i++) {
			r.add(_aid_src_mag.test_ratio_filtered[i]);
		}
	}

	if (_control_status.flags.gnss_yaw) {
		r.add(_aid_src_gnss_yaw.test_ratio_filtered);
	}

	if (_control_status.flags.ev_yaw) {
		r.add(_aid_src_ev_yaw.test_ratio_filtered);
	}

	return r.sqrtOrNan();
}

float Ekf::getHorizontalVelocityInnovationTestRatio() const
{
	LargestRatio r;

	if (_control_status.flags.gnss_vel) {
		r.add(_aid_src_gnss_vel.test_ratio_filtered[0]);
		r.add(_aid_src_gnss_vel.test_ratio_filtered[1]);
	}

	if (_control_status.flags.ev_vel) {
		r.add(_aid_src_ev_vel.test_ratio_filtered[0]);
		r.add(_aid_src_ev_vel.test_ratio_filtered[1]);
	}

	// Flow counts only while it is the sole horizontal aiding; alongside another source its ratios
	// are left out.
	if (isOnlyActiveSourceOfHorizontalAiding(_control_status.flags.opt_flow)) {
		r.add(_aid_src_optical_flow.test_ratio_filtered[0]);
		r.add(_aid_src_optical_flow.test_ratio_filtered[1]);
	}

	return r.sqrtOrNan();
}

float Ekf::getVerticalVelocityInnovationTestRatio() const
{
	LargestRatio r;

	if (_control_status.flags.gnss_vel) {
		// Element 2 is the vertical axis; the horizontal elements of the same records belong to
		// the horizontal velocity test above.
		r.add(_aid_src_gnss_vel.test_ratio_filtered[2]);
	}

	if (_control_status.flags.ev_vel) {
		r.add(_aid_src_ev_vel.test_ratio_filtered[2]);
	}

	return r.sqrtOrNan();
}

float Ekf::getHorizontalPositionInnovationTestRatio() const
{
	LargestRatio r;

	if (_control_status.flags.gnss_pos) {
		r.add(_aid_src_gnss_pos.test_ratio_filtered[0]);
		r.add(_aid_src_gnss_pos.test_ratio_filtered[1]);
	}

	if (_control_status.flags.ev_pos) {
		r.add(_aid_src_ev_pos.test_ratio_filtered[0]);
		r.add(_aid_src_ev_pos.test_ratio_filtered[1]);
	}

	return r.sqrtOrNan();
}

float Ekf::getVerticalPositionInnovationTestRatio() const
{
	// The active height sources are averaged here, instead of the worst one being picked as in the
	// horizontal tests.
	MeanOfRoots m;

	if (_control_status.flags.baro_hgt) {
		m.add(_aid_src_baro_hgt.test_ratio_filtered);
	}

	if (_control_status.flags.gps_hgt) {
		m.add(_aid_src_gnss_hgt.test_ratio_filtered);
	}

	if (_control_status.flags.rng_hgt) {
		m.add(_aid_src_rng_hgt.test_ratio_filtered);
	}

	if (_control_status.flags.ev_hgt) {
		m.add(_aid_src_ev_hgt.test_ratio_filtered);
	}

	return m.value();
}

float Ekf::getHeightAboveGroundInnovationTestRatio() const
{
	MeanOfRoots m;

	if (_control_status.flags.opt_flow_terrain) {
		// The two flow axes are first reduced to the worse one, so flow weighs as a single term
		// against the range finder: axes 0.09 and -0.25 with a range ratio of 0.01 give (0.5 +
		// 0.1) / 2 = 0.3.
		m.add(fmaxf(fabsf(_aid_src_optical_flow.test_ratio_filtered[0]), fabsf(_aid_src_optical_flow.test_ratio_filtered[1])));
	}

	if (_control_status.flags.rng_terrain) {
		m.add(_aid_src_rng_hgt.test_ratio_filtered);
	}

	return m.value();
}

// Accuracies and limits --------------------------------------------------------------------------

void Ekf::get_ekf_lpos_accuracy(float *ekf_eph, float *ekf_epv) const
{
	// Diagonal elements 6 and 7 are the horizontal position variances and 8 the vertical one.
	// Adding the two before the root gives one radial figure, e.g. 9 and 16 m^2 give 5 m.
	float eph = sqrtf(P(6, 6) + P(7, 7));

	// Dead reckoning: the variance alone would claim too much; the disagreement with the
	// position sources shows how far off the estimate may be.
	if (_horizontal_deadreckon_time_exceeded) {
		// An innovation can only raise the figure, so a source that agrees well does not hide a
		// large variance.
		if (_control_status.flags.gnss_pos) {
			eph = fmaxf(eph, vectorLength(_aid_src_gnss_pos.innovation, 2));
		}

		if (_control_status.flags.ev_pos) {
			eph = fmaxf(eph, vectorLength(_aid_src_ev_pos.innovation, 2));
		}
	}

	// Either output may be null when the caller needs just the other.
	if (ekf_eph != nullptr) {
		*ekf_eph = eph;
	}

	if (ekf_epv != nullptr) {
		*ekf_epv = sqrtf(P(8, 8));
	}
}

void Ekf::get_ekf_vel_accuracy(float *ekf_evh, float *ekf_evv) const
{
	float evh = sqrtf(P(3, 3) + P(4, 4));

	if (_horizontal_deadreckon_time_exceeded) {
		float vel_err = 0.f;

		if (_control_status.flags.opt_flow) {
			const float gndclearance = fmaxf(_params.voz2_min_rng, 0.1f);
			// The flow innovation is an angular rate, so multiplying by the height turns it into a
			// speed: 0.2 rad/s at 5 m is 1 m/s. The clearance floor of at least 0.1 m keeps a zero
			// or negative height estimate from cancelling the error.
			vel_err = fmaxf(fmaxf(getHagl(), gndclearance) * vectorLength(_aid_src_optical_flow.innovation, 2), vel_err);
		}

		if (_control_status.flags.gnss_pos) {
			vel_err = fmaxf(vel_err, vectorLength(_aid_src_gnss_pos.innovation, 2));
		}

		if (_control_status.flags.gnss_vel) {
			vel_err = fmaxf(vel_err, vectorLength(_aid_src_gnss_vel.innovation, 2));
		}

		if (_control_status.flags.ev_pos) {
			vel_err = fmaxf(vel_err, vectorLength(_aid_src_ev_pos.innovation, 2));
		}

		if (_control_status.flags.ev_vel) {
			vel_err = fmaxf(vel_err, vectorLength(_aid_src_ev_vel.innovation, 2));
		}

		evh = fmaxf(evh, vel_err);
	}

	if (ekf_evh != nullptr) {
		*ekf_evh = evh;
	}

	if (ekf_evv != nullptr) {
		*ekf_evv = sqrtf(P(5, 5));
	}
}

void Ekf::get_ekf_ctrl_limits(float *vxy_max, float *vz_max, float *hagl_min, float *hagl_max_z,
			      float *hagl_max_xy) const
{
	// NaN stands for no limit; an entry stays NaN unless a sole aiding source below bounds it. The
	// order must match outputs[] at the end.
	float limits[5] = {NAN, NAN, NAN, NAN, NAN}; // vxy_max, vz_max, hagl_min, hagl_max_z, hagl_max_xy

	const float rng_min = _range_sensor.getValidMinVal();
	const float rng_max = _range_sensor.getValidMaxVal();

	if (isOnlyActiveSourceOfVerticalPositionAiding(_control_status.flags.rng_hgt)) {
		limits[2] = rng_min;
		// The margin of a tenth keeps the vehicle away from the end of the sensor's range: a 50 m
		// sensor allows 45 m.
		limits[3] = 0.9f * rng_max;
	}

	if (isOnlyActiveSourceOfHorizontalAiding(_control_status.flags.opt_flow)) {
		float flow_min = _flow_min_distance;
		float flow_max = _flow_max_distance;

		// Without a terrain estimate of the flow's own, the range finder must see the ground too.
		if ((_control_status.flags.rng_terrain && !_control_status.flags.opt_flow_terrain) || !isTerrainEstimateValid()) {
			// Both sensors must work at the height flown, so their two ranges are intersected.
			flow_min = fmaxf(flow_min, rng_min);
			flow_max = fminf(flow_max, 0.9f * rng_max);
		}

		// The flow sensor sees speed as rate times height; half its largest rate keeps margin.
		const float height = math::constrain(getHagl(), flow_min, flow_max);
		// A 5 rad/s sensor at 10 m allows 25 m/s. Because the height is constrained first, the
		// limit close to the ground follows flow_min instead of a height near zero.
		limits[0] = 0.5f * _flow_max_rate * height;
		limits[2] = flow_min;
		// The margin is a tenth of the range but at most 1 m: 30 m gives 29 m, and 5 m gives 4.5
		// m. The two rules meet at 10 m.
		limits[4] = fmaxf(0.9f * flow_max, flow_max - 1.f);
	}

	float *outputs[5] = {vxy_max, vz_max, hagl_min, hagl_max_z, hagl_max_xy};

	for (unsigned i = 0; i < 5; i++) {
		if (outputs[i] != nullptr) {
			*outputs[i] = limits[i];
		}
	}
}

Vector3f Ekf::getRotVarNed() const
{
	return getStateVariance<State::quat_nominal>();
}

Vector3f Ekf::getRotVarBody() const
{
	// The whole 3x3 block is needed, as the correlations between the axes feed into the body
	// variances. For a level vehicle at a yaw of 90 degrees, the x and y variances change places.
	const matrix::SquareMatrix3f rot_cov_ned = P.slice<3, 3>(State::quat_nominal.idx, State::quat_nominal.idx);
	return matrix::SquareMatrix3f(_R_to_earth.transpose() * rot_cov_ned * _R_to_earth).diag();
}

// Heading ------------------------------------------------------------------------------------------

float Ekf::getHeadingInnov() const
{
	// The same order of sources is repeated in the two functions below and must stay equal in all
	// three, or the innovation, variance and ratio would come from different sources.
	if (_control_status.flags.mag_hdg || _control_status.flags.mag_3D) {
		return fmaxf(fmaxf(_aid_src_mag.innovation[0], _aid_src_mag.innovation[1]), _aid_src_mag.innovation[2]);
	}

	if (_control_status.flags.gnss_yaw) {
		return _aid_src_gnss_yaw.innovation;
	}

	if (_control_status.flags.ev_yaw) {
		return _aid_src_ev_yaw.innovation;
	}

	// Without a heading source the result is 0, not NaN as in getHeadingInnovationTestRatio().
	return 0.f;
}

float Ekf::getHeadingInnovVar() const
{
	if (_control_status.flags.mag_hdg || _control_status.flags.mag_3D) {
		return fmaxf(fmaxf(_aid_src_mag.innovation_variance[0], _aid_src_mag.innovation_variance[1]),
			     _aid_src_mag.innovation_variance[2]);
	}

	if (_control_status.flags.gnss_yaw) {
		return _aid_src_gnss_yaw.innovation_variance;
	}

	if (_control_status.flags.ev_yaw) {
		return _aid_src_ev_yaw.innovation_variance;
	}

	return 0.f;
}

// Takes the test ratio without the filtering and square root of getHeadingInnovationTestRatio(),
// so the two results cannot be compared directly.
float Ekf::getHeadingInnovRatio() const
{
	if (_control_status.flags.mag_hdg || _control_status.flags.mag_3D) {
		return fmaxf(fmaxf(_aid_src_mag.test_ratio[0], _aid_src_mag.test_ratio[1]), _aid_src_mag.test_ratio[2]);
	}

	if (_control_status.flags.gnss_yaw) {
		return _aid_src_gnss_yaw.test_ratio;
	}

	if (_control_status.flags.ev_yaw) {
		return _aid_src_ev_yaw.test_ratio;
	}

	return 0.f;
}

} // namespace estimator
