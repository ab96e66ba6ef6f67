/*
 * ST24 receiver decoder (st24.h).
 */
#include "st24.h"

#include "common_rc.h"

namespace
{

constexpr uint8_t kStx = 0x55;
constexpr unsigned kSt24MinLength = 2; // type and checksum
constexpr unsigned kDataOffset = 2; // in the packet buffer: length byte, type, data
constexpr unsigned kChannelsOffset = 4; // in the data: time (2), signal strength, lost count

// Holds the state behind st24_decode, so all its callers advance the same packet.
St24Decoder g_st24;

// trunc(raw / 3 + 0.5) + 832 in integers.
uint16_t st24_channel_us(unsigned raw)
{
	// Raw 2004 gives 4011 / 6 = 668, hence 1500. The largest raw value, 4095, gives 2197.
	return static_cast<uint16_t>((2 * raw + 3) / 6 + 832);
}

} // namespace

// Runs once the checksum has matched. The type and the length are judged before the first output
// is written, so a refused packet leaves the caller's values as they were.
int St24Decoder::decode_packet(uint8_t *rssi, uint8_t *lost_count, uint16_t *channel_count, uint16_t *channels,
			       uint16_t max_chan_count) const
{
	const uint8_t type = _packet[1];
	// Cannot wrap below zero, because decode refuses length bytes under 2.
	const unsigned data_len = _packet[0] - kSt24MinLength;
	unsigned packet_channels;

	switch (type) {
	case ST24_PACKET_TYPE_CHANNELDATA12: packet_channels = 12; break;

	case ST24_PACKET_TYPE_CHANNELDATA24: packet_channels = 24; break;

	case ST24_PACKET_TYPE_TRANSMITTERGPSDATA: return ST24_RESULT_GPS_PACKET;

	default: return ST24_RESULT_UNKNOWN_TYPE;
	}

	// A channel packet too short for its channels would decode bytes of an earlier packet.
	if (data_len < kChannelsOffset + packet_channels / 2 * 3) {
		return ST24_RESULT_UNKNOWN_TYPE;
	}

	const uint8_t *data = _packet + kDataOffset;
	// trunc(rssi x 0.39215687) in integers: 255 gives 100.
	*rssi = static_cast<uint8_t>(static_cast<uint64_t>(data[2]) * 39215687u / 100000000u);
	*lost_count = data[3];

	// The caller's limit bounds the writes to channels, even when the packet carries more.
	const unsigned count = max_chan_count < packet_channels ? max_chan_count : packet_channels;
	const uint8_t *packed = data + kChannelsOffset;

	for (unsigned ch = 0; ch < count; ch++) {
		const uint8_t *triple = packed + (ch / 2) * 3;
		// An even channel takes the first byte and the high half of the second, an odd one the
		// rest. The bytes 7D 43 E8 give 0x7D4 = 2004 and 0x3E8 = 1000.
		const unsigned raw = (ch % 2 == 0) ? (triple[0] << 4 | triple[1] >> 4) : ((triple[1] & 0x0F) << 8 | triple[2]);
		channels[ch] = st24_channel_us(raw);
	}

	*channel_count = static_cast<uint16_t>(count);
	return ST24_RESULT_CHANNELS;
}

// Moves one state per header byte, then stays in GOT_TYPE while data arrives. GOT_DATA means that
// the next byte is the checksum.
int St24Decoder::decode(uint8_t byte, uint8_t *rssi, uint8_t *lost_count, uint16_t *channel_count,
			uint16_t *channels, uint16_t max_chan_count)
{
	int ret = ST24_RESULT_CONSUMED;

	switch (_state) {
	case ST24_DECODE_STATE_UNSYNCED:
		if (byte == kStx) {
			_state = ST24_DECODE_STATE_GOT_STX1;

		} else {
			ret = ST24_RESULT_UNSYNCED;
		}

		break;

	case ST24_DECODE_STATE_GOT_STX1:
		if (byte == kStx) {
			_state = ST24_DECODE_STATE_GOT_STX2;

		} else {
			_state = ST24_DECODE_STATE_UNSYNCED;
			ret = ST24_RESULT_UNSYNCED;
		}

		break;

	case ST24_DECODE_STATE_GOT_STX2:
		// The upper bound protects _packet: a length of 66 stores the length byte, the type and 64
		// data bytes, which fills the array exactly.
		if (byte < kSt24MinLength || byte > ST24_MAX_PACKET_LENGTH) {
			_state = ST24_DECODE_STATE_UNSYNCED;
			ret = ST24_RESULT_UNSYNCED;

		} else {
			_packet[0] = byte;
			_state = ST24_DECODE_STATE_GOT_LEN;
		}

		break;

	case ST24_DECODE_STATE_GOT_LEN:
		_packet[1] = byte;
		_rxlen = 1;
		// _rxlen counts the type as well as the data, so a length of 2 has no data and goes
		// straight to the checksum.
		_state = _rxlen == _packet[0] - 1u ? ST24_DECODE_STATE_GOT_DATA : ST24_DECODE_STATE_GOT_TYPE;
		break;

	case ST24_DECODE_STATE_GOT_TYPE:
		_packet[1 + _rxlen] = byte;
		_rxlen++;

		if (_rxlen == _packet[0] - 1u) {
			_state = ST24_DECODE_STATE_GOT_DATA;
		}

		break;

	case ST24_DECODE_STATE_GOT_DATA:
		// The length value is also the number of bytes covered: the checksum it includes is not
		// covered, but the length byte itself is. A length of 24 covers length, type and 22 data
		// bytes.
		ret = st24_common_crc8(_packet, _packet[0]) == byte
		      ? decode_packet(rssi, lost_count, channel_count, channels, max_chan_count)
		      : ST24_RESULT_CRC_MISMATCH;
		// Good or bad, the packet is finished, and the next byte must be a start byte.
		_state = ST24_DECODE_STATE_UNSYNCED;
		break;
	}

	return ret;
}

St24Decoder &st24_decoder()
{
	return g_st24;
}

int st24_decode(uint8_t byte, uint8_t *rssi, uint8_t *lost_count, uint16_t *channel_count, uint16_t *channels,
		uint16_t max_chan_count)
{
	return g_st24.decode(byte, rssi, lost_count, channel_count, channels, max_chan_count);
}
