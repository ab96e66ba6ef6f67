/*
 * The model pump's own thread against a switch to the test clock: a round of the thread's that
 * read the real clock and is overtaken by the switch must fire nothing. Firing there would run the
 * model's interrupt beside the test's advances and with a real time ahead of the test clock's.
 */
#include <vyr/clock.h>
#include <vyr/model_pump.h>

#include <gtest/gtest.h>
#include <support/wait_for.h>

#include <atomic>

namespace
{

// A model whose first event is due at once and whose second round holds the thread, after it
// has read the real clock, until the test lets it go.
struct HeldModel {
	std::atomic<int> real_rounds{0};
	std::atomic<bool> holding{false};
	std::atomic<bool> let_go{false};
	std::atomic<int> fired_on_real{0};
	std::atomic<int> fired_on_test{0};

	static uint64_t next_event_us(void *ctx)
	{
		HeldModel *m = static_cast<HeldModel *>(ctx);

		if (vyr_clock_is_test()) {
			return UINT64_MAX; // the advances' question: nothing for them
		}

		const int round = ++m->real_rounds;

		if (round == 2) {
			m->holding = true;
			vyr_test::wait_for([m] { return m->let_go.load(); }, 10000);
		}

		return round <= 2 ? 0 : UINT64_MAX;
	}

	static void fire(void *ctx, uint64_t)
	{
		HeldModel *m = static_cast<HeldModel *>(ctx);
		(vyr_clock_is_test() ? m->fired_on_test : m->fired_on_real)++;
	}
};

TEST(ModelPump, RoundOvertakenBySwitchToTheTestClockFiresNothing)
{
	ASSERT_FALSE(vyr_clock_is_test());
	HeldModel model;
	vyr::ModelPump pump({HeldModel::next_event_us, HeldModel::fire, &model, "held"});
	pump.start();

	// The first round fires on the real clock; the second has read the clock and waits.
	ASSERT_TRUE(vyr_test::wait_for([&] { return model.holding.load(); }, 10000));
	EXPECT_EQ(model.fired_on_real.load(), 1);

	vyr_test_clock_enable(1000);
	model.let_go = true;
	pump.stop(); // the thread has finished its round once this returns

	EXPECT_EQ(model.fired_on_test.load(), 0) << "the thread fired after the switch to the test clock";
	EXPECT_EQ(model.fired_on_real.load(), 1);
	vyr_test_clock_disable();
}

} // namespace
