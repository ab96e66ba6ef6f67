#include "rtcm.h"

#include <new>
#include <string.h>

namespace
{

constexpr uint16_t kInitialCapacity = 300;
constexpr uint8_t kPreamble = 0xD3;
constexpr uint16_t kHeaderLength = 3;
constexpr uint16_t kCrcLength = 3;

// Byte-wise tables: the frame checks run on every received byte of a correction stream.
struct Crc24Table {
	uint32_t v[256];

	constexpr Crc24Table() : v{}
	{
		for (uint32_t i = 0; i < 256; i++) {
			uint32_t crc = i << 16;

			for (int b = 0; b < 8; b++) {
				crc = (crc << 1) ^ ((crc & 0x800000u) ? 0x1864CFBu : 0u);
			}

			v[i] = crc & 0xFFFFFFu;
		}
	}
};

struct Crc32Table {
	uint32_t v[256];

	constexpr Crc32Table() : v{}
	{
		for (uint32_t i = 0; i < 256; i++) {
			uint32_t t = i;

			for (int b = 0; b < 8; b++) {
				t = (t >> 1) ^ ((t & 1u) ? 0xEDB88320u : 0u);
			}

			v[i] = t;
		}
	}
};

constexpr Crc24Table kCrc24;
constexpr Crc32Table kCrc32;

} // namespace

uint32_t crc24(const uint8_t *buffer, uint32_t length)
{
	uint32_t crc = 0;

	for (uint32_t i = 0; i < length; i++) {
		crc = ((crc << 8) ^ kCrc24.v[((crc >> 16) ^ buffer[i]) & 0xFFu]) & 0xFFFFFFu;
	}

	return crc;
}

uint32_t calculateCRC32(uint32_t length, const uint8_t *buffer, uint32_t crc)
{
	for (uint32_t i = 0; i < length; i++) {
		crc = kCrc32.v[(crc ^ buffer[i]) & 0xFFu] ^ (crc >> 8);
	}

	return crc;
}

RTCMParsing::RTCMParsing()
{
	reset();
}

RTCMParsing::~RTCMParsing()
{
	delete[] _buffer;
}

void RTCMParsing::reset()
{
	if (_buffer == nullptr) {
		_buffer = new (std::nothrow) uint8_t[kInitialCapacity];
		_buffer_len = _buffer != nullptr ? kInitialCapacity : 0;
	}

	_pos = 0;
	_message_length = _buffer_len;
	_preamble_received = false;
}

uint16_t RTCMParsing::messageId() const
{
	if (_buffer == nullptr || _pos < kHeaderLength + 2) {
		return 0;
	}

	return static_cast<uint16_t>((_buffer[3] << 4) | (_buffer[4] >> 4));
}

bool RTCMParsing::addByte(uint8_t b)
{
	// The common byte of a frame takes the short way: the header and the end of a frame (once
	// per frame each) are handled apart, so this path needs no call and almost no stack.
	uint8_t *const buffer = _buffer;

	if (buffer == nullptr) {
		reset();
		return false;
	}

	const uint16_t pos = _pos;

	if (!_preamble_received) {
		if (b != kPreamble) {
			return false;
		}

		_preamble_received = true;

	} else if (pos == _message_length + kHeaderLength + kCrcLength) {
		reset(); // a completed frame the caller did not take
		return addByte(b);
	}

	if (pos >= _buffer_len) {
		return false;
	}

	buffer[pos] = b;
	_pos = static_cast<uint16_t>(pos + 1);

	if (pos + 1 == kHeaderLength) {
		headerComplete();
		return false;
	}

	if (pos + 1 == _message_length + kHeaderLength + kCrcLength) {
		return frameComplete();
	}

	return false;
}

void RTCMParsing::headerComplete()
{
	_message_length = static_cast<uint16_t>(((_buffer[1] & 0x03u) << 8) | _buffer[2]);

	if (_message_length + 5 < _buffer_len) {
		return;
	}

	const uint16_t capacity = static_cast<uint16_t>(_message_length + kHeaderLength + kCrcLength);
	uint8_t *bigger = new (std::nothrow) uint8_t[capacity];

	if (bigger == nullptr) {
		delete[] _buffer;
		_buffer = nullptr;
		_buffer_len = 0;
		reset();
		return;
	}

	memcpy(bigger, _buffer, kHeaderLength);
	delete[] _buffer;
	_buffer = bigger;
	_buffer_len = capacity;
}

bool RTCMParsing::frameComplete()
{
	const uint32_t end = _message_length + kHeaderLength;
	const uint32_t sent = (static_cast<uint32_t>(_buffer[end]) << 16) | (static_cast<uint32_t>(_buffer[end + 1]) << 8)
			      | _buffer[end + 2];

	if (crc24(_buffer, end) == sent) {
		return true;
	}

	reset();
	return false;
}
