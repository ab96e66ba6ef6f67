/*
 * sensors::VehicleOpticalFlow: optical flow for the estimators, a work item on nav_and_controllers
 * ("vehicle_optical_flow").
 *
 * Accumulates the records of sensor_optical_flow instance 0 over 1 / SENS_FLOW_RATE, with the body
 * rotation over the same time (the sensor's own delta angle, or the selected gyro's rate
 * integrated over the window), a range to the ground (the sensor's own, or a downward distance
 * sensor's) and the sensor's limits, rotates it into the body frame (SENS_FLOW_ROT, scaled by
 * SENS_FLOW_SCALE) and publishes vehicle_optical_flow; with a range also the velocity it implies,
 * vehicle_optical_flow_vel. Reads distance_sensor 0..9, sensor_gyro (the gyro named by
 * sensor_selection), vehicle_attitude and parameter_update.
 *
 * Woken by the flow records, every 4 gyro records, sensor_selection and a 10 ms timer. Created by
 * the sensors module when the flow sensor appears; nothing is allocated after construction.
 */
#pragma once

#include "../vehicle_imu/Integrator.hpp"

#include <lib/perf/perf_counter.h>
#include <lib/sensor_calibration/Gyroscope.hpp>
#include <matrix/math.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/distance_sensor.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/sensor_gyro.h>
#include <vEDO/topics/sensor_optical_flow.h>
#include <vEDO/topics/sensor_selection.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_optical_flow.h>
#include <vEDO/topics/vehicle_optical_flow_vel.h>
#include <vyr_common/atomic.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/module_params.h>

#include <stdint.h>

namespace sensors
{

/* A fixed ring of N samples that overwrites its oldest when full. */
template<class T, int N>
class SampleRing
{
public:
	void push(const T &sample)
	{
		_data[_head] = sample;
		_head = (_head + 1) % N;

		if (_size < N) {
			_size++;
		}
	}

	int size() const { return _size; }
	/* The oldest (index 0) to the newest (size - 1). */
	const T &at(int index) const { return _data[(_head - _size + index + N) % N]; }
	void pop_oldest()
	{
		if (_size > 0) {
			_size--;
		}
	}
	void clear() { _size = 0; }

private:
	T _data[N] {};
	int _head{0};
	int _size{0};
};

class VehicleOpticalFlow : public ModuleParams, public vyr::ScheduledWorkItem
{
public:
	static constexpr int MAX_SENSOR_COUNT = 3; // gyro instances searched

	VehicleOpticalFlow();
	~VehicleOpticalFlow() override;

	/* Registers the callbacks and schedules a first run; always true. */
	bool Start();

	/* Leaves the queue and stops waking; from the sensors module's cycle on the same queue, or
	 * before any run. Idempotent. */
	void Stop();

	void PrintStatus() {}

	/* One cycle, on nav_and_controllers. */
	void Run() override;

private:
	struct gyroSample {
		uint64_t time_us;
		matrix::Vector3f data; // rad/s, calibrated body rate
		float dt;              // s
	};

	struct rangeSample {
		uint64_t time_us;
		float data;            // m
	};

	void ParametersUpdate();
	void UpdateDistanceSensor();
	void UpdateSensorGyro();
	void ClearAccumulatedData();
	void IntegrateGyroWindow(uint64_t window_start, uint64_t window_end, float timespan_s);
	bool TakeRange(const distance_sensor_s &distance_sensor);

	int _distance_sensor_selected{-1};

	vEDO::Publication<vehicle_optical_flow_s> _vehicle_optical_flow_pub{ORB_ID(vehicle_optical_flow)};
	vEDO::Publication<vehicle_optical_flow_vel_s> _vehicle_optical_flow_vel_pub{ORB_ID(vehicle_optical_flow_vel)};

	vEDO::SubscriptionInterval _params_sub{ORB_ID(parameter_update), 1'000'000};

	static constexpr int kDistanceSensors = 10;
	vEDO::Subscription _distance_sensor_subs[kDistanceSensors] {
		vEDO::Subscription{ORB_ID(distance_sensor), 0}, vEDO::Subscription{ORB_ID(distance_sensor), 1}, vEDO::Subscription{ORB_ID(distance_sensor), 2},
		vEDO::Subscription{ORB_ID(distance_sensor), 3}, vEDO::Subscription{ORB_ID(distance_sensor), 4}, vEDO::Subscription{ORB_ID(distance_sensor), 5},
		vEDO::Subscription{ORB_ID(distance_sensor), 6}, vEDO::Subscription{ORB_ID(distance_sensor), 7}, vEDO::Subscription{ORB_ID(distance_sensor), 8},
		vEDO::Subscription{ORB_ID(distance_sensor), 9}};

	vEDO::Subscription _vehicle_attitude_sub{ORB_ID(vehicle_attitude)};

	vEDO::SubscriptionCallbackWorkItem _sensor_flow_sub{this, ORB_ID(sensor_optical_flow)};
	vEDO::SubscriptionCallbackWorkItem _sensor_gyro_sub{this, ORB_ID(sensor_gyro)};
	vEDO::SubscriptionCallbackWorkItem _sensor_selection_sub{this, ORB_ID(sensor_selection)};

	IntegratorConing _gyro_integrator{};
	uint64_t _gyro_timestamp_sample_last{0};
	uint32_t _gyro_last_generation{0};
	calibration::Gyroscope _gyro_calibration{};

	perf_counter_t _cycle_perf;

	matrix::Dcmf _flow_rotation{};

	uint64_t _flow_timestamp_sample_last{0};
	matrix::Vector2f _flow_integral{};
	matrix::Vector3f _delta_angle{};
	uint32_t _integration_timespan_us{0};
	float _distance_sum{NAN};
	uint8_t _distance_sum_count{0};
	uint16_t _quality_sum{0};
	uint8_t _accumulated_count{0};

	uint64_t _last_range_sensor_update{0};

	bool _delta_angle_available{false};

	SampleRing<gyroSample, 32> _gyro_buffer{};
	SampleRing<rangeSample, 5> _range_buffer{};

	vyr::atomic<bool> _stop_requested{false};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::SENS_FLOW_ROT>) _param_sens_flow_rot,
		(ParamFloat<vyr::params::SENS_FLOW_MINHGT>) _param_sens_flow_minhgt,
		(ParamFloat<vyr::params::SENS_FLOW_MAXHGT>) _param_sens_flow_maxhgt,
		(ParamFloat<vyr::params::SENS_FLOW_MAXR>) _param_sens_flow_maxr,
		(ParamFloat<vyr::params::SENS_FLOW_RATE>) _param_sens_flow_rate,
		(ParamFloat<vyr::params::SENS_FLOW_SCALE>) _param_sens_flow_scale
	)
};

} // namespace sensors
