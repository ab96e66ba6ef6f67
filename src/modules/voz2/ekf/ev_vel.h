/*
 * External vision velocity observations, one object per vision sample, by the frame the source
 * reports its velocity in. Each forms the measured velocity of the IMU (the lever-arm velocity of
 * the vision reference point removed) with its variances, and fuses or resets it in the frame
 * it was measured in: earth axes for the local frames, body axes for the body frame.
 */
#pragma once

#include <vEDO/topics/estimator_aid_source3d.h>

#include "common.h"

namespace estimator
{

class Ekf;

class ExternalVisionVel
{
public:
	ExternalVisionVel(Ekf &ekf, const extVisionSample &sample, const imuSample &imu_delayed);
	virtual ~ExternalVisionVel() = default;

	ExternalVisionVel(const ExternalVisionVel &) = delete;
	ExternalVisionVel &operator=(const ExternalVisionVel &) = delete;

	/* Status update with the gate, then fusion in earth axes; false when rejected. */
	virtual bool fuseVelocity(estimator_aid_source3d_s &aid_src, float gate);

	/* The velocity states set to the measurement. */
	virtual void resetVelocity();

	const extVisionSample &sample() const { return _sample; }
	const Vector3f &measurement() const { return _measurement; }
	const Vector3f &measurement_var() const { return _measurement_var; }

protected:
	/* Every variance raised to the object's minimum, itself at least max(noise^2, 1e-4). */
	void applyMinimumVariance();

	/* The velocity in earth axes from an earth-axes velocity of the vision reference point. */
	void setEarthFrameMeasurement(const Vector3f &vel_earth, const Vector3f &var);

	Ekf &_ekf;
	const extVisionSample &_sample;
	float _min_variance{0.f};
	Vector3f _measurement{NAN, NAN, NAN};
	Vector3f _measurement_var{};
	Vector3f _velocity_offset_body{};  // lever-arm velocity, body axes, m/s
};

/* A velocity in the north-east-down frame; formed only while the heading is aligned. */
class EvVelLocalFrameNed : public ExternalVisionVel
{
public:
	EvVelLocalFrameNed(Ekf &ekf, const extVisionSample &sample, const imuSample &imu_delayed);
};

/*
 * A velocity in a local frame of arbitrary heading: used as is while the filter's heading comes
 * from the same source, else turned into the filter frame by the attitude-error filter.
 */
class EvVelLocalFrameFrd : public ExternalVisionVel
{
public:
	EvVelLocalFrameFrd(Ekf &ekf, const extVisionSample &sample, const imuSample &imu_delayed);
};

/* A velocity in body axes. */
class EvVelBodyFrameFrd : public ExternalVisionVel
{
public:
	EvVelBodyFrameFrd(Ekf &ekf, const extVisionSample &sample, const imuSample &imu_delayed);

	bool fuseVelocity(estimator_aid_source3d_s &aid_src, float gate) override;
	void resetVelocity() override;
};

} // namespace estimator
