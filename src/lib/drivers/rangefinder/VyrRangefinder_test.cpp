// The distance-sensor publishing object: the record it holds, the sample time, the quality rule.

#include <lib/drivers/rangefinder/VyrRangefinder.hpp>

#include <drivers/drv_hrt.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/vEDO.h>
#include <vyr/clock.h>

#include <gtest/gtest.h>

namespace
{

constexpr uint64_t kNowUs = 7'000'000;

// Set up once before the tests run, so the clock and the topic system are ready before an object
// publishes.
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

TEST(VyrRangefinder, AnOutOfRangeDistanceOfUnknownQualityIsInvalid)
{
	// With limits 0.2 and 12, both bounds count as in range because the driver compares strictly:
	// 12 keeps its quality of -1 while 15 becomes 0. A quality the sensor gave itself, such as 80,
	// is kept even at 15.
	struct Case {
		const char *name;
		float distance;
		int8_t quality;
		int8_t published;
	} const cases[] = {
		{"beyond the maximum, unknown quality", 15.f, -1, 0},
		{"beyond the maximum, quality given", 15.f, 80, 80},
		{"below the minimum, unknown quality", 0.1f, -1, 0},
		{"in range, unknown quality", 5.f, -1, -1},
		{"at the maximum, unknown quality", 12.f, -1, -1},
		{"in range, best quality", 5.f, 100, 100},
	};

	// One object serves all the cases; the limits are set once and must survive each update().
	VyrRangefinder range(0x00731a09u);
	range.set_min_distance(0.2f);
	range.set_max_distance(12.f);
	// Asking for the instance before any measurement takes it now, so the subscription is bound to
	// the right one before the first update().
	vEDO::Subscription sub{ORB_ID::distance_sensor, static_cast<uint8_t>(range.get_instance())};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		range.update(kNowUs - 1000, c.distance, c.quality);
		distance_sensor_s r{};
		// update() reports a record not seen before, so each case proves that its own measurement
		// was published, even one marked invalid.
		ASSERT_TRUE(sub.update(&r));
		EXPECT_EQ(r.signal_quality, c.published);
		// The quality rule changes the quality alone; the distance goes out as measured.
		EXPECT_EQ(r.current_distance, c.distance);
	}
}

TEST(VyrRangefinder, TheHeldRecordCarriesTheSensorsPropertiesAndTheSampleTime)
{
	VyrRangefinder range(0x00731a09u);
	// The object of the test above is gone and has given its instance back, so instance 0 is
	// unadvertised here.
	vEDO::Subscription none{ORB_ID::distance_sensor, 0};
	EXPECT_FALSE(none.advertised()) << "advertised on the first measurement only";

	// Turns 0x00731a09 into 0x00741a09; the low 16 bits stay.
	range.set_device_type(0x74);
	range.set_rangefinder_type(distance_sensor_s::MAV_DISTANCE_SENSOR_LASER);
	range.set_min_distance(0.1f);
	range.set_max_distance(40.f);
	// Sets both fields of view to 0.05, then the next call replaces the vertical one, which shows
	// that the two are stored separately.
	range.set_fov(0.05f);
	range.set_vfov(0.02f);
	range.set_mode(distance_sensor_s::MODE_ENABLED);
	// The quality is left out and defaults to -1; 3.5 lies between 0.1 and 40, so it is published
	// as -1.
	range.update(kNowUs - 2500, 3.5f);

	vEDO::Subscription sub{ORB_ID::distance_sensor, static_cast<uint8_t>(range.get_instance())};
	distance_sensor_s r{};
	ASSERT_TRUE(sub.copy(&r));
	EXPECT_EQ(r.timestamp, kNowUs - 2500) << "the time of the measurement, not of publication";
	EXPECT_EQ(r.device_id, 0x00741a09u);
	EXPECT_EQ(r.orientation, distance_sensor_s::ROTATION_DOWNWARD_FACING) << "the default";
	EXPECT_EQ(r.type, distance_sensor_s::MAV_DISTANCE_SENSOR_LASER);
	EXPECT_EQ(r.min_distance, 0.1f);
	EXPECT_EQ(r.max_distance, 40.f);
	EXPECT_EQ(r.h_fov, 0.05f);
	EXPECT_EQ(r.v_fov, 0.02f);
	EXPECT_EQ(r.mode, distance_sensor_s::MODE_ENABLED);
	EXPECT_EQ(r.current_distance, 3.5f);
	EXPECT_EQ(r.signal_quality, -1);
	// No setter touches the variance, so this is the zero from the constructor's clearing of the
	// record.
	EXPECT_EQ(r.variance, 0.f);

	// Built while range still holds its instance, so this one gets the next number, as checked at
	// the end.
	VyrRangefinder forward(0x00731a0au, distance_sensor_s::ROTATION_FORWARD_FACING);
	forward.set_orientation(distance_sensor_s::ROTATION_UPWARD_FACING);
	forward.set_max_distance(10.f);
	forward.update(kNowUs, 1.f);
	vEDO::Subscription sub2{ORB_ID::distance_sensor, static_cast<uint8_t>(forward.get_instance())};
	ASSERT_TRUE(sub2.copy(&r));
	EXPECT_EQ(r.orientation, distance_sensor_s::ROTATION_UPWARD_FACING);
	EXPECT_EQ(forward.get_instance(), range.get_instance() + 1);
}

} // namespace
