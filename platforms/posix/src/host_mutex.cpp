#include <vyr/host_mutex.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vyr
{
namespace
{
// Most holds last a few hundred instructions: a thread that finds the lock held looks on for
// about that long before it sleeps.
constexpr int kSpins = 100;

void futex(std::atomic<uint32_t> *word, int op, uint32_t value)
{
	syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}
} // namespace

void HostMutex::lock_contended()
{
	for (int i = 0; i < kSpins; i++) {
		if (_word.load(std::memory_order_relaxed) == kFree && try_lock()) {
			return;
		}

#if defined(__x86_64__) || defined(__i386__)
		__builtin_ia32_pause();
#endif
	}

	// Marked as waited for from here on, so that the holder's release wakes a sleeper.
	while (_word.exchange(kWaited, std::memory_order_acquire) != kFree) {
		futex(&_word, FUTEX_WAIT, kWaited);
	}
}

void HostMutex::wake_one()
{
	futex(&_word, FUTEX_WAKE, 1);
}

} // namespace vyr
