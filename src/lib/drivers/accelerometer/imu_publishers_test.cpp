// The accelerometer and gyroscope publishing objects follow the same rules; every test runs on
// both. Records are read back from the bus.

#include <lib/drivers/accelerometer/VyrAccelerometer.hpp>
#include <lib/drivers/gyroscope/VyrGyroscope.hpp>

#include <lib/parameters/param.h>

#include <drivers/drv_hrt.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/vEDO.h>
#include <vyr/clock.h>

#include <gtest/gtest.h>

#include <float.h>
#include <math.h>

#include <vector>

namespace
{

constexpr uint64_t kNowUs = 5'000'000;

class BusEnvironment : public ::testing::Environment
{
public:
	void SetUp() override
	{
		// The timer counts from its start: start at 0 and move to kNowUs.
		vyr_test_clock_enable(0);
		hrt_init();
		vyr_test_clock_advance(kNowUs);
		ASSERT_EQ(vedo_start(), 0);
		param_init();
	}
};

::testing::Environment *const bus_environment = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

template<class P> struct Traits;

template<> struct Traits<VyrAccelerometer> {
	using S = sensor_accel_s;
	using F = sensor_accel_fifo_s;
	static constexpr ORB_ID sensor = ORB_ID::sensor_accel;
	static constexpr ORB_ID fifo = ORB_ID::sensor_accel_fifo;
	static constexpr float range = 156.9064f; // 16 g
};

template<> struct Traits<VyrGyroscope> {
	using S = sensor_gyro_s;
	using F = sensor_gyro_fifo_s;
	static constexpr ORB_ID sensor = ORB_ID::sensor_gyro;
	static constexpr ORB_ID fifo = ORB_ID::sensor_gyro_fifo;
	static constexpr float range = 34.906586f; // 2000 deg/s
};

template<class P>
class ImuPublisherTest : public ::testing::Test
{
protected:
	using S = typename Traits<P>::S;
	using F = typename Traits<P>::F;

	// The latest sample record of the publisher's instance; fails when none arrived.
	S latest(P &pub)
	{
		vEDO::Subscription sub{Traits<P>::sensor, static_cast<uint8_t>(pub.get_instance())};
		S record{};
		EXPECT_TRUE(sub.copy(&record));
		return record;
	}

	static F burst(std::vector<int16_t> x, std::vector<int16_t> y, std::vector<int16_t> z)
	{
		F f{};
		f.timestamp_sample = kNowUs - 100;
		f.dt = 125.f;
		f.samples = static_cast<uint8_t>(x.size());

		for (size_t i = 0; i < x.size(); i++) {
			f.x[i] = x[i];
			f.y[i] = y[i];
			f.z[i] = z[i];
		}

		return f;
	}
};

using Publishers = ::testing::Types<VyrAccelerometer, VyrGyroscope>;
TYPED_TEST_SUITE(ImuPublisherTest, Publishers);

TYPED_TEST(ImuPublisherTest, InstancesFollowCreationOrderAndComeBackWhenTheSensorGoes)
{
	const param_t rate = param_find("IMU_GYRO_RATEMAX");
	ASSERT_NE(rate, PARAM_INVALID);
	const int32_t rate_800 = 800;
	ASSERT_EQ(param_set(rate, &rate_800), 0);

	{
		TypeParam first(0x00370001u);
		TypeParam second(0x00370002u);
		EXPECT_EQ(first.get_instance(), 0);
		EXPECT_EQ(second.get_instance(), 1);
		EXPECT_EQ(first.get_max_rate_hz(), 800);

		// Defaults: temperature unknown, no errors, one sample per update.
		second.update(kNowUs - 10, 0.f, 0.f, 0.f);
		const auto r = this->latest(second);
		EXPECT_EQ(r.device_id, 0x00370002u);
		EXPECT_TRUE(isnan(r.temperature));
		EXPECT_EQ(r.error_count, 0u);
		EXPECT_EQ(r.samples, 1);
		EXPECT_EQ(r.timestamp_sample, kNowUs - 10);
		EXPECT_EQ(r.timestamp, kNowUs);

		auto f = this->burst({1}, {1}, {1});
		second.updateFIFO(f);
		vEDO::Subscription fifo{Traits<TypeParam>::fifo, 0};
		EXPECT_TRUE(fifo.advertised()) << "the FIFO instance is taken on the first burst";
	}

	param_reset(rate);

	// Both instances were given back: a new sensor takes the first one again.
	TypeParam again(0x00370003u);
	EXPECT_EQ(again.get_instance(), 0);
	vEDO::Subscription fifo{Traits<TypeParam>::fifo, 0};
	EXPECT_FALSE(fifo.advertised());
	EXPECT_EQ(again.get_max_rate_hz(), 400) << "the default";
}

TYPED_TEST(ImuPublisherTest, ASampleIsRotatedScaledAndFlaggedAtTheClipLimit)
{
	const float range = Traits<TypeParam>::range;
	struct Case {
		const char *name;
		Rotation rotation;
		float scale;      // 0: keep 1
		float set_range;  // 0: keep the default
		float in[3];
		float out[3];
		uint8_t clip[3];
	} const cases[] = {
		{"no rotation", ROTATION_NONE, 0, 0, {1, 2, 3}, {1, 2, 3}, {0, 0, 0}},
		{"yaw 90: x' = -y, y' = x", ROTATION_YAW_90, 0, 0, {1, 2, 3}, {-2, 1, 3}, {0, 0, 0}},
		{"roll 180 and a scale", ROTATION_ROLL_180, 0.5f, 0, {2, 4, 6}, {1, -2, -3}, {0, 0, 0}},
		{"at the default limit (the range) after rotation", ROTATION_YAW_90, 0, 0, {range, 0, -range},
		 {0, range, -range}, {0, 1, 1}},
		{"just below the default limit", ROTATION_NONE, 0, 0, {range * 0.99f, 0, 0}, {range * 0.99f, 0, 0}, {0, 0, 0}},
		// range 78.4532 at 78.4532/32768 per count: the limit is 0.999 x 32768 = 32735.2 counts.
		{"limit from range and scale", ROTATION_NONE, 78.4532f / 32768.f, 78.4532f, {32735, 32736, -32736},
		 {32735 * 78.4532f / 32768.f, 32736 * 78.4532f / 32768.f, -32736 * 78.4532f / 32768.f}, {0, 1, 1}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TypeParam pub(0x00370001u, c.rotation);

		if (c.scale != 0) {
			pub.set_scale(c.scale);
		}

		if (c.set_range != 0) {
			pub.set_range(c.set_range);
		}

		pub.set_temperature(41.5f);
		pub.set_error_count(7);
		pub.set_device_type(0x28);
		pub.update(kNowUs - 20, c.in[0], c.in[1], c.in[2]);
		const auto r = this->latest(pub);

		// Rotations by right angles are exact; the scaled values are single products.
		EXPECT_FLOAT_EQ(r.x, c.out[0]);
		EXPECT_FLOAT_EQ(r.y, c.out[1]);
		EXPECT_FLOAT_EQ(r.z, c.out[2]);

		for (int i = 0; i < 3; i++) {
			EXPECT_EQ(r.clip_counter[i], c.clip[i]) << "axis " << i;
		}

		EXPECT_EQ(r.device_id, 0x00280001u);
		EXPECT_EQ(pub.get_device_id(), 0x00280001u);
		EXPECT_EQ(r.temperature, 41.5f);
		EXPECT_EQ(r.error_count, 7u);
	}
}

TYPED_TEST(ImuPublisherTest, ABurstIsPublishedRotatedAndAveragedJoinedToThePreviousOne)
{
	TypeParam pub(0x00370001u, ROTATION_YAW_90);
	pub.set_scale(0.25f);
	pub.set_temperature(30.f);

	auto f = this->burst({10, 20, 30, 40}, {1, 2, 3, 4}, {-8, -8, -8, -8});
	pub.updateFIFO(f);

	// The record handed in was rotated in place (x' = -y, y' = x) and completed.
	EXPECT_EQ(std::vector<int16_t>(f.x, f.x + 4), (std::vector<int16_t>{-1, -2, -3, -4}));
	EXPECT_EQ(std::vector<int16_t>(f.y, f.y + 4), (std::vector<int16_t>{10, 20, 30, 40}));
	EXPECT_EQ(f.device_id, 0x00370001u);
	EXPECT_EQ(f.scale, 0.25f);
	EXPECT_EQ(f.timestamp, kNowUs);

	vEDO::Subscription fifo{Traits<TypeParam>::fifo, static_cast<uint8_t>(0)};
	typename TestFixture::F published{};
	ASSERT_TRUE(fifo.copy(&published));
	EXPECT_EQ(published.x[3], -4);
	EXPECT_EQ(published.samples, 4);
	EXPECT_EQ(published.dt, 125.f);

	// First burst, joined to 0: (0/2 + s0 + s1 + s2 + s3/2) x scale / 4.
	auto r = this->latest(pub);
	EXPECT_FLOAT_EQ(r.x, (0 - 1 - 2 - 3 - 4 / 2.f) * 0.25f / 4);
	EXPECT_FLOAT_EQ(r.y, (0 + 10 + 20 + 30 + 40 / 2.f) * 0.25f / 4);
	EXPECT_FLOAT_EQ(r.z, (0 - 8 - 8 - 8 - 8 / 2.f) * 0.25f / 4);
	EXPECT_EQ(r.samples, 4);
	EXPECT_EQ(r.timestamp_sample, kNowUs - 100);
	EXPECT_EQ(r.temperature, 30.f);
	EXPECT_EQ(r.clip_counter[0] + r.clip_counter[1] + r.clip_counter[2], 0);

	// The next burst starts from the last sample of this one (x' -4, y' 40, z -8).
	auto g = this->burst({40, 40}, {-4, -4}, {-8, -8});
	pub.updateFIFO(g);
	r = this->latest(pub);
	EXPECT_FLOAT_EQ(r.x, (-4 / 2.f + 4 + 4 / 2.f) * 0.25f / 2);
	EXPECT_FLOAT_EQ(r.y, (40 / 2.f + 40 + 40 / 2.f) * 0.25f / 2);
	EXPECT_FLOAT_EQ(r.z, -8 * 0.25f);
}

TYPED_TEST(ImuPublisherTest, ASingleSampleBurstAfterStartPublishesHalfItsValue)
{
	TypeParam pub(0x00370001u);
	auto f = this->burst({1000}, {-1000}, {0});
	pub.updateFIFO(f);
	const auto r = this->latest(pub);
	EXPECT_FLOAT_EQ(r.x, 500.f);
	EXPECT_FLOAT_EQ(r.y, -500.f);
	EXPECT_EQ(r.samples, 1);
}

TYPED_TEST(ImuPublisherTest, BurstClipsCountAtTheRawLimitsWhateverTheClipLimit)
{
	TypeParam pub(0x00370001u);
	pub.set_range(1000.f);
	pub.set_scale(0.001f); // the clip limit is now far beyond the 16-bit range

	auto f = this->burst({32767, 0, 100, -5}, {32766, 32765, -32767, -32768}, {0, -32766, 1, 2});
	pub.updateFIFO(f);
	const auto r = this->latest(pub);
	EXPECT_EQ(r.clip_counter[0], 1);
	EXPECT_EQ(r.clip_counter[1], 3);
	EXPECT_EQ(r.clip_counter[2], 0);
}

TYPED_TEST(ImuPublisherTest, BurstsOfNoSamplesOrTooManyStayInsideTheRecord)
{
	TypeParam pub(0x00370001u);
	vEDO::Subscription sub{Traits<TypeParam>::sensor, static_cast<uint8_t>(pub.get_instance())};
	typename TestFixture::S r{};
	sub.update(&r); // what an earlier sensor left on this instance

	auto empty = this->burst({}, {}, {});
	pub.updateFIFO(empty);
	EXPECT_FALSE(sub.update(&r)) << "nothing published";

	auto f = this->burst({}, {}, {});

	for (int i = 0; i < 32; i++) {
		f.x[i] = 2;
	}

	f.samples = 40;
	pub.updateFIFO(f);
	ASSERT_TRUE(sub.update(&r));
	EXPECT_EQ(r.samples, 32);
	EXPECT_EQ(f.samples, 32);
	EXPECT_FLOAT_EQ(r.x, (0 / 2.f + 31 * 2 + 2 / 2.f) / 32);
}

TYPED_TEST(ImuPublisherTest, AScaleChangeKeepsTheJoinBetweenBurstsContinuous)
{
	TypeParam pub(0x00370001u);
	auto first = this->burst({100}, {100}, {100});
	pub.updateFIFO(first); // last sample 100 at scale 1

	// Within FLT_EPSILON: ignored (the next burst still sees the scale 1 and last sample 100).
	pub.set_scale(1.f + FLT_EPSILON / 2);
	auto same = this->burst({100}, {100}, {100});
	pub.updateFIFO(same);
	EXPECT_EQ(same.scale, 1.f);
	EXPECT_FLOAT_EQ(this->latest(pub).x, 100.f);

	// Half the scale: the kept sample becomes 200 counts, so a steady 100 units stays 100.
	pub.set_scale(0.5f);
	auto next = this->burst({200}, {200}, {200});
	pub.updateFIFO(next);
	EXPECT_EQ(next.scale, 0.5f);
	EXPECT_FLOAT_EQ(this->latest(pub).x, 100.f);
}

} // namespace
