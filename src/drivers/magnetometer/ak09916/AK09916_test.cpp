// The ak09916 driver against its chip model on the external I2C bus 1: an overflowing field is
// counted and not published, the family members by their device id, the status lines.
#include "AK09916.hpp"

#include <drivers/magnetometer/test_support/magnetometer_test_bench.hpp>
#include <sim/chips/ak09916_model.hpp>

#include <gtest/gtest.h>

namespace
{

using vyr::sim::Ak09916Model;
using vyr::sim::world;

class AK09916Test : public vyr_test::ChipTestBench<Ak09916Model>
{
protected:
	AK09916Test() : ChipTestBench("ak09916") {}

	void SetUp() override
	{
		ChipTestBench::SetUp();
		attach_i2c(1, Ak09916Model::kAddress);
	}
};

TEST_F(AK09916Test, AnOverflowingFieldIsCountedAndNotPublished)
{
	world().set_field(matrix::Vector3f(0.2f, 0.1f, 0.4f));
	ASSERT_NE(start("ak09916 -X -b 1 start"), 0u);
	EXPECT_NEAR(mag().x, 0.2f, 0.0008f);

	// Beyond 4912 uT on one axis.
	world().set_field(matrix::Vector3f(50.f, 0.1f, 0.4f));
	const hrt_abstime last = last_sample_time();
	run_for(200000);
	EXPECT_EQ(last_sample_time(), last);
	EXPECT_EQ(perf_value("ak09916: magnetic sensor overflow"), 10u);

	world().set_field(matrix::Vector3f(-0.3f, 0.1f, 0.4f));
	ASSERT_NE(next_sample(), 0u);
	EXPECT_NEAR(mag().x, -0.3f, 0.0008f);
	EXPECT_EQ(mag().error_count, 10u) << "the overflows are in the error count";
	EXPECT_EQ(_chip.soft_resets(), 1u) << "ten failures are not enough for a reset";
}

TEST_F(AK09916Test, TheStatusNamesTheVariantByItsDeviceId)
{
	const struct {
		uint8_t wia2;
		const char *variant; // null: not a member of the family
	} table[] = {
		{0x09, "AK09916"},
		{0x0C, "AK09918"},
		{0x10, "AK09915"},
		{0x05, nullptr},
	};

	for (const auto &row : table) {
		SCOPED_TRACE(row.wia2);
		_chip.set_device_id(row.wia2);

		if (row.variant == nullptr) {
			EXPECT_NE(command("ak09916 -X -b 1 start"), 0);
			continue;
		}

		ASSERT_NE(start("ak09916 -X -b 1 start"), 0u);
		ASSERT_EQ(command("ak09916 status"), 0);
		EXPECT_NE(_out.find(std::string("INFO  [ak09916] Variant: ") + row.variant + "\nak09916: reset: "),
			  std::string::npos) << _out;
		ASSERT_EQ(command("ak09916 stop"), 0);
	}
}

} // namespace
