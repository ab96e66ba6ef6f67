/*
 * Time values of the DroneCAN library, in microseconds. Monotonic time never jumps (it starts
 * near 0 at boot); UTC time is the network's shared clock, steered by time synchronisation (0 =
 * not set). The two are different types so that one cannot be passed for the other.
 */
#pragma once

#include <stdint.h>

namespace uavcan
{

template<typename Tag>
struct Duration {
	int64_t usec{0};

	static constexpr Duration fromUSec(int64_t us) { return Duration{us}; }
	static constexpr Duration fromMSec(int64_t ms) { return Duration{ms * 1000}; }

	constexpr Duration operator+(Duration o) const { return Duration{usec + o.usec}; }
	constexpr Duration operator-(Duration o) const { return Duration{usec - o.usec}; }
	constexpr Duration operator-() const { return Duration{-usec}; }
	constexpr bool operator<(Duration o) const { return usec < o.usec; }
	constexpr bool operator>(Duration o) const { return usec > o.usec; }
	constexpr bool operator<=(Duration o) const { return usec <= o.usec; }
	constexpr bool operator>=(Duration o) const { return usec >= o.usec; }
	constexpr bool operator==(Duration o) const { return usec == o.usec; }
	constexpr bool operator!=(Duration o) const { return usec != o.usec; }
};

template<typename Tag>
struct TimePoint {
	uint64_t usec{0};

	static constexpr TimePoint fromUSec(uint64_t us) { return TimePoint{us}; }
	constexpr bool isZero() const { return usec == 0; }

	constexpr TimePoint operator+(Duration<Tag> d) const { return TimePoint{usec + uint64_t(d.usec)}; }
	constexpr TimePoint operator-(Duration<Tag> d) const { return TimePoint{usec - uint64_t(d.usec)}; }
	constexpr Duration<Tag> operator-(TimePoint o) const { return Duration<Tag> {int64_t(usec - o.usec)}; }
	constexpr bool operator<(TimePoint o) const { return usec < o.usec; }
	constexpr bool operator>(TimePoint o) const { return usec > o.usec; }
	constexpr bool operator<=(TimePoint o) const { return usec <= o.usec; }
	constexpr bool operator>=(TimePoint o) const { return usec >= o.usec; }
	constexpr bool operator==(TimePoint o) const { return usec == o.usec; }
	constexpr bool operator!=(TimePoint o) const { return usec != o.usec; }
};

struct MonotonicTag {};
struct UtcTag {};

using MonotonicDuration = Duration<MonotonicTag>;
using MonotonicTime = TimePoint<MonotonicTag>;
using UtcDuration = Duration<UtcTag>;
using UtcTime = TimePoint<UtcTag>;

} // namespace uavcan
