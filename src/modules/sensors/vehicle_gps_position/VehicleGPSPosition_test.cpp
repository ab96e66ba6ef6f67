// The GNSS work item on sensor_gps records of the test clock: one receiver passes through on
// vehicle_gps_position, two are blended into a solution with device id 0, SENS_GPS_MASK 0 turns
// blending off, its status line, and no allocation in a cycle.

#include "VehicleGPSPosition.hpp"

#include "../test_support/environment_sources.hpp"
#include "../test_support/sensors_test_bench.hpp"

#include <support/allocation_counter.h>
#include <support/stdout_capture.h>
#include <support/test_params.h>
#include <support/topic_watch.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

using sensors::VehicleGPSPosition;
using vyr_test::RecordSourceOf;

using vyr_test::kEnvironmentQueue;
// The two ids differ in the second argument alone, enough to tell from device_id whose record came
// out.
const uint32_t kGps0 = vyr_test::make_device_id(5, 1, 0, 0xA9);
const uint32_t kGps1 = vyr_test::make_device_id(5, 2, 0, 0xA9);

class VehicleGPSPositionTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		param_reset_all();
		vyr_test_clock_advance(1'000'000);
	}

	// The table test also calls this at the end of each case, so it must leave a fixture that can
	// start again: _gps null and no receivers. The queue is settled between Stop() and reset(), so
	// that a pending run ends while the object still exists.
	void TearDown() override
	{
		vyr_test::settle(kEnvironmentQueue);

		if (_gps) {
			_gps->Stop();
			vyr_test::settle(kEnvironmentQueue);
			_gps.reset();
		}

		_receivers.clear();
	}

	// Both receivers report the same place, fix and satellites; device_id, eph and epv are what
	// tells a blend from a selection.
	void add_receiver(uint32_t device_id, float eph)
	{
		_receivers.push_back(std::make_unique<RecordSourceOf<sensor_gps_s>>(ORB_ID::sensor_gps, 5.f,
		[device_id, eph](sensor_gps_s & g, uint64_t t) {
			g.timestamp_sample = t;
			g.device_id = device_id;
			g.latitude_deg = 47.3977;
			g.longitude_deg = 8.5456;
			g.altitude_msl_m = 500.0;
			g.fix_type = 3;
			g.satellites_used = 12;
			g.eph = eph;
			g.epv = 2.f * eph;
			g.s_variance_m_s = 0.3f;
			g.heading = NAN;
		}));
		_receivers.back()->instance();
	}

	// Parameters must be set before this call, as Start() reads them. Settling lets the first
	// scheduled run finish before records are stepped.
	void start()
	{
		_gps = std::make_unique<VehicleGPSPosition>();
		ASSERT_TRUE(_gps->Start());
		vyr_test::settle(kEnvironmentQueue);
	}

	void run_for(uint64_t us)
	{
		std::vector<vyr_test::PeriodicSource *> sources;

		for (auto &r : _receivers) {
			sources.push_back(r.get());
		}

		vyr_test::step_records(sources, kEnvironmentQueue, us);
	}

	std::string status()
	{
		vyr_test::StdoutCapture capture;
		_gps->PrintStatus();
		return capture.text();
	}

	std::vector<std::unique_ptr<RecordSourceOf<sensor_gps_s>>> _receivers;
	std::unique_ptr<VehicleGPSPosition> _gps;
};

TEST_F(VehicleGPSPositionTest, OneReceiverIsPublishedWithItsOwnId)
{
	add_receiver(kGps0, 1.f);
	vyr_test::TopicRecorder<sensor_gps_s> published(ORB_ID(vehicle_gps_position));
	start();
	run_for(2'000'000);

	const std::vector<sensor_gps_s> out = published.take();
	ASSERT_GE(out.size(), 9u);
	EXPECT_EQ(out.back().device_id, kGps0);
	EXPECT_DOUBLE_EQ(out.back().altitude_msl_m, 500.0);
	EXPECT_NE(status().find("[vehicle_gps_position] selected GPS: 0"), std::string::npos);
}

// Mask 7 is 1 + 2 + 4, all three accuracies in use: the status shows 2 and eph is the smaller one,
// 0.5. Mask 0 leaves the selection, where equal fixes and satellites keep receiver 0 with its eph
// of 1.
TEST_F(VehicleGPSPositionTest, TwoReceiversAreBlendedUnlessTheMaskIsZero)
{
	struct Case {
		int32_t mask;
		uint32_t device_id;
		const char *status;
	};
	const Case cases[] {
		{7, 0u, "[vehicle_gps_position] selected GPS: 2"},
		{0, kGps0, "[vehicle_gps_position] selected GPS: 0"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.mask);
		param_reset_all();
		vyr_test::set_params({{"SENS_GPS_MASK", static_cast<float>(c.mask)}});
		add_receiver(kGps0, 1.f);
		add_receiver(kGps1, 0.5f);
		vyr_test::TopicRecorder<sensor_gps_s> published(ORB_ID(vehicle_gps_position));
		start();
		run_for(3'000'000);

		const std::vector<sensor_gps_s> out = published.take();
		ASSERT_GE(out.size(), 10u);
		EXPECT_EQ(out.back().device_id, c.device_id);
		EXPECT_FLOAT_EQ(out.back().eph, c.mask != 0 ? 0.5f : 1.f);
		EXPECT_NE(status().find(c.status), std::string::npos) << status();
		// Ends the case by hand, so that the next one starts without this work item and its
		// receivers; the framework's own call then finds _gps null and skips Stop().
		TearDown();
	}
}

TEST_F(VehicleGPSPositionTest, ABlendingCycleAllocatesNothing)
{
	add_receiver(kGps0, 1.f);
	add_receiver(kGps1, 0.5f);
	start();
	run_for(2'000'000);

	// The first two seconds keep start-up allocations out of the count. The queue's thread is the
	// one watched, since run_for() itself allocates a vector on the test's thread.
	vyr_test::allocation_counter_watch(vyr_test::queue_thread(kEnvironmentQueue));
	run_for(2'000'000);
	vyr_test::allocation_counter_stop();
	EXPECT_EQ(vyr_test::allocation_counter_count(), 0u);
}

} // namespace
