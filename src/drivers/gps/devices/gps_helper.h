/*
 * GPSHelper: the base of every GNSS receiver protocol driver, and what the drivers share.
 *
 * A protocol driver configures its receiver (configure), decodes what it sends into the records
 * it was given (receive), restarts it (reset) and says whether correction data may be written to
 * it (shouldInjectRTCM). It reaches the serial port only through the callback it was constructed
 * with; the GNSS driver module implements the callback types:
 *
 *   readDeviceData        data1: buffer whose first 4 bytes hold the read time-out in ms (int),
 *                         data2: buffer size; returns the bytes read (0 when none came)
 *   writeDeviceData       data1/data2: the bytes; returns the bytes written
 *   setBaudrate           data2: the rate; 0 on success, -1 on failure
 *   gotRTCMMessage        data1/data2: an RTCM 3 frame the receiver produced
 *   gotRelativePositionMessage  data1: a sensor_gnss_relative_s, data2: its size
 *   surveyInStatus        (not used by these drivers)
 *   setClock              data1: a struct timespec of GNSS time (UTC)
 *
 * Results of configure: 0, or negative when the receiver was not found or refused its set-up
 * (the baud rate given by reference is then the one in use). receive: negative on a read error
 * or time-out, else bit 0 = a position/velocity solution was completed, bit 1 = satellite
 * information was completed (0: nothing new). reset: 0 when the request was sent, -1 "not
 * supported", other negatives when sending failed.
 *
 * The drivers keep counts of positions and velocities decoded; storeUpdateRates turns them into
 * rates over the time since resetUpdateRates.
 *
 * Time, pauses and console messages come from gps_platform.h. One driver object is used by one
 * task.
 */
#pragma once

#include "gps_platform.h"

#include <vEDO/topics/satellite_info.h>
#include <vEDO/topics/sensor_gnss_relative.h>
#include <vEDO/topics/sensor_gps.h>

#include <stddef.h>
#include <stdint.h>
#include <time.h>

enum class GPSCallbackType : int {
	readDeviceData = 0,
	writeDeviceData = 1,
	setBaudrate = 2,
	gotRTCMMessage = 3,
	gotRelativePositionMessage = 4,
	surveyInStatus = 5,
	setClock = 6,
};

typedef int (*GPSCallbackPtr)(GPSCallbackType type, void *data1, int data2, void *user);

enum class GPSRestartType : int {
	None = 0,
	Hot = 1,
	Warm = 2,
	Cold = 3,
};

class GPSHelper
{
public:
	enum class OutputMode : uint8_t {
		GPS = 0,         // navigation solution only
		GPSAndRTCM = 1,  // navigation solution and RTCM 3 corrections on the same port
		RTCM = 2,        // RTCM 3 corrections only (base station)
	};

	enum class Interface : uint8_t {
		UART = 0,
		SPI = 1,
	};

	enum GNSSSystemsMask : int32_t {
		RECEIVER_DEFAULTS = 0,
		ENABLE_GPS = 1 << 0,
		ENABLE_SBAS = 1 << 1,
		ENABLE_GALILEO = 1 << 2,
		ENABLE_BEIDOU = 1 << 3,
		ENABLE_GLONASS = 1 << 4,
		ENABLE_NAVIC = 1 << 5,
	};

	enum InterfaceProtocolsMask : int32_t {
		ALL_DISABLED = 0,
		I2C_IN_PROT_UBX = 1 << 0,
		I2C_IN_PROT_NMEA = 1 << 1,
		I2C_IN_PROT_RTCM3X = 1 << 2,
		I2C_OUT_PROT_UBX = 1 << 3,
		I2C_OUT_PROT_NMEA = 1 << 4,
		I2C_OUT_PROT_RTCM3X = 1 << 5,
	};

	struct GPSConfig {
		OutputMode output_mode;
		GNSSSystemsMask gnss_systems;
		InterfaceProtocolsMask interface_protocols;
		bool cfg_wipe;
	};

	GPSHelper(GPSCallbackPtr callback, void *callback_user) : _callback(callback), _callback_user(callback_user) {}
	virtual ~GPSHelper() = default;

	GPSHelper(const GPSHelper &) = delete;
	GPSHelper &operator=(const GPSHelper &) = delete;

	virtual int configure(unsigned &baudrate, const GPSConfig &config) = 0;
	virtual int receive(unsigned timeout) = 0;
	virtual int reset(GPSRestartType restart_type) { (void)restart_type; return -1; }
	virtual bool shouldInjectRTCM() { return true; }

	float getPositionUpdateRate() const { return _rate_lat_lon; }
	float getVelocityUpdateRate() const { return _rate_vel; }
	/* Counts to 0, the rate window starts now. */
	void resetUpdateRates();
	/* Rates = counts over the time since the window started. */
	void storeUpdateRates();

	/* Earth-centred, earth-fixed (m) to WGS-84 latitude and longitude (degrees) and height
	 * above the ellipsoid (m), closed form. */
	static void ECEF2lla(double ecef_x, double ecef_y, double ecef_z, double &latitude, double &longitude,
			     float &altitude);

protected:
	/* Reads at most buf_length bytes, waiting at most timeout ms; the bytes read or negative. */
	int read(uint8_t *buf, int buf_length, int timeout);
	/* The bytes written (fewer, or negative, on failure). */
	int write(const void *buf, int buf_length);
	/* 0 or -1. */
	int setBaudrate(unsigned baudrate);
	void gotRTCMMessage(uint8_t *buf, int buf_length);
	void gotRelativePositionMessage(sensor_gnss_relative_s &gnss_relative);
	/* Offers the time to the module, which sets the system's clock when it is far off. */
	void setClock(const timespec &t);

	GPSCallbackPtr _callback{nullptr};
	void *_callback_user{nullptr};

	uint8_t _rate_count_lat_lon{0};
	uint8_t _rate_count_vel{0};
	float _rate_lat_lon{0.f};
	float _rate_vel{0.f};
	uint64_t _interval_rate_start{0};
};

/*
 * Base of the drivers whose receivers can serve as a correction base station. The base-station
 * set-up is used only by the RTCM-only output mode, which this system never selects; the
 * drivers carry the setting as part of their state.
 */
class GPSBaseStationSupport : public GPSHelper
{
public:
	GPSBaseStationSupport(GPSCallbackPtr callback, void *callback_user) : GPSHelper(callback, callback_user) {}

protected:
	enum class BaseSettingsType : uint8_t {
		survey_in,
		fixed_position,
	};

	struct BaseSettings {
		BaseSettingsType type{BaseSettingsType::survey_in};
		uint32_t survey_in_acc_limit_mm{0};
		uint32_t survey_in_min_dur_s{0};
		double latitude_deg{0.0};
		double longitude_deg{0.0};
		float altitude_m{0.f};
		float position_accuracy_mm{0.f};
	};

	BaseSettings _base_settings{};
};

/*
 * Seconds since 1970 of a UTC calendar time, whatever the host's time zone. Fields out of their
 * range carry over as a calendar does (month 13 is January of the next year, second 60 the next
 * minute). month 1..12, day 1..31.
 */
int64_t gps_utc_epoch(int year, int month, int day, int hour, int minute, int second);

/* Splits an NMEA time of day (hhmmss.ss) into hours, minutes and seconds; false for a value that
 * is not one (not finite, negative, or 24 hours or more). */
bool gps_split_time_of_day(double hhmmss, int &hour, int &minute, double &seconds);

/* Satellites a satellite record holds. */
constexpr uint8_t GPS_SAT_INFO_MAX = sizeof(satellite_info_s::svid);

/* GNSS time before this epoch (February 2009) is not trusted: it reads as "no time". */
constexpr int64_t GPS_EPOCH_SECS = 1234567891;

/* Whether a GNSS time (seconds since 1970) is one to use: from GPS_EPOCH_SECS on, and before
 * the year 2200 (beyond that a calendar from a broken message, whose microseconds would not fit
 * the records). */
constexpr bool gps_epoch_usable(int64_t epoch)
{
	return epoch >= GPS_EPOCH_SECS && epoch < 7258118400;
}

/* Degrees to radians, and a heading wrapped into (-pi, pi]. */
float gps_deg_to_rad(float deg);
float gps_wrap_heading(float heading_rad);
