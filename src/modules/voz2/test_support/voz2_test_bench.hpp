/*
 * Test bench of the voz2 module: the sensor pipeline's platform on the test clock (work queues,
 * parameters, log publication), IMU record sources that publish vehicle_imu (or sensor_combined)
 * as the integrators do, a peer that reaches the module's instance table and an instance's filter
 * and bookkeeping, and helpers to run the shell command, settle the queues and let time pass.
 *
 * It registers the program's environment (the sensors' bench's, once however many files include it).
 */
#pragma once

#include <modules/sensors/test_support/sensors_test_bench.hpp>

#include "../VOZ2.hpp"
#include "../VOZ2Selector.hpp"
#include "../ekf/ekf_test_access.h"

#include <support/command.h>
#include <support/test_clock_driver.h>
#include <support/test_params.h>
#include <support/topic_watch.h>
#include <support/wait_for.h>
#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/topics/sensor_combined.h>
#include <vEDO/topics/sensor_selection.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_command_ack.h>
#include <vEDO/topics/vehicle_imu.h>
#include <vEDO/topics/vehicle_magnetometer.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" int voz2_main(int argc, char *argv[]);

/* The module's internals, for tests. */
class VOZ2Peer
{
public:
	static VOZ2 *instance(int i) { return VOZ2::_objects[i].load(); }
	static VOZ2Selector *selector() { return VOZ2::_voz2_selector.load(); }

	static int count()
	{
		int n = 0;

		for (int i = 0; i < VOZ2::MAX_INSTANCES; i++) {
			n += (instance(i) != nullptr) ? 1 : 0;
		}

		return n;
	}

	explicit VOZ2Peer(VOZ2 &voz2) : _voz2(voz2) {}

	estimator::Ekf &ekf() { return _voz2._ekf; }
	estimator::EkfPeer filter() { return estimator::EkfPeer(_voz2._ekf); }
	bool multi_mode() const { return _voz2._multi_mode; }
	bool replay_mode() const { return _voz2._replay_mode; }
	int imu_instance() const { return _voz2._vehicle_imu_sub.get_instance(); }
	int mag_instance() const { return _voz2._magnetometer_sub.get_instance(); }
	int distance_sensor_selected() const { return _voz2._distance_sensor_selected; }
	float geoid_height() const { return _voz2._geoid_height_lpf; }
	float airspeed_scale_factor() const { return _voz2._airspeed_scale_factor; }
	const char *attitude_topic() const { return _voz2._attitude_pub.get_topic()->o_name; }
	int32_t fuse_beta() const { return _voz2._params->voz2_fuse_beta; }
	void update_calibration(uint64_t t, InFlightCalibration &cal, const matrix::Vector3f &bias,
				const matrix::Vector3f &variance, float limit, bool bias_valid, bool learning_valid)
	{
		_voz2.UpdateCalibration(t, cal, bias, variance, limit, bias_valid, learning_valid);
	}

	/* The thread the instance runs on (compare with vyr_test::queue_thread). */
	pthread_t thread()
	{
		pthread_t t{};
		vyr::WorkItemSingleShot probe(_voz2, [](void *arg) { *static_cast<pthread_t *>(arg) = pthread_self(); }, &t);
		probe.ScheduleNow();
		probe.wait();
		return t;
	}

private:
	VOZ2 &_voz2;
};

namespace vyr_test
{

/* vehicle_imu records of one IMU, as its integrator publishes them (5 ms integrals). */
class VehicleImuSource
{
public:
	explicit VehicleImuSource(uint32_t device_id) : _device_id(device_id) { _pub.advertise(); }

	int instance() { return _pub.get_instance(); }
	uint32_t device_id() const { return _device_id; }

	void set_rate(const matrix::Vector3f &rate) { _rate = rate; }
	void set_force(const matrix::Vector3f &force) { _force = force; }
	void set_calibration_count(uint8_t count) { _calibration_count = count; }
	void set_device_id(uint32_t id) { _device_id = id; }

	/* One record ending at sample time t (us). */
	void publish(uint64_t t, uint32_t dt_us = kIntervalUs)
	{
		vehicle_imu_s record{};
		record.timestamp_sample = t;
		record.accel_device_id = _device_id;
		record.gyro_device_id = _device_id;
		const float dt = static_cast<float>(dt_us) * 1e-6f;
		(_rate * dt).copyTo(record.delta_angle);
		(_force * dt).copyTo(record.delta_velocity);
		record.delta_angle_dt = dt_us;
		record.delta_velocity_dt = dt_us;
		record.accel_calibration_count = _calibration_count;
		record.gyro_calibration_count = _calibration_count;
		record.timestamp = hrt_absolute_time();
		_pub.publish(record);
	}

	static constexpr uint32_t kIntervalUs = 5000;

private:
	uint32_t _device_id;
	matrix::Vector3f _rate{};
	matrix::Vector3f _force{0.f, 0.f, -9.80665f};
	uint8_t _calibration_count{0};
	vEDO::PublicationMulti<vehicle_imu_s> _pub{ORB_ID(vehicle_imu)};
};

inline void settle_voz2_queues()
{
	settle(vyr::wq_configurations::INS0);
	settle(vyr::wq_configurations::INS1);
	settle(vyr::wq_configurations::INS2);
	settle(vyr::wq_configurations::INS3);
	settle(vyr::wq_configurations::nav_and_controllers);
}

inline CommandResult voz2(const std::string &words)
{
	return run_entry(voz2_main, "voz2", words);
}

/* Stops whatever runs. The stop checks in sleeps of the platform clock and waits for each
 * instance's queue with a deadline on it: the clock moves on only as far as those sleeps' wakes,
 * so on a loaded host the deadlines do not pass before the queues have had their turn (a clock
 * moved on regardless would, and an instance would be kept running). */
inline void voz2_stop_all()
{
	TestClockWakeDriver clock;
	voz2("stop");
}

/* Publishes a command as a link would. */
inline void publish_command(const vehicle_command_s &cmd)
{
	static vEDO::Publication<vehicle_command_s> pub{ORB_ID(vehicle_command)};
	vehicle_command_s c = cmd;
	c.timestamp = hrt_absolute_time();
	pub.publish(c);
}

/* Publishes the commander's vehicle status (armed or not, hardware in the loop or not). */
inline void publish_vehicle_status(bool armed, bool hil = false, uint8_t vehicle_type = vehicle_status_s::VEHICLE_TYPE_ROTARY_WING,
				   bool tailsitter = false, uint64_t timestamp = 0)
{
	static vEDO::Publication<vehicle_status_s> pub{ORB_ID(vehicle_status)};
	vehicle_status_s status{};
	status.arming_state = armed ? vehicle_status_s::ARMING_STATE_ARMED : vehicle_status_s::ARMING_STATE_DISARMED;
	status.hil_state = hil ? vehicle_status_s::HIL_STATE_ON : 0;
	status.vehicle_type = vehicle_type;
	status.is_vtol_tailsitter = tailsitter;
	status.timestamp = (timestamp != 0) ? timestamp : hrt_absolute_time();
	pub.publish(status);
}

/* The latest record of a topic instance (zero when there is none). */
template<class T>
T latest(ORB_ID id, uint8_t instance = 0)
{
	T record{};
	vEDO::Subscription sub{id, instance};
	sub.copy(&record);
	return record;
}

/* Number of advertised instances of a topic. */
inline int advertised_instances(ORB_ID id)
{
	int n = 0;

	for (uint8_t i = 0; i < ORB_MULTI_MAX_INSTANCES; i++) {
		vEDO::Subscription sub{id, i};
		n += sub.advertised() ? 1 : 0;
	}

	return n;
}

} // namespace vyr_test
