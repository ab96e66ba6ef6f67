/*
 * RTCM 3 frame splitter and the checksums of the GNSS protocols.
 *
 * A receiver asked to output RTCM 3 corrections on the port of its navigation protocol mixes
 * both on one byte stream. The protocol drivers pass every byte to an RTCMParsing first; when a
 * byte completes a checksum-valid frame (0xD3, 6 reserved bits and a 10-bit payload length,
 * payload, CRC-24Q over all before it), the frame is the first messageLength() bytes of
 * message() until the caller resets the splitter.
 *
 * The splitter starts with a 300-byte buffer and grows it once for a longer frame (at most
 * 1023 + 6 bytes); it runs in the receiving task only.
 */
#pragma once

#include <stdint.h>

class RTCMParsing
{
public:
	RTCMParsing();
	~RTCMParsing();

	RTCMParsing(const RTCMParsing &) = delete;
	RTCMParsing &operator=(const RTCMParsing &) = delete;

	/* Forgets the frame in progress (allocating the buffer when there is none). */
	void reset();

	/* True when this byte completes a valid frame. */
	bool addByte(uint8_t b);

	uint8_t *message() const { return _buffer; }
	uint16_t messageLength() const { return _pos; }
	/* The message number of a completed frame (first 12 bits of its payload). */
	uint16_t messageId() const;

private:
	__attribute__((noinline)) void headerComplete();
	__attribute__((noinline)) bool frameComplete();

	uint8_t *_buffer{nullptr};
	uint16_t _buffer_len{0};
	uint16_t _pos{0};
	uint16_t _message_length{0};
	bool _preamble_received{false};
};

/* CRC-24Q (initial value 0, polynomial 0x1864CFB) over length bytes. */
uint32_t crc24(const uint8_t *buffer, uint32_t length);

/* Reflected CRC-32 (polynomial 0xEDB88320) continued from crc; no final inversion. */
uint32_t calculateCRC32(uint32_t length, const uint8_t *buffer, uint32_t crc);
