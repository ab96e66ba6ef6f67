// The magnetometer publishing object: rotation, scale, the values it copies, its instance.

#include <lib/drivers/magnetometer/VyrMagnetometer.hpp>

#include <drivers/drv_hrt.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/vEDO.h>
#include <vyr/clock.h>

#include <gtest/gtest.h>

#include <math.h>

namespace
{

constexpr uint64_t kNowUs = 3'000'000;

// Set up once before the tests run. Nothing moves the test clock after this, which is why a
// publication's own timestamp can be compared with kNowUs exactly.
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
	}
};

::testing::Environment *const bus_environment = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

TEST(VyrMagnetometer, SamplesAreRotatedScaledAndPublished)
{
	// The expected values are the rotated input halved: yaw 270 turns {2, 4, 6} into {4, -2, 6},
	// and scale 0.5 makes that {2, -1, 3}.
	struct Case {
		const char *name;
		Rotation rotation;
		float in[3];
		float out[3]; // at scale 0.5
	} const cases[] = {
		{"no rotation", ROTATION_NONE, {2, 4, 6}, {1, 2, 3}},
		{"yaw 270: x' = y, y' = -x", ROTATION_YAW_270, {2, 4, 6}, {2, -1, 3}},
		{"pitch 180: x' = -x, z' = -z", ROTATION_PITCH_180, {2, 4, 6}, {-1, 2, -3}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		VyrMagnetometer mag(0x00090111u, c.rotation);
		// Instance 0 is free again in each round because the previous round's object gave it back
		// when it went out of scope.
		vEDO::Subscription none{ORB_ID::sensor_mag, 0};
		EXPECT_FALSE(none.advertised()) << "advertised on the first sample only";

		mag.set_scale(0.5f);
		mag.set_temperature(25.f);
		mag.set_error_count(3);
		// Swaps only the type byte: 0x00090111 becomes 0x000B0111, the id expected below.
		mag.set_device_type(0x0B);
		mag.update(kNowUs - 50, c.in[0], c.in[1], c.in[2]);

		vEDO::Subscription sub{ORB_ID::sensor_mag, static_cast<uint8_t>(mag.get_instance())};
		sensor_mag_s r{};
		ASSERT_TRUE(sub.copy(&r));
		// Right-angle rotations are exact and the scale is a power of two.
		EXPECT_FLOAT_EQ(r.x, c.out[0]);
		EXPECT_FLOAT_EQ(r.y, c.out[1]);
		EXPECT_FLOAT_EQ(r.z, c.out[2]);
		EXPECT_EQ(r.device_id, 0x000B0111u);
		EXPECT_EQ(r.temperature, 25.f);
		EXPECT_EQ(r.error_count, 3u);
		EXPECT_EQ(r.timestamp_sample, kNowUs - 50);
		EXPECT_EQ(r.timestamp, kNowUs);
	}
}

TEST(VyrMagnetometer, DefaultsUnknownTemperatureAndUnitScale)
{
	// No setter is called, so the published values must come from the member initialisers: scale
	// 1, temperature NAN and no errors.
	VyrMagnetometer mag(0x00090111u);
	mag.update(kNowUs, 0.25f, -0.5f, 0.125f);
	vEDO::Subscription sub{ORB_ID::sensor_mag, static_cast<uint8_t>(mag.get_instance())};
	sensor_mag_s r{};
	ASSERT_TRUE(sub.copy(&r));
	// Exact comparison works because the inputs are binary fractions, passed through without
	// rotation and multiplied by 1.
	EXPECT_EQ(r.x, 0.25f);
	EXPECT_EQ(r.y, -0.5f);
	EXPECT_EQ(r.z, 0.125f);
	EXPECT_TRUE(isnan(r.temperature));
	EXPECT_EQ(r.error_count, 0u);
}

} // namespace
