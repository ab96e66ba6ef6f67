/*
 * EstimatorAidSource: a synthetic observation the filter makes on its own while the vehicle is
 * still (zero angular rate, zero velocity). Each object keeps its own small state and is run by
 * the filter's fusion control once per filter step, on the filter's thread.
 */
#pragma once

#include "common.h"

namespace estimator
{

class Ekf;

class EstimatorAidSource
{
public:
	virtual ~EstimatorAidSource() = default;

	/* One filter step on the delayed IMU sample; true when it fused. */
	virtual bool update(Ekf &ekf, const imuSample &imu_delayed) = 0;

	/* Back to the state after construction. */
	virtual void reset() = 0;
};

/*
 * While at rest the gyro measures only its bias: the rate averaged over 0.2 s of rest is fused
 * directly into the three gyro bias states.
 */
class ZeroGyroUpdate : public EstimatorAidSource
{
public:
	ZeroGyroUpdate() { reset(); }

	bool update(Ekf &ekf, const imuSample &imu_delayed) override;
	void reset() override;

private:
	static constexpr float kAveragingTime = 0.2f; // s of rest per fusion

	Vector3f _zgup_delta_ang{};
	float _zgup_delta_ang_dt{0.f};
};

/* While at rest the velocity is zero: fused on all three axes at most every 0.2 s. */
class ZeroVelocityUpdate : public EstimatorAidSource
{
public:
	ZeroVelocityUpdate() { reset(); }

	bool update(Ekf &ekf, const imuSample &imu_delayed) override;
	void reset() override;

	uint64_t time_last_fuse() const { return _time_last_fuse; }

private:
	static constexpr uint64_t kFusionInterval = 200000; // us

	uint64_t _time_last_fuse{0};
};

} // namespace estimator
