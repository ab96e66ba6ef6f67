/*
 * The receive side of the serial RC links whose frames are an address byte, a length byte n and
 * n bytes (frame type, payload, checksum): the byte collection and re-synchronisation that their
 * decoders share. It calls nothing of the platform and never allocates.
 */
#pragma once

#include <stdint.h>
#include <string.h>

template<unsigned Size>
class LengthFramedBuffer
{
public:
	/* Appends as much of data[used .. len) as there is room for; used advances past it. */
	void fill(const uint8_t *data, unsigned len, unsigned &used)
	{
		const unsigned room = Size - _count;
		const unsigned n = len - used < room ? len - used : room;

		if (n > 0) {
			memcpy(_buf + _count, data + used, n);
		}

		_count += n;
		used += n;
	}

	/*
	 * Whether a complete frame lies at frame()[0 .. length + 2); the caller drops it with
	 * drop_front(length + 2) once it is read. Out of sync, the buffer is searched for a length
	 * and type pair that is_start(length, type) accepts, the address byte before it, and what
	 * comes before the address is dropped; a full buffer without one keeps its last
	 * kept_when_full bytes, where such a start may begin. A length outside [min_length,
	 * max_length] means the sync was false: everything is dropped and the search starts over.
	 */
	template<class IsStart>
	bool next_frame(IsStart is_start, uint8_t min_length, uint8_t max_length, unsigned kept_when_full,
			uint8_t &length)
	{
		if (!_synced) {
			unsigned start = 0;

			for (unsigned i = 1; i + 1 < _count; i++) {
				if (is_start(_buf[i], _buf[i + 1])) {
					start = i;
					break;
				}
			}

			if (start == 0) {
				if (_count == Size) {
					drop_front(_count - kept_when_full);
				}

				return false;
			}

			drop_front(start - 1);
			_synced = true;
		}

		if (_count < 3) {
			return false;
		}

		length = _buf[1];

		if (length < min_length || length > max_length) {
			clear();
			return false;
		}

		return _count >= length + 2u;
	}

	const uint8_t *frame() const { return _buf; }

	void drop_front(unsigned count)
	{
		memmove(_buf, _buf + count, _count - count);
		_count -= count;
	}

	/* Empty and out of sync. */
	void clear()
	{
		_count = 0;
		_synced = false;
	}

	bool synced() const { return _synced; }

private:
	bool _synced{false};
	unsigned _count{0};
	uint8_t _buf[Size] {};
};
