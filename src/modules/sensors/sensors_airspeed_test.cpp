// The sensors module's airspeed path, started as the shell starts it (no barometer aggregation;
// the test publishes vehicle_air_data itself), fed differential_pressure records on the test
// clock: indicated and true airspeed for membrane and SDP3x sensors and the compensation models,
// the averaging to about 20 Hz, a NaN discarding the partial average, the validator's confidence
// on a constant input, and nothing without air data.

#include "sensors.hpp"

#include "test_support/environment_sources.hpp"
#include "test_support/sensors_test_bench.hpp"

#include <support/command.h>
#include <support/test_clock_driver.h>
#include <support/test_params.h>
#include <support/topic_watch.h>
#include <vEDO/topics/airspeed.h>
#include <vEDO/topics/vehicle_air_data.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

extern "C" int sensors_main(int argc, char *argv[]);

namespace
{

using vyr_test::RecordSourceOf;

using vyr_test::kEnvironmentQueue;
const uint32_t kMembrane = vyr_test::make_device_id(1, 2, 0x28, 0x48);
const uint32_t kSdp31 = vyr_test::make_device_id(1, 2, 0x21, 74);
const uint32_t kSdp33 = vyr_test::make_device_id(1, 2, 0x21, 76);

class SensorsAirspeedTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		param_reset_all();
		vyr_test::set_params({{"SYS_HAS_BARO", 0}, {"SYS_HAS_GPS", 0}, {"SYS_HAS_MAG", 0}});
		vyr_test_clock_advance(100'000);
	}

	void TearDown() override
	{
		if (_started) {
			vyr_test::TestClockDriver clock;
			EXPECT_EQ(vyr_test::run_entry(sensors_main, "sensors", "stop").status, 0);
		}

		_diff.reset();
	}

	// The air data the airspeed uses (as the barometer aggregation would publish it).
	void publish_air_data(float pressure_pa, float temperature)
	{
		vehicle_air_data_s air{};
		air.timestamp = hrt_absolute_time();
		air.baro_pressure_pa = pressure_pa;
		air.ambient_temperature = temperature;
		_air_data_pub.publish(air);
	}

	// A 100 Hz airspeed sensor whose records fall between the module's 10 ms cycles.
	void start(uint32_t device_id, float *pressure)
	{
		const vyr_test::CommandResult r = vyr_test::run_entry(sensors_main, "sensors", "start");
		ASSERT_EQ(r.status, 0) << r.out;
		_started = true;
		vyr_test::settle(kEnvironmentQueue);
		_diff = std::make_unique<RecordSourceOf<differential_pressure_s>>(ORB_ID::differential_pressure, 100.f,
		[device_id, pressure](differential_pressure_s & d, uint64_t t) {
			d.timestamp_sample = t;
			d.device_id = device_id;
			d.differential_pressure_pa = *pressure;
			d.temperature = 20.f;
		}, hrt_absolute_time() + 5'000);
	}

	void run_for(uint64_t us, const std::function<void(uint64_t)> &each_step = nullptr)
	{
		// The module runs every 10 ms from its start; the 1 ms ticks let it run at its time,
		// between the records.
		vyr_test::step_records({_diff.get(), &_ticker}, kEnvironmentQueue, us, each_step);
	}

	vEDO::Publication<vehicle_air_data_s> _air_data_pub{ORB_ID(vehicle_air_data)};
	std::unique_ptr<RecordSourceOf<differential_pressure_s>> _diff;
	vyr_test::Ticker _ticker{1000.f};
	bool _started{false};
};

TEST_F(SensorsAirspeedTest, AirspeedOfEachSensorModel)
{
	struct Case {
		const char *name;
		uint32_t device_id;
		int32_t cmodel;
		float dp, offset, temperature;
		float ias, tas;
	};
	const Case cases[] {
		{"membrane", kMembrane, 0, 100.f, 0.f, 15.f, 12.7775f, 12.7786f},
		{"membrane, warm air", kMembrane, 0, 100.f, 0.f, 20.f, 12.7775f, 12.8890f},
		{"membrane, reversed", kMembrane, 0, -100.f, 0.f, 15.f, -12.7775f, -12.7786f},
		{"membrane, offset removed", kMembrane, 0, 110.f, 10.f, 15.f, 12.7775f, 12.7786f},
		{"SDP31 with pitot", kSdp31, 0, 100.f, 0.f, 15.f, 15.564f, NAN},
		{"SDP33 without pitot", kSdp33, 1, 100.f, 0.f, 15.f, 15.360f, NAN},
		{"SDP31 at 0 Pa keeps the pitot term", kSdp31, 0, 0.f, 0.f, 15.f, -1.31f, NAN},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vyr_test::set_params({{"CAL_AIR_CMODEL", static_cast<float>(c.cmodel)}, {"SENS_DPRES_OFF", c.offset}});
		float pressure = c.dp;
		publish_air_data(101325.f, c.temperature);
		vyr_test::TopicRecorder<airspeed_s> published(ORB_ID(airspeed));
		start(c.device_id, &pressure);
		run_for(300'000);

		const std::vector<airspeed_s> out = published.take();
		ASSERT_FALSE(out.empty());
		EXPECT_NEAR(out.back().indicated_airspeed_m_s, c.ias, 0.005f);

		if (isfinite(c.tas)) {
			EXPECT_NEAR(out.back().true_airspeed_m_s, c.tas, 0.005f);
		}

		TearDown();
	}
}

TEST_F(SensorsAirspeedTest, RecordsAreAveragedToAbout20HzAndANaNDiscardsThePartialAverage)
{
	float pressure = 100.f;
	publish_air_data(101325.f, 15.f);
	vyr_test::TopicRecorder<airspeed_s> published(ORB_ID(airspeed));
	start(kMembrane, &pressure);
	run_for(200'000);
	published.take();

	// Rising by 1 Pa per record: each publication is the mean over its records.
	std::vector<uint64_t> times;
	const uint64_t t0 = hrt_absolute_time();
	int seen = _diff->count();
	run_for(1'000'000, [&](uint64_t t) {
		if (_diff->count() != seen) {
			seen = _diff->count();
			times.push_back(t);
			pressure += 1.f;
		}
	});

	const std::vector<airspeed_s> out = published.take();
	const double seconds = (hrt_absolute_time() - t0) * 1e-6;
	EXPECT_NEAR(out.size() / seconds, 20.0, 1.5);

	for (const airspeed_s &a : out) {
		// Speed of the mean pressure, at the mean sample time of 5 records 10 ms apart.
		const uint64_t first = a.timestamp_sample - 20'000;
		const auto it = std::find(times.begin(), times.end(), first);

		if (it == times.end()) {
			continue; // began before the recording
		}

		const float mean_dp = 100.f + static_cast<float>(it - times.begin()) + 2.f;
		EXPECT_NEAR(a.indicated_airspeed_m_s, sqrtf(2.f * mean_dp / 1.225f), 0.01f) << a.timestamp_sample;
	}

	// A NaN in the middle of an average: right after a publication two records of 400 Pa, a NaN
	// and then 100 Pa again. The 400 Pa records are dropped with the partial average, so no
	// publication shows them, and the next one comes on time, from the two records after the NaN
	// (a NaN left in the sums would spoil that publication and delay the next).
	pressure = 100.f;
	run_for(100'000);
	published.take();
	int phase = 0; // 0: waiting for a publication, then records 1, 2 at 400 Pa, 3 NaN, then 100 Pa
	seen = _diff->count();
	std::vector<airspeed_s> after;
	uint64_t published_at = 0;
	run_for(300'000, [&](uint64_t) {
		for (const airspeed_s &a : published.take()) {
			if (phase > 0) {
				after.push_back(a);
			}

			if (phase == 0) {
				phase = 1;
				published_at = a.timestamp;
				pressure = 400.f;
				seen = _diff->count();
			}
		}

		if (phase > 0 && _diff->count() != seen) {
			seen = _diff->count();
			phase++;
			pressure = (phase == 2) ? 400.f : (phase == 3 ? NAN : 100.f);
		}
	});

	ASSERT_GT(phase, 5);
	ASSERT_FALSE(after.empty());
	EXPECT_EQ(after[0].timestamp, published_at + 50'000);

	for (const airspeed_s &a : after) {
		EXPECT_NEAR(a.indicated_airspeed_m_s, 12.7775f, 0.01f) << "a 400 Pa record outlived the NaN";
	}
}

TEST_F(SensorsAirspeedTest, AConstantInputLosesTheValidatorsConfidence)
{
	float pressure = 100.f;
	publish_air_data(101325.f, 15.f);
	vyr_test::TopicRecorder<airspeed_s> published(ORB_ID(airspeed));
	start(kMembrane, &pressure);

	// Records of exactly the same value: after about 34 (three equal components counted per
	// record, against a threshold of 100) the data is stale.
	int records_at_zero = -1;
	int seen = _diff->count();
	run_for(600'000, [&](uint64_t) {
		for (const airspeed_s &a : published.take()) {
			if (records_at_zero < 0 && a.confidence == 0.f) {
				records_at_zero = _diff->count() - seen;
			}
		}
	});

	EXPECT_GE(records_at_zero, 34);
	EXPECT_LE(records_at_zero, 40);
}

TEST_F(SensorsAirspeedTest, NoAirspeedWithoutAirData)
{
	float pressure = 100.f;
	vyr_test::PublicationCounter published(ORB_ID(airspeed));
	start(kMembrane, &pressure);
	run_for(500'000);
	EXPECT_EQ(published.take(), 0u);
}

} // namespace
