/*
 * GPSDriverUBX: receiving and decoding.
 */
#include "ubx.h"

#include <math.h>
#include <new>
#include <string.h>
#include <lib/matrix/matrix/constants.hpp>

using namespace ubx;

namespace
{

// Turns the byte stream from the receiver into fields of the gps and satellite records. receive()
// passes each byte to parseChar(), a state machine in which payloadRxInit() decides what happens
// to a frame, the payloadRxAdd functions collect its bytes and payloadRxDone() finishes it once
// both checksum bytes match. They share one payload buffer and one set of _rx_ fields, so only one
// frame is in progress at a time. The _configured flag splits the work: before it is set,
// acknowledgements count and navigation data is skipped; afterwards it is the reverse. An optional
// RTCM parser sees the same bytes first.
constexpr uint64_t kDisableIntervalUs = 1000000;
constexpr int kReadBufferSize = 150;
constexpr unsigned kHalfSolutionReadTimeoutMs = 8;

// The receiver sends angles as whole numbers of 1e-5 degrees: 9000000 is 90 degrees and gives
// about 1.5708 rad.
double deg_1e5_to_rad(int32_t v)
{
	return static_cast<double>(v) * 1e-5 * matrix::kPi / 180.0;
}

} // namespace

GPSDriverUBX::GPSDriverUBX(Interface gpsInterface, GPSCallbackPtr callback, void *callback_user,
			   sensor_gps_s *gps_position, satellite_info_s *satellite_info, uint8_t dynamic_model,
			   float heading_offset, int32_t uart2_baudrate, UBXMode mode) :
	GPSBaseStationSupport(callback, callback_user),
	_interface(gpsInterface),
	_gps_position(gps_position),
	_satellite_info(satellite_info),
	_dyn_model(dynamic_model),
	_mode(mode),
	_heading_offset(heading_offset),
	_uart2_baudrate(uart2_baudrate)
{
	decodeInit();
}

GPSDriverUBX::~GPSDriverUBX()
{
	// Owned by the driver: configure() allocates it only for modes with RTCM frames on this port,
	// so it may still be null here, which delete accepts.
	delete _rtcm_parsing;
}

// ---- receiving ----

int GPSDriverUBX::receive(unsigned timeout)
{
	uint8_t buf[kReadBufferSize];
	const uint64_t start = gps_absolute_time();
	int handled = 0;
	_handled = false;

	for (;;) {
		// With half a solution in hand the other half should follow at once, so each read waits 8
		// ms at most. The call as a whole still runs up to the caller's timeout.
		const int read_timeout = (_got_posllh || _got_velned) ? static_cast<int>(kHalfSolutionReadTimeoutMs)
					 : static_cast<int>(timeout);
		const int ret = read(buf, sizeof(buf), read_timeout);

		if (ret < 0) {
			GPS_WARN("ubx poll_or_read err");
			return -1;
		}

		for (int i = 0; i < ret; i++) {
			// Results are combined as bits, 1 for a solution and 2 for satellites, so a call that
			// saw both returns 3.
			handled |= parseChar(buf[i]);
		}

		if (!_configured) {
			// _handled is tested rather than the combined result because an acknowledgement makes
			// parseChar() return 0, yet waitForAck() needs control back to look at it.
			if (_handled) {
				return 1;
			}

		} else if (_got_posllh && _got_velned) {
			// A solution needs both position and velocity. The flags are members, so a half
			// received before a timeout still counts in the next call. Satellite data alone does
			// not end the call.
			_got_posllh = false;
			_got_velned = false;
			return handled;
		}

		// The timeout is in milliseconds and the clock in microseconds: 250 becomes 250000.
		if (gps_absolute_time() > start + static_cast<uint64_t>(timeout) * 1000) {
			return -1;
		}
	}
}

// Makes the next byte be taken as a possible start of a frame. The payload buffer keeps its old
// bytes, which is why payloadRxInit() checks lengths before a handler may read a whole structure
// from it.
void GPSDriverUBX::decodeInit()
{
	_decode_state = UBX_DECODE_SYNC1;
	_rx_ck_a = 0;
	_rx_ck_b = 0;
	_rx_payload_length = 0;
	_rx_payload_index = 0;
}

// Running 8-bit Fletcher sum, modulo 256. It covers class, id, length and payload; the two sync
// bytes and the checksum itself stay out.
void GPSDriverUBX::addByteToChecksum(uint8_t b)
{
	_rx_ck_a = static_cast<uint8_t>(_rx_ck_a + b);
	_rx_ck_b = static_cast<uint8_t>(_rx_ck_b + _rx_ck_a);
}

int GPSDriverUBX::parseChar(uint8_t b)
{
	// Both decoders run on the same stream. When an RTCM frame completes, the UBX state is dropped
	// too, since bytes inside that frame may have looked like the start of a UBX message.
	if (_rtcm_parsing != nullptr && _rtcm_parsing->addByte(b)) {
		gotRTCMMessage(_rtcm_parsing->message(), _rtcm_parsing->messageLength());
		decodeInit();
		_rtcm_parsing->reset();
		return 0;
	}

	int ret = 0;

	switch (_decode_state) {
	case UBX_DECODE_SYNC1:
		if (b == kSync1) {
			_decode_state = UBX_DECODE_SYNC2;
		}

		break;

	case UBX_DECODE_SYNC2:
		if (b == kSync2) {
			_decode_state = UBX_DECODE_CLASS;

		} else {
			decodeInit();
		}

		break;

	case UBX_DECODE_CLASS:
		addByteToChecksum(b);
		_rx_msg = b;
		_decode_state = UBX_DECODE_ID;
		break;

	case UBX_DECODE_ID:
		addByteToChecksum(b);
		// The class is the low byte and the id the high byte: class 0x01 with id 0x07 gives
		// 0x0701. sendMessage() splits message numbers the same way.
		_rx_msg = static_cast<uint16_t>(_rx_msg | (b << 8));
		_decode_state = UBX_DECODE_LENGTH1;
		break;

	case UBX_DECODE_LENGTH1:
		addByteToChecksum(b);
		_rx_payload_length = b;
		_decode_state = UBX_DECODE_LENGTH2;
		break;

	case UBX_DECODE_LENGTH2:
		addByteToChecksum(b);
		// The length is little-endian: bytes 0x5C and 0x00 mean 92.
		_rx_payload_length = static_cast<uint16_t>(_rx_payload_length | (b << 8));

		if (payloadRxInit() != 0) {
			decodeInit();

		} else {
			// An empty payload must go straight to the checksum, because the payload functions
			// finish only after taking at least one byte.
			_decode_state = _rx_payload_length > 0 ? UBX_DECODE_PAYLOAD : UBX_DECODE_CHKSUM1;
		}

		break;

	case UBX_DECODE_PAYLOAD: {
			addByteToChecksum(b);
			int add;

			// Messages with repeated blocks can be longer than the buffer, so they have functions
			// that process each block as it completes. The rest are stored whole.
			switch (_rx_msg) {
			case NAV_SAT: add = payloadRxAddNavSat(b); break;

			case NAV_SVINFO: add = payloadRxAddNavSvinfo(b); break;

			case MON_VER: add = payloadRxAddMonVer(b); break;

			default: add = payloadRxAdd(b); break;
			}

			if (add < 0) {
				decodeInit();

			} else if (add > 0) {
				_decode_state = UBX_DECODE_CHKSUM1;
			}

			break;
		}

	case UBX_DECODE_CHKSUM1:
		if (_rx_ck_a != b) {
			decodeInit();

		} else {
			_decode_state = UBX_DECODE_CHKSUM2;
		}

		break;

	case UBX_DECODE_CHKSUM2:
		if (_rx_ck_b == b) {
			ret = payloadRxDone();
		}

		decodeInit();

		// Whatever the RTCM parser collected during this frame was UBX data. Without the reset it
		// could wait for the end of a frame that never began and miss a real one.
		if (_rtcm_parsing != nullptr) {
			_rtcm_parsing->reset();
		}

		break;
	}

	return ret;
}

// Chooses the fate of a frame from its message number, its length and the state of the driver.
// Handled and ignored frames are both read to the end and checksummed, which keeps the decoder in
// step with the stream; for the others -1 restarts the search for a sync byte.
int GPSDriverUBX::payloadRxInit()
{
	_rx_state = UBX_RXMSG_HANDLE;
	const uint16_t len = _rx_payload_length;

	// Records a wrong length and passes the verdict on, so the callers choose between ignore and
	// disable only when the length fits and cannot overwrite the error.
	auto length_is = [this](bool ok) {
		if (!ok) {
			_rx_state = UBX_RXMSG_ERROR_LENGTH;
		}

		return ok;
	};

	switch (_rx_msg) {
	case NAV_PVT:
		if (length_is(len == kNavPvtShortLength || len == sizeof(NavPvt))) {
			if (!_configured) {
				// Navigation data is skipped while configuring, so that receive() returns early
				// for acknowledgements and not for a position.
				_rx_state = UBX_RXMSG_IGNORE;

			} else if (!_use_nav_pvt) {
				// Either NAV-PVT or the set of older messages supplies the solution. Whichever set
				// is not in use is asked to stop, or both would write the same fields.
				_rx_state = UBX_RXMSG_DISABLE;
			}
		}

		break;

	case NAV_POSLLH:
	case NAV_SOL:
	case NAV_VELNED:
	case NAV_TIMEUTC: {
			const uint16_t expected = _rx_msg == NAV_POSLLH ? sizeof(NavPosllh) : _rx_msg == NAV_SOL ? sizeof(NavSol)
						  : _rx_msg == NAV_VELNED ? sizeof(NavVelned) : sizeof(NavTimeutc);

			if (length_is(len == expected)) {
				if (!_configured) {
					_rx_state = UBX_RXMSG_IGNORE;

				} else if (_use_nav_pvt) {
					_rx_state = UBX_RXMSG_DISABLE;
				}
			}

			break;
		}

	case NAV_HPPOSLLH:
	case NAV_DOP:
	case NAV_STATUS:
	case RXM_RTCM:
	case NAV_SVIN:
	case NAV_RELPOSNED:
	case MON_RF:
	case MON_HW: {
			bool ok;

			switch (_rx_msg) {
			case NAV_HPPOSLLH: ok = len == sizeof(NavHpposllh); break;

			case NAV_DOP: ok = len == sizeof(NavDop); break;

			case NAV_STATUS: ok = len == sizeof(NavStatus); break;

			case RXM_RTCM: ok = len == sizeof(RxmRtcm); break;

			case NAV_SVIN: ok = len == sizeof(NavSvin); break;

			case NAV_RELPOSNED: ok = len == sizeof(NavRelposned); break;

			// A 4-byte header followed by whole blocks, at least one. payloadRxDone() reads only
			// the first block.
			case MON_RF: ok = len >= 28 && (len - 4) % sizeof(MonRfBlock) == 0; break;

			default: ok = len == 56 || len == sizeof(MonHw7) || len == sizeof(MonHw6); break;
			}

			if (length_is(ok) && !_configured) {
				_rx_state = UBX_RXMSG_IGNORE;
			}

			break;
		}

	case NAV_SVINFO:
	case NAV_SAT:
		// This check protects the satellite functions: they use the pointer only in the handle
		// state, which a null record cannot reach.
		if (_satellite_info == nullptr) {
			_rx_state = UBX_RXMSG_DISABLE;

		} else if (!_configured) {
			_rx_state = UBX_RXMSG_IGNORE;

		} else {
			// Clears entries left from a longer earlier list. It also zeroes the timestamp, which
			// stays 0 until payloadRxDone() sets it, so a non-zero value marks a finished list.
			memset(_satellite_info, 0, sizeof(*_satellite_info));
		}

		break;

	case MON_VER:
		break;

	case ACK_ACK:
	case ACK_NAK:
		// Acknowledgements matter only to waitForAck() during set-up. Later ones, such as the
		// reply to a disable request, are skipped.
		if (length_is(len == sizeof(Ack)) && _configured) {
			_rx_state = UBX_RXMSG_IGNORE;
		}

		break;

	// Text messages may have any length; payloadRxAdd() drops what does not fit in the buffer.
	case INF_ERROR:
	case INF_WARNING:
	case INF_NOTICE:
	case INF_DEBUG:
		break;

	default:
		_rx_state = UBX_RXMSG_DISABLE;
		break;
	}

	switch (_rx_state) {
	case UBX_RXMSG_HANDLE:
	case UBX_RXMSG_IGNORE:
		return 0;

	case UBX_RXMSG_DISABLE:
		disableMessage();
		return -1;

	case UBX_RXMSG_ERROR_LENGTH:
		return -1;

	default:
		GPS_ERR("ubx internal err1");
		return -1;
	}
}

void GPSDriverUBX::disableMessage()
{
	const uint64_t now = gps_absolute_time();

	// The limit is shared by all messages: if two unwanted ones keep arriving, only one request
	// goes out per second. A last time of 0 means that none was sent yet.
	if (_disable_cmd_last != 0 && now - _disable_cmd_last <= kDisableIntervalUs) {
		return;
	}

	if (_proto_ver_27_or_higher) {
		// An acknowledgement names only class and id, so the reply to a CFG-VALSET sent from here
		// during set-up could be taken for the one waitForAck() expects.
		if (!_configured) {
			return;
		}

		uint32_t key_base = 0;

		switch (_rx_msg) {
		case RXM_RAWX: key_base = key::MSGOUT_RXM_RAWX; break;

		case NAV_TIMEGPS: key_base = key::MSGOUT_NAV_TIMEGPS; break;

		case RXM_SFRBX: key_base = key::MSGOUT_RXM_SFRBX; break;

		// Returns before the time is noted, so a message without a known key does not use up the
		// one request allowed per second.
		default: return;
		}

		_disable_cmd_last = now;
		int offset = 0;
		cfgValsetBegin(offset);
		cfgValsetPort(key_base, 0, offset);
		cfgValsetSend(offset, false);

	} else {
		_disable_cmd_last = now;
		configureMessageRate(_rx_msg, 0);
	}
}

// The index advances even for bytes that are ignored or lie beyond the buffer, because it is what
// finds the end of the payload.
int GPSDriverUBX::payloadRxAdd(uint8_t b)
{
	if (_rx_state == UBX_RXMSG_HANDLE && _rx_payload_index < kBufSize) {
		_buf.raw[_rx_payload_index] = b;
	}

	return ++_rx_payload_index >= _rx_payload_length ? 1 : 0;
}

int GPSDriverUBX::payloadRxAddNavSat(uint8_t b)
{
	const uint16_t i = _rx_payload_index;

	if (_rx_state == UBX_RXMSG_HANDLE) {
		if (i < sizeof(NavSatHeader)) {
			_buf.raw[i] = b;

		} else {
			// The header stays in the buffer while every block overwrites the one before. With an
			// 8-byte header and 12-byte blocks, payload byte 43 is 35 bytes past the header: the
			// last byte (11) of block 2.
			const uint16_t block_byte = static_cast<uint16_t>((i - sizeof(NavSatHeader)) % sizeof(NavSatSv));
			const uint16_t sv = static_cast<uint16_t>((i - sizeof(NavSatHeader)) / sizeof(NavSatSv));
			_buf.sat.sv[block_byte] = b;

			if (block_byte == sizeof(NavSatSv) - 1) {
				const uint8_t count = _buf.sat.header.numSvs < GPS_SAT_INFO_MAX
						      ? _buf.sat.header.numSvs : GPS_SAT_INFO_MAX;
				_satellite_info->count = count;

				// Blocks beyond the announced number or beyond the record's capacity are read but
				// not stored, which keeps the array index in range.
				if (sv < count) {
					NavSatSv s;
					memcpy(&s, _buf.sat.sv, sizeof(s));
					// Constellation and satellite number are folded into one byte: Galileo 1
					// becomes 211, QZSS 1 becomes 193 and GLONASS 1 becomes 65. An unknown
					// constellation or a number out of range stays 255.
					uint8_t prn = 255;

					switch (s.gnssId) {
					case 0: prn = s.svId >= 1 && s.svId <= 32 ? s.svId : 255; break;           // GPS

					case 1: prn = s.svId >= 120 && s.svId <= 158 ? s.svId : 255; break;       // SBAS

					case 2: prn = s.svId >= 1 && s.svId <= 36 ? static_cast<uint8_t>(s.svId + 210) : 255; break; // Galileo

					case 3:                                                                       // BeiDou
						prn = s.svId >= 1 && s.svId <= 4 ? static_cast<uint8_t>(s.svId + 158)
						      : s.svId >= 5 && s.svId <= 37 ? static_cast<uint8_t>(s.svId + 28) : 255;
						break;

					case 4: prn = s.svId >= 1 && s.svId <= 10 ? static_cast<uint8_t>(s.svId + 172) : 255; break; // IMES

					case 5: prn = s.svId >= 1 && s.svId <= 10 ? static_cast<uint8_t>(s.svId + 192) : 255; break; // QZSS

					case 6: prn = s.svId >= 1 && s.svId <= 32 ? static_cast<uint8_t>(s.svId + 64) : 255; break; // GLONASS

					default: break;
					}

					_satellite_info->svid[sv] = prn;
					_satellite_info->prn[sv] = prn;
					_satellite_info->used[sv] = (s.flags & 0x08u) ? 1 : 0;
					_satellite_info->elevation[sv] = static_cast<uint8_t>(s.elev);
					// Scales degrees to a byte. Multiplying before the integer division keeps the
					// precision: 180 gives 45900 / 360 = 127.
					_satellite_info->azimuth[sv] = static_cast<uint8_t>(s.azim * 255 / 360);
					_satellite_info->snr[sv] = s.cno;
				}
			}
		}
	}

	return ++_rx_payload_index >= _rx_payload_length ? 1 : 0;
}

int GPSDriverUBX::payloadRxAddNavSvinfo(uint8_t b)
{
	const uint16_t i = _rx_payload_index;

	if (_rx_state == UBX_RXMSG_HANDLE) {
		if (i < sizeof(NavSvinfoHeader)) {
			_buf.raw[i] = b;

		} else {
			const uint16_t block_byte = static_cast<uint16_t>((i - sizeof(NavSvinfoHeader)) % sizeof(NavSvinfoSv));
			const uint16_t sv = static_cast<uint16_t>((i - sizeof(NavSvinfoHeader)) / sizeof(NavSvinfoSv));
			// Same scheme as for NAV-SAT, and it borrows that message's block area. The header,
			// copied out of the start of the buffer below, must not reach into it.
			_buf.sat.sv[block_byte] = b;

			if (block_byte == sizeof(NavSvinfoSv) - 1) {
				NavSvinfoHeader header;
				memcpy(&header, _buf.raw, sizeof(header));
				const uint8_t count = header.numCh < GPS_SAT_INFO_MAX
						      ? header.numCh : GPS_SAT_INFO_MAX;
				_satellite_info->count = count;

				if (sv < count) {
					NavSvinfoSv s;
					memcpy(&s, _buf.sat.sv, sizeof(s));
					_satellite_info->svid[sv] = s.svid;
					_satellite_info->prn[sv] = s.svid;
					_satellite_info->used[sv] = s.flags & 0x01u;
					_satellite_info->elevation[sv] = static_cast<uint8_t>(s.elev);
					_satellite_info->azimuth[sv] = static_cast<uint8_t>(s.azim * 255 / 360);
					_satellite_info->snr[sv] = s.cno;
				}
			}
		}
	}

	return ++_rx_payload_index >= _rx_payload_length ? 1 : 0;
}

// Works in two stages: the version texts select the board as soon as they are complete, then each
// extension text may refine it. It does not look at _rx_state, since MON-VER is handled whether or
// not the driver is configured.
int GPSDriverUBX::payloadRxAddMonVer(uint8_t b)
{
	const uint16_t i = _rx_payload_index;
	constexpr uint16_t head = kMonVerSwLength + kMonVerHwLength;

	if (i < head) {
		_buf.raw[i] = b;

		if (i == head - 1) {
			char sw[kMonVerSwLength + 1];
			char hw[kMonVerHwLength + 1];
			memcpy(sw, _buf.raw, kMonVerSwLength);
			// The texts fill fixed-width fields, so a terminator is added before they are used as
			// strings.
			sw[kMonVerSwLength] = '\0';
			memcpy(hw, _buf.raw + kMonVerSwLength, kMonVerHwLength);
			hw[kMonVerHwLength] = '\0';

			// FNV-1 over the software text continued over the hardware text.
			uint32_t hash = 0x811c9dc5u;

			const char *const texts[] = {sw, hw};

			for (const char *text : texts) {
				// Stops at the first zero byte, so the padding after a text does not change the
				// hash.
				for (const char *c = text; *c != '\0'; c++) {
					hash = (hash * 16777619u) ^ static_cast<uint8_t>(*c);
				}
			}

			_ubx_version = hash;

			static const struct {
				const char *hw;
				Board board;
			} boards[] = {
				{"00040005", Board::u_blox5}, {"00040007", Board::u_blox6}, {"00070000", Board::u_blox7},
				{"00080000", Board::u_blox8}, {"00190000", Board::u_blox9}, {"000A0000", Board::u_blox10},
				{"000B0000", Board::u_blox_X20},
			};

			bool known = false;

			for (const auto &entry : boards) {
				if (strcmp(hw, entry.hw) == 0) {
					_board = entry.board;
					known = true;
				}
			}

			if (!known) {
				GPS_WARN("unknown board hw: %s", hw);
			}
		}

	} else {
		// The version texts have been used by now, so each extension is collected from the start
		// of the buffer again.
		const uint16_t ext_byte = static_cast<uint16_t>((i - head) % kMonVerExtLength);
		_buf.raw[ext_byte] = b;

		if (ext_byte == kMonVerExtLength - 1) {
			char ext[kMonVerExtLength + 1];
			memcpy(ext, _buf.raw, kMonVerExtLength);
			ext[kMonVerExtLength] = '\0';
			handleMonVerExtension(ext);
		}
	}

	return ++_rx_payload_index >= _rx_payload_length ? 1 : 0;
}

void GPSDriverUBX::handleMonVerExtension(const char *text)
{
	if (strncmp(text, "FWVER=", 6) == 0) {
		GPS_INFO("u-blox firmware version: %s", text + 6);

		// Only a plain u_blox9 is refined. When FWVER comes before MOD, a board recognised here as
		// L1L5 no longer matches the F9P test below and is not turned into L1L2.
		if (_board == Board::u_blox9 && strstr(text, "HPGL1L5") != nullptr) {
			_board = Board::u_blox9_F9P_L1L5;
		}

	} else if (strncmp(text, "PROTVER=", 8) == 0) {
		GPS_INFO("u-blox protocol version: %s", text + 8);

	} else if (strncmp(text, "MOD=", 4) == 0) {
		if (_board == Board::u_blox9 && strstr(text, "F9P") != nullptr) {
			_board = Board::u_blox9_F9P_L1L2;

		} else if (_board == Board::u_blox10 && strstr(text, "DAN-F10N") != nullptr) {
			_board = Board::u_blox10_L1L5;
		}

		GPS_INFO("u-blox module: %s", text + 4);
	}
}

void GPSDriverUBX::setUtcTime(int year, int month, int day, int hour, int minute, int second, int32_t nano)
{
	int64_t epoch = gps_utc_epoch(year, month, day, hour, minute, second);

	// A date that cannot be used sets the time to 0 and leaves the system clock alone.
	if (!gps_epoch_usable(epoch)) {
		_gps_position->time_utc_usec = 0;
		return;
	}

	timespec ts{};
	int64_t ns = nano;

	// The receiver rounds to the nearest second, so the fraction may be negative, while tv_nsec
	// must not be. Second 10 with -200000000 ns becomes second 9 with 800000000 ns.
	if (ns < 0) {
		epoch -= 1;
		ns += 1000000000;
	}

	ts.tv_sec = static_cast<time_t>(epoch);
	ts.tv_nsec = static_cast<long>(ns);
	setClock(ts);
	_gps_position->time_utc_usec = static_cast<uint64_t>(epoch * 1000000 + ns / 1000);
}

void GPSDriverUBX::handleNavPvt()
{
	const NavPvt &p = _buf.nav_pvt;
	sensor_gps_s &g = *_gps_position;

	if (p.flags & 0x01u) { // gnssFixOK
		g.fix_type = p.fixType;

		if (p.flags & 0x02u) { // diffSoln
			g.fix_type = 4;
		}

		// The carrier state is looked at last and outranks the differential bit. Flags 0x83 have a
		// valid fix, a differential solution and carrier state 2, so the type goes to 4 and then
		// to 6.
		const uint8_t carrier = static_cast<uint8_t>((p.flags >> 6) & 0x03u);

		if (carrier == 1) {
			g.fix_type = 5;

		} else if (carrier == 2) {
			g.fix_type = 6;
		}

		g.vel_ned_valid = true;

	} else {
		g.fix_type = 0;
		g.vel_ned_valid = false;
	}

	g.satellites_used = p.numSV;

	// An RTK fixed position comes from NAV-HPPOSLLH.
	if (g.fix_type <= 5) {
		// With fix type 6 this block is skipped and _got_posllh stays as it was, so receive() goes
		// on waiting until NAV-HPPOSLLH delivers the finer position.
		g.latitude_deg = p.lat * 1e-7;
		g.longitude_deg = p.lon * 1e-7;
		g.altitude_msl_m = p.hMSL * 1e-3;
		g.altitude_ellipsoid_m = p.height * 1e-3;
		g.eph = static_cast<float>(p.hAcc * 1e-3);
		g.epv = static_cast<float>(p.vAcc * 1e-3);
		_rate_count_lat_lon++;
		_got_posllh = true;
	}

	g.s_variance_m_s = static_cast<float>(p.sAcc * 1e-3);
	g.vel_m_s = static_cast<float>(p.gSpeed * 1e-3);
	g.vel_n_m_s = static_cast<float>(p.velN * 1e-3);
	g.vel_e_m_s = static_cast<float>(p.velE * 1e-3);
	g.vel_d_m_s = static_cast<float>(p.velD * 1e-3);
	g.cog_rad = static_cast<float>(deg_1e5_to_rad(p.headMot));
	g.c_variance_rad = static_cast<float>(deg_1e5_to_rad(static_cast<int32_t>(p.headAcc)));

	if ((p.valid & 0x07u) == 0x07u) { // validDate, validTime, fullyResolved
		setUtcTime(p.year, p.month, p.day, p.hour, p.min, p.sec, p.nano);
	}

	g.timestamp = gps_absolute_time();
	_last_timestamp_time = g.timestamp;
	_rate_count_vel++;
	_got_velned = true;
}

void GPSDriverUBX::handleRelposned()
{
	const NavRelposned &r = _buf.nav_relposned;
	sensor_gnss_relative_s rel{};
	rel.timestamp = gps_absolute_time();
	rel.timestamp_sample = rel.timestamp;
	rel.time_utc_usec = static_cast<uint64_t>(r.iTOW) * 1000;
	rel.reference_station_id = r.refStationId;
	// The main part is in centimetres and the HP part in hundredths of one: 123 and 45 make 123.45
	// cm, or 1.2345 m. The accuracies below come in units of 0.1 mm.
	rel.position[0] = (r.relPosN + r.relPosHPN * 1e-2f) * 1e-2f;
	rel.position[1] = (r.relPosE + r.relPosHPE * 1e-2f) * 1e-2f;
	rel.position[2] = (r.relPosD + r.relPosHPD * 1e-2f) * 1e-2f;
	rel.position_length = (r.relPosLength + r.relPosHPLength * 1e-2f) * 1e-2f;
	rel.heading = static_cast<float>(deg_1e5_to_rad(r.relPosHeading));
	rel.position_accuracy[0] = r.accN * 1e-4f;
	rel.position_accuracy[1] = r.accE * 1e-4f;
	rel.position_accuracy[2] = r.accD * 1e-4f;
	rel.accuracy_length = r.accLength * 1e-4f;
	rel.heading_accuracy = static_cast<float>(deg_1e5_to_rad(static_cast<int32_t>(r.accHeading)));

	const uint32_t f = r.flags;
	rel.gnss_fix_ok = f & relposned::GNSS_FIX_OK;
	rel.differential_solution = f & relposned::DIFF_SOLN;
	rel.relative_position_valid = f & relposned::REL_POS_VALID;
	rel.carrier_solution_floating = f & relposned::CARR_SOLN_FLOAT;
	rel.carrier_solution_fixed = f & relposned::CARR_SOLN_FIXED;
	rel.moving_base_mode = f & relposned::IS_MOVING;
	rel.reference_position_miss = f & relposned::REF_POS_MISS;
	rel.reference_observations_miss = f & relposned::REF_OBS_MISS;
	rel.heading_valid = f & relposned::REL_POS_HEADING_VALID;
	rel.relative_position_normalized = f & relposned::REL_POS_NORMALIZED;
	gotRelativePositionMessage(rel);

	// The heading of a short baseline with a fixed carrier solution is the vehicle's.
	const bool valid = (f & relposned::REL_POS_VALID) && (f & relposned::REL_POS_HEADING_VALID);
	const float length_cm = r.relPosLength + r.relPosHPLength * 1e-2f;

	// The length is in centimetres, so the limit is 10 m. If any condition fails, the heading
	// fields keep their previous values.
	if (isRoverMode() && valid && length_cm < 1000.f && (f & relposned::CARR_SOLN_FIXED)) {
		// The offset is in radians like the converted heading. The difference can leave the usual
		// range, 0.1 - 1.57 = -1.47 for example, so it goes through gps_wrap_heading().
		const float heading = static_cast<float>(deg_1e5_to_rad(r.relPosHeading)) - _heading_offset;
		_gps_position->heading = gps_wrap_heading(heading);
		_gps_position->heading_accuracy = static_cast<float>(deg_1e5_to_rad(static_cast<int32_t>(r.accHeading)));
	}
}

int GPSDriverUBX::payloadRxDone()
{
	// Ignored frames end here without setting _handled, so they do not make receive() return
	// during set-up.
	if (_rx_state != UBX_RXMSG_HANDLE) {
		return 0;
	}

	_handled = true;
	int ret = 0;
	sensor_gps_s &g = *_gps_position;

	switch (_rx_msg) {
	case NAV_PVT:
		handleNavPvt();
		ret = 1;
		break;

	case NAV_HPPOSLLH: {
			const NavHpposllh &h = _buf.nav_hpposllh;

			// Bit 0 marks the position as invalid. For fix types other than 6 the position was
			// already written by handleNavPvt().
			if ((h.flags & 0x01u) || g.fix_type != 6) {
				break;
			}

			// The HP parts add two more digits: 473977420 with 12 gives 47.397742012 degrees.
			g.latitude_deg = h.lat * 1e-7 + h.latHp * 1e-9;
			g.longitude_deg = h.lon * 1e-7 + h.lonHp * 1e-9;
			g.altitude_msl_m = h.hMSL * 1e-3 + h.hMSLHp * 1e-4;
			g.altitude_ellipsoid_m = h.height * 1e-3 + h.heightHp * 1e-4;
			g.eph = static_cast<float>(h.hAcc * 1e-4);
			g.epv = static_cast<float>(h.vAcc * 1e-4);
			g.timestamp = gps_absolute_time();
			_rate_count_lat_lon++;
			_got_posllh = true;
			ret = 1;
			break;
		}

	case NAV_POSLLH: {
			const NavPosllh &p = _buf.nav_posllh;
			g.latitude_deg = p.lat * 1e-7;
			g.longitude_deg = p.lon * 1e-7;
			g.altitude_msl_m = p.hMSL * 1e-3;
			g.altitude_ellipsoid_m = p.height * 1e-3;
			g.eph = static_cast<float>(p.hAcc * 1e-3);
			g.epv = static_cast<float>(p.vAcc * 1e-3);
			g.timestamp = gps_absolute_time();
			_rate_count_lat_lon++;
			_got_posllh = true;
			ret = 1;
			break;
		}

	case NAV_SOL:
		g.fix_type = _buf.nav_sol.gpsFix;
		g.s_variance_m_s = static_cast<float>(_buf.nav_sol.sAcc * 1e-2);
		g.satellites_used = _buf.nav_sol.numSV;
		ret = 1;
		break;

	case NAV_VELNED: {
			const NavVelned &v = _buf.nav_velned;
			g.vel_m_s = static_cast<float>(v.speed * 1e-2);
			g.vel_n_m_s = static_cast<float>(v.velN * 1e-2);
			g.vel_e_m_s = static_cast<float>(v.velE * 1e-2);
			g.vel_d_m_s = static_cast<float>(v.velD * 1e-2);
			g.cog_rad = static_cast<float>(deg_1e5_to_rad(v.heading));
			g.c_variance_rad = static_cast<float>(deg_1e5_to_rad(static_cast<int32_t>(v.cAcc)));
			g.vel_ned_valid = true;
			_rate_count_vel++;
			_got_velned = true;
			ret = 1;
			break;
		}

	case NAV_TIMEUTC: {
			const NavTimeutc &t = _buf.nav_timeutc;

			if (t.valid & 0x04u) {
				setUtcTime(t.year, t.month, t.day, t.hour, t.min, t.sec, t.nano);
			}

			_last_timestamp_time = gps_absolute_time();
			ret = 1;
			break;
		}

	case NAV_DOP:
		g.hdop = _buf.nav_dop.hDOP * 0.01f;
		g.vdop = _buf.nav_dop.vDOP * 0.01f;
		ret = 1;
		break;

	case NAV_STATUS:
		g.spoofing_state = static_cast<uint8_t>((_buf.nav_status.flags2 >> 3) & 0x03u);
		ret = 1;
		break;

	case RXM_RTCM:
		g.rtcm_crc_failed = _buf.rxm_rtcm.flags & 0x01u;
		g.rtcm_msg_used = static_cast<uint8_t>((_buf.rxm_rtcm.flags >> 1) & 0x03u);
		ret = 1;
		break;

	case MON_RF:
		g.noise_per_ms = _buf.mon_rf.block.noisePerMS;
		g.jamming_indicator = _buf.mon_rf.block.jamInd;
		g.jamming_state = _buf.mon_rf.block.flags;
		ret = 1;
		break;

	case MON_HW:
		// The length tells the two layouts apart, since the message number is the same. Any other
		// accepted length changes no field.
		if (_rx_payload_length == sizeof(MonHw6)) {
			g.noise_per_ms = _buf.mon_hw6.noisePerMS;
			g.jamming_indicator = _buf.mon_hw6.jamInd;
			g.automatic_gain_control = _buf.mon_hw6.agcCnt;

		} else if (_rx_payload_length == sizeof(MonHw7)) {
			g.noise_per_ms = _buf.mon_hw7.noisePerMS;
			g.jamming_indicator = _buf.mon_hw7.jamInd;
			g.automatic_gain_control = _buf.mon_hw7.agcCnt;
		}

		ret = 1;
		break;

	case NAV_SAT:
	case NAV_SVINFO:
		_satellite_info->timestamp = gps_absolute_time();
		ret = 2;
		break;

	case NAV_RELPOSNED:
		handleRelposned();

		// Only the rover modes can have changed the gps record here, so only they report an
		// update.
		if (isRoverMode()) {
			ret = 1;
		}

		break;

	case MON_VER:
		// MON-VER is polled rather than set, so its own arrival serves as the acknowledgement
		// configure() waits for.
		if (_ack_state == UBX_ACK_WAITING && _ack_waiting_msg == MON_VER) {
			_ack_state = UBX_ACK_GOT_ACK;
		}

		break;

	case ACK_ACK:
	case ACK_NAK:
		// The payload names the message being answered, joined low byte first like _rx_msg. A
		// reply to some other message leaves the wait running.
		if (_ack_state == UBX_ACK_WAITING
		    && _ack_waiting_msg == static_cast<uint16_t>(_buf.ack.clsID | (_buf.ack.msgID << 8))) {
			_ack_state = _rx_msg == ACK_ACK ? UBX_ACK_GOT_ACK : UBX_ACK_GOT_NAK;
		}

		break;

	case INF_ERROR:
	case INF_WARNING: {
			// Leaves room for the terminator: a 200-byte text is cut to 91 characters with the
			// zero in the last of the 92 bytes.
			const uint16_t n = _rx_payload_length < kBufSize - 1 ? _rx_payload_length : kBufSize - 1;
			_buf.raw[n] = '\0';
			GPS_WARN("ubx msg: %s", reinterpret_cast<const char *>(_buf.raw));
			break;
		}

	default:
		break;
	}

	if (ret == 1) {
		// Offset of the time reference from the record's timestamp. It is 0 right after NAV-PVT
		// and negative when a later message moved the timestamp: a position stamped 3 ms later
		// gives -3000.
		g.timestamp_time_relative = static_cast<int32_t>(_last_timestamp_time - g.timestamp);
	}

	return ret;
}
