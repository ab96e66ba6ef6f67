/*
 * Reaches into the local position estimator for its tests and benchmark: run one cycle in the
 * caller's thread, read and set the state, covariance and flags, call the delay look-up and the
 * range check.
 */
#pragma once

#include "BlockLocalPositionEstimator.hpp"

class LocalPositionEstimatorPeer
{
public:
	using E = BlockLocalPositionEstimator;

	explicit LocalPositionEstimatorPeer(E &estimator) : _e(estimator) {}

	/* One cycle, as the work item runs it on a new sensor_combined record. */
	void run() { _e.Run(); }

	Vector<float, E::n_x> &x() { return _e._x; }
	SquareMatrix<float, E::n_x> &P() { return _e.m_P; }
	uint16_t timeouts() const { return _e._sensorTimeout; }
	uint16_t faults() const { return _e._sensorFault; }
	uint8_t valid() const { return _e._estimatorInitialized; }
	void set_valid(uint8_t bits) { _e._estimatorInitialized = bits; }
	bool alt_origin() const { return _e._altOriginInitialized; }
	void set_alt_origin() { _e._altOriginInitialized = true; }
	bool map_initialized() const { return _e._map_ref.isInitialized(); }

	int delay_periods(float delay, uint8_t &periods) { return _e.getDelayPeriods(delay, &periods); }

	int range(const distance_sensor_s &dist, float &y)
	{
		hrt_abstime time_last = 0;
		return _e.rangeMeasure(dist, 0.f, y, time_last);
	}

	const estimator_innovations_s &innovations() { return _e._pub_innov.get(); }
	const estimator_innovations_s &innovation_variances() { return _e._pub_innov_var.get(); }

private:
	E &_e;
};
