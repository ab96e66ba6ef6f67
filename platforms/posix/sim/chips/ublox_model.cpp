/*
 * u-blox receiver model: configuration, input and timing. The epoch's messages are built in
 * ublox_epoch.cpp.
 */
#include "ublox_model.hpp"
#include "ublox_model_tables.hpp"

#include <string.h>

namespace vyr
{
namespace sim
{

namespace
{

// Plays the receiver's side of a serial line. receive() passes each host byte to parse(), which
// collects a UBX or RTCM frame in _frame and calls handle_ubx() or handle_rtcm() once it is
// complete. The handlers change _config and queue their answers through send_bytes() into _out,
// which transmit() drains. Both receive() and transmit() first run catch_up_epochs(), so solutions
// that are due enter the queue ahead of new answers. A new baud rate waits in _pending_baud until
// the answer queued before it has been taken.
constexpr uint8_t kClassAck = 0x05;
constexpr uint8_t kClassCfg = 0x06;
constexpr uint8_t kClassMon = 0x0A;

constexpr uint32_t kKeyUart1Baud = 0x40520001;
constexpr uint32_t kKeyUart1InUbx = 0x10730001;
constexpr uint32_t kKeyUart1InNmea = 0x10730002;
constexpr uint32_t kKeyUart1InRtcm = 0x10730004;
constexpr uint32_t kKeyUart1OutUbx = 0x10740001;
constexpr uint32_t kKeyUart1OutNmea = 0x10740002;
constexpr uint32_t kKeyUart1OutRtcm = 0x10740004;
constexpr uint32_t kKeyMeasRate = 0x30210001;
constexpr uint32_t kKeyNavRate = 0x30210002;
constexpr uint32_t kKeyDynModel = 0x20110021;

constexpr uint32_t kHotFixMs = 1000;
constexpr uint32_t kWarmFixMs = 2000;
constexpr uint32_t kColdFixMs = 5000;

// Bits 28 to 30 of a key give the width of its value: 0x40520001 has code 4, so four bytes, and
// 0x30210001 has code 3, so two. 0 marks an unknown width, which handle_valset() refuses.
unsigned key_value_size(uint32_t key)
{
	switch ((key >> 28) & 0x7u) {
	case 1:
	case 2: return 1;

	case 3: return 2;

	case 4: return 4;

	case 5: return 8;

	default: return 0;
	}
}

uint16_t get16(const uint8_t *p)
{
	return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t get32(const uint8_t *p)
{
	// Each byte is widened before its shift; p[3] << 24 on a plain int could run into the sign
	// bit.
	return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16)
	       | (static_cast<uint32_t>(p[3]) << 24);
}

// Indexed by Generation, so the rows must keep the order f9p, m8, m6.
const UbloxModel::Identity kIdentities[] = {
	{"EXT CORE 1.00 (a59682)", "00190000", {"ROM BASE 0x118B2060", "FWVER=HPG 1.32", "PROTVER=27.31", "MOD=ZED-F9P", "GPS;GLO;GAL;BDS", "QZSS"}},
	{"ROM CORE 3.01 (107888)", "00080000", {"FWVER=SPG 3.01", "PROTVER=18.00", "GPS;GLO;GAL;BDS", "SBAS;IMES;QZSS", nullptr, nullptr}},
	{"7.03 (45969)", "00040007", {"1.00 (59842)", nullptr, nullptr, nullptr, nullptr, nullptr}},
};

} // namespace

UbloxModel::UbloxModel(Generation generation) : ChipModel("ublox"), _generation(generation)
{
	// baud() can be asked before the first transfer powers the model on, so the defaults must be
	// in place already.
	_config = default_config();
}

UbloxModel::~UbloxModel()
{
	serial_device_detach_model(this);
}

UbloxModel::Config UbloxModel::default_config() const
{
	// Zeroing leaves every message rate at 0 and the item list empty, so only the fields set below
	// differ from 0.
	Config c{};
	c.baud = _generation == Generation::f9p ? 38400 : 9600;
	c.in_ubx = true;
	c.in_nmea = true;
	c.in_rtcm = _generation == Generation::f9p;
	c.out_ubx = true;
	c.out_nmea = true;
	c.out_rtcm = false;
	c.meas_ms = 1000;
	c.nav_rate = 1;
	c.dyn_model = 0;
	return c;
}

uint64_t UbloxModel::period_us() const
{
	// Never yields 0, because schedule_from() divides by the period and catch_up_epochs() steps by
	// it. A nav_rate of 0 counts as 1 and a product of 0 as one second; 200 ms with nav_rate 5
	// gives 1000000 us.
	const uint64_t ms = static_cast<uint64_t>(_config.meas_ms) * (_config.nav_rate > 0 ? _config.nav_rate : 1);
	return (ms > 0 ? ms : 1000) * 1000;
}

void UbloxModel::schedule_from(uint64_t now_us)
{
	// Solutions fall on whole periods of the receiver's clock.
	const uint64_t p = period_us();
	// The result is strictly later than now: with a period of 1000000, both 2000000 and 2300000
	// give 3000000.
	_next_epoch_us = (now_us / p + 1) * p;
}

// Serves both the first power-up and a CFG-RST. Unsent bytes, a half-read frame and a waiting baud
// change are dropped, and the default baud rate holds at once. The counters that tests read are
// kept.
void UbloxModel::power_on(uint64_t now_us, uint32_t fix_delay_ms)
{
	_config = default_config();
	_pending_baud = 0;
	_out.clear();
	_rx = Rx::idle;
	_powered = true;
	_power_on_us = now_us;
	_fix_at_us = now_us + static_cast<uint64_t>(fix_delay_ms) * 1000;
	_epochs = 0;
	_last_epoch_len = 0;
	schedule_from(now_us);
}

uint64_t UbloxModel::next_transmit_us() const
{
	// 0 is a time already past, so queued bytes or a waiting baud change are due at once. An
	// unpowered model also answers 0, since the first transfer is what powers it.
	if (!_out.empty() || _pending_baud != 0) {
		return 0;
	}

	return _powered ? _next_epoch_us : 0;
}

void UbloxModel::catch_up_epochs(uint64_t now_us)
{
	if (!_powered) {
		power_on(now_us, 0); // the board powers the receiver with a fix already there
	}

	// A receiver nobody listened to for a while sends only its latest solution.
	if (_next_epoch_us + 2 * period_us() < now_us) {
		// With a period of 1 s, an epoch due at 3 s and now at 10.4 s, this jumps to 10 s and the
		// loop below sends just that one. A lag of up to two periods is sent in full.
		_next_epoch_us = (now_us / period_us()) * period_us();
	}

	while (_next_epoch_us <= now_us) {
		emit_epoch(_next_epoch_us);
		_next_epoch_us += period_us();
	}
}

size_t UbloxModel::transmit(uint8_t *out, size_t size, uint64_t now_us)
{
	catch_up_epochs(now_us);
	bool reached = false;
	const size_t n = _out.take(out, size, reached);

	// The bytes are taken before the rate changes, so an acknowledgement queued ahead of the mark
	// still belongs to the old rate.
	if (reached && _pending_baud != 0) {
		_config.baud = _pending_baud;
		_pending_baud = 0;
	}

	return n;
}

void UbloxModel::receive(const uint8_t *data, size_t len, uint64_t now_us)
{
	// Epochs already due are built with the configuration that held before these bytes arrived.
	catch_up_epochs(now_us);

	if (fault() == ChipFault::stop || fault() == ChipFault::garbage) {
		return;
	}

	for (size_t i = 0; i < len; i++) {
		parse(data[i], now_us);
	}
}

// Everything the model sends passes through here, so the stop and garbage faults cover answers and
// epochs alike. Garbage keeps the length of what it replaces.
void UbloxModel::send_bytes(const void *data, size_t len)
{
	if (fault() == ChipFault::stop) {
		return;
	}

	if (fault() == ChipFault::garbage) {
		uint8_t noise[256];

		while (len > 0) {
			const size_t n = len < sizeof(noise) ? len : sizeof(noise);

			for (size_t i = 0; i < n; i++) {
				// A xorshift step: a state that is not zero never becomes zero, and the fixed seed
				// gives the same noise on each run.
				_noise ^= _noise << 13;
				_noise ^= _noise >> 17;
				_noise ^= _noise << 5;
				noise[i] = static_cast<uint8_t>(_noise);
			}

			_out.push(noise, n);
			len -= n;
		}

		return;
	}

	_out.push(data, len);

	if (_capturing && _last_epoch_len + len <= sizeof(_last_epoch)) {
		memcpy(_last_epoch + _last_epoch_len, data, len);
		_last_epoch_len += len;
	}
}

void UbloxModel::send_ubx(uint8_t cls, uint8_t id, const void *payload, uint16_t len)
{
	uint8_t header[6] = {0xB5, 0x62, cls, id, static_cast<uint8_t>(len & 0xFF), static_cast<uint8_t>(len >> 8)};
	uint8_t a = 0;
	uint8_t b = 0;

	// The checksum starts at the class and leaves out the two sync bytes. An ACK-ACK for
	// CFG-VALSET, 05 01 02 00 06 8A, gives 98 C1.
	for (int i = 2; i < 6; i++) {
		a = static_cast<uint8_t>(a + header[i]);
		b = static_cast<uint8_t>(b + a);
	}

	const uint8_t *p = static_cast<const uint8_t *>(payload);

	for (uint16_t i = 0; i < len; i++) {
		a = static_cast<uint8_t>(a + p[i]);
		b = static_cast<uint8_t>(b + a);
	}

	const uint8_t ck[2] = {a, b};
	send_bytes(header, sizeof(header));
	send_bytes(payload, len);
	send_bytes(ck, sizeof(ck));
}

void UbloxModel::send_ack(bool ack, uint8_t cls, uint8_t id)
{
	const uint8_t payload[2] = {cls, id};
	send_ubx(kClassAck, ack ? 0x01 : 0x00, payload, sizeof(payload));
}

void UbloxModel::send_mon_ver()
{
	const Identity &identity = kIdentities[static_cast<int>(_generation)];
	// Room for two fixed fields of 30 and 10 bytes and six extensions of 30. Null extensions take
	// no space, so the ZED-F9P answers 220 bytes, the u-blox 8 160 and the u-blox 6 70.
	uint8_t payload[40 + 30 * 6] {};
	strncpy(reinterpret_cast<char *>(payload), identity.software, 30);
	strncpy(reinterpret_cast<char *>(payload) + 30, identity.hardware, 10);
	uint16_t len = 40;

	for (const char *ext : identity.extensions) {
		if (ext != nullptr) {
			strncpy(reinterpret_cast<char *>(payload) + len, ext, 30);
			len = static_cast<uint16_t>(len + 30);
		}
	}

	send_ubx(kClassMon, 0x04, payload, len);
}

// Call it after the answer has been queued, as the mark is set at that moment. A baud of 0 means
// that the message asked for no change.
void UbloxModel::change_baud_after_reply(uint32_t baud)
{
	if (baud != 0) {
		_pending_baud = baud;
		_out.mark();
	}
}

// Sees only what CFG-VALSET stored; CFG-PRT, CFG-MSG and CFG-RATE change the fields of _config
// without adding an item.
uint32_t UbloxModel::config_item(uint32_t key) const
{
	for (int i = 0; i < _config.item_count; i++) {
		if (_config.items[i].key == key) {
			return _config.items[i].value;
		}
	}

	return 0;
}

uint8_t UbloxModel::output_rate(uint8_t cls, uint8_t id) const
{
	for (int i = 0; i < kOutputs; i++) {
		if (kUbloxOutputs[i].cls == cls && kUbloxOutputs[i].id == id) {
			return _config.rate[i];
		}
	}

	return 0;
}

void UbloxModel::set_item(uint32_t key, uint32_t value)
{
	int i = 0;

	while (i < _config.item_count && _config.items[i].key != key) {
		i++;
	}

	// A new key is appended. Once all the slots are taken, a new key is ignored altogether, while
	// keys already stored can still change.
	if (i == _config.item_count) {
		if (_config.item_count == static_cast<int>(sizeof(_config.items) / sizeof(_config.items[0]))) {
			return;
		}

		_config.item_count++;
	}

	_config.items[i] = Item{key, value};

	switch (key) {
	case kKeyUart1InUbx: _config.in_ubx = value != 0; break;

	case kKeyUart1InNmea: _config.in_nmea = value != 0; break;

	case kKeyUart1InRtcm: _config.in_rtcm = value != 0; break;

	case kKeyUart1OutUbx: _config.out_ubx = value != 0; break;

	case kKeyUart1OutNmea: _config.out_nmea = value != 0; break;

	case kKeyUart1OutRtcm: _config.out_rtcm = value != 0; break;

	case kKeyMeasRate: _config.meas_ms = static_cast<uint16_t>(value); break;

	case kKeyNavRate: _config.nav_rate = static_cast<uint16_t>(value); break;

	case kKeyDynModel: _config.dyn_model = static_cast<uint8_t>(value); break;

	default:
		// The table holds I2C keys, so NAV-PVT's 0x20910006 is matched by 0x20910007. The baud key
		// also lands here and matches no row; handle_valset() applies it after the
		// acknowledgement.
		for (int o = 0; o < kOutputs; o++) {
			if (kUbloxOutputs[o].key != 0 && kUbloxOutputs[o].key + 1 == key) { // the UART1 key
				_config.rate[o] = static_cast<uint8_t>(value);
			}
		}

		break;
	}
}

void UbloxModel::parse(uint8_t b, uint64_t now_us)
{
	switch (_rx) {
	case Rx::idle:
		// The input switches count only at the first byte of a frame, so a frame already begun is
		// finished. Bytes that start neither protocol, NMEA text included, are skipped.
		if (b == 0xB5 && _config.in_ubx) {
			_rx = Rx::ubx_sync2;

		} else if (b == 0xD3 && _config.in_rtcm) {
			_frame[0] = b;
			_frame_len = 1;
			_frame_need = 3;
			_rx = Rx::rtcm;
		}

		break;

	case Rx::ubx_sync2:
		_rx = b == 0x62 ? Rx::ubx_header : Rx::idle;
		_frame_len = 0;
		_frame_need = 4;
		break;

	case Rx::ubx_header:
		_frame[_frame_len++] = b;

		if (_frame_len == 4) {
			// Four header bytes, the payload and two checksum bytes; an empty poll needs 6. A
			// frame too long for the buffer is given up here, before any payload byte is stored.
			_frame_need = 4 + get16(_frame + 2) + 2;

			if (_frame_need > sizeof(_frame)) {
				_rx = Rx::idle;

			} else {
				_rx = Rx::ubx_payload;
			}
		}

		break;

	case Rx::ubx_payload:
		_frame[_frame_len++] = b;

		if (_frame_len == _frame_need) {
			_rx = Rx::idle;
			uint8_t a = 0;
			uint8_t c = 0;

			for (size_t i = 0; i < _frame_len - 2; i++) {
				a = static_cast<uint8_t>(a + _frame[i]);
				c = static_cast<uint8_t>(c + a);
			}

			// A frame with a wrong checksum is dropped without an answer.
			if (a == _frame[_frame_len - 2] && c == _frame[_frame_len - 1]) {
				handle_ubx(now_us);
			}
		}

		break;

	case Rx::rtcm:
		_frame[_frame_len++] = b;

		if (_frame_len == 3) {
			// Three header bytes and three CRC bytes surround a payload with a 10-bit length. The
			// longest frame is 1023 + 6 = 1029 bytes, which fits _frame, so no size check is
			// needed.
			_frame_need = (((_frame[1] & 0x03u) << 8) | _frame[2]) + 6u;
		}

		if (_frame_len == _frame_need) {
			_rx = Rx::idle;
			handle_rtcm();
		}

		break;
	}
}

void UbloxModel::handle_rtcm()
{
	// CRC-24Q over all but the last three bytes.
	uint32_t crc = 0;

	for (size_t i = 0; i + 3 < _frame_len; i++) {
		crc ^= static_cast<uint32_t>(_frame[i]) << 16;

		for (int k = 0; k < 8; k++) {
			crc <<= 1;

			if (crc & 0x1000000u) {
				// The polynomial includes bit 24, so this also clears the bit just shifted out.
				crc ^= 0x1864CFBu;
			}
		}
	}

	crc &= 0xFFFFFFu;
	const uint32_t sent = (static_cast<uint32_t>(_frame[_frame_len - 3]) << 16)
			      | (static_cast<uint32_t>(_frame[_frame_len - 2]) << 8) | _frame[_frame_len - 1];
	const bool good = crc == sent;
	// The message number is the first 12 bits of the payload: 0x3E 0xD0 gives 0x3ED, which is
	// 1005.
	const uint16_t type = _frame_len >= 5 ? static_cast<uint16_t>((_frame[3] << 4) | (_frame[4] >> 4)) : 0;

	if (good) {
		_rtcm_frames++;
		_last_rtcm_type = type;
	}

	// Frames that fail the CRC are reported too, though they are not counted above.
	if (_config.rate[kOutRxmRtcm] != 0 && _config.out_ubx) {
		uint8_t payload[8] {};
		payload[0] = 2;                                   // version
		payload[1] = good ? (2u << 1) : 0x01u;             // message used, or CRC failed
		payload[6] = static_cast<uint8_t>(type & 0xFF);
		payload[7] = static_cast<uint8_t>(type >> 8);
		send_ubx(0x02, 0x32, payload, sizeof(payload));
	}
}

void UbloxModel::handle_ubx(uint64_t now_us)
{
	const uint8_t cls = _frame[0];
	const uint8_t id = _frame[1];
	const uint16_t len = get16(_frame + 2);
	const uint8_t *p = _frame + 4;

	if (cls == kClassMon && id == 0x04 && len == 0) {
		send_mon_ver();
		return;
	}

	if (cls != kClassCfg) {
		return;
	}

	// Counted before the nack fault is looked at, so refused messages show up in cfg_messages().
	_cfg_messages++;

	if (fault() == ChipFault::nack) {
		send_ack(false, cls, id);
		return;
	}

	switch (id) {
	case 0x8A: // CFG-VALSET
		handle_valset(p, len);
		break;

	case 0x09: // CFG-CFG
		if (len < 12) {
			send_ack(false, cls, id);
			break;
		}

		send_ack(true, cls, id);

		if (get32(p) != 0 && get32(p + 8) != 0) {
			const uint32_t old_baud = _config.baud;
			_config = default_config();
			// The old rate stays until the acknowledgement is out: a ZED-F9P running at 115200
			// answers at that rate and then falls back to 38400.
			_config.baud = old_baud;
			change_baud_after_reply(default_config().baud);
		}

		break;

	case 0x04: // CFG-RST: no answer
		handle_reset(p, len, now_us);
		break;

	case 0x00: // CFG-PRT
		handle_cfg_prt(p, len);
		break;

	case 0x01: // CFG-MSG
		send_ack(handle_cfg_msg(p, len), cls, id);
		break;

	case 0x08: // CFG-RATE
		if (len != 6 || get16(p) == 0) {
			send_ack(false, cls, id);
			break;
		}

		_config.meas_ms = get16(p);
		_config.nav_rate = get16(p + 2);
		send_ack(true, cls, id);
		schedule_from(now_us);
		break;

	case 0x24: // CFG-NAV5
		if (len != 36) {
			send_ack(false, cls, id);
			break;
		}

		// Bit 0 of the mask says that the dynamic model field is meant; without it the message is
		// acknowledged and changes nothing.
		if (get16(p) & 0x0001u) {
			_config.dyn_model = p[2];
		}

		send_ack(true, cls, id);
		break;

	case 0x3E: // CFG-GNSS, from u-blox 7 on
		// Only the shape is checked, a 4-byte header and blocks of 8 bytes (60 = 4 + 7 * 8);
		// nothing is stored.
		send_ack(_generation != Generation::m6 && len >= 4 && (len - 4) % 8 == 0, cls, id);
		break;

	default:
		send_ack(false, cls, id);
		break;
	}

	if (id == 0x8A) {
		schedule_from(now_us); // a new measurement period starts now
	}
}

void UbloxModel::handle_valset(const uint8_t *p, uint16_t len)
{
	if (_generation != Generation::f9p || len < 4 || p[0] > 1) {
		send_ack(false, kClassCfg, 0x8A);
		return;
	}

	// The whole message is checked before anything is applied.
	uint16_t i = 4;

	while (i < len) {
		if (i + 4 > len) {
			send_ack(false, kClassCfg, 0x8A);
			return;
		}

		const unsigned size = key_value_size(get32(p + i));

		// Values of eight bytes are refused because items hold 32 bits. This check also keeps the
		// memcpy() below inside both the value and the message.
		if (size == 0 || size > 4 || i + 4 + size > len) {
			send_ack(false, kClassCfg, 0x8A);
			return;
		}

		i = static_cast<uint16_t>(i + 4 + size);
	}

	// Items meant only for other layers are checked and acknowledged but not applied.
	const bool ram = (p[1] & 0x01u) != 0;
	uint32_t new_baud = 0;

	for (i = 4; i < len;) {
		const uint32_t key = get32(p + i);
		const unsigned size = key_value_size(key);
		uint32_t value = 0;
		memcpy(&value, p + i + 4, size);
		i = static_cast<uint16_t>(i + 4 + size);

		if (!ram) {
			continue;
		}

		if (key == kKeyUart1Baud) {
			new_baud = value;
		}

		set_item(key, value);
	}

	send_ack(true, kClassCfg, 0x8A);
	change_baud_after_reply(new_baud);
}

void UbloxModel::handle_cfg_prt(const uint8_t *p, uint16_t len)
{
	if (len == 0 || len % 20 != 0) {
		send_ack(false, kClassCfg, 0x00);
		return;
	}

	uint32_t new_baud = 0;

	// One block of 20 bytes per port. The protocol masks apply at once, while the baud rate waits
	// for the acknowledgement.
	for (uint16_t off = 0; off < len; off = static_cast<uint16_t>(off + 20)) {
		if (p[off] != 1) { // only UART1 is wired
			continue;
		}

		new_baud = get32(p + off + 8);
		const uint16_t in = get16(p + off + 12);
		const uint16_t out = get16(p + off + 14);
		_config.in_ubx = in & 0x01u;
		_config.in_nmea = in & 0x02u;
		_config.in_rtcm = (in & 0x20u) && _generation == Generation::f9p;
		_config.out_ubx = out & 0x01u;
		_config.out_nmea = out & 0x02u;
		_config.out_rtcm = (out & 0x20u) && _generation != Generation::m6;
	}

	send_ack(true, kClassCfg, 0x00);
	change_baud_after_reply(new_baud);
}

bool UbloxModel::handle_cfg_msg(const uint8_t *p, uint16_t len)
{
	if (len != 3 && len != 8) {
		return false;
	}

	// The short form carries a single rate, the long form one per port with UART1 second.
	const uint8_t rate = len == 3 ? p[2] : p[2 + 1]; // UART1

	for (int o = 0; o < kOutputs; o++) {
		if (kUbloxOutputs[o].cls == p[0] && kUbloxOutputs[o].id == p[1]) {
			// For the u-blox 8 the bit is 1 << 1, which the NAV-HPPOSLLH row lacks, so that
			// message is refused there.
			if (!(kUbloxOutputs[o].generations & (1u << static_cast<unsigned>(_generation)))) {
				return false;
			}

			_config.rate[o] = rate;
			return true;
		}
	}

	// Messages the receiver has but does not model: accepted, never sent.
	return p[0] != 0xF5 || _generation != Generation::m6;
}

void UbloxModel::handle_reset(const uint8_t *p, uint16_t len, uint64_t now_us)
{
	if (len != 4) {
		return;
	}

	const uint16_t mask = get16(p);
	const uint8_t mode = p[2];
	_resets++;
	_last_reset_mask = mask;
	// Any mask between the two extremes counts as a warm start: 0x0001 gives a fix after 2000 ms.
	const uint32_t fix_ms = mask == 0 ? kHotFixMs : mask == 0xFFFF ? kColdFixMs : kWarmFixMs;

	if (mode == 2) { // GNSS only: the configuration stays
		_fix_at_us = now_us + static_cast<uint64_t>(fix_ms) * 1000;
		return;
	}

	power_on(now_us, fix_ms);
}

} // namespace sim
} // namespace vyr
