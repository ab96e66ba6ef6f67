/*
 * vyr::AtomicBitset<N>: N bits in 32-bit atomic words, set and read by several threads (and
 * interrupt handlers) without a lock. Each set is one atomic read-modify-write of its word, so
 * concurrent changes of different bits of one word are never lost. count() reads word by word:
 * it is exact only while nobody changes the set.
 */
#pragma once

#include "atomic.h"

#include <stddef.h>
#include <stdint.h>

namespace vyr
{

template<size_t N>
class AtomicBitset
{
	static_assert(N > 0, "a bit set needs at least one bit");

public:
	constexpr AtomicBitset() = default;

	/* Number of bits that are set. */
	size_t count() const
	{
		size_t n = 0;

		for (const auto &word : _data) {
			n += static_cast<size_t>(__builtin_popcount(word.load()));
		}

		return n;
	}

	static constexpr size_t size() { return N; }

	/* The state of bit position; position < N. */
	bool operator[](size_t position) const
	{
		return (_data[position / BITS_PER_WORD].load() & mask(position)) != 0;
	}

	/* Sets or clears bit position; position < N. */
	void set(size_t position, bool value = true)
	{
		if (value) {
			_data[position / BITS_PER_WORD].fetch_or(mask(position));

		} else {
			_data[position / BITS_PER_WORD].fetch_and(~mask(position));
		}
	}

private:
	static constexpr size_t BITS_PER_WORD = 32;
	static constexpr uint32_t mask(size_t position) { return 1u << (position % BITS_PER_WORD); }

	atomic<uint32_t> _data[(N + BITS_PER_WORD - 1) / BITS_PER_WORD];
};

} // namespace vyr
