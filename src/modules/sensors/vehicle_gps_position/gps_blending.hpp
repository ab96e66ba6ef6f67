/*
 * GpsBlending: the choice between two satellite receivers, or their weighted blend.
 *
 * Given the latest record of each receiver (setGpsData) and the time, update() either selects one
 * receiver (the better fix, or the primary while it has a 3-D fix) or, when both are fit and
 * their records are aligned in time, blends them with weights from their reported accuracies. Each
 * receiver carries a slowly adapting position and height offset towards the blended solution, so
 * that a change of weights or a receiver dropping out does not make the output jump.
 *
 * Plain object: no topics, no clock (time is an argument), no allocation. One owner.
 */
#pragma once

#include <matrix/math.hpp>
#include <vEDO/topics/sensor_gps.h>

#include <stdint.h>

class GpsBlending
{
public:
	static constexpr int GPS_MAX_RECEIVERS_BLEND = 2;
	static constexpr uint64_t GPS_TIMEOUT_US = 2'000'000;
	static constexpr float GPS_TIMEOUT_S = 2.f;

	GpsBlending() { reset(); }

	void reset();

	/* Stores the latest record of receiver instance (0 or 1) and marks it updated. */
	void setGpsData(const sensor_gps_s &gps_data, int instance)
	{
		if (instance >= 0 && instance < GPS_MAX_RECEIVERS_BLEND) {
			_gps_state[instance] = gps_data;
			_gps_updated[instance] = true;
		}
	}

	void setBlendingUseSpeedAccuracy(bool enabled) { _blend_use_spd_acc = enabled; }
	void setBlendingUseHPosAccuracy(bool enabled) { _blend_use_hpos_acc = enabled; }
	void setBlendingUseVPosAccuracy(bool enabled) { _blend_use_vpos_acc = enabled; }
	void setBlendingTimeConstant(float tau_s) { _blending_time_constant = tau_s; }
	/* Receiver kept while it has a 3-D fix when not blending; -1 for none. */
	void setPrimaryInstance(int primary) { _primary_instance = primary; }

	/* Selects or blends with the records given so far; now in µs. */
	void update(uint64_t now_us);

	bool isNewOutputDataAvailable() const { return _is_new_output_data_available; }
	const sensor_gps_s &getOutputGpsData() const
	{
		return (_selected_gps < GPS_MAX_RECEIVERS_BLEND) ? _gps_state[_selected_gps] : _gps_blended_state;
	}
	/* 0 or 1: that receiver; 2 (GPS_MAX_RECEIVERS_BLEND): the blend. */
	int getSelectedGps() const { return _selected_gps; }
	int getNumberOfGpsSuitableForBlending() const { return _np_gps_suitable_for_blending; }

private:
	bool blend_gps_data(uint64_t now_us);
	void gps_blend_states(const float blend_weights[GPS_MAX_RECEIVERS_BLEND]);
	void update_gps_offsets(const sensor_gps_s &gps_blended_state);
	void calc_gps_blend_output(sensor_gps_s &gps_blended_state, const float blend_weights[GPS_MAX_RECEIVERS_BLEND]) const;

	sensor_gps_s _gps_state[GPS_MAX_RECEIVERS_BLEND] {};
	sensor_gps_s _gps_blended_state{};
	bool _gps_updated[GPS_MAX_RECEIVERS_BLEND] {};
	int _selected_gps{0};
	int _np_gps_suitable_for_blending{0};
	int _primary_instance{0};
	bool _primary_instance_available{false};
	bool _is_new_output_data_available{false};

	matrix::Vector2f _NE_pos_offset_m[GPS_MAX_RECEIVERS_BLEND] {};
	double _hgt_offset_m[GPS_MAX_RECEIVERS_BLEND] {};

	uint64_t _time_prev_us[GPS_MAX_RECEIVERS_BLEND] {};

	uint8_t _gps_time_ref_index{0};
	uint8_t _gps_newest_index{0};
	uint8_t _gps_slowest_index{0};

	float _gps_dt[GPS_MAX_RECEIVERS_BLEND] {};

	bool _blend_use_spd_acc{false};
	bool _blend_use_hpos_acc{false};
	bool _blend_use_vpos_acc{false};

	float _blending_time_constant{0.f};
};
