/*
 * Bytes a serial device model has sent and the port has not taken yet, with one mark where the
 * device changes its rate (everything before the mark went out at the old rate).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace vyr
{
namespace sim
{

template<size_t Capacity>
class ByteQueue
{
public:
	size_t size() const { return _len; }
	bool empty() const { return _len == 0; }
	void clear() { _len = 0; _mark = kNoMark; }

	/* Appends what fits; a device's line buffer loses the rest. */
	void push(const void *data, size_t len)
	{
		const size_t room = Capacity - _len;
		const size_t n = len < room ? len : room;

		if (n == 0) {
			return;
		}

		memcpy(_bytes + _len, data, n);
		_len += n;
	}

	/* Marks the current end: the rate change happens after the bytes queued so far. */
	void mark() { _mark = _len; }
	bool has_mark() const { return _mark != kNoMark; }

	/* Takes at most size bytes, never past the mark; reached is set when the take ended at it
	 * (the mark is then cleared). */
	size_t take(uint8_t *out, size_t size, bool &reached)
	{
		const size_t limit = _mark != kNoMark ? _mark : _len;
		const size_t n = limit < size ? limit : size;
		memcpy(out, _bytes, n);
		memmove(_bytes, _bytes + n, _len - n);
		_len -= n;
		reached = false;

		if (_mark != kNoMark) {
			_mark -= n;

			if (_mark == 0) {
				_mark = kNoMark;
				reached = true;
			}
		}

		return n;
	}

private:
	static constexpr size_t kNoMark = SIZE_MAX;
	uint8_t _bytes[Capacity];
	size_t _len{0};
	size_t _mark{kNoMark};
};

} // namespace sim
} // namespace vyr
