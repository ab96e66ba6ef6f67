/*
 * Costs of the alternative estimators, per step:
 * - lpe_cycle: one local position estimator cycle with a GNSS fix in it (the 10 x 10 covariance
 *   prediction and the six-dimensional GNSS update with its 6 x 6 inverse), barometer and land
 *   detector on, in flight;
 * - attitude_step: one step of the complementary attitude filter (heading and tilt correction,
 *   bias learning, integration);
 * - hover_thrust_step: one prediction and acceleration fusion of the hover thrust filter;
 * - landing_target_step: one landing target estimator update with a sighting (prediction and
 *   both axes' updates, the two publications).
 *
 * Run plainly for times (Google Benchmark). `estimators_bench --count <workload>` runs one
 * workload and prints its units, so that Tools/bench/callgrind_budget.py can count its
 * instructions with callgrind (inside count_workload(), or inside the estimator's own cycle for
 * lpe_cycle and landing_target_step, from the end of the warm-up on) and hold them to the
 * budgets in bench/CMakeLists.txt. A counting allocator watches the measured steps: any heap
 * allocation in them makes the program fail.
 */
#include <modules/attitude_estimator_q/attitude_estimator_q_peer.hpp>
#include <modules/landing_target_estimator/LandingTargetEstimator.hpp>
#include <modules/local_position_estimator/local_position_estimator_peer.hpp>
#include <modules/mc_hover_thrust_estimator/zero_order_hover_thrust_ekf.hpp>

#include <lib/geo/MapProjection.hpp>
#include <vEDO/Publication.hpp>
#include <vyr/clock.h>

#include "support/bench_main.h"
#include "support/count_start.h"
#include "support/counting_allocator.h"
#include "support/platform.h"

#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <math.h>
#include <memory>
#include <stdio.h>
#include <string>

namespace
{

constexpr int kWarmUpSteps = 500;
constexpr int kCountedSteps = 1000;
constexpr float kG = 9.80665f;

using matrix::Eulerf;
using matrix::Quatf;
using matrix::Vector3f;

// A vehicle flying north at 5 m/s, 20 m up, banked a little, GNSS and barometer at every cycle.
class LpeFlight
{
public:
	LpeFlight() : _peer(_lpe) {}

	void step()
	{
		vyr_test_clock_advance(10000);
		_t += 0.01f;
		const hrt_abstime now = hrt_absolute_time();
		const float north = 5.f * _t;

		_att.q[0] = _q(0);
		_att.q[1] = _q(1);
		_att.q[2] = _q(2);
		_att.q[3] = _q(3);
		_att.timestamp = now;
		_att_pub.publish(_att);

		_air.baro_alt_meter = 508.f;
		_air.timestamp = now;
		_air_pub.publish(_air);

		_armed.armed = true;
		_armed.timestamp = now;
		_armed_pub.publish(_armed);

		double lat = 0;
		double lon = 0;
		_ref.reproject(north, 0.f, lat, lon);
		_gps.latitude_deg = lat;
		_gps.longitude_deg = lon;
		_gps.altitude_msl_m = 508.0;
		_gps.vel_n_m_s = 5.f;
		_gps.eph = 0.8f;
		_gps.epv = 1.2f;
		_gps.s_variance_m_s = 0.2f;
		_gps.fix_type = 3;
		_gps.satellites_used = 12;
		_gps.timestamp = now;
		_gps_pub.publish(_gps);

		_imu.timestamp = now;
		_q.rotateVectorInverse(Vector3f(0.f, 0.f, -kG)).copyTo(_imu.accelerometer_m_s2);
		_imu_pub.publish(_imu);
		_peer.run();
	}

	bool gps_fused() { return !(_peer.timeouts() & SENSOR_GPS); }

private:
	BlockLocalPositionEstimator _lpe;
	LocalPositionEstimatorPeer _peer;
	float _t{0.f};
	const Quatf _q{Eulerf(0.05f, -0.05f, 0.f)};
	const MapProjection _ref{47.4, 8.5, 0};
	vehicle_attitude_s _att{};
	vehicle_air_data_s _air{};
	actuator_armed_s _armed{};
	sensor_gps_s _gps{};
	sensor_combined_s _imu{};
	vEDO::Publication<vehicle_attitude_s> _att_pub{ORB_ID(vehicle_attitude)};
	vEDO::Publication<vehicle_air_data_s> _air_pub{ORB_ID(vehicle_air_data)};
	vEDO::Publication<actuator_armed_s> _armed_pub{ORB_ID(actuator_armed)};
	vEDO::Publication<sensor_gps_s> _gps_pub{ORB_ID(vehicle_gps_position)};
	vEDO::Publication<sensor_combined_s> _imu_pub{ORB_ID(sensor_combined)};
};

// The landing target 5 m below, sighted every step.
class TargetSightings
{
public:
	void step()
	{
		vyr_test_clock_advance(20000);
		const hrt_abstime now = hrt_absolute_time();
		_att.q[0] = 1.f;
		_att.timestamp = now;
		_att_pub.publish(_att);
		_lpos.dist_bottom = 5.f;
		_lpos.dist_bottom_valid = true;
		_lpos.xy_valid = true;
		_lpos.timestamp = now;
		_lpos_pub.publish(_lpos);
		_acc.xyz[2] = -kG;
		_acc.timestamp = now;
		_acc_pub.publish(_acc);
		_report.pos_x = 0.1f;
		_report.pos_y = -0.05f;
		_report.timestamp = now;
		_irlock_pub.publish(_report);
		_est.update();
	}

	bool initialized() const { return _est.initialized(); }

private:
	landing_target_estimator::LandingTargetEstimator _est;
	vehicle_attitude_s _att{};
	vehicle_local_position_s _lpos{};
	vehicle_acceleration_s _acc{};
	irlock_report_s _report{};
	vEDO::Publication<vehicle_attitude_s> _att_pub{ORB_ID(vehicle_attitude)};
	vEDO::Publication<vehicle_local_position_s> _lpos_pub{ORB_ID(vehicle_local_position)};
	vEDO::Publication<vehicle_acceleration_s> _acc_pub{ORB_ID(vehicle_acceleration)};
	vEDO::Publication<irlock_report_s> _irlock_pub{ORB_ID(irlock_report)};
};

// A filter initialised level, then turning slowly with a small heading error.
void attitude_filter_ready(AttitudeEstimatorQPeer &peer)
{
	peer.set_sample(Vector3f(), Vector3f(0.f, 0.f, -kG), Vector3f(0.2f, 0.f, 0.4f));
	peer.step(0.004f);
	peer.set_sample(Vector3f(0.01f, -0.02f, 0.1f), Vector3f(0.1f, -0.2f, -kG), Vector3f(0.19f, 0.05f, 0.4f));
}

// Made and initialised before the counted part.
AttitudeEstimatorQ *g_attitude_filter = nullptr;

} // namespace

extern "C" __attribute__((noinline)) void count_workload(const char *workload, size_t *units)
{
	const std::string w = workload;
	units[0] = kCountedSteps;

	if (w == "attitude_step" && g_attitude_filter != nullptr) {
		AttitudeEstimatorQPeer peer(*g_attitude_filter);
		vyr_bench::counting_allocator_start();

		for (int i = 0; i < kCountedSteps; i++) { peer.step(0.004f); }

	} else if (w == "hover_thrust_step") {
		ZeroOrderHoverThrustEkf ekf;
		vyr_bench::counting_allocator_start();

		for (int i = 0; i < kCountedSteps; i++) {
			ekf.predict(0.02f);
			ekf.fuseAccZ((i % 2) ? 0.2f : -0.2f, 0.45f);
		}

	} else {
		units[0] = 0;
	}
}

namespace
{

// The estimators with a cycle of their own, counted inside it (--collect) after the warm-up.
template<typename Steps>
int count_cycles(Steps &steps, uint64_t *allocations)
{
	for (int i = 0; i < kWarmUpSteps; i++) { steps.step(); }

	CALLGRIND_ZERO_STATS;
	vyr_bench::counting_allocator_start();

	for (int i = 0; i < kCountedSteps; i++) { steps.step(); }

	*allocations = vyr_bench::counting_allocator_stop();
	return 0;
}

int count(const std::string &workload)
{
	// Before the warm-up, whose counters are zeroed at its end (see count_start.h).
	vyr_bench::start_counting();
	uint64_t allocations = 0;

	if (workload == "lpe_cycle") {
		static LpeFlight flight;
		count_cycles(flight, &allocations);

		if (!flight.gps_fused()) {
			fprintf(stderr, "GNSS was never fused\n");
			return 1;
		}

	} else if (workload == "landing_target_step") {
		static TargetSightings sightings;
		count_cycles(sightings, &allocations);

		if (!sightings.initialized()) {
			fprintf(stderr, "the landing target filter never started\n");
			return 1;
		}

	} else {
		static AttitudeEstimatorQ filter;
		AttitudeEstimatorQPeer peer(filter);
		attitude_filter_ready(peer);
		g_attitude_filter = &filter;
		size_t units[1] = {0};
		count_workload(workload.c_str(), units);
		allocations = vyr_bench::counting_allocator_stop();

		if (units[0] == 0) {
			fprintf(stderr, "unknown workload %s\n", workload.c_str());
			return 1;
		}
	}

	printf("units: step=%d\n", kCountedSteps);
	printf("heap allocations in the measured steps: %llu\n", static_cast<unsigned long long>(allocations));
	return allocations == 0 ? 0 : 1;
}

void BM_lpe_cycle(benchmark::State &state)
{
	static LpeFlight flight;

	for (auto _ : state) { flight.step(); }
}
BENCHMARK(BM_lpe_cycle);

void BM_attitude_step(benchmark::State &state)
{
	static AttitudeEstimatorQ filter;
	AttitudeEstimatorQPeer peer(filter);
	attitude_filter_ready(peer);

	for (auto _ : state) { benchmark::DoNotOptimize(peer.step(0.004f)); }
}
BENCHMARK(BM_attitude_step);

void BM_hover_thrust_step(benchmark::State &state)
{
	ZeroOrderHoverThrustEkf ekf;
	int i = 0;

	for (auto _ : state) {
		ekf.predict(0.02f);
		ekf.fuseAccZ((i++ % 2) ? 0.2f : -0.2f, 0.45f);
		benchmark::DoNotOptimize(ekf.getHoverThrustEstimate());
	}
}
BENCHMARK(BM_hover_thrust_step);

void BM_landing_target_step(benchmark::State &state)
{
	static TargetSightings sightings;

	for (auto _ : state) { sightings.step(); }
}
BENCHMARK(BM_landing_target_step);

} // namespace

int main(int argc, char **argv)
{
	vyr_bench::start_platform();

	if (const char *workload = vyr_bench::count_argument(argc, argv)) {
		return count(workload);
	}

	return vyr_bench::run_benchmarks(argc, argv);
}
