/*
 * A lock for the host stand-in's own short sections (the interrupt mask, a model's registers).
 *
 * Taking it when free is one atomic compare-exchange and giving it back one atomic decrement, with
 * no system call; a thread that finds it held spins for a moment and then sleeps in the kernel
 * until the holder gives it back (only then does the holder's release make a system call). Not
 * recursive and without an owner: callers keep their own bookkeeping. Any thread; host code only.
 */
#pragma once

#include <atomic>
#include <stdint.h>

namespace vyr
{

class HostMutex
{
public:
	HostMutex() = default;
	HostMutex(const HostMutex &) = delete;
	HostMutex &operator=(const HostMutex &) = delete;

	void lock()
	{
		uint32_t expected = kFree;

		if (!_word.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
			lock_contended();
		}
	}

	bool try_lock()
	{
		uint32_t expected = kFree;
		return _word.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
	}

	void unlock()
	{
		if (release()) {
			wake_one();
		}
	}

	/* unlock() in two halves, for a caller that keeps the wake-up off its common path: gives the
	 * lock back and tells whether a thread may sleep on it; the caller then calls wake_waiter(). */
	bool release()
	{
		// One atomic decrement: held becomes free, and the common case ends there. Held and waited
		// for becomes held; it is freed by the store below, and a sleeper woken after it marks
		// the lock as waited for again when it takes it (lock_contended()), so no later waiter is
		// forgotten.
		if (_word.fetch_sub(1, std::memory_order_release) == kHeld) {
			return false;
		}

		_word.store(kFree, std::memory_order_release);
		return true;
	}

	void wake_waiter() { wake_one(); }

private:
	static constexpr uint32_t kFree = 0;
	static constexpr uint32_t kHeld = 1;
	static constexpr uint32_t kWaited = 2; // held, and a thread may sleep on it

	__attribute__((cold)) void lock_contended();
	__attribute__((cold)) void wake_one();

	std::atomic<uint32_t> _word{kFree};
};

} // namespace vyr
