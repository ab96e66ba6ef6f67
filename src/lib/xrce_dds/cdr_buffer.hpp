/*
 * CdrBuffer: classic CDR encoding and decoding into a caller's byte range.
 *
 * Every primitive is aligned to its own size (1, 2, 4 or 8 bytes) counted from the buffer's
 * origin, the first byte of the range, which is where the encoded item starts (a topic sample,
 * an XRCE message, a binary representation blob). Skipped alignment bytes are left as they are
 * when writing (callers that need defined bytes zero the range first) and ignored when reading.
 * Multi-byte values are little-endian unless the buffer is switched to big-endian.
 *
 * A write or read that does not fit sets the error flag and leaves the position unchanged; every
 * later call fails too, so a caller may check once at the end. No allocation; not locked.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace xrce
{

class CdrBuffer
{
public:
	CdrBuffer(uint8_t *data, size_t size) : _origin(data), _pos(data), _end(data + size) {}

	// A buffer whose alignment origin lies before data (data - origin_offset).
	CdrBuffer(uint8_t *data, size_t size, size_t origin_offset) : _origin(data - origin_offset), _pos(data),
		_end(data + size) {}

	bool error() const { return _error; }
	// Bytes from the origin to the current position.
	size_t offset() const { return static_cast<size_t>(_pos - _origin); }
	size_t remaining() const { return static_cast<size_t>(_end - _pos); }
	uint8_t *position() const { return _pos; }
	void set_big_endian(bool big) { _big_endian = big; }

	// Moves to the next multiple of `alignment` from the origin. false (error set) past the end.
	bool align(size_t alignment)
	{
		const size_t pad = (alignment - offset() % alignment) % alignment;
		return skip(pad);
	}

	bool skip(size_t count)
	{
		if (_error || remaining() < count) {
			_error = true;
			return false;
		}

		_pos += count;
		return true;
	}

	template<typename T>
	bool put(T value)
	{
		static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8, "primitive");
		uint8_t *const before = _pos;

		if (!align(sizeof(T)) || !fits(sizeof(T))) {
			_pos = before;
			return false;
		}

		uint64_t bits = 0;
		memcpy(&bits, &value, sizeof(T));

		for (size_t i = 0; i < sizeof(T); i++) {
			const size_t shift = 8 * (_big_endian ? sizeof(T) - 1 - i : i);
			_pos[i] = static_cast<uint8_t>(bits >> shift);
		}

		_pos += sizeof(T);
		return true;
	}

	bool put(bool value) { return put(static_cast<uint8_t>(value ? 1 : 0)); }

	template<typename T>
	bool get(T &value)
	{
		static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8, "primitive");
		uint8_t *const before = _pos;

		if (!align(sizeof(T)) || !fits(sizeof(T))) {
			_pos = before;
			return false;
		}

		uint64_t bits = 0;

		for (size_t i = 0; i < sizeof(T); i++) {
			const size_t shift = 8 * (_big_endian ? sizeof(T) - 1 - i : i);
			bits |= static_cast<uint64_t>(_pos[i]) << shift;
		}

		memcpy(&value, &bits, sizeof(T));
		_pos += sizeof(T);
		return true;
	}

	// A CDR bool is one byte; any non-zero byte reads as true.
	bool get(bool &value)
	{
		uint8_t byte = 0;
		const bool ok = get(byte);
		value = ok && byte != 0;
		return ok;
	}

	// Fixed arrays: the elements only, the first one aligned.
	template<typename T>
	bool put_array(const T *values, size_t count)
	{
		for (size_t i = 0; i < count; i++) {
			if (!put(values[i])) {
				return false;
			}
		}

		return true;
	}

	template<typename T>
	bool get_array(T *values, size_t count)
	{
		for (size_t i = 0; i < count; i++) {
			if (!get(values[i])) {
				return false;
			}
		}

		return true;
	}

	// Raw bytes, no alignment.
	bool put_bytes(const void *data, size_t count)
	{
		if (!fits(count)) {
			return false;
		}

		memcpy(_pos, data, count);
		_pos += count;
		return true;
	}

	bool get_bytes(void *data, size_t count)
	{
		if (!fits(count)) {
			return false;
		}

		memcpy(data, _pos, count);
		_pos += count;
		return true;
	}

	// A CDR string: uint32 length counting the terminator, the characters, the terminator.
	bool put_string(const char *text)
	{
		const size_t length = strlen(text) + 1;
		uint8_t *const before = _pos;

		if (!put(static_cast<uint32_t>(length)) || !put_bytes(text, length)) {
			_pos = before;
			_error = true;
			return false;
		}

		return true;
	}

private:
	bool fits(size_t count)
	{
		if (_error || remaining() < count) {
			_error = true;
			return false;
		}

		return true;
	}

	uint8_t *_origin;
	uint8_t *_pos;
	uint8_t *_end;
	bool _error{false};
	bool _big_endian{false};
};

} // namespace xrce
