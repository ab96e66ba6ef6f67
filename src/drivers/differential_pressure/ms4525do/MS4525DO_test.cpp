// The ms4525do driver against the MS4525DO model on the external I2C bus 1, and against scripted
// replies for the double-read rules, in test time.
#include "MS4525DO.hpp"

#include <drivers/imu/test_support/imu_test_bench.hpp>
#include <sim/chips/ms4525do_model.hpp>
#include <support/topic_watch.h>
#include <vyr_common/log.h>

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace
{

using vyr::sim::ChipFault;
using vyr::sim::Ms4525doModel;
using vyr::sim::world;
using vyr_test::ImuTestBench;

// A chip that answers its reads with the replies the test queues, and stale replies after them.
class ScriptedChip : public vyr::I2CDeviceModel
{
public:
	struct Reply {
		uint8_t bytes[4];
	};

	// Accepts the driver's measurement requests without touching the queue, so only reads use up
	// replies.
	int i2c_write(const uint8_t *data, size_t len) override { return 0; }
	int i2c_read(uint8_t *data, size_t len) override
	{
		// Status 2 (stale) with temperature count 768. A cycle that finds the queue empty sees
		// stale twice and publishes nothing, so cycles between the scripted ones leave no record.
		Reply r{{0x80, 0x00, 0x60, 0x00}};

		if (!replies.empty()) {
			r = replies.front();
			replies.pop_front();
		}

		// The probe reads three bytes and the cycle four; both take one whole reply from the
		// queue, the probe just not seeing its last byte.
		memcpy(data, r.bytes, len < 4 ? len : 4);
		return 0;
	}

	std::deque<Reply> replies;
};

void set_reverse(int32_t value)
{
	ASSERT_EQ(param_set(param_find("SENS_DPRES_REV"), &value), 0);
}

TEST(Ms4525doConversion, CountsBecomePascalAndDegrees)
{
	// 1638 and 14744 sit next to the 10 % and 90 % points, so the results are close to plus and
	// minus one psi (6894.757 Pa), the lower count giving the positive pressure.
	EXPECT_NEAR(MS4525DO::pressure_pa(1638), 6895.07f, 0.01f);
	EXPECT_NEAR(MS4525DO::pressure_pa(8191), 0.53f, 0.01f);
	EXPECT_NEAR(MS4525DO::pressure_pa(14744), -6894.02f, 0.01f);
	EXPECT_NEAR(MS4525DO::temperature_degc(0), -50.f, 1e-4f);
	EXPECT_NEAR(MS4525DO::temperature_degc(2047), 150.f, 1e-3f);
	EXPECT_NEAR(MS4525DO::temperature_degc(768), 25.04f, 0.01f);
}

class MS4525DOTest : public ImuTestBench
{
protected:
	void SetUp() override
	{
		ImuTestBench::SetUp();
		_wq = &vyr::wq_configurations::I2C1;
		// The parameter outlives a single test, so it is put back to 0 both before and after each
		// one.
		set_reverse(0);
	}

	void TearDown() override
	{
		command("ms4525do stop");
		set_reverse(0);
		ImuTestBench::TearDown();
	}

	void start()
	{
		ASSERT_EQ(start_command("ms4525do start -X"), 0) << _out;
		EXPECT_EQ(_out, "ms4525do #0 on I2C bus 1 (external) address 0x28\n");
	}

	bool sample(differential_pressure_s *report) { return latest(ORB_ID::differential_pressure, report); }
};

TEST_F(MS4525DOTest, PublishesTheWorldsPressureOncePerRequest)
{
	Ms4525doModel chip;
	ASSERT_EQ(vyr_i2c_model_attach(1, 0x28, &chip), 0);
	// Set before the driver starts, so that every measurement it requests sees 150 Pa.
	world().set_diff_pressure(150.f);
	start();
	run_for(100000, 500);

	differential_pressure_s report{};
	ASSERT_TRUE(sample(&report));
	// One count is 1.05 Pa: 150 Pa reads as 149.93 or 150.98.
	EXPECT_TRUE(fabsf(report.differential_pressure_pa - 149.93f) < 0.01f
		    || fabsf(report.differential_pressure_pa - 150.98f) < 0.01f) << report.differential_pressure_pa;
	EXPECT_NEAR(report.temperature, 25.f, 0.1f);
	// From the top: 0x48 is DEVTYPE, 0x28 the address, and the low byte 0x09 stands for I2C bus 1.
	EXPECT_EQ(report.device_id, 0x00482809u) << "type 0x48, I2C bus 1, address 0x28";
	EXPECT_EQ(report.error_count, 0u);
	// Stamped at the request, read 2 ms later.
	EXPECT_EQ(report.timestamp - report.timestamp_sample, 2000u);

	// A request and a read every 12 ms.
	const uint32_t requests = chip.measurements();
	const uint64_t reads = perf_value("ms4525do: read");
	// 120 ms hold ten cycles of 12 ms, wherever in a cycle the window begins.
	run_for(120000, 500);
	EXPECT_EQ(chip.measurements() - requests, 10u);
	EXPECT_EQ(perf_value("ms4525do: read") - reads, 10u);
	EXPECT_EQ(perf_value("ms4525do: communication errors"), 0u);

	ASSERT_EQ(command("ms4525do status"), 0);
	EXPECT_NE(_out.find("Running on I2C Bus 1, Address 0x28\n"), std::string::npos) << _out;
	EXPECT_NE(_out.find("ms4525do: fault detected: 0 events\n"), std::string::npos) << _out;
	// The model is a local of the test, so it leaves the bus before it goes out of scope; the
	// driver itself is stopped later, in TearDown.
	vyr_i2c_model_detach(1, 0x28);
}

TEST_F(MS4525DOTest, TheTransferFunctionAndTheReverseParameterApply)
{
	Ms4525doModel chip;
	ASSERT_EQ(vyr_i2c_model_attach(1, 0x28, &chip), 0);
	start();

	const struct {
		int32_t counts;
		float pressure_pa;
	} table[] = {{1638, 6895.07f}, {8191, 0.53f}, {14744, -6894.02f}};

	// The driver keeps running between the two passes, which shows that a changed parameter takes
	// effect without a restart.
	for (int32_t reverse : {0, 1}) {
		set_reverse(reverse);

		for (const auto &row : table) {
			SCOPED_TRACE(row.counts);
			chip.force_pressure_counts(row.counts);
			// 30 ms is more than two cycles, so the latest record comes from a request made after
			// the counts were forced.
			run_for(30000, 500);
			differential_pressure_s report{};
			ASSERT_TRUE(sample(&report));
			EXPECT_NEAR(report.differential_pressure_pa, reverse ? -row.pressure_pa : row.pressure_pa, 0.01f);
		}
	}

	vyr_i2c_model_detach(1, 0x28);
}

TEST_F(MS4525DOTest, ASampleCountsOnlyWhenTheTwoReadsShowOneFreshMeasurement)
{
	ScriptedChip chip;
	// The probe: fresh, then stale.
	chip.replies = {{{0x1F, 0xFF, 0x60, 0x00}}, {{0x9F, 0xFF, 0x60, 0x00}}};
	// The replies are queued before the driver starts, because its probe takes the first two.
	ASSERT_EQ(vyr_i2c_model_attach(1, 0x28, &chip), 0);
	start();
	// Lets the first cycles run on the default stale replies, so that the rows below begin with an
	// empty queue.
	run_for(15000, 500);

	using R = ScriptedChip::Reply;
	// How the rows differ: 0x20 in the last byte turns temperature count 768 into 769, while 0x03
	// and 0x1C stay below the field. 0x9E against 0x9F changes the pressure's high six bits from
	// 0x1F to 0x1E. 0xDF carries status 3, the fault.
	const struct {
		const char *name;
		R first;
		R second;
		bool published;
		uint64_t faults;
	} table[] = {
		{"fresh then stale", {{0x1F, 0xFF, 0x60, 0x00}}, {{0x9F, 0xFF, 0x60, 0x00}}, true, 0},
		{"temperature differs in the bits without data", {{0x1F, 0xFF, 0x60, 0x03}}, {{0x9F, 0xFF, 0x60, 0x1C}}, true, 0},
		{"temperature differs", {{0x1F, 0xFF, 0x60, 0x00}}, {{0x9F, 0xFF, 0x60, 0x20}}, false, 0},
		{"pressure high byte differs", {{0x1F, 0xFF, 0x60, 0x00}}, {{0x9E, 0xFF, 0x60, 0x00}}, false, 0},
		{"stale then stale", {{0x9F, 0xFF, 0x60, 0x00}}, {{0x9F, 0xFF, 0x60, 0x00}}, false, 0},
		{"fresh then fresh", {{0x1F, 0xFF, 0x60, 0x00}}, {{0x1F, 0xFF, 0x60, 0x00}}, false, 0},
		{"fault status", {{0x1F, 0xFF, 0x60, 0x00}}, {{0xDF, 0xFF, 0x60, 0x00}}, false, 1},
	};

	for (const auto &row : table) {
		SCOPED_TRACE(row.name);
		// Wait for the next request, then give the replies to its read.
		const uint64_t reads = perf_value("ms4525do: read");
		const uint64_t faults = perf_value("ms4525do: fault detected");
		differential_pressure_s before{};
		sample(&before);

		{
			// The two replies are swapped in as a pair under the lock, and its scope ends before
			// time runs on.
			vyr::BusModelLock lock;
			chip.replies = {row.first, row.second};
		}

		// One cycle exactly, so one double read falls into the window and takes both replies of
		// the row.
		run_for(12000, 500);
		// An assertion, as the checks below mean something only if this row's replies, and no
		// others, were judged.
		ASSERT_EQ(perf_value("ms4525do: read"), reads + 1);
		differential_pressure_s after{};
		sample(&after);
		// The latest record remains readable when nothing new comes, so a publication shows as a
		// changed timestamp.
		EXPECT_EQ(after.timestamp != before.timestamp, row.published);
		EXPECT_EQ(perf_value("ms4525do: fault detected") - faults, row.faults);
		// A pair that is refused, or shows a fault, came over the bus correctly and is no
		// communication error.
		EXPECT_EQ(perf_value("ms4525do: communication errors"), 0u);
	}

	vyr_i2c_model_detach(1, 0x28);
}

TEST_F(MS4525DOTest, AReadMoreThan20msAfterItsRequestIsDropped)
{
	Ms4525doModel chip;
	ASSERT_EQ(vyr_i2c_model_attach(1, 0x28, &chip), 0);
	start();
	run_for(30000, 500);

	// Held just after a request, the read comes 25 ms late.
	const uint32_t requests = chip.measurements();

	// Steps of 100 us end the loop shortly after a request, well inside the 2 ms before its read.
	while (chip.measurements() == requests) {
		run_for(100, 100);
	}

	differential_pressure_s before{};
	ASSERT_TRUE(sample(&before));
	const uint64_t reads = perf_value("ms4525do: read");
	// Longer than the 20 ms age limit: the read still takes place and is counted, but its sample
	// is too old to publish.
	hold_queue_for(25000);
	EXPECT_EQ(perf_value("ms4525do: read"), reads + 1);
	differential_pressure_s after{};
	ASSERT_TRUE(sample(&after));
	EXPECT_EQ(after.timestamp, before.timestamp) << "dropped";
	EXPECT_EQ(perf_value("ms4525do: communication errors"), 0u);

	// Two cycles' worth of time: the late read schedules the next request 10 ms on, and its result
	// follows 2 ms later.
	run_for(24000, 500);
	ASSERT_TRUE(sample(&after));
	EXPECT_GT(after.timestamp, before.timestamp) << "the next cycle publishes";
	vyr_i2c_model_detach(1, 0x28);
}

TEST_F(MS4525DOTest, FaultsOfTheChipAndTheBus)
{
	Ms4525doModel chip;
	ASSERT_EQ(vyr_i2c_model_attach(1, 0x28, &chip), 0);
	start();
	run_for(30000, 500);

	// A chip that measures nothing new reads stale: nothing published, nothing counted.
	differential_pressure_s before{};
	ASSERT_TRUE(sample(&before));
	chip.set_fault(ChipFault::stop);
	run_for(60000, 500);
	differential_pressure_s after{};
	ASSERT_TRUE(sample(&after));
	// One cycle of allowance, as a measurement made before the fault was set may still be read and
	// published.
	EXPECT_LE(after.timestamp, before.timestamp + 12000);
	EXPECT_EQ(perf_value("ms4525do: communication errors"), 0u);

	// A chip that does not answer: each failed request counted, every 10 ms.
	chip.set_fault(ChipFault::nack);
	// A failed request is repeated after 10 ms and never gets to a read, so 100 ms give about ten
	// errors, one more or less depending on where the window begins.
	run_for(100000, 500);
	const uint64_t errors = perf_value("ms4525do: communication errors");
	EXPECT_GE(errors, 9u);
	EXPECT_LE(errors, 11u);

	chip.set_fault(ChipFault::none);
	run_for(30000, 500);
	ASSERT_TRUE(sample(&after));
	// Nothing was published during 60 ms of stale reads and 100 ms without answers, so the first
	// new record is more than 150 ms younger.
	EXPECT_GT(after.timestamp, before.timestamp + 150000);
	// The count is carried on through the recovery: it is neither reset nor raised by the good
	// cycles.
	EXPECT_EQ(after.error_count, errors);
	vyr_i2c_model_detach(1, 0x28);
}

TEST_F(MS4525DOTest, TheProbeWantsAFreshThenAStaleReadAndReportsWhatItSaw)
{
	// No model is attached yet, so the probe's transfers fail and no status line is logged for
	// them.
	EXPECT_NE(command("ms4525do start -X"), 0);
	EXPECT_EQ(_out, "ERROR [SPI_I2C] ms4525do: no instance started (no device on bus?)\n") << "nothing on the connector";

	vyr_log_initialize();
	vyr_test::LogLines log;
	ScriptedChip chip;

	// Ten attempts of two reads use up exactly these twenty replies. With fewer, the default stale
	// reply could follow a fresh one and the probe would succeed.
	for (int i = 0; i < 20; i++) {
		chip.replies.push_back({{0x1F, 0xFF, 0x60, 0x00}}); // always fresh: another chip
	}

	ASSERT_EQ(vyr_i2c_model_attach(1, 0x28, &chip), 0);
	EXPECT_NE(command("ms4525do start -X"), 0);
	// 0x1F has its top two bits clear, so both reads are logged as status 0.
	EXPECT_TRUE(log.contains("[ms4525do] status: 0 status: 0")) << log.text();
	EXPECT_TRUE(chip.replies.empty()) << "ten attempts of two reads";
	vyr_i2c_model_detach(1, 0x28);
}

} // namespace
