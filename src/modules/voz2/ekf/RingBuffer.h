/*
 * RingBuffer: a fixed ring of samples for the filter's delayed time horizon.
 *
 * Samples go in at the head (the newest) and are taken from the tail side (the oldest). Once
 * full, a push overwrites the oldest sample. The array is allocated when the owner sizes the
 * ring (at start, never in a loop); indexes are 8 bits, so a ring holds at most 255 samples.
 * T needs a member `time_us` (uint64) and a default value that an empty slot takes.
 *
 * Not thread-safe: one owner thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

template<typename T>
class RingBuffer
{
public:
	static constexpr size_t kMaxLength = 255;

	// Samples older than this many microseconds before the requested time are never taken.
	static constexpr uint64_t kMaxPopAge_us = 100000;

	explicit RingBuffer(size_t size) { allocate(size); }
	RingBuffer() = default;
	~RingBuffer() { delete[] _buffer; }

	RingBuffer(const RingBuffer &) = delete;
	RingBuffer &operator=(const RingBuffer &) = delete;

	/*
	 * Gives the ring `size` default samples and empties it. A ring that already has that size is
	 * kept as it is (true). A size of 0 or above 255 is refused (false) and the old ring stays.
	 * When the allocation fails the ring has no storage (false; valid() is false).
	 */
	bool allocate(size_t size)
	{
		if (size == 0 || size > kMaxLength) {
			return false;
		}

		if (_buffer != nullptr && _size == size) {
			return true;
		}

		delete[] _buffer;
		_buffer = new (std::nothrow) T[size] {};

		if (_buffer == nullptr) {
			_size = 0;
			_head = _tail = 0;
			_first_write = true;
			return false;
		}

		_size = static_cast<uint8_t>(size);
		_head = _tail = 0;
		_first_write = true;
		return true;
	}

	/* Every slot to the default sample; the ring is empty. */
	void reset()
	{
		for (uint8_t i = 0; i < _size; i++) {
			_buffer[i] = T{};
		}

		_head = _tail = 0;
		_first_write = true;
	}

	bool valid() const { return _buffer != nullptr; }

	/* Copies the sample in as the newest; overwrites the oldest when full. */
	void push(const T &sample)
	{
		if (_buffer == nullptr) {
			return;
		}

		const uint8_t head_new = _first_write ? _head : static_cast<uint8_t>((_head + 1) % _size);
		_buffer[head_new] = sample;
		_head = head_new;

		if (_head == _tail && !_first_write) {
			_tail = static_cast<uint8_t>((_tail + 1) % _size);
		}

		_first_write = false;
	}

	/*
	 * Takes the newest sample whose time is at most `timestamp` and at most 0.1 s older: it is
	 * copied to `sample`, its slot's time is cleared, and it and every older sample are consumed.
	 * Returns false (and changes nothing) when no sample qualifies.
	 */
	bool pop_first_older_than(const uint64_t &timestamp, T *sample)
	{
		if (_buffer == nullptr || _first_write) {
			return false;
		}

		for (uint8_t i = 0; i < _size; i++) {
			const uint8_t index = static_cast<uint8_t>((_head + _size - i) % _size);
			T &candidate = _buffer[index];

			if (timestamp >= candidate.time_us && timestamp < candidate.time_us + kMaxPopAge_us) {
				*sample = candidate;

				if (index == _head) {
					_tail = _head;
					_first_write = true;

				} else {
					_tail = static_cast<uint8_t>((index + 1) % _size);
				}

				candidate.time_us = 0;
				return true;
			}

			if (index == _tail) {
				// the oldest sample: nothing older to look at
				return false;
			}
		}

		return false;
	}

	uint8_t get_length() const { return _size; }

	/* Number of samples held (0 when empty). */
	int entries() const
	{
		if (_buffer == nullptr || _first_write) {
			return 0;
		}

		return (_head + _size - _tail) % _size + 1;
	}

	const T &get_newest() const { return _buffer[_head]; }
	const T &get_oldest() const { return _buffer[_tail]; }
	uint8_t get_oldest_index() const { return _tail; }
	uint8_t get_newest_index() const { return _head; }

	/* The slot at `index` (0 .. length - 1) of the array, whatever its age. */
	T &operator[](uint8_t index) { return _buffer[index]; }
	const T &operator[](uint8_t index) const { return _buffer[index]; }

private:
	T *_buffer{nullptr};
	uint8_t _head{0};
	uint8_t _tail{0};
	uint8_t _size{0};
	bool _first_write{true};
};
