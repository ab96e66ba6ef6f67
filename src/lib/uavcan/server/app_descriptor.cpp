/*
 * Converts the 32-byte descriptor block to and from its fields byte by byte, independent of the
 * host's byte order, and searches a stream for the first such block. The finder collects bytes in
 * a window, tries parse() whenever it is full, and ignores further input after a match.
 */
#include "app_descriptor.hpp"

#include <string.h>

namespace uavcan
{

namespace
{

// bytes may be at most 8, or the shift would exceed the 64-bit value.
uint64_t get_le(const uint8_t *p, unsigned bytes)
{
	uint64_t v = 0;

	for (unsigned i = 0; i < bytes; i++) {
		v |= uint64_t(p[i]) << (8 * i);
	}

	return v;
}

void put_le(uint8_t *p, uint64_t v, unsigned bytes)
{
	for (unsigned i = 0; i < bytes; i++) {
		p[i] = uint8_t(v >> (8 * i));
	}
}

} // namespace

bool AppDescriptor::parse(const uint8_t *bytes, AppDescriptor &out)
{
	if (memcmp(bytes, Signature, 8) != 0) {
		return false;
	}

	out.image_crc = get_le(bytes + 8, 8);
	out.image_size = uint32_t(get_le(bytes + 16, 4));
	out.vcs_commit = uint32_t(get_le(bytes + 20, 4));
	out.major = bytes[24];
	out.minor = bytes[25];
	out.board_id = uint16_t(get_le(bytes + 26, 2));
	return true;
}

void AppDescriptor::serialize(uint8_t *out) const
{
	memcpy(out, Signature, 8);
	put_le(out + 8, image_crc, 8);
	put_le(out + 16, image_size, 4);
	put_le(out + 20, vcs_commit, 4);
	out[24] = major;
	out[25] = minor;
	put_le(out + 26, board_id, 2);
	memset(out + 28, 0, 4);
}

void AppDescriptorFinder::feed(const uint8_t *data, size_t length)
{
	// The window always starts on an 8-byte boundary of the stream: when a full window holds no
	// descriptor it moves on by 8 bytes.
	for (size_t i = 0; i < length && !_found; i++) {
		_window[_filled++] = data[i];

		if (_filled == AppDescriptor::Size) {
			if (AppDescriptor::parse(_window, _descriptor)) {
				_found = true;

			} else {
				// Source and target overlap, hence memmove. The 24 bytes kept mean the next try
				// comes after 8 more.
				memmove(_window, _window + AppDescriptor::Alignment, AppDescriptor::Size - AppDescriptor::Alignment);
				_filled = AppDescriptor::Size - AppDescriptor::Alignment;
			}
		}
	}
}

} // namespace uavcan
