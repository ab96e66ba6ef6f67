// The iis2mdc driver against its chip model on the external I2C bus 1: its configuration, the
// temperature, a status without new data.
#include "IIS2MDC.hpp"

#include <drivers/magnetometer/test_support/magnetometer_test_bench.hpp>
#include <sim/chips/iis2mdc_model.hpp>

#include <gtest/gtest.h>

namespace
{

using vyr::sim::ChipFault;
using vyr::sim::Iis2mdcModel;
using vyr::sim::world;

class IIS2MDCTest : public vyr_test::ChipTestBench<Iis2mdcModel>
{
protected:
	IIS2MDCTest() : ChipTestBench("iis2mdc") {}

	void SetUp() override
	{
		ChipTestBench::SetUp();
		attach_i2c(1, Iis2mdcModel::kAddress);
	}
};

TEST_F(IIS2MDCTest, ReadsTheChipWhenItsStatusShowsNewDataEvery10ms)
{
	world().set_temperature(12.5f);
	// The first sample's time depends on how much test time the start took on the host: the
	// reads are counted from it.
	const hrt_abstime first = start("iis2mdc -X -b 1 start");
	ASSERT_NE(first, 0u);
	EXPECT_EQ(_chip.get_register(0x60), 0x8C) << "temperature compensation, 100 Hz, continuous";
	EXPECT_EQ(_chip.get_register(0x61), 0x02);
	EXPECT_EQ(_chip.get_register(0x62), 0x10);
	EXPECT_FLOAT_EQ(mag().temperature, 12.5f);

	// No new data: a comms error each cycle, nothing published.
	_chip.set_fault(ChipFault::stop);
	const uint64_t errors = perf_value("iis2mdc_comms_errors");
	const hrt_abstime last = last_sample_time();
	run_for(5 * 10000);
	EXPECT_EQ(perf_value("iis2mdc_comms_errors"), errors + 5);
	EXPECT_EQ(last_sample_time(), last);

	_chip.set_fault(ChipFault::none);
	ASSERT_NE(next_sample(), 0u);
	EXPECT_EQ(mag().error_count, errors + 5);
	EXPECT_EQ(perf_value("iis2mdc_read"), 1u + (mag().timestamp - first) / 10000 - 5);
}

} // namespace
