/*
 * VariableLengthRingbuffer: a FIFO of whole packets of any length over a Ringbuffer (see
 * Ringbuffer.hpp for the locking and allocation rules).
 */
#pragma once

#include "Ringbuffer.hpp"

#include <stddef.h>
#include <stdint.h>

class VariableLengthRingbuffer
{
public:
	/* Stored in front of each packet. */
	struct Header {
		uint32_t len;
	};

	/* Allocates size bytes for headers and packets; false without memory. */
	bool allocate(size_t size) { return _ringbuffer.allocate(size); }
	void deallocate() { _ringbuffer.deallocate(); }

	/* Appends one packet with its header. False (storing nothing) for len 0, a null packet, or
	 * fewer than len + 4 free bytes. */
	bool push_back(const uint8_t *packet, size_t packet_len);

	/*
	 * Moves the oldest packet into buf and returns its length. 0 for a null buf or when no packet
	 * is stored. buf must hold the longest packet pushed: a packet longer than buf_max_len is
	 * dropped whole (0 is returned), so the next call finds the next packet.
	 */
	size_t pop_front(uint8_t *buf, size_t buf_max_len);

private:
	Ringbuffer _ringbuffer;
};
