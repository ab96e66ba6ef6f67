/*
 * sensors::VotedSensorsUpdate: the IMU voter inside the sensors module.
 *
 * Reads the integrated samples of every IMU (vehicle_imu with its vehicle_imu_status), feeds an
 * accelerometer and a gyroscope DataValidatorGroup with them, chooses the accelerometer and gyro
 * to fly on (by vote with SENS_IMU_MODE 1; as sensor_selection says with 0, the estimator
 * selector's choice, until which it votes too), fills sensor_combined, reports failovers to the
 * operator (at most one text per 3 s; the failed sensor drops to priority 1), and publishes
 * sensor_selection and sensors_status_imu. Voting priorities follow the calibration slots' PRIO.
 *
 * Runs on the sensors module's work item; it registers that item's callback on the vehicle_imu
 * instance of the selected gyro, so the module runs when that IMU publishes.
 */
#pragma once

#include "../data_validator/DataValidatorGroup.hpp"

#include <matrix/math.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/topics/sensor_combined.h>
#include <vEDO/topics/sensor_selection.h>
#include <vEDO/topics/sensors_status_imu.h>
#include <vEDO/topics/vehicle_imu.h>
#include <vEDO/topics/vehicle_imu_status.h>
#include <vyr_platform_common/module_params.h>

namespace sensors
{

static constexpr uint8_t MAX_SENSOR_COUNT = 4;

class VotedSensorsUpdate : public ModuleParams
{
public:
	/* vehicle_imu_sub: the owner's callback subscriptions to vehicle_imu instances 0..3. */
	VotedSensorsUpdate(ModuleParams *parent, bool hil_enabled,
			   vEDO::SubscriptionCallbackWorkItem(&vehicle_imu_sub)[MAX_SENSOR_COUNT]);

	/* Takes in the accelerometer and gyro instances that appeared since the last call. */
	void initializeSensors();

	/* Re-reads the parameters and the calibration slots' priorities; the choice is kept for
	 * the next cycle. */
	void parametersUpdate();

	/* One cycle: reads the new integrated samples, votes, fills raw with the selected IMU's
	 * data (left as it was when nothing valid is selected) and publishes the voting status. */
	void sensorsPoll(sensor_combined_s &raw);

	/* Sample time of the selected accelerometer relative to raw.timestamp. */
	void setRelativeTimestamps(sensor_combined_s &raw);

	void printStatus();

	static constexpr int32_t DEFAULT_PRIORITY = 50;

private:
	struct SensorData {
		explicit SensorData(ORB_ID id) :
			subscription{vEDO::Subscription{id, 0}, vEDO::Subscription{id, 1}, vEDO::Subscription{id, 2}, vEDO::Subscription{id, 3}} {}

		vEDO::Subscription subscription[MAX_SENSOR_COUNT]; // to see which instances exist
		DataValidatorGroup voter{1};
		uint32_t last_failover_count{0};
		int32_t priority[MAX_SENSOR_COUNT] {};           // voting priority in use
		int32_t priority_configured[MAX_SENSOR_COUNT] {}; // the slot's PRIO last seen
		uint8_t last_best_vote{0};
		uint8_t subscription_count{0};
		bool advertised[MAX_SENSOR_COUNT] {};
	};

	enum class Kind : uint8_t { accel = 0, gyro = 1 };

	void initSensorClass(SensorData &data, uint8_t sensor_count_max);
	void imuPoll(sensor_combined_s &raw);
	/* Reports a new failover of data's group; true when there was one. */
	bool checkFailover(SensorData &data, const char *sensor_name, Kind kind);
	void calcAccelInconsistency();
	void calcGyroInconsistency();
	/* Updates the configured priority of one instance from the calibration slot's PRIO. */
	void updatePriority(SensorData &data, const char *sensor_type, uint8_t index, uint32_t device_id);
	/* Wakes the owner on the vehicle_imu instances of the selected gyro only. */
	void registerSelectedGyroCallback(uint32_t gyro_device_id);

	SensorData _accel{ORB_ID::sensor_accel};
	SensorData _gyro{ORB_ID::sensor_gyro};

	// The last failure report of each IMU: its accelerometer and its gyroscope fail together,
	// another IMU failing meanwhile is news.
	hrt_abstime _last_error_message[MAX_SENSOR_COUNT] {};

	orb_advert_t _mavlink_log_pub{nullptr};

	vEDO::Publication<sensor_selection_s> _sensor_selection_pub{ORB_ID(sensor_selection)};
	vEDO::Publication<sensors_status_imu_s> _sensors_status_imu_pub{ORB_ID(sensors_status_imu)};

	vEDO::SubscriptionCallbackWorkItem(&_vehicle_imu_sub)[MAX_SENSOR_COUNT];
	vEDO::Subscription _vehicle_imu_status_subs[MAX_SENSOR_COUNT] {
		vEDO::Subscription{ORB_ID(vehicle_imu_status), 0}, vEDO::Subscription{ORB_ID(vehicle_imu_status), 1},
		vEDO::Subscription{ORB_ID(vehicle_imu_status), 2}, vEDO::Subscription{ORB_ID(vehicle_imu_status), 3}};
	vEDO::Subscription _sensor_selection_sub{ORB_ID(sensor_selection)};

	sensor_combined_s _last_sensor_data[MAX_SENSOR_COUNT] {};

	const bool _hil_enabled;
	bool _selection_changed{true};

	matrix::Vector3f _accel_diff[MAX_SENSOR_COUNT] {}; // smoothed deviation from the mean, m/s^2
	matrix::Vector3f _gyro_diff[MAX_SENSOR_COUNT] {};  // rad/s

	uint32_t _accel_device_id[MAX_SENSOR_COUNT] {};
	uint32_t _gyro_device_id[MAX_SENSOR_COUNT] {};
	uint64_t _last_accel_timestamp[MAX_SENSOR_COUNT] {};

	sensor_selection_s _selection{};
	bool _parameter_update{false};

	DEFINE_PARAMETERS(
		(ParamBool<vyr::params::SENS_IMU_MODE>) _param_sens_imu_mode
	)
};

} // namespace sensors
