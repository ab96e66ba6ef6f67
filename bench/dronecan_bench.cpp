/*
 * Cost of one DroneCAN transfer end to end on the host: encode and frame on a sending node, then
 * receive, reassemble and decode on another, for the largest gnss.Fix2 (32 frames) and a
 * NodeStatus (one frame). Two nodes on the in-process loop-back bus, time standing still.
 *
 * Run plainly for times (Google Benchmark). `dronecan_bench --count <workload>` runs 1000
 * transfers once inside the function count_workload() and prints its units (transfers and
 * frames), so that Tools/bench/callgrind_budget.py can count its instructions with callgrind and
 * hold them to the budgets in bench/CMakeLists.txt. Workloads: fix2, node_status.
 */
#include <lib/uavcan/loopback/loopback_bus.hpp>
#include <lib/uavcan/node_core.hpp>
#include <lib/uavcan/publisher.hpp>
#include <lib/uavcan/subscriber.hpp>

#include <uavcan/equipment/gnss/Fix2.hpp>
#include <uavcan/protocol/NodeStatus.hpp>

#include "support/bench_main.h"
#include "support/count_start.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

using namespace uavcan;

namespace
{

equipment::gnss::Fix2 largestFix2()
{
	equipment::gnss::Fix2 fix;
	fix.timestamp.usec = 123456789;
	fix.gnss_timestamp.usec = 987654321;
	fix.gnss_time_standard = equipment::gnss::Fix2::GNSS_TIME_STANDARD_GPS;
	fix.num_leap_seconds = 18;
	fix.longitude_deg_1e8 = 1234567890123;
	fix.latitude_deg_1e8 = -4567890123;
	fix.height_ellipsoid_mm = 123456;
	fix.height_msl_mm = 120000;
	fix.ned_velocity = {1.5F, -2.25F, 0.125F};
	fix.sats_used = 17;
	fix.status = equipment::gnss::Fix2::STATUS_3D_FIX;
	fix.mode = equipment::gnss::Fix2::MODE_RTK;
	fix.sub_mode = equipment::gnss::Fix2::SUB_MODE_RTK_FIXED;
	fix.pdop = 1.25F;

	for (int i = 0; i < 36; i++) {
		fix.covariance.push_back(float(i) * 0.5F);
	}

	equipment::gnss::ECEFPositionVelocity ecef;
	ecef.velocity_xyz = {0.5F, 0.25F, -0.75F};
	ecef.position_xyz_mm = {4000000000LL, -100000000LL, 5000000000LL};

	for (int i = 0; i < 36; i++) {
		ecef.covariance.push_back(float(i) * 0.25F);
	}

	fix.ecef_position_velocity.push_back(ecef);
	return fix;
}

struct Pair {
	Pair() : tx_driver(bus, clock), rx_driver(bus, clock), tx_pool(250, 500), rx_pool(250, 500),
		tx(tx_driver, clock, tx_pool), rx(rx_driver, clock, rx_pool)
	{
		if (registerGeneratedDataTypes(DataTypeRegistry::instance()) < 0 || tx.setNodeID(NodeID(1)) < 0
		    || rx.setNodeID(NodeID(2)) < 0) {
			abort();
		}
	}

	ManualClock clock;
	LoopbackBus bus;
	LoopbackDriver tx_driver;
	LoopbackDriver rx_driver;
	HeapPoolAllocator<MemPoolBlockSize> tx_pool;
	HeapPoolAllocator<MemPoolBlockSize> rx_pool;
	NodeCore tx;
	NodeCore rx;
};

template<typename T>
void transferOnce(Publisher<T> &pub, NodeCore &rx, const T &message)
{
	if (pub.broadcast(message) < 0) {
		abort();
	}

	rx.spinOnce();
}

// Two nodes, a publisher and a subscriber of T, and a count of what arrived.
template<typename T>
struct Link {
	Link() : pub(pair.tx), sub(pair.rx)
	{
		if (sub.start([this](const ReceivedDataStructure<T> &) { received++; }) < 0) {
			abort();
		}
	}

	Pair pair;
	Publisher<T> pub;
	Subscriber<T> sub;
	uint64_t received{0};
};

template<typename T>
void runTransfers(benchmark::State &state, const T &message)
{
	Link<T> link;
	transferOnce(link.pub, link.pair.rx, message);
	const uint32_t frames_per_transfer = link.pair.bus.getTotalFrames();

	for (auto _ : state) {
		transferOnce(link.pub, link.pair.rx, message);
	}

	if (link.received != uint64_t(state.iterations()) + 1 || link.pair.rx.getDispatcher().getTransferErrors() != 0) {
		state.SkipWithError("transfers were lost");
	}

	state.counters["frames_per_transfer"] = frames_per_transfer;
	state.SetItemsProcessed(int64_t(state.iterations()) * frames_per_transfer); // frames per second
}

protocol::NodeStatus sampleStatus()
{
	protocol::NodeStatus status;
	status.uptime_sec = 12345;
	status.mode = protocol::NodeStatus::MODE_OPERATIONAL;
	return status;
}

void BM_Fix2LargestTransfer(benchmark::State &state)
{
	runTransfers(state, largestFix2());
}
BENCHMARK(BM_Fix2LargestTransfer);

void BM_NodeStatusTransfer(benchmark::State &state)
{
	runTransfers(state, sampleStatus());
}
BENCHMARK(BM_NodeStatusTransfer);

constexpr int CountedTransfers = 1000;

template<typename T>
struct Counted {
	Link<T> link;
	T message;
};

Counted<equipment::gnss::Fix2> *counted_fix2;
Counted<protocol::NodeStatus> *counted_status;

template<typename T>
void countTransfers(Counted<T> &c, size_t *units)
{
	for (int i = 0; i < CountedTransfers; i++) {
		transferOnce(c.link.pub, c.link.pair.rx, c.message);
	}

	units[0] = c.link.received;
	units[1] = c.link.pair.bus.getTotalFrames();
}

} // namespace

// The one function callgrind counts (--toggle-collect); everything it calls is included. The
// nodes are set up before, outside it.
extern "C" __attribute__((noinline)) void count_workload(const char *workload, size_t *units)
{
	if (strcmp(workload, "fix2") == 0) {
		countTransfers(*counted_fix2, units);

	} else if (strcmp(workload, "node_status") == 0) {
		countTransfers(*counted_status, units);
	}
}

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "--count") == 0) {
		static Counted<equipment::gnss::Fix2> fix2{{}, largestFix2()};
		static Counted<protocol::NodeStatus> status{{}, sampleStatus()};
		counted_fix2 = &fix2;
		counted_status = &status;
		size_t units[2] = {0, 0};
		vyr_bench::start_counting();
		count_workload(argv[2], units);
		printf("units: transfer=%zu frame=%zu\n", units[0], units[1]);
		return units[0] == CountedTransfers ? 0 : 1;
	}

	return vyr_bench::run_benchmarks(argc, argv);
}
