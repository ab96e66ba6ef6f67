/*
 * AuxGlobalPosition: an auxiliary global position source (any external positioning system) read
 * from aux_global_position. It owns its subscription, its 20-sample ring, its settings and the
 * publication of its status (estimator_aid_src_aux_global_position), and is run by the filter
 * once per filter step. It starts by fusing (or, where allowed, resetting the position to it),
 * sets the local origin when none is set, re-bases on a source reset counter change, and stops
 * when its samples end or cannot be fused.
 *
 * Created with its filter instance (the ring is allocated then); filter thread only.
 */
#pragma once

#include <cstdint>

#include <vEDO/PublicationMulti.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/estimator_aid_source2d.h>
#include <vEDO/topics/vehicle_global_position.h>
#include <vyr_platform_common/module_params.h>

#include "RingBuffer.h"
#include "common.h"

namespace estimator
{

class Ekf;

class AuxGlobalPosition : public ModuleParams
{
public:
	AuxGlobalPosition();
	~AuxGlobalPosition() override = default;

	/* One filter step at the delayed IMU sample. */
	void update(Ekf &ekf, const imuSample &imu_delayed);

	/* Whether the source may move the filter's position, by VOZ2_AGP_MODE. */
	bool isResetAllowed(const Ekf &ekf) const;

	float test_ratio_filtered() const { return _test_ratio_filtered; }
	const estimator_aid_source2d_s &aid_src() const { return _aid_src_aux_global_position; }

	enum class State : uint8_t { kStopped = 0, kStarting = 1, kActive = 2 };
	State state() const { return _state; }

private:
	struct AuxGlobalPositionSample {
		uint64_t time_us{0};
		double latitude{0.0};          // degrees
		double longitude{0.0};         // degrees
		float altitude_amsl{0.f};      // m
		float eph{0.f};                // m
		float epv{0.f};                // m
		uint8_t lat_lon_reset_counter{0};
	};

	enum class Ctrl : uint8_t { kHPos = (1 << 0), kVPos = (1 << 1) };
	enum class Mode : uint8_t { kAuto = 0, kDeadReckoning = 1 };

	static constexpr uint8_t kBufferLength = 20;
	static constexpr uint64_t kSourceLostTimeoutUs = 5000000;

	void stop(Ekf &ekf);
	/* The filter's position moved to the sample (latitude, longitude) with the given variance. */
	void resetToSample(Ekf &ekf, const AuxGlobalPositionSample &sample, float variance);

	estimator_aid_source2d_s _aid_src_aux_global_position{};
	RingBuffer<AuxGlobalPositionSample> _aux_global_position_buffer{kBufferLength};
	uint64_t _time_last_buffer_push{0};
	State _state{State::kStopped};
	float _test_ratio_filtered{INFINITY};

	struct {
		uint8_t lat_lon{0};
	} _reset_counters;

	vEDO::PublicationMulti<estimator_aid_source2d_s> _estimator_aid_src_aux_global_position_pub{ORB_ID(estimator_aid_src_aux_global_position)};
	vEDO::Subscription _aux_global_position_sub{ORB_ID(aux_global_position)};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::VOZ2_AGP_CTRL>) _param_voz2_agp_ctrl,
		(ParamInt<vyr::params::VOZ2_AGP_MODE>) _param_voz2_agp_mode,
		(ParamFloat<vyr::params::VOZ2_AGP_DELAY>) _param_voz2_agp_delay,
		(ParamFloat<vyr::params::VOZ2_AGP_NOISE>) _param_voz2_agp_noise,
		(ParamFloat<vyr::params::VOZ2_AGP_GATE>) _param_voz2_agp_gate
	)
};

} // namespace estimator
