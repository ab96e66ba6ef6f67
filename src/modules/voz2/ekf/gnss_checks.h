/*
 * GnssChecks: the quality gate GNSS data must pass before it may enter the navigation filter.
 *
 * Every delayed GNSS sample is checked. Until the first time the full set (fix type, satellites,
 * dilution, accuracies, drift and speed at rest, speed limits, spoofing) has passed for the
 * required healthy time, the full set applies; after that a simplified set (fix, accuracies
 * against loose limits, spoofing) and a tenth of the healthy time (at least 1 s), even after a
 * GNSS stop. A check's flag is always raised when its condition holds; it fails the evaluation
 * only when its bit is set in the check mask.
 *
 * Owned by the filter, used from its thread only; no heap.
 */
#pragma once

#include <cstdint>

#include <lib/geo/MapProjection.hpp>
#include <matrix/math.hpp>

#include "common.h"

namespace estimator
{

union gps_check_fail_status_u {
	struct {
		uint16_t fix     : 1; // 0
		uint16_t nsats   : 1; // 1
		uint16_t pdop    : 1; // 2
		uint16_t hacc    : 1; // 3
		uint16_t vacc    : 1; // 4
		uint16_t sacc    : 1; // 5
		uint16_t hdrift  : 1; // 6
		uint16_t vdrift  : 1; // 7
		uint16_t hspeed  : 1; // 8
		uint16_t vspeed  : 1; // 9
		uint16_t spoofed : 1; // 10
	} flags;
	uint16_t value;
};

class GnssChecks
{
	// Tests of the module that owns a filter set the check word through this peer.
	friend class EkfPeer;

public:
	// Enable bits of the check mask.
	enum class GnssChecksMask : int32_t {
		kNsats = (1 << 0),
		kPdop = (1 << 1),
		kHacc = (1 << 2),
		kVacc = (1 << 3),
		kSacc = (1 << 4),
		kHdrift = (1 << 5),
		kVdrift = (1 << 6),
		kHspd = (1 << 7),
		kVspd = (1 << 8),
		kSpoofed = (1 << 9),
		kFix = (1 << 10),
	};

	// The settings, read through references so that parameter changes apply at once.
	struct Params {
		const int32_t &check_mask;
		const int32_t &voz2_req_nsats;
		const float &voz2_req_pdop;
		const float &voz2_req_eph;
		const float &voz2_req_epv;
		const float &voz2_req_sacc;
		const float &voz2_req_hdrift;
		const float &voz2_req_vdrift;
		const int32_t &voz2_req_fix;
		const float &voz2_vel_lim;
		const uint32_t &min_health_time_us;
	};

	GnssChecks(const Params &params, const filter_control_status_u &control_status)
		: _params(params), _control_status(control_status)
	{
		resetDriftFilters();
	}

	/* Evaluates one sample at the filter's delayed time; true when it may be used. */
	bool run(const gnssSample &gnss, uint64_t time_us);

	bool passed() const { return _passed; }
	bool initialChecksPassed() const { return _initial_checks_passed; }
	uint16_t getFailStatus() const { return _check_fail_status.value; }
	const gps_check_fail_status_u &failStatus() const { return _check_fail_status; }

	// Drift outputs, NaN when not evaluated (in the air, or moving on the ground).
	float horizontal_position_drift_rate_m_s() const { return _horizontal_position_drift_rate_m_s; }
	float vertical_position_drift_rate_m_s() const { return _vertical_position_drift_rate_m_s; }
	float filtered_horizontal_velocity_m_s() const { return _filtered_horizontal_velocity_m_s; }

	uint64_t timeLastPassUs() const { return _time_last_pass_us; }
	uint64_t timeLastFailUs() const { return _time_last_fail_us; }

	/* After a GNSS stop: the healthy time counts again; the initial pass is kept. */
	void reset();

private:
	bool runInitialFixChecks(const gnssSample &gnss);
	void runOnGroundGnssChecks(const gnssSample &gnss);
	bool runSimplifiedChecks(const gnssSample &gnss);
	void resetDriftFilters();
	bool isCheckEnabled(GnssChecksMask check) const
	{
		return (_params.check_mask & static_cast<int32_t>(check)) != 0;
	}
	bool resultFromFlags(bool spoofed) const;

	gps_check_fail_status_u _check_fail_status{};

	float _horizontal_position_drift_rate_m_s{NAN};
	float _vertical_position_drift_rate_m_s{NAN};
	float _filtered_horizontal_velocity_m_s{NAN};

	MapProjection lat_lon_prev{};
	float _alt_prev{0.f};
	matrix::Vector3f _lat_lon_alt_deriv_filt{};
	matrix::Vector2f _vel_ne_filt{};
	float _vel_d_filt{0.f};

	uint64_t _time_last_fail_us{0};
	uint64_t _time_last_pass_us{0};
	bool _initial_checks_passed{false};
	bool _passed{false};

	Params _params;
	const filter_control_status_u &_control_status;
};

} // namespace estimator
