/*
 * Bytes move between the caller and a circular array through two indexes: pushes advance the write
 * index, pops and drops the read index. The fill level is worked out from both on each call
 * instead of being stored. A copy that reaches the end of the array is split in two.
 */
#include "Ringbuffer.hpp"

#include <string.h>

#include <new>

bool Ringbuffer::allocate(size_t buffer_size)
{
	deallocate();

	if (buffer_size == 0) {
		return false;
	}

	_ringbuffer = new (std::nothrow) uint8_t[buffer_size];

	if (_ringbuffer == nullptr) {
		return false;
	}

	_size = buffer_size;
	return true;
}

void Ringbuffer::deallocate()
{
	delete[] _ringbuffer;
	_ringbuffer = nullptr;
	_size = 0;
	_start = 0;
	_end = 0;
}

size_t Ringbuffer::space_used() const
{
	if (_ringbuffer == nullptr) {
		return 0;
	}

	// With size 16, start 14 and end 3 the stored bytes wrap: 16 - 14 + 3 = 5.
	return (_end >= _start) ? _end - _start : _size - _start + _end;
}

size_t Ringbuffer::space_available() const
{
	if (_ringbuffer == nullptr) {
		return 0;
	}

	return _size - 1 - space_used();
}

bool Ringbuffer::push_back(const uint8_t *buf, size_t buf_len)
{
	if (buf == nullptr || buf_len == 0 || buf_len > space_available()) {
		return false;
	}

	// Up to the end of the buffer, then the rest from its start.
	const size_t first = (buf_len < _size - _end) ? buf_len : _size - _end;
	memcpy(_ringbuffer + _end, buf, first);

	if (buf_len > first) {
		memcpy(_ringbuffer, buf + first, buf_len - first);
	}

	_end = (_end + buf_len) % _size;
	return true;
}

size_t Ringbuffer::pop_front(uint8_t *buf, size_t buf_max_len)
{
	if (buf == nullptr) {
		return 0;
	}

	const size_t used = space_used();
	const size_t len = (buf_max_len < used) ? buf_max_len : used;

	// Also catches the unallocated case, where _size is 0 and the modulo below would divide by
	// zero.
	if (len == 0) {
		return 0;
	}

	const size_t first = (len < _size - _start) ? len : _size - _start;
	memcpy(buf, _ringbuffer + _start, first);

	if (len > first) {
		memcpy(buf + first, _ringbuffer, len - first);
	}

	_start = (_start + len) % _size;
	return len;
}

size_t Ringbuffer::drop_front(size_t len)
{
	const size_t used = space_used();
	const size_t dropped = (len < used) ? len : used;

	if (dropped > 0) {
		_start = (_start + dropped) % _size;
	}

	return dropped;
}
