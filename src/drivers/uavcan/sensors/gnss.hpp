/*
 * The GNSS bridge: every DroneCAN GNSS receiver on the bus becomes a source of sensor_gps records
 * (device type 0x85, one instance per node), as a serial receiver's driver would make them, and
 * the correction data the system receives (gps_inject_data, instances 0 and 1) go out on the bus
 * as RTCMStream (UAVCAN_PUB_RTCM) and/or MovingBaselineData (UAVCAN_PUB_MBD) at the lowest
 * priority.
 *
 * Reads Fix, Fix2, Auxiliary (dilutions of precision) and RelPosHeading (a moving-baseline
 * heading, used with an RTK fixed solution). A node that sends Fix2 is followed on Fix2 alone
 * once its channel exists. Sets the real-time clock from the first UTC fix (once per run).
 * Everything runs in the node's cycle; update() forwards at most 8 correction records a cycle.
 */
#pragma once

#include "sensor_bridge.hpp"

#include <ardupilot/gnss/MovingBaselineData.hpp>
#include <ardupilot/gnss/RelPosHeading.hpp>
#include <drivers/drv_hrt.h>
#include <lib/perf/perf_counter.h>
#include <lib/uavcan/publisher.hpp>
#include <uavcan/equipment/gnss/Auxiliary.hpp>
#include <uavcan/equipment/gnss/Fix.hpp>
#include <uavcan/equipment/gnss/Fix2.hpp>
#include <uavcan/equipment/gnss/RTCMStream.hpp>
#include <vEDO/SubscriptionMultiArray.hpp>
#include <vEDO/topics/gps_inject_data.h>
#include <vEDO/topics/sensor_gps.h>

#include <math.h>

class UavcanGnssBridge : public UavcanSensorBridgeBase
{
public:
	static constexpr const char *NAME = "gnss";
	static constexpr unsigned MAX_RTCM_PER_CYCLE = 8;
	static constexpr hrt_abstime RTCM_SELECT_TIMEOUT_US = 5000000;
	static constexpr hrt_abstime RATE_WINDOW_US = 5000000;
	static constexpr hrt_abstime AUXILIARY_TIMEOUT_US = 2000000;

	explicit UavcanGnssBridge(uavcan::NodeCore &node);
	~UavcanGnssBridge() override;

	const char *get_name() const override { return NAME; }
	int init() override;
	void update() override;
	void print_status() const override;

	/* UTC in microseconds of a GNSS time stamp, or 0 when it cannot be told: the UTC standard as
	 * it is, GPS time less (leap seconds - 9) s, TAI less (leap seconds + 10) s, where the leap
	 * seconds are counted since 1972 (0: unknown). */
	static uint64_t utc_usec(uint8_t time_standard, uint8_t leap_seconds, uint64_t gnss_usec);

	/* A covariance of up to 9 elements in the protocol's packing of a symmetric 3x3 matrix (1: a
	 * scalar, 3: the diagonal, 6: the upper triangle by rows, 9: the whole matrix) into out;
	 * false (out zero) for an empty array or any other length. */
	static bool unpack_covariance(const float *values, size_t count, float out[3][3]);

private:
	using Fix = uavcan::equipment::gnss::Fix;
	using Fix2 = uavcan::equipment::gnss::Fix2;
	using Auxiliary = uavcan::equipment::gnss::Auxiliary;
	using RelPosHeading = ardupilot::gnss::RelPosHeading;
	using RTCMStream = uavcan::equipment::gnss::RTCMStream;
	using MovingBaselineData = ardupilot::gnss::MovingBaselineData;

	/* What the builder of sensor_gps takes from a Fix or Fix2. */
	struct FixData {
		int node_id;
		uint8_t time_standard;
		uint8_t leap_seconds;
		uint64_t gnss_usec;
		int64_t latitude_deg_1e8;
		int64_t longitude_deg_1e8;
		int32_t height_msl_mm;
		int32_t height_ellipsoid_mm;
		float ned_velocity[3];
		uint8_t sats_used;
		uint8_t fix_type;
		float pdop;
		float pos_cov[3][3];
		float vel_cov[3][3];
		bool pos_cov_valid;
		bool vel_cov_valid;
		float heading;
		float heading_offset;
		float heading_accuracy;
		int32_t noise_per_ms;
		int32_t jamming_indicator;
		uint8_t jamming_state;
		uint8_t spoofing_state;
	};

	void gnss_auxiliary_sub_cb(const uavcan::ReceivedDataStructure<Auxiliary> &msg);
	void gnss_fix_sub_cb(const uavcan::ReceivedDataStructure<Fix> &msg);
	void gnss_fix2_sub_cb(const uavcan::ReceivedDataStructure<Fix2> &msg);
	void gnss_relative_sub_cb(const uavcan::ReceivedDataStructure<RelPosHeading> &msg);

	template<typename FixMessage>
	static FixData common_fix_data(int node_id, const FixMessage &msg);
	void process_fix(FixData &fix);

	void handle_inject_data_topic();
	void inject_data(const gps_inject_data_s &record);
	bool publish_rtcm_stream(const uint8_t *data, size_t len);
	bool publish_moving_baseline_data(const uint8_t *data, size_t len);

	uavcan::Subscriber<Auxiliary> _sub_auxiliary;
	uavcan::Subscriber<Fix> _sub_fix;
	uavcan::Subscriber<Fix2> _sub_fix2;
	uavcan::Subscriber<RelPosHeading> _sub_gnss_heading;
	uavcan::Publisher<MovingBaselineData> _pub_moving_baseline_data;
	uavcan::Publisher<RTCMStream> _pub_rtcm_stream;

	hrt_abstime _last_gnss_auxiliary_timestamp{0};
	float _last_gnss_auxiliary_hdop{0.f};
	float _last_gnss_auxiliary_vdop{0.f};

	vEDO::SubscriptionMultiArray<gps_inject_data_s, 2> _orb_inject_data_sub{ORB_ID::gps_inject_data};
	hrt_abstime _last_rtcm_injection_time{0};
	uint8_t _selected_rtcm_instance{0};

	bool _system_clock_set{false};
	bool _channel_using_fix2[DEFAULT_MAX_CHANNELS] {};

	bool _publish_rtcm_stream{false};
	bool _publish_moving_baseline_data{false};

	float _rel_heading_accuracy{NAN};
	float _rel_heading{NAN};
	bool _rel_heading_valid{false};

	perf_counter_t _rtcm_stream_pub_perf{nullptr};
	perf_counter_t _moving_baseline_data_pub_perf{nullptr};

	hrt_abstime _last_rate_measurement{0};
	float _rtcm_injection_rate{0.f};
	uint32_t _rtcm_injection_rate_message_count{0};
};
