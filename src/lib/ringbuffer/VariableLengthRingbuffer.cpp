#include "VariableLengthRingbuffer.hpp"

bool VariableLengthRingbuffer::push_back(const uint8_t *packet, size_t packet_len)
{
	if (packet == nullptr || packet_len == 0 || packet_len > UINT32_MAX) {
		return false;
	}

	if (_ringbuffer.space_available() < packet_len + sizeof(Header)) {
		return false;
	}

	const Header header{static_cast<uint32_t>(packet_len)};

	// Both pushes fit: the space for header and packet was checked above.
	_ringbuffer.push_back(reinterpret_cast<const uint8_t *>(&header), sizeof(header));
	_ringbuffer.push_back(packet, packet_len);
	return true;
}

size_t VariableLengthRingbuffer::pop_front(uint8_t *buf, size_t buf_max_len)
{
	if (buf == nullptr || _ringbuffer.space_used() < sizeof(Header)) {
		return 0;
	}

	Header header{};
	_ringbuffer.pop_front(reinterpret_cast<uint8_t *>(&header), sizeof(header));

	if (header.len > buf_max_len) {
		// Copying a part would hand out a cut packet as if whole; drop it and stay in step
		// with the headers.
		_ringbuffer.drop_front(header.len);
		return 0;
	}

	return _ringbuffer.pop_front(buf, header.len);
}
