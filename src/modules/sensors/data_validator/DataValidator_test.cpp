// The health of one sensor stream, and the choice of the best of a group.

#include "DataValidator.hpp"
#include "DataValidatorGroup.hpp"

#include <support/platform_environment.h>
#include <support/stdout_capture.h>

#include <gtest/gtest.h>

#include <functional>
#include <math.h>
#include <string>

namespace
{

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000);

// Above 0, because a validator takes a last sample time of 0 to mean that it has no data.
constexpr uint64_t kT0 = 1'000'000;
constexpr uint64_t kStep = 1000;

// Feeds n samples 1 ms apart from kT0; value(k) gives sample k, errors(k) the driver's counter.
void feed(DataValidator &v, int n, const std::function<void(int, float *)> &value,
	  const std::function<uint32_t(int)> &errors = [](int) { return 0u; })
{
	for (int k = 0; k < n; k++) {
		float val[3];
		value(k, val);
		v.put(kT0 + k * kStep, val, errors(k), 50);
	}
}

// The components repeat after 7, 5 and 3 samples, so each one differs from its predecessor by at
// least 0.01 and the count of equal components stays at 0.
void noisy(int k, float *val)
{
	val[0] = 1.f + 0.01f * static_cast<float>(k % 7);
	val[1] = -2.f + 0.01f * static_cast<float>(k % 5);
	val[2] = 9.81f + 0.01f * static_cast<float>(k % 3);
}

TEST(DataValidator, StreamsAreJudgedByTimeValuesAndErrors)
{
	struct Case {
		const char *name;
		int samples;
		std::function<void(int, float *)> value;
		std::function<uint32_t(int)> errors;
		uint64_t at;             // time of the confidence query after the last sample
		float confidence;
		uint32_t state;
	};
	// The first sample has nothing to be compared with and each later one adds 3 equal components:
	// 34 samples give 99, within the threshold of 100, and 35 give 102.
	const auto constant = [](int, float *val) { val[0] = 1.f; val[1] = 2.f; val[2] = 3.f; };
	const auto x_only_constant = [](int, float *val) { val[0] = 5.f; val[1] = 0.f; val[2] = 0.f; };
	// The change in x sets the count back to 0 and the two zeros then raise it to 2, so it never
	// comes near the threshold.
	const auto x_only_changing = [](int k, float *val) { val[0] = 5.f + 0.1f * k; val[1] = 0.f; val[2] = 0.f; };
	const auto none = [](int) { return 0u; };
	// In the error cases the counter jumps at sample 9, the last of 10. A jump of 50 gives 1 - 50
	// / 100 = 0.5. A jump of 150 exceeds the window, and 20 clean samples without a query in
	// between only bring it down to 130. With 10001 errors the total is tested before the density,
	// so only the flag of the total is set.
	const Case cases[] = {
		{"no data", 0, noisy, none, 0, 0.f, DataValidator::ERROR_FLAG_NO_DATA},
		{"healthy", 200, noisy, none, 0, 1.f, DataValidator::ERROR_FLAG_NO_ERROR},
		{"40 ms without a sample is still in time", 10, noisy, none, 40000, 1.f, DataValidator::ERROR_FLAG_NO_ERROR},
		{"beyond 40 ms times out", 10, noisy, none, 40001, 0.f, DataValidator::ERROR_FLAG_TIMEOUT},
		{"constant: 33 repeats (99 equal components) is not stale", 34, constant, none, 0, 1.f, DataValidator::ERROR_FLAG_NO_ERROR},
		{"constant: 34 repeats (102) is stale", 35, constant, none, 0, 0.f, DataValidator::ERROR_FLAG_STALE_DATA},
		{"{x, 0, 0} with a constant x: stale after 34 repeats", 35, x_only_constant, none, 0, 0.f, DataValidator::ERROR_FLAG_STALE_DATA},
		{"{x, 0, 0} with a changing x: never stale", 500, x_only_changing, none, 0, 1.f, DataValidator::ERROR_FLAG_NO_ERROR},
		{"50 errors at once: half the confidence", 10, noisy, [](int k) { return k >= 9 ? 50u : 0u; }, 0, 0.5f, DataValidator::ERROR_FLAG_NO_ERROR},
		{"more than 100 errors at once: error density", 10, noisy, [](int k) { return k >= 9 ? 150u : 0u; }, 0, 0.f, DataValidator::ERROR_FLAG_HIGH_ERRDENSITY},
		{"a burst of 150 is not forgotten in 20 clean samples", 30, noisy, [](int k) { return k >= 9 ? 150u : 0u; }, 0, 0.f, DataValidator::ERROR_FLAG_HIGH_ERRDENSITY},
		{"above 10000 errors: for good", 300, noisy, [](int k) { return k >= 9 ? 10001u : 0u; }, 0, 0.f, DataValidator::ERROR_FLAG_HIGH_ERRCOUNT},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		DataValidator v;
		feed(v, c.samples, c.value, c.errors);
		// Without samples there is no last one, and the query is made at kT0.
		const uint64_t last = c.samples > 0 ? kT0 + (c.samples - 1) * kStep : kT0;
		EXPECT_FLOAT_EQ(v.confidence(last + c.at), c.confidence);
		EXPECT_EQ(v.state(), c.state);
		EXPECT_EQ(v.used(), c.samples > 0);
	}
}

TEST(DataValidator, ErrorDensityDecaysOnePerCleanSampleAndTheFlagGoesWithRecovery)
{
	DataValidator v;
	feed(v, 10, noisy);
	float val[3] {1.f, 2.f, 3.f};
	v.put(kT0 + 10 * kStep, val, 150, 50); // density 150, clamped to 100 when looked at
	// This query does the clamping that the loop relies on. Without it the density would be 149 at
	// k = 1 and be clamped only then, so that each confidence would lag by 0.01.
	EXPECT_EQ(v.confidence(kT0 + 10 * kStep), 0.f);
	EXPECT_EQ(v.state(), DataValidator::ERROR_FLAG_HIGH_ERRDENSITY);

	for (int k = 1; k <= 10; k++) {
		val[0] += 0.01f;
		v.put(kT0 + (10 + k) * kStep, val, 150, 50);
		// Density 100 - k gives a confidence of k / 100, up to 0.1 after ten clean samples.
		EXPECT_NEAR(v.confidence(kT0 + (10 + k) * kStep), 0.01f * k, 1e-5f) << k;
	}

	// The flag already went at k = 1, when the confidence first rose above 0; full recovery is not
	// needed.
	EXPECT_EQ(v.state(), DataValidator::ERROR_FLAG_NO_ERROR);
}

TEST(DataValidator, NonFiniteComponentsAreSkipped)
{
	DataValidator v;
	// The middle component alone keeps the stream alive: it changes with each sample, and the
	// skipped ones add nothing to the count of equal components.
	feed(v, 50, [](int k, float *val) { val[0] = NAN; val[1] = 0.1f * k; val[2] = INFINITY; });
	EXPECT_EQ(v.confidence(kT0 + 49 * kStep), 1.f);
	EXPECT_EQ(v.state(), DataValidator::ERROR_FLAG_NO_ERROR);
	EXPECT_FLOAT_EQ(v.value()[1], 4.9f);
	// Still the initial 0 of the member, as a skipped component is not stored.
	EXPECT_EQ(v.value()[0], 0.f) << "never taken";
}

// Feeds validators of a group with healthy, changing samples at time t.
void feed_group(DataValidatorGroup &group, std::initializer_list<int> indexes, uint64_t t, uint8_t priority_0,
		uint8_t priority_1)
{
	for (int i : indexes) {
		// The first component changes from one step to the next (1000 µs moves t % 97 by 30),
		// which keeps the stream from going stale. The third carries the index, so a test can tell
		// whose values get_best() returned.
		const float val[3] {0.01f * static_cast<float>(t % 97), 0.1f, static_cast<float>(i)};
		group.put(i, t, val, 0, i == 0 ? priority_0 : priority_1);
	}
}

TEST(DataValidatorGroup, AHigherPriorityTakesOverWithoutAFailover)
{
	DataValidatorGroup group(1);
	ASSERT_NE(group.add_new_validator(), nullptr);
	int best = -2;

	feed_group(group, {0}, kT0, 50, 75);
	// Validator 1 has no data yet, so its confidence is 0 and its priority of 75 does not count.
	group.get_best(kT0, &best);
	EXPECT_EQ(best, 0) << "the first choice";

	feed_group(group, {0, 1}, kT0 + kStep, 50, 75);
	const float *values = group.get_best(kT0 + kStep, &best);
	// Both confidences are 1, so the priority of 75 against 50 decides, and the equal quality
	// keeps the move from being counted.
	EXPECT_EQ(best, 1);
	ASSERT_NE(values, nullptr);
	EXPECT_FLOAT_EQ(values[2], 1.f);
	EXPECT_EQ(group.failover_count(), 0u);
	// The previous best is validator 0, but it has no error flag.
	EXPECT_EQ(group.failover_index(), -1);
	EXPECT_EQ(group.get_sensor_priority(1), 75);
	EXPECT_EQ(group.get_sensor_state(5), UINT32_MAX) << "no such validator";
}

TEST(DataValidatorGroup, AFailedSensorIsReplacedAndCounted)
{
	DataValidatorGroup group(2);
	int best = -2;

	for (int k = 0; k < 10; k++) {
		feed_group(group, {0, 1}, kT0 + k * kStep, 50, 75);
		group.get_best(kT0 + k * kStep, &best);
	}

	ASSERT_EQ(best, 1);

	// Sensor 1 stops: 40 ms later it is still chosen, after that it times out.
	uint64_t t = kT0 + 9 * kStep;

	// The last of these 40 steps falls exactly 40000 µs after sensor 1's last sample, which is
	// still within the time-out.
	for (int k = 0; k < 40; k++) {
		t += kStep;
		feed_group(group, {0}, t, 50, 75);
		group.get_best(t, &best);
	}

	EXPECT_EQ(best, 1);
	EXPECT_EQ(group.failover_count(), 0u);
	// At 41000 µs sensor 1 drops to confidence 0, and sensor 0 takes over in spite of its lower
	// priority.
	t += kStep;
	feed_group(group, {0}, t, 50, 75);
	group.get_best(t, &best);
	EXPECT_EQ(best, 0);
	EXPECT_EQ(group.failover_count(), 1u);
	EXPECT_EQ(group.failover_index(), 1);
	EXPECT_EQ(group.failover_state(), DataValidator::ERROR_FLAG_TIMEOUT);

	// The printed states are those of the vote just made, so sensor 1 still shows its time-out.
	vyr_test::StdoutCapture out;
	group.print();
	const std::string text = out.text();
	EXPECT_EQ(text.rfind("validator: best: 0, prev best: 1, failsafe: YES (1 events)\n"
			     "sensor #0, prio: 50, state: OK\n\tval: ", 0), 0u) << text;
	EXPECT_NE(text.find("sensor #1, prio: 75, state: TOUT\n"), std::string::npos) << text;

	// All sensors gone: no choice, counted once; the next usable sensor is taken without a count.
	t += 100 * kStep;
	// Sensor 0 is now 100 ms old and also at 0. No other can replace it, so the choice is given up
	// and this counts as the second failover.
	const float *values = group.get_best(t, &best);
	EXPECT_EQ(best, -1);
	EXPECT_EQ(values, nullptr);
	EXPECT_EQ(group.failover_count(), 2u);
	// There was no choice before this call and there is none after it, so the count stays.
	group.get_best(t + kStep, &best);
	EXPECT_EQ(best, -1);
	EXPECT_EQ(group.failover_count(), 2u);

	feed_group(group, {1}, t + 2 * kStep, 50, 75);
	group.get_best(t + 2 * kStep, &best);
	EXPECT_EQ(best, 1);
	EXPECT_EQ(group.failover_count(), 2u);
}

// One error counted by the chosen sensor's driver (a FIFO flushed after an overflow) lowers its
// confidence to 0.99, and a sensor of equal priority at 1 is then better: the vote moves and counts
// a failover. The sensor left has no error flag (0.99 clears them), so there is no failed index to
// report or to penalise, and the vote stays on the new one once the error has decayed.
TEST(DataValidatorGroup, OneCountedErrorHandsTheVoteToAnEqualSensorWithoutAFailedIndex)
{
	DataValidatorGroup group(2);
	int best = -2;
	uint64_t t = kT0;

	for (int k = 0; k < 10; k++, t += kStep) {
		feed_group(group, {0, 1}, t, 50, 50);
		group.get_best(t, &best);
	}

	// With equal confidence and priority, the validator first in the list is chosen and keeps the
	// choice.
	ASSERT_EQ(best, 0);
	ASSERT_EQ(group.failover_count(), 0u);

	const float val[3] {0.2f, 0.1f, 0.f};
	group.put(0, t, val, 1, 50);
	feed_group(group, {1}, t, 50, 50);
	group.get_best(t, &best);
	EXPECT_EQ(best, 1);
	EXPECT_EQ(group.failover_count(), 1u);
	EXPECT_EQ(group.failover_index(), -1) << "no failed sensor to report";
	EXPECT_EQ(group.failover_state(), DataValidator::ERROR_FLAG_NO_ERROR);
	EXPECT_EQ(group.get_sensor_state(0), DataValidator::ERROR_FLAG_NO_ERROR);

	// The first repeat of the error count brings the density from 1 back to 0. The values of
	// sensor 0 stand still here, but its count of equal components only reaches 32, well below
	// 100.
	for (int k = 0; k < 10; k++) {
		t += kStep;
		group.put(0, t, val, 1, 50);
		feed_group(group, {1}, t, 50, 50);
		group.get_best(t, &best);
	}

	EXPECT_EQ(best, 1) << "equal confidence and priority: no move back";
	EXPECT_EQ(group.failover_count(), 1u);
}

TEST(DataValidatorGroup, TimeoutAndThresholdApplyToEveryValidatorAndLaterOnes)
{
	DataValidatorGroup group(1);
	// Set before the second validator is added, to show that a later one takes over the time-out;
	// the threshold has to follow the addition, as it reaches only existing validators.
	group.set_timeout(500000);
	ASSERT_NE(group.add_new_validator(), nullptr);
	group.set_equal_value_threshold(3);

	for (int i = 0; i < 2; i++) {
		const float val[3] {1.f, 1.f, 1.f};
		group.put(i, kT0, val, 0, 50);
		group.put(i, kT0 + kStep, val, 0, 50); // 3 equal components, at the threshold
	}

	int best = -2;
	// The last samples are 399 ms old here, which the default time-out would reject.
	group.get_best(kT0 + 400000, &best);
	EXPECT_EQ(best, 0) << "500 ms time-out, not 40 ms";
	EXPECT_EQ(group.get_sensor_state(1), DataValidator::ERROR_FLAG_NO_ERROR);

	const float val[3] {1.f, 1.f, 1.f};
	// A third equal sample raises the count from 3 to 6, above the threshold of 3.
	group.put(1, kT0 + 2 * kStep, val, 0, 50);
	group.get_best(kT0 + 2 * kStep, &best);
	// Validator 1 is not the choice, yet its flag is set, because each vote evaluates all
	// validators.
	EXPECT_EQ(group.get_sensor_state(1), DataValidator::ERROR_FLAG_STALE_DATA);
}

} // namespace
