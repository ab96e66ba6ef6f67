/*
 * Finds the baud rate of an ERB receiver and turns its byte stream into position and velocity in
 * the caller's sensor_gps_s. receive() feeds the bytes it reads to parseChar(), whose state lives
 * in members, so a frame may span reads; a frame with both checksum bytes right goes to
 * handleMessage(). Status and dilution wait in members until the next position copies them out.
 * configure() runs the same path with _testing_connection set, which counts frames without
 * decoding them.
 */
#include "emlid_reach.h"

#include <math.h>
#include <string.h>

namespace
{

constexpr uint8_t kErbSync1 = 'E';
constexpr uint8_t kErbSync2 = 'R';
constexpr unsigned kErbProbeRates[] = {57600, 115200, 230400};
constexpr unsigned kProbeListenMs = 500;
constexpr unsigned kFramesToFind = 4;

enum : uint8_t {
	ERB_ID_VER = 1,
	ERB_ID_POS = 2,
	ERB_ID_STAT = 3,
	ERB_ID_DOP = 4,
	ERB_ID_VEL = 5,
	ERB_ID_SVI = 6,
	ERB_ID_RTK = 7,
};

// Copies the field out because the doubles of a position start at offsets such as 4 and 12, which
// are not multiples of 8. The host must be little-endian like the frame.
template<typename T>
T erb_field(const uint8_t *p, size_t offset)
{
	T v;
	memcpy(&v, p + offset, sizeof(T));
	return v;
}

} // namespace

GPSDriverEmlidReach::GPSDriverEmlidReach(GPSCallbackPtr callback, void *callback_user, sensor_gps_s *gps_position) :
	GPSHelper(callback, callback_user),
	_gps_position(gps_position)
{
	decodeInit();
}

void GPSDriverEmlidReach::decodeInit()
{
	_decode_state = ErbDecodeState::init;
	_buf_len = 0;
	_ck_a = 0;
	_ck_b = 0;
}

int GPSDriverEmlidReach::configure(unsigned &baudrate, const GPSConfig &config)
{
	if (config.output_mode != OutputMode::GPS) {
		GPS_WARN("EMLIDREACH: Unsupported Output Mode %i", static_cast<int>(config.output_mode));
		return -1;
	}

	for (unsigned rate : kErbProbeRates) {
		// A rate given by the caller is the only one tried; one outside the table, such as 9600,
		// ends in -1 without touching the port.
		if (baudrate > 0 && baudrate != rate) {
			continue;
		}

		setBaudrate(rate);
		decodeInit();
		_erb_frames = 0;
		// Frames yield 0 in this mode, so receive() listens for the full time instead of stopping
		// at the first solution, and its -1 is no failure here.
		_testing_connection = true;
		receive(kProbeListenMs);
		_testing_connection = false;

		if (_erb_frames > kFramesToFind) {
			baudrate = rate;
			return 0;
		}
	}

	return -1;
}

int GPSDriverEmlidReach::parseChar(uint8_t b)
{
	switch (_decode_state) {
	case ErbDecodeState::init:
		if (b == kErbSync1) {
			_decode_state = ErbDecodeState::got_sync1;
		}

		return 0;

	case ErbDecodeState::got_sync1:
		if (b == kErbSync2) {
			_decode_state = ErbDecodeState::got_sync2;

		} else {
			decodeInit();
		}

		return 0;

	case ErbDecodeState::got_sync2:
		if (b < ERB_ID_VER || b > ERB_ID_RTK) {
			decodeInit();
			return 0;
		}

		_id = b;
		// The same as adding the id to two sums of zero. For id 2 and length 44 the pair runs (2,
		// 2), (46, 48), (46, 94).
		_ck_a = b;
		_ck_b = b;
		_decode_state = ErbDecodeState::got_id;
		return 0;

	case ErbDecodeState::got_id:
		_payload_length = b;
		_ck_a = static_cast<uint8_t>(_ck_a + b);
		_ck_b = static_cast<uint8_t>(_ck_b + _ck_a);
		_decode_state = ErbDecodeState::got_length1;
		return 0;

	case ErbDecodeState::got_length1:
		_payload_length = static_cast<uint16_t>(_payload_length | (b << 8));
		_ck_a = static_cast<uint8_t>(_ck_a + b);
		_ck_b = static_cast<uint8_t>(_ck_b + _ck_a);
		_buf_len = 0;

		// At most 46 bytes pass, which keeps the writes to _buf in bounds; the longest message
		// decoded here needs 44.
		if (_payload_length > kBufferSize - 5) {
			decodeInit(); // longer than any message here
			return 0;
		}

		// An empty payload must skip got_length2, which stores a byte before it looks at the
		// length.
		_decode_state = _payload_length > 0 ? ErbDecodeState::got_length2 : ErbDecodeState::got_payload;
		return 0;

	case ErbDecodeState::got_length2:
		_buf[_buf_len++] = b;
		_ck_a = static_cast<uint8_t>(_ck_a + b);
		_ck_b = static_cast<uint8_t>(_ck_b + _ck_a);

		if (_buf_len >= _payload_length) {
			_decode_state = ErbDecodeState::got_payload;
		}

		return 0;

	case ErbDecodeState::got_payload:
		if (b != _ck_a) {
			decodeInit();
			return 0;
		}

		_decode_state = ErbDecodeState::got_ck_a;
		return 0;

	case ErbDecodeState::got_ck_a: {
			int ret = 0;

			if (b == _ck_b) {
				_erb_frames++;

				if (!_testing_connection) {
					ret = handleMessage();
				}
			}

			decodeInit();
			return ret;
		}
	}

	return 0;
}

int GPSDriverEmlidReach::handleMessage()
{
	sensor_gps_s &g = *_gps_position;
	const uint8_t *p = _buf;

	switch (_id) {
	case ERB_ID_STAT:
		if (_payload_length >= 9) {
			const uint8_t type = erb_field<uint8_t>(p, 6);
			_fix_status = erb_field<uint8_t>(p, 7);
			_sat_used = erb_field<uint8_t>(p, 8);

			switch (type) {
			// Type 1 with 4 satellites gives 2, with 5 it gives 3.
			case 1: _fix_type = _sat_used < 5 ? 2 : 3; break; // single

			case 2: _fix_type = 5; break;                     // float

			case 3: _fix_type = 6; break;                     // fixed

			default: _fix_type = 0; break;
			}
		}

		break;

	case ERB_ID_DOP:
		if (_payload_length >= 12) {
			_vdop = erb_field<uint16_t>(p, 8) * 0.01f;
			_hdop = erb_field<uint16_t>(p, 10) * 0.01f;
		}

		break;

	case ERB_ID_POS:
		if (_payload_length >= 44) {
			_last_POS_timeGPS = erb_field<uint32_t>(p, 0);
			g.timestamp = gps_absolute_time();
			g.longitude_deg = erb_field<double>(p, 4);
			g.latitude_deg = erb_field<double>(p, 12);
			g.altitude_ellipsoid_m = erb_field<double>(p, 20);
			g.altitude_msl_m = erb_field<double>(p, 28);
			g.eph = erb_field<uint32_t>(p, 36) * 1e-3f;
			g.epv = erb_field<uint32_t>(p, 40) * 1e-3f;
			g.vel_ned_valid = false;
			g.hdop = _hdop;
			g.vdop = _vdop;
			g.satellites_used = _sat_used;
			g.fix_type = _fix_type;
			_rate_count_lat_lon++;
			_POS_received = true;
		}

		break;

	case ERB_ID_VEL:
		if (_payload_length >= 28) {
			_last_VEL_timeGPS = erb_field<uint32_t>(p, 0);
			g.vel_n_m_s = erb_field<int32_t>(p, 4) * 0.01f;
			g.vel_e_m_s = erb_field<int32_t>(p, 8) * 0.01f;
			g.vel_d_m_s = erb_field<int32_t>(p, 12) * 0.01f;
			g.vel_m_s = erb_field<uint32_t>(p, 16) * 0.01f;
			g.cog_rad = gps_deg_to_rad(erb_field<int32_t>(p, 20) * 1e-5f);
			g.s_variance_m_s = erb_field<uint32_t>(p, 24) * 0.01f;
			g.vel_ned_valid = true;
			_rate_count_vel++;
			_VEL_received = true;
		}

		break;

	default:
		break;
	}

	// Checked after each message, so the order of arrival is free and a late good status can
	// complete a waiting pair. Clearing both flags makes a pair count once.
	if (_fix_status == 1 && _POS_received && _VEL_received && _last_POS_timeGPS == _last_VEL_timeGPS) {
		_POS_received = false;
		_VEL_received = false;
		return 1;
	}

	return 0;
}

int GPSDriverEmlidReach::receive(unsigned timeout)
{
	uint8_t buf[150];
	const uint64_t start = gps_absolute_time();

	for (;;) {
		const int n = read(buf, sizeof(buf), static_cast<int>(timeout));
		int ret = 0;

		// Parses the whole read even after a solution, since the bytes left in buf would be lost
		// on return.
		for (int i = 0; i < n; i++) {
			ret |= parseChar(buf[i]);
		}

		if (ret > 0) {
			return ret;
		}

		if (gps_absolute_time() > start + static_cast<uint64_t>(timeout) * 1000) {
			return -1;
		}
	}
}
