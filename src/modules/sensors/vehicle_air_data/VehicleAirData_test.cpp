// Air data from barometer records on the test clock: the published pressure, altitude, air
// temperature and density; averaging at SENS_BARO_RATE and the QNH; the calibration slot taken by
// a new barometer; the relative and the GNSS alignment of the offsets; the failure report and the
// estimator's barometer fault; no allocation in a cycle.

#include "VehicleAirData.hpp"

#include "../test_support/environment_sources.hpp"
#include "../test_support/sensors_test_bench.hpp"

#include <lib/atmosphere/atmosphere.h>
#include <support/allocation_counter.h>
#include <support/stdout_capture.h>
#include <support/test_params.h>
#include <support/topic_watch.h>
#include <vEDO/topics/estimator_status_flags.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

using sensors::VehicleAirData;
using vyr_test::PeriodicSource;
using vyr_test::RecordSourceOf;

using vyr_test::kEnvironmentQueue;

// Internal barometers on SPI bus 1 and an external one on a CAN bus (device type of a barometer).
const uint32_t kBaro0 = vyr_test::make_device_id(2, 1, 1, 0x50);
const uint32_t kBaro1 = vyr_test::make_device_id(2, 1, 2, 0x50);
const uint32_t kBaro2 = vyr_test::make_device_id(2, 1, 3, 0x50);
const uint32_t kExternalBaro = vyr_test::make_device_id(3, 1, 20, 0x50);

// A barometer's state. Real sensors are never exactly constant (the voter takes an unchanging
// value for stale data): each record carries +-0.1 Pa of alternating noise.
struct Baro {
	uint32_t device_id;
	float pressure;
	float temperature;
	uint32_t error_count{0};
	float last_published{NAN};
	uint32_t records{0};
};

class VehicleAirDataTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		param_reset_all();
		vyr_test_clock_advance(4'000'000);
	}

	void TearDown() override
	{
		vyr_test::settle(kEnvironmentQueue);

		if (_air_data) {
			_air_data->Stop();
			vyr_test::settle(kEnvironmentQueue);
			_air_data.reset();
		}

		_sources.clear();
		_gps.reset();
		_diff.reset();
	}

	// A barometer publishing its state at rate_hz; the state can change between steps.
	Baro &add_baro(uint32_t device_id, float pressure, float rate_hz = 50.f, float temperature = 35.f)
	{
		_baros.push_back(std::make_unique<Baro>(Baro{device_id, pressure, temperature}));
		Baro *baro = _baros.back().get();
		_sources.push_back(std::make_unique<RecordSourceOf<sensor_baro_s>>(ORB_ID::sensor_baro, rate_hz,
		[baro](sensor_baro_s & r, uint64_t t) {
			r.timestamp_sample = t;
			r.device_id = baro->device_id;
			r.pressure = baro->pressure + ((baro->records++ & 1u) ? 0.1f : -0.1f);
			baro->last_published = r.pressure;
			r.temperature = baro->temperature;
			r.error_count = baro->error_count;
		}));
		_sources.back()->publish_now();
		return *baro;
	}

	RecordSourceOf<sensor_baro_s> &source(size_t i) { return *_sources[i]; }

	void start()
	{
		_air_data = std::make_unique<VehicleAirData>();
		ASSERT_TRUE(_air_data->Start());
		vyr_test::settle(kEnvironmentQueue);
	}

	std::vector<PeriodicSource *> all_sources()
	{
		std::vector<PeriodicSource *> all;

		for (auto &s : _sources) {
			all.push_back(s.get());
		}

		if (_gps) {
			all.push_back(_gps.get());
		}

		if (_diff) {
			all.push_back(_diff.get());
		}

		return all;
	}

	void run_for(uint64_t us, const std::function<void(uint64_t)> &each_step = nullptr)
	{
		vyr_test::step_records(all_sources(), kEnvironmentQueue, us, each_step);
	}

	// A GNSS receiver solution at 5 Hz with the altitude and vertical accuracy the test sets.
	void add_gps(double *altitude, float *epv)
	{
		_gps = std::make_unique<RecordSourceOf<sensor_gps_s>>(ORB_ID::vehicle_gps_position, 5.f,
		[altitude, epv](sensor_gps_s & r, uint64_t t) {
			r.timestamp_sample = t;
			r.altitude_msl_m = *altitude;
			r.epv = *epv;
			r.eph = 1.f;
			r.fix_type = 3;
		});
	}

	void add_airspeed_sensor(float temperature)
	{
		_diff = std::make_unique<RecordSourceOf<differential_pressure_s>>(ORB_ID::differential_pressure, 100.f,
		[temperature](differential_pressure_s & r, uint64_t t) {
			r.timestamp_sample = t;
			r.device_id = vyr_test::make_device_id(1, 2, 0x28, 0x4a);
			r.differential_pressure_pa = 10.f;
			r.temperature = temperature;
		});
	}

	std::vector<std::unique_ptr<Baro>> _baros;
	std::vector<std::unique_ptr<RecordSourceOf<sensor_baro_s>>> _sources;
	std::unique_ptr<RecordSourceOf<sensor_gps_s>> _gps;
	std::unique_ptr<RecordSourceOf<differential_pressure_s>> _diff;
	std::unique_ptr<VehicleAirData> _air_data;
};

TEST_F(VehicleAirDataTest, PublishesAltitudeTemperatureAndDensityFromTheRightSource)
{
	struct Case {
		const char *name;
		uint32_t device_id;
		float baro_temperature;
		float airspeed_temperature; // NaN: no airspeed sensor
		float temperature;
		uint8_t source;
		float rho;
	};
	const Case cases[] {
		{"internal barometer", kBaro0, 35.f, NAN, 15.f, vehicle_air_data_s::TEMPERATURE_SOURCE_DEFAULT, 1.20878f},
		{"external barometer", kExternalBaro, 25.f, NAN, 25.f, vehicle_air_data_s::TEMPERATURE_SOURCE_EXTERNAL_BARO, 1.16824f},
		{"airspeed sensor, limited", kBaro0, 35.f, 70.f, 60.f, vehicle_air_data_s::TEMPERATURE_SOURCE_AIRSPEED, 1.04552f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		param_reset_all();
		add_baro(c.device_id, 100000.f, 50.f, c.baro_temperature);

		if (isfinite(c.airspeed_temperature)) {
			add_airspeed_sensor(c.airspeed_temperature);
		}

		vyr_test::TopicRecorder<vehicle_air_data_s> published(ORB_ID(vehicle_air_data));
		start();
		run_for(500'000);

		const std::vector<vehicle_air_data_s> records = published.take();
		ASSERT_FALSE(records.empty());
		const vehicle_air_data_s &last = records.back();
		EXPECT_EQ(last.baro_device_id, c.device_id);
		EXPECT_NEAR(last.baro_pressure_pa, 100000.f, 0.05f);
		EXPECT_NEAR(last.baro_alt_meter, 110.90f, 0.01f);
		EXPECT_FLOAT_EQ(last.ambient_temperature, c.temperature);
		EXPECT_EQ(last.temperature_source, c.source);
		EXPECT_NEAR(last.rho, c.rho, 1e-4f);

		// The barometer took the first free calibration slot with its default priority.
		EXPECT_EQ(static_cast<uint32_t>(vyr_test::param_int("CAL_BARO0_ID")), c.device_id);
		EXPECT_EQ(vyr_test::param_int("CAL_BARO0_PRIO"), c.device_id == kExternalBaro ? 75 : 50);

		TearDown();
	}
}

TEST_F(VehicleAirDataTest, PublishesAtTheSetRateTheMeanOfTheRecordsAndFollowsTheQnh)
{
	Baro &baro = add_baro(kBaro0, 100000.f);
	vyr_test::TopicRecorder<vehicle_air_data_s> published(ORB_ID(vehicle_air_data));
	start();
	run_for(200'000);
	published.take();

	// The pressure rises by 1 Pa per record: each publication is the mean of its records.
	std::vector<std::pair<uint64_t, float>> records;
	const uint64_t t0 = hrt_absolute_time();
	uint32_t seen = baro.records;
	run_for(2'000'000, [&](uint64_t t) {
		if (baro.records != seen) {
			seen = baro.records;
			records.push_back({t, baro.last_published});
			baro.pressure += 1.f;
		}
	});

	const std::vector<vehicle_air_data_s> out = published.take();
	const double seconds = (hrt_absolute_time() - t0) * 1e-6;
	// At most 20 Hz; a publication waits for the first record at least 50 ms after the last, so
	// records every 20 ms give one every 60 ms.
	EXPECT_LE(out.size() / seconds, 20.5);
	EXPECT_GE(out.size() / seconds, 15.0);

	int checked = 0;

	// The first publication may hold records from before the recording.
	for (size_t k = 1; k < out.size(); k++) {
		const vehicle_air_data_s &o = out[k];
		// The records whose times average to the published sample time: 2 or 3 consecutive ones.
		bool found = false;

		for (size_t first = 0; first < records.size() && !found; first++) {
			for (size_t n = 2; n <= 3 && first + n <= records.size(); n++) {
				uint64_t t_sum = 0;
				double p_sum = 0;

				for (size_t k = first; k < first + n; k++) {
					t_sum += records[k].first;
					p_sum += records[k].second;
				}

				if (t_sum / n == o.timestamp_sample) {
					EXPECT_NEAR(o.baro_pressure_pa, p_sum / n, 0.02) << "at " << o.timestamp_sample;
					found = true;
					checked++;
					break;
				}
			}
		}

		EXPECT_TRUE(found) << "publication at " << o.timestamp << " is not a mean of 2 or 3 records";
	}

	EXPECT_GT(checked, 30);

	// A lower sea-level pressure lowers the altitude of the same pressure.
	baro.pressure = 100000.f;
	vyr_test::change_param("SENS_BARO_QNH", 1000.f);
	run_for(2'000'000);
	const std::vector<vehicle_air_data_s> after = published.take();
	ASSERT_FALSE(after.empty());
	EXPECT_NEAR(after.back().baro_alt_meter, atmosphere::getAltitudeFromPressure(100000.f, 100000.f), 0.01f);
	EXPECT_NEAR(after.back().baro_alt_meter, 0.f, 0.01f);
}

TEST_F(VehicleAirDataTest, RelativeCalibrationAlignsTheOtherBarometerAfterAboutOneSecond)
{
	add_baro(kBaro0, 100000.f);
	add_baro(kBaro1, 100050.f);
	vyr_test::TopicRecorder<sensors_status_s> status(ORB_ID(sensors_status_baro));
	start();

	uint64_t aligned_at = 0;
	const uint64_t t0 = hrt_absolute_time();
	run_for(3'000'000, [&](uint64_t t) {
		if (aligned_at == 0 && vyr_test::param_float("CAL_BARO1_OFF") != 0.f) {
			aligned_at = t;
		}
	});

	ASSERT_NE(aligned_at, 0u);
	EXPECT_GT(aligned_at - t0, 1'000'000u);
	EXPECT_LT(aligned_at - t0, 1'500'000u);
	// Within the records' noise and the float sums' rounding at 1e5 Pa.
	EXPECT_NEAR(vyr_test::param_float("CAL_BARO1_OFF"), 50.f, 0.15f);
	EXPECT_FLOAT_EQ(vyr_test::param_float("CAL_BARO0_OFF"), 0.f);
	EXPECT_EQ(static_cast<uint32_t>(vyr_test::param_int("CAL_BARO1_ID")), kBaro1);

	// The status names both, the first selected; after the alignment the two agree.
	const std::vector<sensors_status_s> records = status.take();
	ASSERT_FALSE(records.empty());
	const sensors_status_s &last = records.back();
	EXPECT_EQ(last.device_id_primary, kBaro0);
	EXPECT_EQ(last.device_ids[0], kBaro0);
	EXPECT_EQ(last.device_ids[1], kBaro1);
	EXPECT_EQ(last.device_ids[2], 0u);
	EXPECT_TRUE(isnan(last.inconsistency[2]));
	EXPECT_TRUE(last.healthy[0] && last.healthy[1] && last.enabled[0] && last.enabled[1]);
	EXPECT_EQ(last.priority[0], 50);
	// The difference decays towards 0 once both report the same corrected pressure.
	EXPECT_LT(fabsf(last.inconsistency[1]), 5.f);
}

TEST_F(VehicleAirDataTest, GnssAlignmentNeedsAccurateAndStableAltitude)
{
	struct Case {
		const char *name;
		float epv;
		float drift_m;        // GNSS altitude step just after the 2 s mark
		bool aligned_by_5s;
		bool aligned_by_12s;
	};
	const Case cases[] {
		{"accurate and stable", 2.f, 0.f, true, true},
		{"inaccurate", 10.f, 0.f, false, false},
		// The 2 s low-pass moves about 6 m of a 10 m step by the 4 s mark: more than 4 m, not
		// stable, so the alignment starts again and succeeds 4 s later.
		{"difference drifting between 2 s and 4 s restarts", 2.f, 10.f, false, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		param_reset_all();
		Baro &baro = add_baro(kBaro0, 100000.f);
		double gnss_altitude = 150.0;
		float epv = c.epv;
		start();
		// Relative calibration first (one barometer: nothing to move).
		run_for(1'500'000);
		add_gps(&gnss_altitude, &epv);

		const uint64_t t0 = hrt_absolute_time();
		bool drifted = false;
		run_for(5'000'000, [&](uint64_t t) {
			if (!drifted && c.drift_m != 0.f && t - t0 > 2'500'000) {
				gnss_altitude += c.drift_m;
				drifted = true;
			}
		});

		const float offset_5s = vyr_test::param_float("CAL_BARO0_OFF");
		EXPECT_EQ(offset_5s != 0.f, c.aligned_by_5s) << offset_5s;

		run_for(7'000'000);
		const float offset = vyr_test::param_float("CAL_BARO0_OFF");
		EXPECT_EQ(offset != 0.f, c.aligned_by_12s) << offset;

		if (c.aligned_by_12s) {
			// The corrected pressure gives the GNSS altitude within 0.1 m.
			const float altitude = atmosphere::getAltitudeFromPressure(baro.pressure - offset, 101325.f);
			EXPECT_NEAR(altitude, gnss_altitude, 0.1f);
		}

		TearDown();
	}
}

TEST_F(VehicleAirDataTest, AFailedBarometerIsReportedAndTheOtherSelected)
{
	add_baro(kBaro0, 100000.f);
	add_baro(kBaro1, 100000.f);
	vyr_test::MessageCollector messages;
	vyr_test::TopicRecorder<vehicle_air_data_s> published(ORB_ID(vehicle_air_data));
	start();
	run_for(1'000'000, [&](uint64_t) { messages.collect(); });
	ASSERT_FALSE(published.take().empty());

	source(0).set_stopped(true);
	run_for(1'000'000, [&](uint64_t) { messages.collect(); });

	const std::vector<vehicle_air_data_s> after = published.take();
	ASSERT_FALSE(after.empty());
	EXPECT_EQ(after.back().baro_device_id, kBaro1);

	bool text = false;

	for (const auto &t : messages.texts) {
		if (t.text == "BARO #0 failed:  TIMEOUT!\t") {
			text = true;
			EXPECT_EQ(t.severity, 0); // emergency
		}
	}

	EXPECT_TRUE(text);

	bool event = false;

	for (const event_s &e : messages.events) {
		if (e.id == 0x18FC3CDu) {
			event = true;
			EXPECT_EQ(e.arguments[0], 0); // index
			EXPECT_EQ(e.arguments[1], 4); // timeout
		}
	}

	EXPECT_TRUE(event);

	std::string status;
	{
		vyr_test::StdoutCapture capture;
		_air_data->PrintStatus();
		status = capture.text();
	}
	EXPECT_NE(status.find("[vehicle_air_data] selected BARO: " + std::to_string(kBaro1) + " (1)"), std::string::npos)
			<< status;

	// The other one fails a second later: no barometer is left, and that is said too, although
	// the first report is less than 3 s old.
	messages.texts.clear();
	source(1).set_stopped(true);
	run_for(1'000'000, [&](uint64_t) { messages.collect(); });
	bool second = false;

	for (const auto &t : messages.texts) {
		second |= t.text == "BARO #1 failed:  TIMEOUT!\t";
	}

	EXPECT_TRUE(second) << "the second barometer's failure is reported";
}

TEST_F(VehicleAirDataTest, ADisabledBarometerIsIgnoredAndTheOnesAfterItStillVote)
{
	// The slot of the second barometer holds priority 0: it is left out, and the third one is
	// voted as itself.
	vyr_test::set_params({{"CAL_BARO1_ID", static_cast<float>(kBaro1)}, {"CAL_BARO1_PRIO", 0.f}});
	add_baro(kBaro0, 100000.f);
	add_baro(kBaro1, 90000.f);
	add_baro(kBaro2, 100000.f);
	vyr_test::TopicRecorder<vehicle_air_data_s> published(ORB_ID(vehicle_air_data));
	vyr_test::TopicRecorder<sensors_status_s> status(ORB_ID(sensors_status_baro));
	start();
	run_for(1'000'000);
	ASSERT_FALSE(published.take().empty());

	source(0).set_stopped(true);
	run_for(1'000'000);

	const std::vector<vehicle_air_data_s> after = published.take();
	ASSERT_FALSE(after.empty());
	EXPECT_EQ(after.back().baro_device_id, kBaro2);
	EXPECT_NEAR(after.back().baro_pressure_pa, 100000.f, 0.2f);

	const sensors_status_s last = status.take().back();
	EXPECT_EQ(last.device_id_primary, kBaro2);
	EXPECT_FALSE(last.enabled[1]);
	EXPECT_TRUE(last.enabled[2]);
	EXPECT_TRUE(last.healthy[2]);
	EXPECT_FALSE(last.healthy[0]);
}

TEST_F(VehicleAirDataTest, EstimatorBaroFaultLowersTheSelectedBarometerOncePerRisingEdge)
{
	add_baro(kBaro0, 100000.f);
	add_baro(kBaro1, 100000.f);
	vyr_test::TopicRecorder<sensors_status_s> status(ORB_ID(sensors_status_baro));
	vEDO::PublicationMulti<estimator_status_flags_s> flags_pub{ORB_ID(estimator_status_flags)};
	estimator_status_flags_s flags{};
	flags.timestamp = hrt_absolute_time();
	flags_pub.publish(flags);
	start();
	run_for(1'000'000);
	ASSERT_EQ(status.take().back().priority[0], 50);

	flags.cs_baro_fault = true;
	flags.timestamp = hrt_absolute_time();
	flags_pub.publish(flags);
	run_for(500'000);

	std::vector<sensors_status_s> records = status.take();
	ASSERT_FALSE(records.empty());
	EXPECT_EQ(records.back().priority[0], 1);
	EXPECT_EQ(records.back().priority[1], 50);
	EXPECT_EQ(records.back().device_id_primary, kBaro1);
}

TEST_F(VehicleAirDataTest, ACycleWithThreeBarometersAllocatesNothing)
{
	add_baro(kBaro0, 100000.f);
	add_baro(kBaro1, 100010.f);
	add_baro(kBaro2, 100020.f);
	start();
	run_for(2'000'000);

	vyr_test::allocation_counter_watch(vyr_test::queue_thread(kEnvironmentQueue));
	run_for(1'000'000);
	vyr_test::allocation_counter_stop();
	EXPECT_EQ(vyr_test::allocation_counter_count(), 0u);
}

} // namespace
