/*
 * Median of the last WINDOW samples: a ring buffer and a sort of a copy on demand.
 *
 * The buffer starts as WINDOW zeros (value-initialised T). median() costs an insertion sort of
 * WINDOW elements on the stack, meant for the small windows in use (5, 7, 9); the buffer itself is
 * never reordered. No allocation; any calling context.
 */
#pragma once

#include <stdint.h>

namespace math
{

template<typename T, int WINDOW>
class MedianFilter
{
public:
	static_assert(WINDOW >= 1, "window must hold a sample");
	static_assert(WINDOW <= 255, "the write position is 8 bits");

	MedianFilter() = default;

	void insert(const T &sample)
	{
		_buffer[_head] = sample;
		_head = static_cast<uint8_t>((_head + 1) % WINDOW);
	}

	/* Element WINDOW/2 of the buffer sorted in ascending order (the middle one for odd WINDOW). */
	T median() const
	{
		T sorted[WINDOW];

		for (int i = 0; i < WINDOW; i++) {
			sorted[i] = _buffer[i];
		}

		// Insertion sort: an element moves left past every neighbour that is greater than it.
		for (int i = 1; i < WINDOW; i++) {
			const T value = sorted[i];
			int j = i - 1;

			while ((j >= 0) && (sorted[j] > value)) {
				sorted[j + 1] = sorted[j];
				j--;
			}

			sorted[j + 1] = value;
		}

		return sorted[WINDOW / 2];
	}

private:
	T _buffer[WINDOW] {};
	uint8_t _head{0};
};

} // namespace math
