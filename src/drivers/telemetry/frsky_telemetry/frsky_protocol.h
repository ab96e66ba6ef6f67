/*
 * The two FrSky telemetry protocols, as byte streams built from plain values (nothing of the
 * platform: the fuzzing target links it alone).
 *
 * S.Port: the receiver polls a sensor id (0x7E, id); the answer is a data frame 0x10, value id
 * (16-bit little-endian), value (32-bit little-endian), CRC (0xFF minus the 8-bit sum of the
 * seven bytes with each carry added back). Everything after the 0x10 is stuffed: 0x7E goes out as
 * 0x7D 0x5E, 0x7D as 0x7D 0x5D.
 *
 * D-type (hub): frames of values, each 0x5E, id, value (16-bit little-endian), the frame closed
 * by 0x5E; inside, 0x5E goes out as 0x5D 0x3E and 0x5D as 0x5D 0x3D. The receiver's own frames
 * (0x7E, type, up to 7 bytes, 0x7E) carry its analog inputs and link quality (type 0xFE).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

namespace frsky
{

/* The flight-mode code both protocols send for a navigation state; 65535 (-1) for none. */
uint16_t get_telemetry_flight_mode(int nav_state);

// S.Port value ids.
constexpr uint16_t SPORT_ID_ALT = 0x0100;
constexpr uint16_t SPORT_ID_VSPD = 0x0110;
constexpr uint16_t SPORT_ID_CUR = 0x0200;
constexpr uint16_t SPORT_ID_BATV = 0x0210;
constexpr uint16_t SPORT_ID_FUEL = 0x0600;
constexpr uint16_t SPORT_ID_GPS_LAT_LON = 0x0800;
constexpr uint16_t SPORT_ID_GPS_ALT = 0x0820;
constexpr uint16_t SPORT_ID_SPD = 0x0830;
constexpr uint16_t SPORT_ID_GPS_CRS = 0x0840;
constexpr uint16_t SPORT_ID_GPS_TIME = 0x0850;
constexpr uint16_t SPORT_ID_FLIGHT_MODE = 0x0002;
constexpr uint16_t SPORT_ID_GPS_INFO = 0x0005;
constexpr uint16_t SPORT_ID_NAV_STATE = 0x5000;
constexpr uint16_t SPORT_ID_GPS_FIX = 0x5001;

constexpr uint8_t SPORT_START = 0x7E;
constexpr uint8_t SPORT_DATA_FRAME = 0x10;

/* Longest S.Port data frame on the wire: 0x10 and seven bytes, each possibly stuffed. */
constexpr size_t SPORT_FRAME_MAX = 15;

/* Writes the data frame of id and value into out (SPORT_FRAME_MAX bytes); its length. */
size_t sport_frame(uint16_t id, uint32_t value, uint8_t *out);

/* Latitude and longitude as S.Port sends them: minutes x 10000 in bits 0-29, bit 30 for south
 * (or west), bit 31 for a longitude. */
uint32_t sport_latitude(double latitude_deg);
uint32_t sport_longitude(double longitude_deg);

/* The calendar fields of a UTC time in microseconds since the Unix epoch. */
tm utc_time(uint64_t time_utc_usec);

/* The date ((year - 2000) << 24 | month << 16 | day << 8 | 0xFF) or the time (hour << 24 |
 * minute << 16 | second << 8) of a UTC time in microseconds since the Unix epoch. */
uint32_t sport_date(uint64_t time_utc_usec);
uint32_t sport_time(uint64_t time_utc_usec);

/* Collects one D-type frame with its stuffing. */
class DtypeFrame
{
public:
	void value(uint8_t id, uint16_t value);
	/* Closes the frame (the final 0x5E) and returns its bytes. */
	const uint8_t *finish(size_t *size);
	void clear() { _size = 0; }

	static constexpr uint8_t START_STOP = 0x5E;

private:
	void stuffed(uint8_t byte);

	uint8_t _bytes[160] {};
	size_t _size{0};
};

/* What the receiver reports of itself. */
struct adc_linkquality {
	uint8_t ad1;
	uint8_t ad2;
	uint8_t linkq;
};

/* Reads the receiver's host frames; parse() returns true when a frame was closed among the
 * bytes (a 0xFE frame also updates *v). State is kept between calls. */
class HostParser
{
public:
	bool parse(const uint8_t *buf, size_t n, adc_linkquality *v);

private:
	enum class State { idle, type, data };
	State _state{State::idle};
	uint8_t _type{0};
	uint8_t _data[7] {};
	size_t _count{0};
};

} // namespace frsky
