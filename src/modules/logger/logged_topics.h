/*
 * Which topics, instances and intervals the flight logger records: from the topics file on the
 * SD card when it names any, otherwise from the SDLOG_PROFILE bit mask; plus the small list of
 * the mission log, which comes first.
 */
#pragma once

#include <vEDO/vEDO.h>

#include <stdint.h>

namespace vyr::logger
{

enum class SDLogProfileMask : int32_t {
	DEFAULT = 1 << 0,
	ESTIMATOR_REPLAY = 1 << 1,
	THERMAL_CALIBRATION = 1 << 2,
	SYSTEM_IDENTIFICATION = 1 << 3,
	HIGH_RATE = 1 << 4,
	DEBUG_TOPICS = 1 << 5,
	SENSOR_COMPARISON = 1 << 6,
	VISION_AND_AVOIDANCE = 1 << 7,
	RAW_IMU_GYRO_FIFO = 1 << 8,
	RAW_IMU_ACCEL_FIFO = 1 << 9,
	MAVLINK_TUNNEL = 1 << 10,
	HIGH_RATE_SENSORS = 1 << 11,
};

enum class MissionLogType : int32_t {
	Disabled = 0,
	Complete = 1,
	Geotagging = 2,
};

class LoggedTopics
{
public:
	static constexpr int MAX_TOPICS_NUM = 255;
	static constexpr int MAX_EXCLUDED_OPTIONAL_TOPICS_NUM = 40;
	static constexpr int MAX_INSTANCES = 10;
	static constexpr const char *TOPICS_FILE = "/fs/microsd/etc/logging/logger_topics.txt";

	struct RequestedSubscription {
		uint16_t interval_ms;
		uint8_t instance;
		ORB_ID id;
	};

	struct RequestedSubscriptionArray {
		RequestedSubscription sub[MAX_TOPICS_NUM];
		int count;
		ORB_ID excluded_optional_topic_ids[MAX_EXCLUDED_OPTIONAL_TOPICS_NUM];
		int num_excluded_optional_topic_ids;
	};

	/* The topics file, else the profile's groups. True when the list is not empty. sys_hitl > 0
	 * adds the ground-truth topics of the default group. */
	bool initialize_logged_topics(int32_t profile, int32_t sys_hitl = 0, const char *topics_file = TOPICS_FILE);

	/* The mission log's topics; they must be added before any other. */
	void initialize_mission_topics(MissionLogType type);

	/* The profile groups alone. */
	void initialize_configured_topics(int32_t profile, int32_t sys_hitl = 0);

	/* Lines of the topics file; the number of topics added (0 when the file is missing). */
	int add_topics_from_file(const char *name);

	bool add_topic(const char *name, uint16_t interval_ms = 0, uint8_t instance = 0, bool optional = false);
	bool add_topic(const orb_metadata *meta, uint16_t interval_ms = 0, uint8_t instance = 0, bool optional = false);
	/* Instances 0..max_instance-1 of the topic. */
	bool add_topic_multi(const char *name, uint16_t interval_ms = 0, uint8_t max_instance = MAX_INSTANCES,
			     bool optional = false);

	void set_rate_factor(float factor) { _rate_factor = factor; }
	const RequestedSubscriptionArray &subscriptions() const { return _subscriptions; }
	int num_mission_topics() const { return _num_mission_subs; }

private:
	void add_default_topics(int32_t sys_hitl);
	void add_estimator_replay_topics();
	void add_thermal_calibration_topics();
	void add_system_identification_topics();
	void add_high_rate_topics();
	void add_debug_topics();
	void add_sensor_comparison_topics();
	void add_vision_and_avoidance_topics();
	void add_raw_imu_gyro_fifo();
	void add_raw_imu_accel_fifo();
	void add_mavlink_tunnel();
	void add_high_rate_sensors_topics();

	RequestedSubscriptionArray _subscriptions{};
	int _num_mission_subs{0};
	float _rate_factor{1.0f};
};

} // namespace vyr::logger
