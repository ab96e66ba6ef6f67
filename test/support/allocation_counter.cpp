/*
 * The global operator new of a test program, counting the allocations of one watched thread
 * (see allocation_counter.h), and refusing the nothrow allocations of one size. Every form of new
 * ends in malloc and every delete in free, as the default ones do.
 */
#include "allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace
{

std::atomic<bool> watching{false};
std::atomic<pthread_t> watched{};
std::atomic<uint64_t> count{0};
std::atomic<std::size_t> refused_size{0};

void *allocate(std::size_t size)
{
	if (watching.load(std::memory_order_acquire) && pthread_equal(pthread_self(), watched.load())) {
		count.fetch_add(1);
	}

	void *p = std::malloc(size == 0 ? 1 : size);

	if (p == nullptr) {
		std::abort(); // the firmware is built without exceptions
	}

	return p;
}

void *allocate_nothrow(std::size_t size)
{
	const std::size_t refused = refused_size.load();
	return (refused != 0 && size == refused) ? nullptr : allocate(size);
}

} // namespace

namespace vyr_test
{

void allocation_counter_watch(pthread_t thread)
{
	watched.store(thread);
	count.store(0);
	watching.store(true, std::memory_order_release);
}

void allocation_counter_stop()
{
	watching.store(false, std::memory_order_release);
}

uint64_t allocation_counter_count()
{
	return count.load();
}

void allocation_refuse_nothrow(size_t size)
{
	refused_size.store(size);
}

} // namespace vyr_test

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return allocate_nothrow(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return allocate_nothrow(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
