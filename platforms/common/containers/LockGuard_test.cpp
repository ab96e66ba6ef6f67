/*
 * Checks that the guard holds its mutex until the scope ends, by trying the lock from a second
 * thread.
 */
#include <containers/LockGuard.hpp>

#include <gtest/gtest.h>

#include <errno.h>
#include <thread>

namespace
{
int trylock_from_other_thread(vyr_mutex_t &m)
{
	int r = 0;
	std::thread other([&] {
		r = vyr_mutex_trylock(&m);

		// A successful probe must release the mutex again before its thread ends.
		if (r == 0) { vyr_mutex_unlock(&m); }
	});
	other.join();
	return r;
}
} // namespace

TEST(LockGuard, HoldsTheMutexForItsScope)
{
	vyr_mutex_t m;
	ASSERT_EQ(vyr_mutex_init(&m), 0);

	{
		LockGuard lg{m};
		EXPECT_EQ(trylock_from_other_thread(m), -EBUSY);
	}

	EXPECT_EQ(trylock_from_other_thread(m), 0);
	vyr_mutex_destroy(&m);
}
