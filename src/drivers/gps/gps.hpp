/*
 * gps: the GNSS receiver driver module.
 *
 * Runs one receiver on a serial port in its own task ("gps"), and optionally a second receiver on
 * another port in a second task. Per receiver: open the port, create the protocol driver (set or
 * detected: u-blox, MTK, Ashtech, Emlid Reach, Femtomes, or generic NMEA when asked), let it
 * configure the receiver, then receive; a time-out or failure closes the port and starts again
 * (with automatic detection on the next protocol).
 *
 * Publishes sensor_gps (the solution), satellite_info (GPS_SAT_INFO), sensor_gnss_relative
 * (relative antenna positions), gps_inject_data (corrections the receiver produces) and
 * gps_dump (raw traffic, GPS_DUMP_COMM). Reads gps_inject_data (instances 0 and 1) and writes
 * those corrections to the receiver. Sets the system's real-time clock from GNSS time when it is
 * 5 s or more off. The secondary receiver publishes nothing before the main one has published
 * once, so the main one gets the first topic instances.
 */
#pragma once

#include "devices/gps_helper.h"

#include <lib/drivers/device/Device.hpp>
#include <lib/drivers/device/Serial.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/gps_dump.h>
#include <vEDO/topics/gps_inject_data.h>
#include <vEDO/topics/satellite_info.h>
#include <vEDO/topics/sensor_gnss_relative.h>
#include <vEDO/topics/sensor_gps.h>
#include <vyr_common/atomic.h>
#include <vyr_platform_common/module.h>

#include <drivers/drv_hrt.h>

enum class gps_driver_mode_t : uint8_t {
	None = 0,
	UBX = 1,
	MTK = 2,
	ASHTECH = 3,
	EMLIDREACH = 4,
	FEMTOMES = 5,
	NMEA = 6,
};

enum class gps_dump_comm_mode_t : int32_t {
	Disabled = 0,
	Full = 1,  // every byte to and from the receiver
	RTCM = 2,  // the corrections the main receiver is set to output
};

class GPS : public ModuleBase<GPS>, public device::Device
{
public:
	enum class Instance : uint8_t {
		Main = 0,
		Secondary = 1,
	};

	/* Device types by protocol, and of u-blox boards after their configuration. */
	static constexpr uint8_t DRV_GPS_DEVTYPE_ASHTECH = 0xA0;
	static constexpr uint8_t DRV_GPS_DEVTYPE_EMLID_REACH = 0xA1;
	static constexpr uint8_t DRV_GPS_DEVTYPE_FEMTOMES = 0xA2;
	static constexpr uint8_t DRV_GPS_DEVTYPE_MTK = 0xA3;
	static constexpr uint8_t DRV_GPS_DEVTYPE_UBX = 0xA5;
	static constexpr uint8_t DRV_GPS_DEVTYPE_UBX_6 = 0xA6;
	static constexpr uint8_t DRV_GPS_DEVTYPE_UBX_7 = 0xA7;
	static constexpr uint8_t DRV_GPS_DEVTYPE_UBX_8 = 0xA8;
	static constexpr uint8_t DRV_GPS_DEVTYPE_UBX_9 = 0xA9;
	static constexpr uint8_t DRV_GPS_DEVTYPE_UBX_F9P = 0xAA;
	static constexpr uint8_t DRV_GPS_DEVTYPE_UBX_10_L1L5 = 0xAC;
	static constexpr uint8_t DRV_GPS_DEVTYPE_UBX_X20 = 0xAD;
	static constexpr uint8_t DRV_GPS_DEVTYPE_NMEA = 0xAB;

	static constexpr int SET_CLOCK_DRIFT_TIME_S = 5;

	GPS(const char *path, gps_driver_mode_t mode, GPSHelper::Interface interface, Instance instance,
	    unsigned configured_baudrate);
	~GPS() override;

	static int task_spawn(int argc, char *argv[]);
	static GPS *instantiate(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	void run() override;
	int print_status() override;

	/* Restart of the receiver, carried out by the receiving task at its next pass. */
	void schedule_reset(GPSRestartType restart_type);

	/* The callback of the protocol drivers (user = the GPS object). */
	static int callback(GPSCallbackType type, void *data1, int data2, void *user);

	Instance instance() const { return _instance; }
	bool healthy() const { return _healthy; }
	unsigned baudrate() const { return _baudrate; }
	gps_driver_mode_t mode() const { return _mode; }

private:
	static int run_trampoline_secondary(int argc, char *argv[]);
	static GPS *instantiate(int argc, char *argv[], Instance instance);

	int pollOrRead(uint8_t *buf, size_t buf_length, int timeout);
	void handleInjectDataTopic();
	void injectData(const uint8_t *data, size_t len);
	void publish();
	void publishSatelliteInfo();
	void publishRTCMCorrections(const uint8_t *data, size_t len);
	void publishRelativePosition(sensor_gnss_relative_s &gnss_relative);
	void dumpGpsData(const uint8_t *data, size_t len, gps_dump_comm_mode_t mode, bool msg_to_gps_device);
	void initializeCommunicationDump();
	void reset_if_scheduled();
	void setClock(const timespec &gnss_time);
	void setDeviceType();

	device::Serial _uart;
	unsigned _baudrate{0};
	const unsigned _configured_baudrate;
	char _port[20] {};
	bool _healthy{false};
	bool _mode_auto;
	gps_driver_mode_t _mode;
	const GPSHelper::Interface _interface;
	GPSHelper *_helper{nullptr};
	satellite_info_s *_sat_info{nullptr};
	satellite_info_s *_p_report_sat_info{nullptr};
	sensor_gps_s _sensor_gps{};

	vEDO::PublicationMulti<sensor_gps_s> _sensor_gps_pub{ORB_ID(sensor_gps)};
	vEDO::PublicationMulti<sensor_gnss_relative_s> _sensor_gnss_relative_pub{ORB_ID(sensor_gnss_relative)};
	vEDO::PublicationMulti<satellite_info_s> _report_sat_info_pub{ORB_ID(satellite_info)};

	float _rate{0.f};
	float _rtcm_injection_rate{0.f};
	unsigned _rtcm_injection_rate_message_count{0};
	unsigned _num_bytes_read{0};
	unsigned _rate_reading{0};
	hrt_abstime _last_rtcm_injection_time{0};
	uint8_t _selected_rtcm_instance{0};

	const Instance _instance;

	vEDO::Subscription _orb_inject_data_sub[2] {vEDO::Subscription{ORB_ID(gps_inject_data), 0}, vEDO::Subscription{ORB_ID(gps_inject_data), 1}};
	vEDO::PublicationMulti<gps_inject_data_s> _gps_inject_data_pub{ORB_ID(gps_inject_data)};
	vEDO::Publication<gps_dump_s> _dump_communication_pub{ORB_ID(gps_dump)};
	gps_dump_s *_dump_to_device{nullptr};
	gps_dump_s *_dump_from_device{nullptr};
	gps_dump_comm_mode_t _dump_communication_mode{gps_dump_comm_mode_t::Disabled};

	vyr::atomic<int> _scheduled_reset{static_cast<int>(GPSRestartType::None)};

	float _heading_offset{0.f};
	int32_t _dynamic_model{7};
	int32_t _ubx_mode_param{0};
	int32_t _uart2_baudrate{57600};
	int32_t _gnss_systems{0};

	static vyr::atomic<bool> _is_gps_main_advertised;
	static vyr::atomic<GPS *> _secondary_instance;
};
