/*
 * Selection and blending of two satellite receivers (see gps_blending.hpp).
 */
#include "gps_blending.hpp"

#include <lib/geo/geo.h>
#include <lib/mathlib/math/Functions.hpp>

#include <float.h>
#include <math.h>

using matrix::Vector2f;

// The settings made through the setters (accuracy kinds, time constant, primary) survive a reset.
// Headings become NAN because a zeroed one would pass isfinite() in gps_blend_states() as a real
// heading of 0.
void GpsBlending::reset()
{
	for (int i = 0; i < GPS_MAX_RECEIVERS_BLEND; i++) {
		_gps_state[i] = sensor_gps_s{};
		_gps_state[i].heading = NAN;
		_gps_updated[i] = false;
		_NE_pos_offset_m[i].setZero();
		_hgt_offset_m[i] = 0.0;
		_time_prev_us[i] = 0;
		_gps_dt[i] = 0.f;
	}

	_gps_blended_state = sensor_gps_s{};
	_gps_blended_state.heading = NAN;
	_selected_gps = 0;
	_np_gps_suitable_for_blending = 0;
	_primary_instance_available = false;
	_is_new_output_data_available = false;
}

void GpsBlending::update(uint64_t now_us)
{
	_is_new_output_data_available = false;

	// Goes first, since it also drops silent receivers and notes whether the primary is available,
	// which the selection below reads.
	const bool blended = blend_gps_data(now_us);

	if (!blended) {
		// The better fix, then the more satellites.
		int gps_select_index = 0;
		const sensor_gps_s &gps0 = _gps_state[0];
		const sensor_gps_s &gps1 = _gps_state[1];

		// Ties stay with receiver 0. A better fix of receiver 1 counts only with satellites: fix 3
		// with none loses to fix 2 with ten.
		if (((gps1.fix_type > gps0.fix_type) && (gps1.satellites_used > 0))
		    || ((gps1.fix_type == gps0.fix_type) && (gps1.satellites_used > gps0.satellites_used))) {
			gps_select_index = 1;
		}

		// A later blend starts again from zero offsets.
		for (int i = 0; i < GPS_MAX_RECEIVERS_BLEND; i++) {
			_NE_pos_offset_m[i].setZero();
			_hgt_offset_m[i] = 0.0;
		}

		// The primary receiver stays in charge while it publishes with a 3-D fix.
		if ((_primary_instance >= 0) && (_primary_instance < GPS_MAX_RECEIVERS_BLEND)
		    && (_primary_instance != gps_select_index) && _primary_instance_available
		    && (_gps_state[_primary_instance].fix_type >= sensor_gps_s::FIX_TYPE_3D)) {
			gps_select_index = _primary_instance;
		}

		_selected_gps = gps_select_index;
		// A run without a new record of the chosen receiver gives no output. The other receiver's
		// flag stays set, so a switch to it can output its stored record at once.
		_is_new_output_data_available = _gps_updated[gps_select_index];
		_gps_updated[gps_select_index] = false;
	}

	// Must come after the blend: the periods, the check for a new record of the slower receiver
	// and the offset filter all measure from the timestamps of the previous call.
	for (int i = 0; i < GPS_MAX_RECEIVERS_BLEND; i++) {
		_time_prev_us[i] = _gps_state[i].timestamp;
	}
}

// Returns false when update() should select a single receiver, and true when blending is in
// charge, even if it only waits for a matching record; update() then reports no output and keeps
// the earlier selection.
bool GpsBlending::blend_gps_data(uint64_t now_us)
{
	float dt_max = 0.f;
	float dt_min = GPS_TIMEOUT_S;
	_np_gps_suitable_for_blending = 0;

	for (int i = 0; i < GPS_MAX_RECEIVERS_BLEND; i++) {
		sensor_gps_s &gps = _gps_state[i];
		const float raw_dt = (gps.timestamp > _time_prev_us[i]) ?
				     static_cast<float>(gps.timestamp - _time_prev_us[i]) * 1e-6f : 0.f;

		// Low-pass of the record period: at 5 Hz it goes 0.02, 0.038 and on towards 0.2 s. A first
		// record is measured from 0, so with a clock beyond 2 s it is left out, and the primary
		// becomes available only with its second record.
		if ((raw_dt > 0.f) && (raw_dt < GPS_TIMEOUT_S)) {
			_gps_dt[i] = 0.1f * raw_dt + 0.9f * _gps_dt[i];

			if (i == _primary_instance) {
				_primary_instance_available = true;
			}

		} else if ((gps.timestamp != 0) && (now_us >= gps.timestamp) && (now_us - gps.timestamp >= GPS_TIMEOUT_US)) {
			// Silent too long: its solution no longer counts.
			gps.fix_type = 0;
			gps.satellites_used = 0;
			gps.vel_ned_valid = false;
			// Zero keeps this branch from being taken again until a new record arrives, and makes
			// that record count as a first one, so the silence does not enter the period.
			gps.timestamp = 0;

			if (i == _primary_instance) {
				_primary_instance_available = false;
			}

			continue;
		}

		if (gps.fix_type >= sensor_gps_s::FIX_TYPE_2D) {
			_np_gps_suitable_for_blending++;

			if (_gps_dt[i] > dt_max) {
				dt_max = _gps_dt[i];
				_gps_slowest_index = static_cast<uint8_t>(i);
			}

			if (_gps_dt[i] < dt_min) {
				dt_min = _gps_dt[i];
			}
		}
	}

	_gps_newest_index = (_gps_state[1].timestamp > _gps_state[0].timestamp) ? 1 : 0;

	if (_np_gps_suitable_for_blending < 2) {
		return false;
	}

	// Blend records of about the same time: alike rates wait for both records of a round, unlike
	// rates for a new record of the slower receiver.
	if ((dt_max - dt_min) < 0.2f * dt_min) {
		_gps_time_ref_index = _gps_newest_index;
		const uint64_t t0 = _gps_state[0].timestamp;
		const uint64_t t1 = _gps_state[1].timestamp;
		const float separation_s = static_cast<float>(t0 > t1 ? t0 - t1 : t1 - t0) * 1e-6f;

		// More than half a period apart means that the partner of the newer record is still to
		// come. At 5 Hz with receiver 1 30 ms behind, a record of receiver 0 finds a gap of 170 ms
		// and waits; the next one of receiver 1 finds 30 ms and blends.
		if (separation_s > 0.5f * dt_min) {
			return true;
		}

	} else {
		_gps_time_ref_index = _gps_slowest_index;

		// With 5 and 10 Hz the blend runs five times a second; records of the faster receiver in
		// between only replace its stored one.
		if (_gps_state[_gps_slowest_index].timestamp <= _time_prev_us[_gps_slowest_index]) {
			return true;
		}
	}

	// Sums of the squared accuracies of the kinds in use.
	float speed_accuracy_sum_sq = 0.f;
	float hpos_accuracy_sum_sq = 0.f;
	float vpos_accuracy_sum_sq = 0.f;

	for (int i = 0; i < GPS_MAX_RECEIVERS_BLEND; i++) {
		const sensor_gps_s &gps = _gps_state[i];

		if (_blend_use_spd_acc && (gps.fix_type >= sensor_gps_s::FIX_TYPE_3D) && (gps.s_variance_m_s > 0.f)) {
			speed_accuracy_sum_sq += gps.s_variance_m_s * gps.s_variance_m_s;
		}

		if (_blend_use_hpos_acc && (gps.fix_type >= sensor_gps_s::FIX_TYPE_2D)) {
			hpos_accuracy_sum_sq += gps.eph * gps.eph;
		}

		if (_blend_use_vpos_acc && (gps.fix_type >= sensor_gps_s::FIX_TYPE_3D)) {
			vpos_accuracy_sum_sq += gps.epv * gps.epv;
		}
	}

	// The sums stay 0 when all three uses are switched off, or when no receiver has the fix they
	// need; update() then selects one receiver.
	if ((speed_accuracy_sum_sq <= 0.f) && (hpos_accuracy_sum_sq <= 0.f) && (vpos_accuracy_sum_sq <= 0.f)) {
		return false;
	}

	// Each kind weighs the receivers by the inverse of their squared accuracy, normalised; the
	// blend weight is the mean over the kinds that counted.
	float blend_weights[GPS_MAX_RECEIVERS_BLEND] {};
	int kinds = 0;

	struct Kind {
		float sum_sq;
		float (*accuracy)(const sensor_gps_s &);
		uint8_t min_fix;
	};
	const Kind kinds_table[] {
		{speed_accuracy_sum_sq, [](const sensor_gps_s & g) { return g.s_variance_m_s; }, sensor_gps_s::FIX_TYPE_3D},
		{hpos_accuracy_sum_sq, [](const sensor_gps_s & g) { return g.eph; }, sensor_gps_s::FIX_TYPE_2D},
		{vpos_accuracy_sum_sq, [](const sensor_gps_s & g) { return g.epv; }, sensor_gps_s::FIX_TYPE_3D},
	};

	for (const Kind &kind : kinds_table) {
		if (kind.sum_sq <= 0.f) {
			continue;
		}

		float weights[GPS_MAX_RECEIVERS_BLEND] {};
		float sum = 0.f;

		for (int i = 0; i < GPS_MAX_RECEIVERS_BLEND; i++) {
			const float accuracy = kind.accuracy(_gps_state[i]);

			// The lower bound keeps an accuracy of 0 out of the division. With eph 1 and 2 the sum
			// is 5, the weights are 5 and 1.25, and normalising gives 0.8 and 0.2.
			if ((_gps_state[i].fix_type >= kind.min_fix) && (accuracy >= 0.001f)) {
				weights[i] = kind.sum_sq / (accuracy * accuracy);
				sum += weights[i];
			}
		}

		if (sum > 0.f) {
			// A receiver without the fix for this kind leaves its share to the other. With equal
			// eph, receiver 0 at 2-D and receiver 1 at 3-D, horizontal gives 0.5 and 0.5, vertical
			// 0 and 1, and the mean of these two kinds is 0.25 and 0.75.
			for (int i = 0; i < GPS_MAX_RECEIVERS_BLEND; i++) {
				blend_weights[i] += weights[i] / sum;
			}

			kinds++;
		}
	}

	if (kinds == 0) {
		return false;
	}

	// Each kind added shares that total 1, so the weights total 1 again after this; the weighted
	// sums of time, velocity and position rely on it.
	for (float &w : blend_weights) {
		w /= static_cast<float>(kinds);
	}

	// The order matters: the offsets are drawn towards the plain blend, and
	// calc_gps_blend_output() then overwrites the position in that same record with the shifted
	// one.
	gps_blend_states(blend_weights);
	update_gps_offsets(_gps_blended_state);
	calc_gps_blend_output(_gps_blended_state, blend_weights);

	_selected_gps = GPS_MAX_RECEIVERS_BLEND;
	_is_new_output_data_available = true;

	// The records are used by the blend.
	for (bool &updated : _gps_updated) {
		updated = false;
	}

	return true;
}

// Starts from a copy of the heavier receiver (receiver 0 on a tie), so fields not written below
// keep its values. The velocities are cleared because they are summed over the receivers.
void GpsBlending::gps_blend_states(const float blend_weights[GPS_MAX_RECEIVERS_BLEND])
{
	const float w0 = blend_weights[0] > 0.f ? blend_weights[0] : 0.f;
	const float w1 = blend_weights[1] > 0.f ? blend_weights[1] : 0.f;
	const int ref = (w1 > w0) ? 1 : 0;

	sensor_gps_s &blended = _gps_blended_state;
	blended = _gps_state[ref];
	blended.timestamp = 0;
	blended.timestamp_sample = 0;
	blended.vel_m_s = 0.f;
	blended.vel_n_m_s = 0.f;
	blended.vel_e_m_s = 0.f;
	blended.vel_d_m_s = 0.f;

	// The best accuracies of the receivers that contribute.
	float *const accuracies[] {&blended.eph, &blended.epv, &blended.s_variance_m_s, &blended.hdop, &blended.vdop};
	float best[5] {FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX};
	double timestamp = 0.0;
	double timestamp_sample = 0.0;
	bool vel_ned_valid = false;

	for (int i = 0; i < GPS_MAX_RECEIVERS_BLEND; i++) {
		if (!(blend_weights[i] > 0.f)) {
			continue;
		}

		const sensor_gps_s &gps = _gps_state[i];
		const float values[5] {gps.eph, gps.epv, gps.s_variance_m_s, gps.hdop, gps.vdop};

		for (int k = 0; k < 5; k++) {
			// A value of 0 counts as not reported; when no contributing receiver reports one, the
			// copied value stays.
			if ((values[k] > 0.f) && (values[k] < best[k])) {
				best[k] = values[k];
			}
		}

		vel_ned_valid |= gps.vel_ned_valid;

		if (gps.fix_type > blended.fix_type) {
			blended.fix_type = gps.fix_type;
		}

		if (gps.satellites_used > blended.satellites_used) {
			blended.satellites_used = gps.satellites_used;
		}

		const double w = static_cast<double>(blend_weights[i]);
		timestamp += w * static_cast<double>(gps.timestamp);
		timestamp_sample += w * static_cast<double>(gps.timestamp_sample);
		blended.vel_m_s += blend_weights[i] * gps.vel_m_s;
		blended.vel_n_m_s += blend_weights[i] * gps.vel_n_m_s;
		blended.vel_e_m_s += blend_weights[i] * gps.vel_e_m_s;
		blended.vel_d_m_s += blend_weights[i] * gps.vel_d_m_s;
	}

	for (int k = 0; k < 5; k++) {
		if (best[k] < FLT_MAX) {
			*accuracies[k] = best[k];
		}
	}

	blended.vel_ned_valid = vel_ned_valid;
	blended.timestamp = static_cast<uint64_t>(timestamp);
	blended.timestamp_sample = static_cast<uint64_t>(timestamp_sample);

	// Position: the reference plus the weighted vectors to the others.
	const sensor_gps_s &reference = _gps_state[ref];
	float north = 0.f;
	float east = 0.f;
	double altitude_delta = 0.0;

	for (int i = 0; i < GPS_MAX_RECEIVERS_BLEND; i++) {
		if ((i == ref) || !(blend_weights[i] > 0.f)) {
			continue;
		}

		float n = 0.f;
		float e = 0.f;
		get_vector_to_next_waypoint(reference.latitude_deg, reference.longitude_deg, _gps_state[i].latitude_deg,
					    _gps_state[i].longitude_deg, &n, &e);
		// Averages in metres from the reference: a receiver 10 m north with weight 0.2 moves the
		// result 2 m north. The reference's own vector is zero, so the loop leaves it out.
		north += blend_weights[i] * n;
		east += blend_weights[i] * e;
		altitude_delta += static_cast<double>(blend_weights[i]) * (_gps_state[i].altitude_msl_m - reference.altitude_msl_m);
	}

	add_vector_to_global_position(reference.latitude_deg, reference.longitude_deg, north, east, &blended.latitude_deg,
				      &blended.longitude_deg);
	blended.altitude_msl_m = reference.altitude_msl_m + altitude_delta;

	// Heading of a dual-antenna solution from the heavier receiver that has one.
	int heading_index = -1;

	for (int i = 0; i < GPS_MAX_RECEIVERS_BLEND; i++) {
		if (!isfinite(_gps_state[i].heading) || ((i == 0) && !(blend_weights[0] > 0.f))) {
			continue;
		}

		if ((heading_index < 0) || (blend_weights[i] > blend_weights[heading_index])) {
			heading_index = i;
		}
	}

	if (heading_index >= 0) {
		blended.heading = _gps_state[heading_index].heading;
		blended.heading_offset = _gps_state[heading_index].heading_offset;
		blended.heading_accuracy = _gps_state[heading_index].heading_accuracy;
	}

	// UTC time: the weighted mean of the receivers that know it.
	double utc_sum = 0.0;
	double utc_weight = 0.0;

	for (int i = 0; i < GPS_MAX_RECEIVERS_BLEND; i++) {
		if ((_gps_state[i].time_utc_usec != 0) && (blend_weights[i] > 0.f)) {
			utc_sum += static_cast<double>(blend_weights[i]) * static_cast<double>(_gps_state[i].time_utc_usec);
			utc_weight += static_cast<double>(blend_weights[i]);
		}
	}

	// Dividing by the weight that took part keeps the time whole when one receiver lacks it: with
	// weights 0.8 and 0.2 and only the second knowing UTC, the sum is a fifth of its time and the
	// quotient all of it.
	if (utc_weight > 0.0) {
		blended.time_utc_usec = static_cast<uint64_t>(utc_sum / utc_weight);
	}
}

// Each offset is the vector from a receiver to the plain blend, low-passed. With tau 10 s and a
// record 0.2 s after the last, alpha is 0.02. The lower bound of 1 s on tau keeps a time constant
// of 0 from dividing by zero.
void GpsBlending::update_gps_offsets(const sensor_gps_s &gps_blended_state)
{
	const float tau = fmaxf(_blending_time_constant, 1.f);

	for (int i = 0; i < GPS_MAX_RECEIVERS_BLEND; i++) {
		const sensor_gps_s &gps = _gps_state[i];
		float alpha = 0.f;

		if (gps.timestamp > _time_prev_us[i]) {
			alpha = math::constrain(static_cast<float>(gps.timestamp - _time_prev_us[i]) * 1e-6f / tau, 0.f, 1.f);
		}

		float n = 0.f;
		float e = 0.f;
		get_vector_to_next_waypoint(gps.latitude_deg, gps.longitude_deg, gps_blended_state.latitude_deg,
					    gps_blended_state.longitude_deg, &n, &e);
		_NE_pos_offset_m[i] = Vector2f{n, e} * alpha + _NE_pos_offset_m[i] * (1.f - alpha);
		_hgt_offset_m[i] = static_cast<double>(alpha) * (gps_blended_state.altitude_msl_m - gps.altitude_msl_m)
				   + static_cast<double>(1.f - alpha) * _hgt_offset_m[i];
	}

	// No offset may exceed the separation of the two receivers.
	float n = 0.f;
	float e = 0.f;
	get_vector_to_next_waypoint(_gps_state[0].latitude_deg, _gps_state[0].longitude_deg, _gps_state[1].latitude_deg,
				    _gps_state[1].longitude_deg, &n, &e);
	const float max_north = fabsf(n);
	const float max_east = fabsf(e);
	const double max_alt = fabs(_gps_state[0].altitude_msl_m - _gps_state[1].altitude_msl_m);

	// The limits follow the present positions: once both receivers report the same place they are
	// 0, and old offsets vanish at once.
	for (int i = 0; i < GPS_MAX_RECEIVERS_BLEND; i++) {
		_NE_pos_offset_m[i](0) = math::constrain(_NE_pos_offset_m[i](0), -max_north, max_north);
		_NE_pos_offset_m[i](1) = math::constrain(_NE_pos_offset_m[i](1), -max_east, max_east);
		_hgt_offset_m[i] = math::constrain(_hgt_offset_m[i], -max_alt, max_alt);
	}
}

// The output is the weighted mean of the shifted positions. Receivers at 0 and 10 m north with
// equal weights settle at 5 m, with offsets of +5 and -5. If the weights turn to 0.99 and 0.01,
// the plain blend jumps to 0.1 m, but with alpha 0.02 both shifted positions still lie at about
// 4.9 m, and so does the output.
void GpsBlending::calc_gps_blend_output(sensor_gps_s &gps_blended_state,
					const float blend_weights[GPS_MAX_RECEIVERS_BLEND]) const
{
	// Copies, because the result goes back into the same record while each term is measured from
	// the plain blend.
	const double blended_lat = gps_blended_state.latitude_deg;
	const double blended_lon = gps_blended_state.longitude_deg;
	const double blended_alt = gps_blended_state.altitude_msl_m;
	float north = 0.f;
	float east = 0.f;
	double altitude_delta = 0.0;

	for (int i = 0; i < GPS_MAX_RECEIVERS_BLEND; i++) {
		if (!(blend_weights[i] > 0.f)) {
			continue;
		}

		// The receiver's position moved by its offset, seen from the blended position.
		double lat = 0.0;
		double lon = 0.0;
		add_vector_to_global_position(_gps_state[i].latitude_deg, _gps_state[i].longitude_deg, _NE_pos_offset_m[i](0),
					      _NE_pos_offset_m[i](1), &lat, &lon);
		float n = 0.f;
		float e = 0.f;
		get_vector_to_next_waypoint(blended_lat, blended_lon, lat, lon, &n, &e);
		north += blend_weights[i] * n;
		east += blend_weights[i] * e;
		altitude_delta += static_cast<double>(blend_weights[i])
				  * (_gps_state[i].altitude_msl_m + _hgt_offset_m[i] - blended_alt);
	}

	add_vector_to_global_position(blended_lat, blended_lon, north, east, &gps_blended_state.latitude_deg,
				      &gps_blended_state.longitude_deg);
	gps_blended_state.altitude_msl_m = blended_alt + altitude_delta;
}
