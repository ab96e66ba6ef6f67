/*
 * Sets up the receiver with text commands, then finds its binary packets in the byte stream and
 * writes each solution into the caller's position record. receive feeds bytes to parseChar, which
 * keeps its state between calls, so a packet may be spread over several reads. When a packet's
 * checksum matches, handleMessage decodes the buffer and receive returns 1.
 */
#include "mtk.h"

#include <math.h>
#include <string.h>

namespace
{

constexpr unsigned kConfigRate = 38400;
constexpr uint32_t kCommandPauseUs = 10000;
constexpr uint32_t kIdlePauseUs = 20000;

// Copies the value out because the packet's fields lie at unaligned offsets such as 1 and 5, where
// a direct access through a cast pointer would be undefined. The bytes are taken in the host's
// order.
template<typename T>
T field(const uint8_t *p, size_t offset)
{
	T v;
	memcpy(&v, p + offset, sizeof(T));
	return v;
}

} // namespace

GPSDriverMTK::GPSDriverMTK(GPSCallbackPtr callback, void *callback_user, sensor_gps_s *gps_position) :
	GPSHelper(callback, callback_user),
	_gps_position(gps_position)
{
	decodeInit();
}

void GPSDriverMTK::decodeInit()
{
	_decode_state = MTK_DECODE_UNINIT;
	_rx_count = 0;
	_rx_ck_a = 0;
	_rx_ck_b = 0;
}

int GPSDriverMTK::configure(unsigned &baudrate, const GPSConfig &config)
{
	if (config.output_mode != OutputMode::GPS) {
		GPS_WARN("MTK: Unsupported Output Mode %i", static_cast<int>(config.output_mode));
		return -1;
	}

	// A rate of 0 means the caller has no preference; another rate than the receiver's fixed one
	// is refused before the port is touched.
	if (baudrate > 0 && baudrate != kConfigRate) {
		return -1;
	}

	if (setBaudrate(kConfigRate) != 0) {
		return -1;
	}

	baudrate = kConfigRate;

	// Binary output at 5 Hz, no SBAS test mode, SBAS and WAAS on, no navigation speed threshold.
	static const char *const commands[] = {
		"$PMTK220,200*2C\r\n", "$PGCMD,16,0,0,0,0,0*6A\r\n", "$PMTK313,1*2E\r\n",
		"$PMTK301,2*2E\r\n", "$PMTK397,0*23\r\n",
	};

	for (size_t i = 0; i < sizeof(commands) / sizeof(commands[0]); i++) {
		// The pause separates consecutive commands, so none is needed before the first.
		if (i > 0) {
			gps_usleep(kCommandPauseUs);
		}

		const int length = static_cast<int>(strlen(commands[i]));

		if (write(commands[i], length) != length) {
			GPS_WARN("mtk: config write failed");
			return -1;
		}
	}

	decodeInit();
	return 0;
}

int GPSDriverMTK::parseChar(uint8_t b)
{
	switch (_decode_state) {
	case MTK_DECODE_UNINIT:
		if (b == 0xD0 || b == 0xD1) {
			// The first sync byte also selects the revision, which handleMessage needs later for
			// the scale of the coordinates.
			_mtk_revision = b == 0xD0 ? 16 : 19;
			_decode_state = MTK_DECODE_GOT_CK_A;
		}

		return 0;

	case MTK_DECODE_GOT_CK_A:
		if (b == 0xDD) {
			_decode_state = MTK_DECODE_GOT_CK_B;
			_rx_count = 0;

		} else {
			decodeInit();
		}

		return 0;

	case MTK_DECODE_GOT_CK_B:
		_rx_buffer[_rx_count] = b;

		// The sums cover bytes 0 to 32; bytes 33 and 34 are the transmitted sums and must stay out
		// of them.
		if (_rx_count < kPacketLength - 2) {
			_rx_ck_a = static_cast<uint8_t>(_rx_ck_a + b);
			_rx_ck_b = static_cast<uint8_t>(_rx_ck_b + _rx_ck_a);
		}

		if (++_rx_count < kPacketLength) {
			return 0;
		}

		{
			const int ret = _rx_ck_a == _rx_buffer[kPacketLength - 2] && _rx_ck_b == _rx_buffer[kPacketLength - 1] ? 1 : -1;
			// Clears the state and the sums but leaves the buffer and the revision, which
			// handleMessage still reads after this returns.
			decodeInit();
			return ret;
		}
	}

	return 0;
}

void GPSDriverMTK::handleMessage()
{
	sensor_gps_s &g = *_gps_position;
	const uint8_t *p = _rx_buffer;

	// Revision 16 (sync 0xD0) counts micro-degrees, revision 19 (0xD1) tenths of them.
	const double scale = _mtk_revision == 16 ? 1e-6 : 1e-7;
	// With revision 16 a raw 47123456 is 47.123456 degrees; revision 19 sends 471234560 for the
	// same place.
	g.latitude_deg = field<int32_t>(p, 1) * scale;
	g.longitude_deg = field<int32_t>(p, 5) * scale;

	const float hdop = field<uint16_t>(p, 31) * 0.01f;
	g.altitude_msl_m = field<uint32_t>(p, 9) * 0.01;
	g.fix_type = field<uint8_t>(p, 22);
	g.eph = hdop;
	g.epv = hdop;
	g.hdop = hdop;
	g.vdop = hdop;
	g.vel_m_s = field<uint32_t>(p, 13) * 0.01f;
	g.cog_rad = gps_deg_to_rad(field<int32_t>(p, 17) * 0.01f);
	g.satellites_used = field<uint8_t>(p, 21);

	// Date ddmmyy, time hhmmssmmm.
	const uint32_t date = field<uint32_t>(p, 23);
	const uint32_t time = field<uint32_t>(p, 27);
	// Date 150324 gives day 15, month 3, year 24; time 123519500 gives 12:35:19 and 500 ms.
	const int yy = static_cast<int>(date % 100);
	const int month = static_cast<int>(date / 100 % 100);
	const int day = static_cast<int>(date / 10000);
	const int hour = static_cast<int>(time / 10000000);
	const int minute = static_cast<int>(time / 100000 % 100);
	const int second = static_cast<int>(time / 1000 % 100);
	const int millis = static_cast<int>(time % 1000);
	const int64_t epoch = gps_utc_epoch(yy < 80 ? 2000 + yy : 1900 + yy, month, day, hour, minute, second);

	// An unusable date reads as time 0 and the system's clock is not offered a value.
	if (!gps_epoch_usable(epoch)) {
		g.time_utc_usec = 0;

	} else {
		timespec ts{};
		ts.tv_sec = static_cast<time_t>(epoch);
		ts.tv_nsec = static_cast<long>(millis) * 1000000;
		setClock(ts);
		g.time_utc_usec = static_cast<uint64_t>(epoch * 1000000 + millis * 1000);
	}

	g.timestamp = gps_absolute_time();
	g.timestamp_time_relative = 0;
	_rate_count_lat_lon++;
	_rate_count_vel++;
}

int GPSDriverMTK::receive(unsigned timeout)
{
	uint8_t buf[150];
	const uint64_t start = gps_absolute_time();

	for (;;) {
		const int n = read(buf, sizeof(buf), static_cast<int>(timeout));

		// Pausing after an empty or failed read keeps the loop from spinning until the time-out.
		if (n <= 0) {
			gps_usleep(kIdlePauseUs);
		}

		for (int i = 0; i < n; i++) {
			// A bad checksum returns -1 and is passed over like an unfinished packet; the search
			// goes on with the next byte.
			if (parseChar(buf[i]) > 0) {
				handleMessage();
				return 1;
			}
		}

		if (gps_absolute_time() > start + static_cast<uint64_t>(timeout) * 1000) {
			return -1;
		}
	}
}
