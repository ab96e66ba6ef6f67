/*
 * vyr::atomic<T>: one value that threads and interrupt handlers share.
 *
 * The processor is a 32-bit core: values of up to 32 bits and pointers are handled with its own
 * atomic instructions (lock-free, callable from interrupt handlers). It cannot load or store 64
 * bits in one go, so every operation on a wider value runs with interrupts masked (the critical
 * section of vyr/irq.h); no reader, thread or handler, ever sees half of an old and half of a new
 * 64-bit value. Such an operation costs a critical-section enter/leave pair.
 *
 * All operations are sequentially consistent. T is trivially copyable; the fetch_ operations are
 * for integer types (they wrap around like unsigned arithmetic).
 */
#pragma once

#include <vyr/irq.h>

#include <stdint.h>
#include <type_traits>

namespace vyr
{

template<class T>
class atomic
{
	static_assert(std::is_trivially_copyable<T>::value, "vyr::atomic holds trivially copyable values");

public:
	// Values the processor reads and writes in one access.
	static constexpr bool is_native = sizeof(T) <= sizeof(uint32_t) || std::is_pointer<T>::value;
	static_assert(!is_native || (sizeof(T) & (sizeof(T) - 1)) == 0,
		      "a value of 3 bytes cannot be accessed in one go; make it 4");

	constexpr atomic() : _value{} {}
	constexpr explicit atomic(T value) : _value(value) {}

	atomic(const atomic &) = delete;
	atomic &operator=(const atomic &) = delete;

	T load() const
	{
		if constexpr (is_native) {
			T ret;
			__atomic_load(&_value, &ret, __ATOMIC_SEQ_CST);
			return ret;

		} else {
			IrqGuard irq;
			return _value;
		}
	}

	void store(T value)
	{
		if constexpr (is_native) {
			__atomic_store(&_value, &value, __ATOMIC_SEQ_CST);

		} else {
			IrqGuard irq;
			_value = value;
		}
	}

	/* Stores value and returns the previous one. */
	T exchange(T value)
	{
		if constexpr (is_native) {
			T ret;
			__atomic_exchange(&_value, &value, &ret, __ATOMIC_SEQ_CST);
			return ret;

		} else {
			IrqGuard irq;
			const T ret = _value;
			_value = value;
			return ret;
		}
	}

	/*
	 * When the value equals *expected, stores desired and returns true; otherwise writes the
	 * current value into *expected and returns false. Values are compared bit for bit.
	 */
	bool compare_exchange(T *expected, T desired)
	{
		if constexpr (is_native) {
			return __atomic_compare_exchange(&_value, expected, &desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);

		} else {
			IrqGuard irq;

			if (__builtin_memcmp(&_value, expected, sizeof(T)) == 0) {
				_value = desired;
				return true;
			}

			*expected = _value;
			return false;
		}
	}

	/* Each returns the value before the operation. */
	T fetch_add(T operand) { return fetch_op<Op::add>(operand); }
	T fetch_sub(T operand) { return fetch_op<Op::sub>(operand); }
	T fetch_and(T operand) { return fetch_op<Op::band>(operand); }
	T fetch_or(T operand) { return fetch_op<Op::bor>(operand); }

private:
	enum class Op { add, sub, band, bor };

	template<Op op>
	T fetch_op(T operand)
	{
		static_assert(std::is_integral<T>::value && !std::is_same<T, bool>::value,
			      "fetch operations are for integer types");

		if constexpr (is_native) {
			if constexpr (op == Op::add) {
				return __atomic_fetch_add(&_value, operand, __ATOMIC_SEQ_CST);

			} else if constexpr (op == Op::sub) {
				return __atomic_fetch_sub(&_value, operand, __ATOMIC_SEQ_CST);

			} else if constexpr (op == Op::band) {
				return __atomic_fetch_and(&_value, operand, __ATOMIC_SEQ_CST);

			} else {
				return __atomic_fetch_or(&_value, operand, __ATOMIC_SEQ_CST);
			}

		} else {
			// Computed on the unsigned type so that signed values wrap instead of overflowing.
			using U = typename std::make_unsigned<T>::type;
			IrqGuard irq;
			const T old = _value;
			const U a = static_cast<U>(old);
			const U b = static_cast<U>(operand);
			U result = 0;

			if constexpr (op == Op::add) {
				result = static_cast<U>(a + b);

			} else if constexpr (op == Op::sub) {
				result = static_cast<U>(a - b);

			} else if constexpr (op == Op::band) {
				result = static_cast<U>(a & b);

			} else {
				result = static_cast<U>(a | b);
			}

			_value = static_cast<T>(result);
			return old;
		}
	}

	// A native value is aligned to its size so that it never straddles two words.
	alignas(is_native ? sizeof(T) : alignof(T)) T _value;
};

} // namespace vyr
