/*
 * MspV1: MSP version 1 framing on a byte stream: '$', 'M', a direction byte, the payload size
 * (u8), the message id (u8), the payload and a checksum (size XOR id XOR every payload byte).
 * Frames sent carry '>' (from the flight controller); only frames carrying '<' are taken in.
 *
 * The class does its input and output through MspIo on a descriptor, so it runs on a serial port
 * in the driver and on a byte buffer in tests and the fuzzing target. It keeps a header between
 * calls while the frame's payload has not all arrived. Not thread-safe: one user.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* Input and output of MspV1 on a descriptor; each returns a count or a negated errno. */
struct MspIo {
	int (*bytes_waiting)(int fd);                                   // bytes ready to read
	int (*read)(int fd, uint8_t *buffer, size_t size);             // at most size bytes, no waiting
	int (*write)(int fd, const uint8_t *buffer, size_t size);
};

/* One entry of the table of fixed-size messages that Send(id, payload) knows. */
struct msp_message_descriptor_t {
	uint8_t message_id;
	bool fixed_size;
	uint8_t message_size;
};

class MspV1
{
public:
	static constexpr size_t kMaxPayload = 255;
	/* Room Receive() needs at payload: the largest payload and its checksum. */
	static constexpr size_t kReceiveBuffer = kMaxPayload + 1;

	MspV1() = default;
	MspV1(int fd, const MspIo &io) : _fd(fd), _io(&io) {}

	/* Binds to a descriptor; forgets a header held from an earlier one. */
	void bind(int fd, const MspIo &io);

	/* Sends one frame ('>') with one write of size + 6 bytes: true when all were written. False
	 * without writing for a payload over 255 bytes or when not bound. */
	bool Send(uint8_t message_id, const void *payload, uint32_t size);

	/* Sends a message of the descriptor table with the table's size; false for an id that is not
	 * there (or not of fixed size). */
	bool Send(uint8_t message_id, const void *payload);

	/*
	 * Takes the next complete frame addressed to the flight controller. payload must hold
	 * kReceiveBuffer bytes. Results: the payload size (>= 0) with *message_id set for a frame
	 * whose checksum matched; -EIO when the waiting byte count cannot be asked (or not bound);
	 * -EAGAIN when no complete frame waits (a header whose payload has not all come is kept for
	 * the next call); -EINVAL for a checksum mismatch (the frame is dropped); -ENODATA for a
	 * read that brought fewer bytes than were waiting, or the read's own error (the frame begun
	 * is dropped). Bytes before a '$' and headers that are not "$M<" are skipped.
	 */
	int Receive(uint8_t *payload, uint8_t *message_id);

	static const msp_message_descriptor_t *find_descriptor(uint8_t message_id);

private:
	int read_exactly(uint8_t *buffer, size_t size);

	int _fd{-1};
	const MspIo *_io{nullptr};
	uint8_t header[6] {};
	bool has_header{false};
};
