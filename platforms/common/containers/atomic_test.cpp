#include <vyr_common/atomic.h>

#include <gtest/gtest.h>

#include <limits>
#include <stdint.h>
#include <thread>
#include <vector>

// The chip's word is 32 bits: wider values take the masked path, narrower ones and pointers the
// processor's own atomics.
static_assert(vyr::atomic<bool>::is_native, "");
static_assert(vyr::atomic<uint8_t>::is_native, "");
static_assert(vyr::atomic<int16_t>::is_native, "");
static_assert(vyr::atomic<uint32_t>::is_native, "");
static_assert(vyr::atomic<float>::is_native, "");
static_assert(vyr::atomic<int *>::is_native, "");
static_assert(!vyr::atomic<uint64_t>::is_native, "");
static_assert(!vyr::atomic<int64_t>::is_native, "");
static_assert(!vyr::atomic<double>::is_native, "");

template<class T>
class AtomicInteger : public ::testing::Test {};

using IntegerTypes = ::testing::Types<uint8_t, int16_t, uint32_t, int32_t, uint64_t, int64_t>;
TYPED_TEST_SUITE(AtomicInteger, IntegerTypes);

TYPED_TEST(AtomicInteger, OperationsReturnThePreviousValueAndWrap)
{
	using T = TypeParam;
	using L = std::numeric_limits<T>;
	vyr::atomic<T> a;
	EXPECT_EQ(a.load(), T(0));

	a.store(T(5));
	EXPECT_EQ(a.load(), T(5));
	EXPECT_EQ(a.exchange(T(9)), T(5));
	EXPECT_EQ(a.load(), T(9));

	struct Case {
		const char *name;
		T start;
		T (vyr::atomic<T>::*op)(T);
		T operand;
		T after;
	};
	const Case cases[] = {
		{"add", T(1), &vyr::atomic<T>::fetch_add, T(2), T(3)},
		{"add wraps at the top", L::max(), &vyr::atomic<T>::fetch_add, T(1), L::min()},
		{"sub", T(7), &vyr::atomic<T>::fetch_sub, T(2), T(5)},
		{"sub wraps at the bottom", L::min(), &vyr::atomic<T>::fetch_sub, T(1), L::max()},
		{"and", T(0x6c), &vyr::atomic<T>::fetch_and, T(0x3a), T(0x28)},
		{"or", T(0x44), &vyr::atomic<T>::fetch_or, T(0x11), T(0x55)},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vyr::atomic<T> x{c.start};
		EXPECT_EQ((x.*c.op)(c.operand), c.start);
		EXPECT_EQ(x.load(), c.after);
	}
}

TYPED_TEST(AtomicInteger, CompareExchangeStoresOnlyOnAMatchAndReportsTheCurrentValue)
{
	using T = TypeParam;
	vyr::atomic<T> a{T(10)};

	T expected = T(11);
	EXPECT_FALSE(a.compare_exchange(&expected, T(20)));
	EXPECT_EQ(expected, T(10)); // the current value comes back
	EXPECT_EQ(a.load(), T(10));

	EXPECT_TRUE(a.compare_exchange(&expected, T(20)));
	EXPECT_EQ(a.load(), T(20));
}

TEST(Atomic, PointersAndFloatingPointRoundTrip)
{
	int x = 0, y = 0;
	vyr::atomic<int *> p{&x};
	EXPECT_EQ(p.exchange(&y), &x);
	int *expected = &x;
	EXPECT_FALSE(p.compare_exchange(&expected, nullptr));
	EXPECT_EQ(expected, &y);
	EXPECT_TRUE(p.compare_exchange(&expected, nullptr));
	EXPECT_EQ(p.load(), nullptr);

	vyr::atomic<double> d{1.5};
	EXPECT_EQ(d.exchange(-2.25), 1.5); // exact: the bits are only moved
	EXPECT_EQ(d.load(), -2.25);

	vyr::atomic<bool> flag{true};
	flag.store(false);
	EXPECT_FALSE(flag.load());
}

// A 64-bit value whose halves must always match: any mix of two stores shows as a mismatch.
TEST(Atomic, NoReaderEverSeesATornSixtyFourBitValue)
{
	constexpr int kWriters = 2;
	constexpr int kReaders = 2;
	constexpr uint64_t kStores = 100000;
	vyr::atomic<uint64_t> value{0};
	std::atomic<uint64_t> torn{0};
	std::atomic<int> writers_left{kWriters};
	std::vector<std::thread> threads;

	for (int w = 0; w < kWriters; w++) {
		threads.emplace_back([&, w] {
			for (uint64_t i = 0; i < kStores; i++) {
				// different bit patterns from each writer, changing in both halves
				const uint64_t x = (i * 0x9e3779b1u + static_cast<uint64_t>(w) * 0x7f4a7c15u) & 0xffffffffu;
				const uint64_t v = x | (x << 32);

				if (i % 2 == 0) {
					value.store(v);

				} else {
					const uint64_t old = value.exchange(v);

					if ((old >> 32) != (old & 0xffffffffu)) { torn++; }
				}
			}

			writers_left--;
		});
	}

	for (int r = 0; r < kReaders; r++) {
		threads.emplace_back([&] {
			while (writers_left.load() > 0) {
				const uint64_t v = value.load();

				if ((v >> 32) != (v & 0xffffffffu)) { torn++; }
			}
		});
	}

	for (auto &t : threads) { t.join(); }

	EXPECT_EQ(torn.load(), 0u);
}

template<class T>
class AtomicCounter : public ::testing::Test {};

using CounterTypes = ::testing::Types<uint32_t, uint64_t>;
TYPED_TEST_SUITE(AtomicCounter, CounterTypes);

// Read-modify-write from several threads: a lost update shows as a wrong total. The 64-bit
// counter starts just below a carry into the upper word.
TYPED_TEST(AtomicCounter, ConcurrentReadModifyWriteLosesNoUpdate)
{
	using T = TypeParam;
	constexpr int kThreads = 4;
	constexpr int kRounds = 20000;
	const T start = sizeof(T) == 8 ? T(0xfffffff0u) : T(1000);

	vyr::atomic<T> counter{start};
	vyr::atomic<T> cas_counter{start};
	std::vector<std::thread> threads;

	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([&] {
			for (int i = 0; i < kRounds; i++) {
				counter.fetch_add(T(3));
				counter.fetch_sub(T(1));

				T seen = cas_counter.load();

				while (!cas_counter.compare_exchange(&seen, T(seen + 1))) {
				}
			}
		});
	}

	for (auto &t : threads) { t.join(); }

	EXPECT_EQ(counter.load(), T(start + T(2 * kThreads * kRounds)));
	EXPECT_EQ(cas_counter.load(), T(start + T(kThreads * kRounds)));
}

// Each thread toggles its own bits, in both halves, with fetch_or / fetch_and on one shared word.
TEST(Atomic, ConcurrentBitOperationsOnSixtyFourBitsKeepEveryThreadsBits)
{
	constexpr int kThreads = 4;
	constexpr int kRounds = 20000;
	vyr::atomic<uint64_t> word{0};
	std::vector<std::thread> threads;

	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([&, t] {
			const uint64_t mine = (1ull << t) | (1ull << (40 + t));
			const uint64_t keep = 1ull << (8 + t); // set once, must survive the others' and-masks

			word.fetch_or(keep);

			for (int i = 0; i < kRounds; i++) {
				word.fetch_or(mine);
				word.fetch_and(~mine);
			}

			word.fetch_or(mine & (1ull << (40 + t)));
		});
	}

	for (auto &t : threads) { t.join(); }

	EXPECT_EQ(word.load(), 0x0000'0f00'0000'0f00ull);
}
