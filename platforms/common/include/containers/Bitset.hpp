/*
 * Fixed-size set of N bits in ceil(N/8) bytes: bit i lives in byte i/8 at bit position i%8.
 * No locking and no range checks (positions are below N by construction); see
 * vyr::AtomicBitset for a set shared between threads.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vyr
{

template<size_t N>
class Bitset
{
	static_assert(N > 0, "a bit set needs at least one bit");

public:
	/* Number of bits that are set. */
	size_t count() const
	{
		size_t n = 0;

		for (uint8_t byte : _data) {
			n += static_cast<size_t>(__builtin_popcount(byte));
		}

		return n;
	}

	static constexpr size_t size() { return N; }

	bool operator[](size_t position) const
	{
		return (_data[position / 8] & mask(position)) != 0;
	}

	void set(size_t position, bool value = true)
	{
		if (value) {
			_data[position / 8] |= mask(position);

		} else {
			_data[position / 8] &= static_cast<uint8_t>(~mask(position));
		}
	}

private:
	static constexpr uint8_t mask(size_t position) { return static_cast<uint8_t>(1u << (position % 8)); }

	uint8_t _data[(N + 7) / 8] {};
};

} // namespace vyr
