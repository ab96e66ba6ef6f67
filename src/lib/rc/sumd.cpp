/*
 * SUMD / SUMH receiver decoder (sumd.h).
 */
#include "sumd.h"

#include "common_rc.h"

namespace
{

constexpr unsigned kMinChannels = 2;
constexpr unsigned kSumhSkippedBytes = 3; // two reserved bytes and the telemetry byte
// Cannot be mistaken for a decoded channel, since a 16-bit word shifted right by 3 is at most
// 8191.
constexpr uint16_t kNoValue = 65535;

SumdDecoder g_sumd;

} // namespace

// Reads the packet that decode has collected and verified. It adds to the caller's rx_count, so
// the caller must initialise that counter and keep it between packets.
void SumdDecoder::decode_packet(uint8_t *rssi, uint8_t *rx_count, uint16_t *channel_count, uint16_t *channels,
				uint16_t max_chan_count, bool *failsafe) const
{
	const unsigned count = _length < max_chan_count ? _length : max_chan_count;

	for (unsigned out = 0; out < count; out++) {
		// Outputs 1..4 are receiver channels 2, 3, 1, 4.
		static constexpr unsigned kFirstFour[4] = {1, 2, 0, 3};
		// Output 2, for example, comes from receiver channel index 0; from output 4 on the order
		// is unchanged.
		const unsigned source = out < 4 ? kFirstFour[out] : out;

		if (source < _length) {
			// Each channel is a big-endian word in eighths of a microsecond: 2E E0 is 12000, which
			// gives 1500.
			channels[out] = static_cast<uint16_t>((_data[2 * source] << 8 | _data[2 * source + 1]) >> 3);

		} else {
			// With fewer than three channels a first-four position has no receiver channel.
			channels[out] = kNoValue;
		}
	}

	*channel_count = static_cast<uint16_t>(count);
	(*rx_count)++;
	*rssi = 100;
	*failsafe = _status == SUMD_ID_FAILSAFE;
}

// Keeps the CRC and the 8-bit sum side by side from the header to the last data byte, and the
// status byte decides which of them the trailer is compared with.
int SumdDecoder::decode(uint8_t byte, uint8_t *rssi, uint8_t *rx_count, uint16_t *channel_count,
			uint16_t *channels, uint16_t max_chan_count, bool *failsafe)
{
	int ret = SUMD_RESULT_CONSUMED;

	switch (_state) {
	case SUMD_DECODE_STATE_UNSYNCED:
		if (byte == SUMD_HEADER_ID) {
			_crc16 = sumd_crc16(0, byte);
			_sum = byte;
			_state = SUMD_DECODE_STATE_GOT_HEADER;

		} else {
			ret = SUMD_RESULT_UNSYNCED;
		}

		break;

	case SUMD_DECODE_STATE_GOT_HEADER:
		if (byte == SUMD_ID_SUMD || byte == SUMD_ID_FAILSAFE || byte == SUMD_ID_SUMH) {
			// Selects the trailer: two CRC bytes, or three skipped bytes and a sum.
			_sumd = byte != SUMD_ID_SUMH;
			_status = byte;
			_crc16 = sumd_crc16(_crc16, byte);
			_sum = static_cast<uint8_t>(_sum + byte);
			_state = SUMD_DECODE_STATE_GOT_STATE;

		} else {
			restart();
			ret = SUMD_RESULT_UNSYNCED;
		}

		break;

	case SUMD_DECODE_STATE_GOT_STATE:
		// The accepted count fixes how many bytes the next state writes to _data, so this check
		// must come before any data is stored.
		if (byte >= kMinChannels && byte <= SUMD_MAX_CHANNELS) {
			_length = byte;
			_crc16 = sumd_crc16(_crc16, byte);
			_sum = static_cast<uint8_t>(_sum + byte);
			_data_count = 0;
			_state = SUMD_DECODE_STATE_GOT_LEN;

		} else {
			restart();
			ret = SUMD_RESULT_UNSYNCED;
		}

		break;

	case SUMD_DECODE_STATE_GOT_LEN:
		_data[_data_count++] = byte;
		_crc16 = sumd_crc16(_crc16, byte);
		_sum = static_cast<uint8_t>(_sum + byte);

		// Two bytes per channel: 8 channels end after 16 bytes.
		if (_data_count == 2u * _length) {
			_trailer_count = 0;
			_state = SUMD_DECODE_STATE_GOT_DATA;
		}

		break;

	case SUMD_DECODE_STATE_GOT_DATA:
		if (_sumd) {
			_crc16_high = byte;
			_state = SUMD_DECODE_STATE_GOT_CRC16_BYTE_1;

		} else {
			// This byte is already the first of the three skipped ones, so counting starts at 1
			// and the fourth trailer byte is the sum.
			_trailer_count = 1;
			_state = SUMD_DECODE_STATE_GOT_CRC;
		}

		break;

	case SUMD_DECODE_STATE_GOT_CRC:
		// SUMH: the bytes before the sum are not checked.
		if (_trailer_count < kSumhSkippedBytes) {
			_trailer_count++;
			break;
		}

		ret = byte == _sum ? SUMD_RESULT_CHANNELS : SUMD_RESULT_CRC_MISMATCH;
		// decode_packet runs after this call and still reads _status, _length and _data, so
		// restart has to leave those alone.
		restart();
		break;

	case SUMD_DECODE_STATE_GOT_CRC16_BYTE_1:
	case SUMD_DECODE_STATE_GOT_CRC16_BYTE_2:
		ret = static_cast<uint16_t>(_crc16_high << 8 | byte) == _crc16 ? SUMD_RESULT_CHANNELS : SUMD_RESULT_CRC_MISMATCH;
		restart();
		break;
	}

	// Both trailer kinds meet here, so a failed check leaves all outputs and the packet counter
	// unchanged.
	if (ret == SUMD_RESULT_CHANNELS) {
		decode_packet(rssi, rx_count, channel_count, channels, max_chan_count, failsafe);
	}

	return ret;
}

SumdDecoder &sumd_decoder()
{
	return g_sumd;
}

int sumd_decode(uint8_t byte, uint8_t *rssi, uint8_t *rx_count, uint16_t *channel_count, uint16_t *channels,
		uint16_t max_chan_count, bool *failsafe)
{
	return g_sumd.decode(byte, rssi, rx_count, channel_count, channels, max_chan_count, failsafe);
}
