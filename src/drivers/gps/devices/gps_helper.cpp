/*
 * Passes a protocol driver's port requests to the module's callback, turns its decode counts into
 * update rates, and supplies the coordinate, calendar and heading arithmetic that the drivers
 * share. A driver increments the two counters while it decodes; resetUpdateRates opens a measuring
 * window and storeUpdateRates divides the counts by its length without closing it. The calendar
 * and angle functions hold no state.
 */
#include "gps_helper.h"

#include <math.h>
#include <lib/matrix/matrix/constants.hpp>

void GPSHelper::resetUpdateRates()
{
	_rate_count_lat_lon = 0;
	_rate_count_vel = 0;
	_interval_rate_start = gps_absolute_time();
}

void GPSHelper::storeUpdateRates()
{
	const uint64_t now = gps_absolute_time();
	const float dt_us = static_cast<float>(now - _interval_rate_start);

	// A window of zero length keeps the previous rates and avoids a division by zero. Ten
	// positions in 2,000,000 us give 10 * 1e6 / 2e6 = 5 per second.
	if (dt_us > 0.f) {
		_rate_lat_lon = static_cast<float>(_rate_count_lat_lon) * 1e6f / dt_us;
		_rate_vel = static_cast<float>(_rate_count_vel) * 1e6f / dt_us;
	}
}

int GPSHelper::read(uint8_t *buf, int buf_length, int timeout)
{
	// A buffer that cannot hold an int is refused before the time-out is written, which would
	// otherwise run past its end.
	if (buf_length < static_cast<int>(sizeof(int))) {
		return -1;
	}

	// The time-out travels in the buffer's first bytes.
	*reinterpret_cast<int *>(buf) = timeout;
	return _callback(GPSCallbackType::readDeviceData, buf, buf_length, _callback_user);
}

int GPSHelper::write(const void *buf, int buf_length)
{
	return _callback(GPSCallbackType::writeDeviceData, const_cast<void *>(buf), buf_length, _callback_user);
}

int GPSHelper::setBaudrate(unsigned baudrate)
{
	return _callback(GPSCallbackType::setBaudrate, nullptr, static_cast<int>(baudrate), _callback_user);
}

void GPSHelper::gotRTCMMessage(uint8_t *buf, int buf_length)
{
	_callback(GPSCallbackType::gotRTCMMessage, buf, buf_length, _callback_user);
}

void GPSHelper::gotRelativePositionMessage(sensor_gnss_relative_s &gnss_relative)
{
	_callback(GPSCallbackType::gotRelativePositionMessage, &gnss_relative, sizeof(gnss_relative), _callback_user);
}

void GPSHelper::setClock(const timespec &t)
{
	// The callback takes a non-const pointer, so it gets a copy that lives for the duration of the
	// call.
	timespec copy = t;
	_callback(GPSCallbackType::setClock, &copy, 0, _callback_user);
}

void GPSHelper::ECEF2lla(double ecef_x, double ecef_y, double ecef_z, double &latitude, double &longitude,
			 float &altitude)
{
	// WGS-84 ellipsoid; Bowring's closed-form latitude.
	const double a = 6378137.0;
	const double b = 6356752.314245179;
	const double e2 = 0.0066943799901414;
	const double ep2 = (a * a - b * b) / (b * b);

	const double p = sqrt(ecef_x * ecef_x + ecef_y * ecef_y);
	// Parametric latitude, the starting angle of the closed form. On the equator at x = a it is 0,
	// so lat is 0, n equals a and the altitude comes out as 0.
	const double theta = atan2(ecef_z * a, p * b);
	const double st = sin(theta);
	const double ct = cos(theta);

	const double lat = atan2(ecef_z + ep2 * b * st * st * st, p - e2 * a * ct * ct * ct);
	const double lon = atan2(ecef_y, ecef_x);
	const double sl = sin(lat);
	const double n = a / sqrt(1.0 - e2 * sl * sl);

	latitude = lat * 180.0 / matrix::kPi;
	longitude = lon * 180.0 / matrix::kPi;
	altitude = static_cast<float>(p / cos(lat) - n);
}

int64_t gps_utc_epoch(int year, int month, int day, int hour, int minute, int second)
{
	// Months beyond the year's carry into years; the rest is linear.
	int64_t y = year;
	int64_t m0 = static_cast<int64_t>(month) - 1;
	// Division rounded down, so months before January borrow a year: month 0 gives m0 = -1, carry
	// -1 and then m0 = 11, December of the year before.
	y += m0 >= 0 ? m0 / 12 : -((11 - m0) / 12);
	m0 -= (m0 >= 0 ? m0 / 12 : -((11 - m0) / 12)) * 12;
	const int64_t m = m0 + 1;

	// Days from 1970-01-01 to the first of that month (proleptic Gregorian calendar).
	const int64_t yy = m <= 2 ? y - 1 : y;
	const int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
	const int64_t yoe = yy - era * 400;
	// The year is counted from March, which puts the leap day at its end: 1 March is day 0 and 1
	// January day 306.
	const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
	const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
	const int64_t days = era * 146097 + doe - 719468 + (static_cast<int64_t>(day) - 1);

	return days * 86400 + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 + second;
}

bool gps_split_time_of_day(double hhmmss, int &hour, int &minute, double &seconds)
{
	// Written as a negated range test so that NaN, which fails every comparison, is refused too.
	if (!(hhmmss >= 0.0 && hhmmss < 240000.0)) {
		return false;
	}

	// 123519.5 splits into 12, 35 and 19.5.
	hour = static_cast<int>(hhmmss / 10000);
	minute = static_cast<int>((hhmmss - hour * 10000) / 100);
	seconds = hhmmss - hour * 10000 - minute * 100;
	return true;
}

float gps_deg_to_rad(float deg)
{
	return deg * static_cast<float>(matrix::kPi / 180.0);
}

float gps_wrap_heading(float heading_rad)
{
	// Takes off one turn at most: 270 degrees becomes -90.
	return heading_rad > static_cast<float>(matrix::kPi) ? heading_rad - 2.f * static_cast<float>(matrix::kPi) : heading_rad;
}
