/*
 * Terrain bookkeeping shared by the range finder and optical flow: the ground is anchored under
 * the vehicle while it stands on it and at every take-off, and the terrain estimate counts as
 * valid only while a source fuses it and the height above ground is known well enough.
 */
#include "ekf.h"

#include <cmath>

namespace estimator
{
namespace
{
constexpr uint64_t kTerrainInitDelayUs = 1000000; // no terrain fusion this long before the ground re-anchors it
constexpr float kHaglVarScale = 0.1f;             // the HAGL error may be this fraction of the HAGL
constexpr float kHaglStdMin = 0.5f;               // m, or this much
} // namespace

void Ekf::initTerrain()
{
	_state.terrain = _params.voz2_min_rng - _gpos.altitude();
	matrix::Vector<float, 1> terrain_var;
	terrain_var(0) = sq(_params.voz2_min_rng);
	resetStateCovariance<State::terrain>(terrain_var);
}

void Ekf::controlTerrainFakeFusion()
{
	auto &flags = _control_status.flags;

	if (!flags.in_air) {
		_last_on_ground_posD = _state.pos(2);
		flags.rng_fault = false;

		if (!flags.rng_terrain && !flags.opt_flow_terrain && isTimedOut(_time_last_terrain_fuse, kTerrainInitDelayUs)
		    && (_height_sensor_ref != HeightSensor::RANGE)) {
			initTerrain();
		}

	} else if (!_control_status_prev.flags.in_air) {
		// take-off: the ground is where the vehicle left it
		initTerrain();
	}
}

void Ekf::updateTerrainValidity()
{
	const auto &flags = _control_status.flags;
	const bool valid_flow_terrain = flags.opt_flow_terrain
					&& isRecent(_aid_src_optical_flow.time_last_fuse, _params.hgt_fusion_timeout_max);
	const bool valid_rng_terrain = flags.rng_terrain
				       && isRecent(_aid_src_rng_hgt.time_last_fuse, _params.hgt_fusion_timeout_max);

	const unsigned t = State::terrain.idx;
	const unsigned z = State::pos.idx + 2;
	const float var_hagl = P(t, t) - P(t, z) - P(z, t) + P(z, z);

	if ((_time_last_terrain_fuse != 0) && (var_hagl > 0.f)) {
		const float hagl = getHagl();
		const float limit = fmaxf(kHaglVarScale * hagl, kHaglStdMin);
		const bool small_var = var_hagl < sq(limit);

		if (_terrain_valid) {
			_terrain_valid = small_var && (hagl >= 0.f);

		} else {
			_terrain_valid = (hagl >= 0.f) && (valid_rng_terrain || (valid_flow_terrain && small_var));
		}

	} else {
		_terrain_valid = false;
	}
}

} // namespace estimator
