/*
 * MSP version 1 framing (see MspV1.hpp).
 */
#include "MspV1.hpp"

#include <errno.h>
#include <string.h>

namespace
{

// Send() without a size takes the length from this table and refuses an id that has no row here.
constexpr msp_message_descriptor_t msp_message_descriptors[] = {
	{84, true, 165},
	{10, true, 15},
	{110, true, 7},
	{101, true, 22},
	{130, true, 11},
	{106, true, 18},
	{108, true, 6},
	{109, true, 10},
	{107, true, 5},
	{134, true, 3},
	{139, true, 14},
	{105, true, 32},
};

constexpr size_t kHeaderSize = 5; // '$', 'M', direction, size, id

// XOR over size, id and payload; '$', 'M' and the direction stay out. An empty message with id 101
// gives 0 ^ 101 = 101, and payload isn't read then.
uint8_t checksum(uint8_t size, uint8_t id, const uint8_t *payload)
{
	uint8_t sum = size ^ id;

	for (size_t i = 0; i < size; i++) {
		sum ^= payload[i];
	}

	return sum;
}

} // namespace

// Keeps a pointer to io, which has to outlive its use here. A header still waiting for its payload
// is dropped, as it belongs to the former port.
void MspV1::bind(int fd, const MspIo &io)
{
	_fd = fd;
	_io = &io;
	has_header = false;
}

const msp_message_descriptor_t *MspV1::find_descriptor(uint8_t message_id)
{
	for (const msp_message_descriptor_t &d : msp_message_descriptors) {
		if (d.message_id == message_id) {
			return &d;
		}
	}

	return nullptr;
}

bool MspV1::Send(uint8_t message_id, const void *payload, uint32_t size)
{
	if (_io == nullptr || size > kMaxPayload || (size > 0 && payload == nullptr)) {
		return false;
	}

	uint8_t frame[kHeaderSize + kMaxPayload + 1];
	frame[0] = '$';
	frame[1] = 'M';
	frame[2] = '>';
	frame[3] = static_cast<uint8_t>(size);
	frame[4] = message_id;

	if (size > 0) {
		memcpy(&frame[kHeaderSize], payload, size);
	}

	frame[kHeaderSize + size] = checksum(frame[3], message_id, &frame[kHeaderSize]);
	const size_t length = kHeaderSize + size + 1;
	// A partial write counts as a failure.
	return _io->write(_fd, frame, length) == static_cast<int>(length);
}

bool MspV1::Send(uint8_t message_id, const void *payload)
{
	const msp_message_descriptor_t *d = find_descriptor(message_id);

	if (d == nullptr || !d->fixed_size) {
		return false;
	}

	return Send(message_id, payload, d->message_size);
}

int MspV1::read_exactly(uint8_t *buffer, size_t size)
{
	const int r = _io->read(_fd, buffer, size);

	if (r < 0) {
		return r;
	}

	return static_cast<size_t>(r) == size ? 0 : -ENODATA;
}

// Returns the payload size, which may be 0, or a negative error; -EAGAIN asks for another call
// once more bytes are in. The checksum is read into payload as well, so the buffer needs size + 1
// bytes, up to 256.
int MspV1::Receive(uint8_t *payload, uint8_t *message_id)
{
	if (_io == nullptr) {
		return -EIO;
	}

	int waiting = _io->bytes_waiting(_fd);

	if (waiting < 0) {
		return -EIO;
	}

	while (!has_header) {
		// Find a '$' with a whole header behind it.
		bool found = false;

		// At least 5 bytes must wait, so that the 4 behind a '$' can be read at once.
		while (waiting > static_cast<int>(kHeaderSize) - 1) {
			uint8_t byte = 0;
			const int r = read_exactly(&byte, 1);

			if (r != 0) {
				return r;
			}

			waiting--;

			if (byte == '$') {
				found = true;
				break;
			}
		}

		if (!found) {
			return -EAGAIN;
		}

		header[0] = '$';
		const int r = read_exactly(&header[1], kHeaderSize - 1);

		if (r != 0) {
			return r;
		}

		waiting -= static_cast<int>(kHeaderSize) - 1;
		// Anything else (another direction, a lone '$') is dropped with its five bytes.
		has_header = header[1] == 'M' && header[2] == '<';
	}

	const uint8_t size = header[3];

	// The payload may still be on its way: the header waits for it.
	if (waiting < size + 1) {
		return -EAGAIN;
	}

	// Cleared before the read, so a frame that fails is given up and the next call looks for a new
	// '$'.
	has_header = false;
	const int r = read_exactly(payload, size + 1u);

	if (r != 0) {
		return r;
	}

	if (checksum(size, header[4], payload) != payload[size]) {
		return -EINVAL;
	}

	*message_id = header[4];
	return size;
}
