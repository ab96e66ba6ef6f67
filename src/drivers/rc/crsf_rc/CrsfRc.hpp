/*
 * crsf_rc: a CRSF receiver on one serial port (420000 baud, 8N1), with its own packet parser and,
 * optionally, telemetry back on the same wire.
 *
 * The first cycle opens the port; a port that cannot be opened (or set up) is logged and the
 * driver stays idle until stopped. Then each cycle waits up to 100 ms for the first byte, reads
 * up to 64, parses every RC channels and link statistics packet they complete, and publishes
 * input_rc (input_source CRSF, 16 channels) in every cycle whether or not anything came; the next
 * cycle starts 4 ms after the end of this one. 50 ms without RC channels set rc_lost and
 * rc_failsafe; 100 ms without any packet clear the link quality and dBm. With RC_CRSF_TEL_EN set,
 * a cycle that received bytes at least 100 ms after the previous telemetry slot gives the next of
 * battery, GPS, attitude and flight mode its slot; a type whose topic has no new record sends
 * nothing in it.
 *
 * Reads parameter_update, battery_status, vehicle_gps_position, vehicle_attitude and
 * vehicle_status; publishes input_rc (multi-instance).
 */
#pragma once

#include "CrsfParser.hpp"

#include <drivers/drv_hrt.h>
#include <lib/drivers/device/Serial.hpp>
#include <lib/perf/perf_counter.h>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/input_rc.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr_common/atomic.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/module.h>
#include <vyr_platform_common/module_params.h>

#include <stdint.h>

class CrsfRc : public ModuleBase<CrsfRc>, public ModuleParams, public vyr::ScheduledWorkItem
{
public:
	explicit CrsfRc(const char *device);
	~CrsfRc() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	int print_status() override;

	/* A driver left idle by a port error is not scheduled: the stop request runs it once more. */
	void request_stop() override;

	/* Completed cycles, the one that opens the port included (tests wait on it). */
	uint32_t runs() const { return _runs.load(); }

	/* The text sent for a navigation state. */
	static const char *flight_mode_name(uint8_t nav_state);

private:
	static constexpr unsigned RC_MAX_BUFFER_SIZE = 64;
	static constexpr uint32_t kBaudrate = 420000;
	static constexpr uint32_t kCycleDelayUs = 4000;
	static constexpr uint32_t kReadTimeoutMs = 100;
	static constexpr hrt_abstime kRcLostUs = 50000;
	static constexpr hrt_abstime kLinkLostUs = 100000;
	static constexpr hrt_abstime kTelemetrySlotUs = 100000;
	static constexpr int num_data_types = 4;

	void Run() override;

	/* First cycle: creates, sets up and opens the port; false (logged) when that fails. */
	bool open_port();

	void handle_packet(const CrsfPacket_t &packet, hrt_abstime now);
	void send_telemetry();
	bool send_battery();
	bool send_gps();
	bool send_attitude();
	bool send_flight_mode();
	bool write_frame(const uint8_t *frame, size_t length);

	vEDO::PublicationMulti<input_rc_s> _input_rc_pub{ORB_ID(input_rc)};
	input_rc_s _input_rc{};

	device::Serial *_uart{nullptr};
	char _device[20] {};
	bool _port_failed{false};
	uint8_t _rcs_buf[RC_MAX_BUFFER_SIZE] {};
	uint32_t _bytes_rx{0};

	hrt_abstime _last_packet_seen{0};
	CrsfParserStatistics_t _packet_parser_statistics{};

	hrt_abstime _telemetry_update_last{0};
	int _next_type{0};

	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	vEDO::Subscription _battery_status_sub{ORB_ID(battery_status)};
	vEDO::Subscription _vehicle_attitude_sub{ORB_ID(vehicle_attitude)};
	vEDO::Subscription _vehicle_gps_position_sub{ORB_ID(vehicle_gps_position)};
	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};

	perf_counter_t _cycle_interval_perf;
	perf_counter_t _publish_interval_perf;
	vyr::atomic<uint32_t> _runs{0};

	DEFINE_PARAMETERS(
		(ParamBool<vyr::params::RC_CRSF_TEL_EN>) _param_rc_crsf_tel_en
	)
};
