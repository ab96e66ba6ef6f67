/*
 * Sets up a Femtomes receiver with text commands and decodes its binary log frames into the
 * caller's structures. configure() asks for the logs that receive() later waits for; while it
 * waits for replies it reads the port directly, past the decoder. receive() passes the bytes it
 * reads to parseChar(), which collects a frame in _frame across reads and calls handleMessage()
 * when the CRC matches. The result is a set of bits, 1 for a solution and 2 for satellites, so one
 * call can return 3.
 */
#include "femtomes.h"

#include "rtcm.h"

#include <math.h>
#include <string.h>

namespace
{

constexpr unsigned kCommandTimeoutMs = 200;
constexpr uint16_t kUavGpsB = 8001;
constexpr uint16_t kUavStatusB = 8017;
constexpr unsigned kUavGpsBLength = 88;
constexpr uint8_t kHeadingTypeDual = 6;

// UAVSTATUSB: antenna states and powers, jamming and spoofing states, differential age, base id,
// then the satellite count at byte 32 and 8 bytes per satellite from byte 36.
constexpr unsigned kStatusSatelliteNumber = 32;
constexpr unsigned kStatusSatellites = 36;

template<typename T>
T femto_field(const uint8_t *p, size_t offset)
{
	T v;
	memcpy(&v, p + offset, sizeof(T));
	return v;
}

} // namespace

// satellite_info may be null: the status log is then neither requested nor decoded. heading_offset
// is in radians.
GPSDriverFemto::GPSDriverFemto(GPSCallbackPtr callback, void *callback_user, sensor_gps_s *gps_position,
			       satellite_info_s *satellite_info, float heading_offset) :
	GPSBaseStationSupport(callback, callback_user),
	_gps_position(gps_position),
	_satellite_info(satellite_info),
	_heading_offset(heading_offset)
{
	decodeInit();
}

void GPSDriverFemto::decodeInit()
{
	_decode_state = DecodeState::pream_ble1;
	_frame_len = 0;
	_header_length = 0;
	_message_length = 0;
}

bool GPSDriverFemto::writeAckedCommandFemto(const char *command, const char *reply, unsigned timeout)
{
	const int length = static_cast<int>(strlen(command));

	if (write(command, length) != length) {
		return false;
	}

	const uint64_t start = gps_absolute_time();
	const size_t reply_length = strlen(reply);
	// The reply may straddle two reads: keep the tail of the last one.
	char text[150 + 64];
	// At most reply_length - 1 bytes are kept, and text has 64 to spare beyond a full read, so a
	// reply pattern must not exceed 65 characters.
	size_t kept = 0;

	while (gps_absolute_time() < start + static_cast<uint64_t>(timeout) * 2000) {
		uint8_t buf[150];
		const int n = read(buf, sizeof(buf), static_cast<int>(timeout));

		if (n <= 0) {
			continue;
		}

		memcpy(text + kept, buf, static_cast<size_t>(n));
		const size_t len = kept + static_cast<size_t>(n);

		for (size_t i = 0; i + reply_length <= len; i++) {
			if (memcmp(text + i, reply, reply_length) == 0) {
				return true;
			}
		}

		// One byte less than the reply is enough, as a whole reply would have matched. For "<LOG
		// OK" 6 bytes stay, so a "<LOG O" can still join the "K" of the next read.
		kept = len < reply_length ? len : reply_length - 1;
		memmove(text, text + len - kept, kept);
	}

	return false;
}

int GPSDriverFemto::configure(unsigned &baudrate, const GPSConfig &config)
{
	if (config.output_mode == OutputMode::GPSAndRTCM) {
		return -1;
	}

	if (baudrate != 0 && baudrate != 115200) {
		return -1;
	}

	setBaudrate(115200);
	bool found = false;

	for (int round = 0; round < 2 && !found; round++) {
		// VERSION goes out only when UNLOGALL was acknowledged; if either fails, the second round
		// starts with UNLOGALL again.
		found = writeAckedCommandFemto("UNLOGALL THISPORT\r\n", "<UNLOGALL OK", kCommandTimeoutMs)
			&& writeAckedCommandFemto("VERSION\r\n", "<VERSION OK", kCommandTimeoutMs);
	}

	if (!found) {
		return -1;
	}

	baudrate = 115200;

	// The number is the period in seconds. 10 Hz is secured first, so a refused 0.05 leaves it
	// running. A refused LOG only warns; configure() still returns 0.
	if (!writeAckedCommandFemto("LOG UAVGPSB 0.1\r\n", "<LOG OK", kCommandTimeoutMs)) {
		GPS_WARN("Femto: command LOG UAVGPSB 0.1 failed");

	} else if (!writeAckedCommandFemto("LOG UAVGPSB 0.05\r\n", "<LOG OK", kCommandTimeoutMs)) {
		// 20 Hz needs a licence; 10 Hz stays.
		GPS_WARN("Femto: command LOG UAVGPSB 0.05 failed,maybe no authorization");
	}

	if (_satellite_info != nullptr && !writeAckedCommandFemto("LOG UAVSTATUSB 1\r\n", "<LOG OK", kCommandTimeoutMs)) {
		GPS_WARN("Femto: command LOG UAVSTATUSB 1 failed");
	}

	decodeInit();
	return 0;
}

int GPSDriverFemto::parseChar(uint8_t b)
{
	switch (_decode_state) {
	case DecodeState::pream_ble1:
		if (b == 0xAA) {
			_frame[0] = b;
			_decode_state = DecodeState::pream_ble2;
		}

		return 0;

	case DecodeState::pream_ble2:
		if (b == 0x44) {
			_frame[1] = b;
			_decode_state = DecodeState::pream_ble3;

		} else {
			decodeInit();
		}

		return 0;

	case DecodeState::pream_ble3:
		if (b == 0x12) {
			_frame[2] = b;
			_frame_len = 3;
			_decode_state = DecodeState::headerlength;

		} else {
			decodeInit();
		}

		return 0;

	case DecodeState::headerlength:
		// The payload length sits in bytes 8 and 9, so a header under 10 bytes could not hold it.
		if (b > kHeaderLength || b < 10) {
			decodeInit();
			return 0;
		}

		_header_length = b;
		_frame[_frame_len++] = b;
		_decode_state = DecodeState::header;
		return 0;

	case DecodeState::header:
		_frame[_frame_len++] = b;

		if (_frame_len == _header_length) {
			_message_length = femto_field<uint16_t>(_frame, 8);

			// The limit leaves the last four bytes of _frame for the CRC: with a 28-byte header up
			// to 228 bytes of payload fit.
			if (_header_length + _message_length > kMaxFrame) {
				decodeInit();
				return 0;
			}

			_decode_state = DecodeState::data;
		}

		return 0;

	case DecodeState::data: {
			_frame[_frame_len++] = b;

			// A UAVGPSB frame with a 28-byte header ends at 28 + 88 + 4 = 120 bytes. With an empty
			// payload the four CRC bytes are still awaited.
			if (_frame_len < _header_length + _message_length + 4) {
				return 0;
			}

			// The CRC covers the header (sync bytes included) and the payload.
			const unsigned covered = _header_length + _message_length;
			const uint32_t sent = femto_field<uint32_t>(_frame, covered);
			int ret = 0;

			if (calculateCRC32(covered, _frame, 0) == sent) {
				ret = handleMessage();
			}

			decodeInit();
			return ret;
		}
	}

	return 0;
}

int GPSDriverFemto::handleMessage()
{
	const uint16_t id = femto_field<uint16_t>(_frame, 4);
	const uint8_t *p = _frame + _header_length;

	if (id == kUavGpsB && _message_length >= kUavGpsBLength) {
		sensor_gps_s &g = *_gps_position;
		g.time_utc_usec = femto_field<uint64_t>(p, 0);
		g.latitude_deg = femto_field<int32_t>(p, 8) * 1e-7;
		g.longitude_deg = femto_field<int32_t>(p, 12) * 1e-7;
		g.altitude_msl_m = femto_field<int32_t>(p, 16) * 1e-3;
		g.altitude_ellipsoid_m = femto_field<int32_t>(p, 20) * 1e-3;
		g.s_variance_m_s = femto_field<float>(p, 24);
		g.c_variance_rad = femto_field<float>(p, 28);
		g.eph = femto_field<float>(p, 32);
		g.epv = femto_field<float>(p, 36);
		g.hdop = femto_field<float>(p, 40);
		g.vdop = femto_field<float>(p, 44);
		g.noise_per_ms = femto_field<int32_t>(p, 48);
		g.jamming_indicator = femto_field<int32_t>(p, 52);
		g.vel_m_s = femto_field<float>(p, 56);
		g.vel_n_m_s = femto_field<float>(p, 60);
		g.vel_e_m_s = femto_field<float>(p, 64);
		g.vel_d_m_s = femto_field<float>(p, 68);
		g.cog_rad = femto_field<float>(p, 72);
		g.timestamp_time_relative = femto_field<int32_t>(p, 76);
		const float heading_deg = femto_field<float>(p, 80);
		g.fix_type = femto_field<uint8_t>(p, 84);
		g.vel_ned_valid = femto_field<uint8_t>(p, 85) != 0;
		g.satellites_used = femto_field<uint8_t>(p, 86);
		const uint8_t heading_type = femto_field<uint8_t>(p, 87);

		if (heading_type == kHeadingTypeDual) {
			g.heading = gps_wrap_heading(gps_deg_to_rad(heading_deg) - _heading_offset);

		} else {
			// Overwrites the last heading, so that an old dual-antenna value does not stay in the
			// structure.
			g.heading = NAN;
		}

		g.timestamp = gps_absolute_time();
		_rate_count_lat_lon++;
		_rate_count_vel++;
		return 1;
	}

	// The minimum of 36 bytes makes the count at bytes 32 to 35 readable, even with no satellite
	// after it.
	if (id == kUavStatusB && _satellite_info != nullptr && _message_length >= kStatusSatellites) {
		const uint32_t number = femto_field<uint32_t>(p, kStatusSatelliteNumber);
		const uint8_t count = static_cast<uint8_t>(number < GPS_SAT_INFO_MAX ? number : GPS_SAT_INFO_MAX);
		memset(_satellite_info, 0, sizeof(*_satellite_info));

		// Bounded by the arrays and by the payload: with a 28-byte header at most (228 - 36) / 8 =
		// 24 satellites fit, however large the received number is. The count field ends up as the
		// number really copied.
		for (uint8_t i = 0; i < count && kStatusSatellites + (i + 1u) * 8u <= _message_length; i++) {
			const uint8_t *sat = p + kStatusSatellites + i * 8;
			_satellite_info->svid[i] = sat[0];
			_satellite_info->prn[i] = sat[1];
			_satellite_info->snr[i] = sat[2];
			_satellite_info->elevation[i] = sat[3];
			_satellite_info->azimuth[i] = static_cast<uint8_t>(femto_field<int16_t>(sat, 4));
			_satellite_info->used[i] = 1;
			_satellite_info->count = static_cast<uint8_t>(i + 1);
		}

		_satellite_info->timestamp = gps_absolute_time();
		return 2;
	}

	return 0;
}

int GPSDriverFemto::receive(unsigned timeout)
{
	uint8_t buf[150];
	const uint64_t start = gps_absolute_time();

	for (;;) {
		const int n = read(buf, sizeof(buf), static_cast<int>(timeout) * 2);

		// A failed read ends the call at once, while a read of 0 bytes just goes on to the time
		// check.
		if (n < 0) {
			return -1;
		}

		int ret = 0;

		for (int i = 0; i < n; i++) {
			ret |= parseChar(buf[i]);
		}

		if (ret > 0) {
			return ret;
		}

		// The timeout is in ms and the clock in us, so the limit is four times the timeout:
		// receive(100) gives up after 400 ms, checked between reads.
		if (gps_absolute_time() > start + static_cast<uint64_t>(timeout) * 4000) {
			return -1;
		}
	}
}
