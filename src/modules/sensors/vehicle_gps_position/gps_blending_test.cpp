// GpsBlending on records made by the test with the time as an argument: one receiver passing
// through, the choice of a single receiver (fix, satellites, primary), the blend of two (device
// id, accuracies, weights, time alignment of unlike rates), the offsets that keep the output from
// jumping, and a receiver timing out.

#include "gps_blending.hpp"

#include <lib/geo/geo.h>

#include <gtest/gtest.h>

#include <math.h>
#include <vector>

namespace
{

constexpr double kLat = 47.3977;
constexpr double kLon = 8.5456;
constexpr uint64_t kStart = 100'000'000;

struct Receiver {
	uint32_t device_id;
	double north_m{0.0};   // position relative to the reference point
	double altitude{500.0};
	uint8_t fix{3};
	uint8_t satellites{10};
	float accuracy{1.f};   // eph, epv and speed accuracy
	float rate_hz{5.f};
	uint64_t next{kStart};

	sensor_gps_s record(uint64_t t) const
	{
		sensor_gps_s g{};
		g.timestamp = t;
		g.timestamp_sample = t - 50'000;
		g.device_id = device_id;
		add_vector_to_global_position(kLat, kLon, static_cast<float>(north_m), 0.f, &g.latitude_deg, &g.longitude_deg);
		g.altitude_msl_m = altitude;
		g.fix_type = fix;
		g.satellites_used = satellites;
		g.eph = accuracy;
		g.epv = 1.5f * accuracy;
		g.s_variance_m_s = 0.2f * accuracy;
		g.hdop = 0.8f;
		g.vdop = 1.1f;
		g.vel_ned_valid = true;
		g.vel_n_m_s = 1.f;
		g.heading = NAN;
		return g;
	}
};

float north_of_reference(const sensor_gps_s &g)
{
	float n = 0.f;
	float e = 0.f;
	get_vector_to_next_waypoint(kLat, kLon, g.latitude_deg, g.longitude_deg, &n, &e);
	return n;
}

class GpsBlendingTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		_blending.setBlendingUseSpeedAccuracy(true);
		_blending.setBlendingUseHPosAccuracy(true);
		_blending.setBlendingUseVPosAccuracy(true);
		_blending.setBlendingTimeConstant(10.f);
		_blending.setPrimaryInstance(0);
	}

	void set_mask(int mask)
	{
		_blending.setBlendingUseSpeedAccuracy(mask & 1);
		_blending.setBlendingUseHPosAccuracy(mask & 2);
		_blending.setBlendingUseVPosAccuracy(mask & 4);
	}

	// Time passes record by record of the live receivers; update() after each set of records of
	// the same time, as the module does. Outputs are collected.
	void run(std::vector<Receiver *> receivers, uint64_t duration_us, std::vector<bool> live = {})
	{
		const uint64_t end = _now + duration_us;

		while (true) {
			uint64_t next = end;

			for (size_t i = 0; i < receivers.size(); i++) {
				if (live.empty() || live[i]) {
					next = std::min(next, receivers[i]->next);
				}
			}

			_now = next;

			if (_now >= end) {
				break;
			}

			bool any = false;

			for (size_t i = 0; i < receivers.size(); i++) {
				if ((live.empty() || live[i]) && receivers[i]->next <= _now) {
					_blending.setGpsData(receivers[i]->record(_now), static_cast<int>(i));
					receivers[i]->next += static_cast<uint64_t>(1e6f / receivers[i]->rate_hz);
					any = true;
				}
			}

			if (any) {
				_blending.update(_now);

				if (_blending.isNewOutputDataAvailable()) {
					sensor_gps_s out = _blending.getOutputGpsData();
					_outputs.push_back({_now, _blending.getSelectedGps(), out});
				}
			}
		}

		// Receivers not live skip their records.
		for (Receiver *r : receivers) {
			while (r->next < _now) {
				r->next += static_cast<uint64_t>(1e6f / r->rate_hz);
			}
		}
	}

	struct Output {
		uint64_t t;
		int selected;
		sensor_gps_s gps;
	};

	GpsBlending _blending;
	uint64_t _now{kStart};
	std::vector<Output> _outputs;
};

TEST_F(GpsBlendingTest, OneReceiverPassesThroughWithItsId)
{
	Receiver r0{0x1000A1};
	run({&r0}, 2'000'000);

	ASSERT_EQ(_outputs.size(), 10u);

	for (const Output &o : _outputs) {
		EXPECT_EQ(o.selected, 0);
		EXPECT_EQ(o.gps.device_id, 0x1000A1u);
		EXPECT_EQ(o.gps.timestamp, o.t);
		EXPECT_NEAR(north_of_reference(o.gps), 0.f, 0.01f);
	}

	EXPECT_EQ(_blending.getNumberOfGpsSuitableForBlending(), 1);
}

TEST_F(GpsBlendingTest, SingleReceiverChoiceTable)
{
	struct Case {
		const char *name;
		int primary;
		uint8_t fix0, sats0, fix1, sats1;
		int expected;
	};
	// Blending off (mask 0): one receiver is chosen.
	const Case cases[] {
		{"the better fix", -1, 2, 12, 3, 6, 1},
		{"equal fixes, more satellites", -1, 3, 8, 3, 12, 1},
		{"equal fixes and satellites: the first", -1, 3, 10, 3, 10, 0},
		{"a better fix without satellites does not count", -1, 2, 10, 3, 0, 0},
		{"primary 0 with a 3-D fix stays against a better receiver 1", 0, 3, 6, 6, 14, 0},
		{"primary 0 without a 3-D fix gives way", 0, 2, 6, 3, 14, 1},
		{"primary 1 stays against more satellites on receiver 0", 1, 3, 16, 3, 6, 1},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		GpsBlending blending;
		blending.setPrimaryInstance(c.primary);
		Receiver r0{0xA0};
		Receiver r1{0xA1};
		r0.fix = c.fix0;
		r0.satellites = c.sats0;
		r1.fix = c.fix1;
		r1.satellites = c.sats1;

		// Two rounds: the primary counts as available once it has published within the time-out.
		for (uint64_t t = kStart; t < kStart + 1'000'000; t += 200'000) {
			blending.setGpsData(r0.record(t), 0);
			blending.setGpsData(r1.record(t), 1);
			blending.update(t);
		}

		EXPECT_EQ(blending.getSelectedGps(), c.expected);
		EXPECT_EQ(blending.getOutputGpsData().device_id, c.expected == 0 ? 0xA0u : 0xA1u);
	}
}

TEST_F(GpsBlendingTest, TwoReceiversBlendWithTheBestAccuraciesAndWeightsByAccuracy)
{
	Receiver r0{0xB0};
	Receiver r1{0xB1};
	r1.north_m = 10.0;
	r1.altitude = 510.0;
	r1.accuracy = 2.f; // four times the variance of receiver 0
	run({&r0, &r1}, 60'000'000);

	ASSERT_FALSE(_outputs.empty());
	const Output &last = _outputs.back();
	EXPECT_EQ(last.selected, GpsBlending::GPS_MAX_RECEIVERS_BLEND);
	EXPECT_EQ(_blending.getNumberOfGpsSuitableForBlending(), 2);
	// The smallest accuracies of the two.
	EXPECT_FLOAT_EQ(last.gps.eph, 1.f);
	EXPECT_FLOAT_EQ(last.gps.epv, 1.5f);
	EXPECT_FLOAT_EQ(last.gps.s_variance_m_s, 0.2f);
	// Weights 0.8 / 0.2 (inverse squared accuracies): the output settles 2 m towards receiver 1.
	EXPECT_NEAR(north_of_reference(last.gps), 2.f, 0.05f);
	EXPECT_NEAR(last.gps.altitude_msl_m, 502.0, 0.05);
	EXPECT_NEAR(last.gps.vel_n_m_s, 1.f, 1e-5f);
	EXPECT_EQ(last.gps.fix_type, 3);
	// One output per round of two aligned records.
	EXPECT_NEAR(_outputs.size(), 300u, 2u);
}

TEST_F(GpsBlendingTest, OffsetsKeepTheOutputFromJumpingWhenTheWeightsChange)
{
	Receiver r0{0xC0};
	Receiver r1{0xC1};
	r1.north_m = 10.0;
	run({&r0, &r1}, 60'000'000);
	ASSERT_NEAR(north_of_reference(_outputs.back().gps), 5.f, 0.05f);
	const size_t before = _outputs.size();

	// Receiver 0 becomes ten times more accurate: the plain blend would move 5 m at once.
	r0.accuracy = 0.1f;
	run({&r0, &r1}, 60'000'000);

	float largest_step = 0.f;
	float previous = 5.f;

	for (size_t i = before; i < _outputs.size(); i++) {
		const float north = north_of_reference(_outputs[i].gps);
		largest_step = std::max(largest_step, fabsf(north - previous));
		previous = north;
	}

	EXPECT_LT(largest_step, 0.2f);
	// And it converges to the new blend (weights 0.99 / 0.01).
	EXPECT_NEAR(previous, 0.1f, 0.1f);
}

TEST_F(GpsBlendingTest, UnlikeRatesBlendOnlyOnANewRecordOfTheSlowerReceiver)
{
	Receiver r0{0xD0};
	Receiver r1{0xD1};
	r0.rate_hz = 5.f;
	r1.rate_hz = 10.f;
	r1.next = kStart + 30'000; // not aligned with receiver 0
	run({&r0, &r1}, 10'000'000);

	// After the rates are learned every output comes with a record of receiver 0 (5 Hz).
	int blended = 0;

	for (const Output &o : _outputs) {
		if (o.t < kStart + 3'000'000) {
			continue;
		}

		EXPECT_EQ(o.selected, GpsBlending::GPS_MAX_RECEIVERS_BLEND);
		EXPECT_EQ((o.t - kStart) % 200'000, 0u) << "blended at " << o.t;
		blended++;
	}

	EXPECT_NEAR(blended, 35, 1);
}

TEST_F(GpsBlendingTest, ASilentReceiverIsDroppedAfterTwoSecondsAndTheOffsetsReset)
{
	Receiver r0{0xE0};
	Receiver r1{0xE1};
	r1.north_m = 10.0;
	run({&r0, &r1}, 30'000'000);
	ASSERT_EQ(_outputs.back().selected, GpsBlending::GPS_MAX_RECEIVERS_BLEND);

	// Receiver 0 stops: blending waits for it until its record is 2 s old, then receiver 1 is
	// output alone, exactly (no offset left).
	const uint64_t stopped = _now;
	_outputs.clear();
	run({&r0, &r1}, 5'000'000, {false, true});

	ASSERT_FALSE(_outputs.empty());
	const Output &first = _outputs.front();
	EXPECT_GE(first.t, stopped + 2'000'000 - 200'000);
	EXPECT_LE(first.t, stopped + 2'200'000);

	for (const Output &o : _outputs) {
		EXPECT_EQ(o.selected, 1);
		EXPECT_EQ(o.gps.device_id, 0xE1u);
		EXPECT_NEAR(north_of_reference(o.gps), 10.f, 0.01f);
	}
}

} // namespace
