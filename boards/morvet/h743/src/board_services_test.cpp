/*
 * Checks the board services against software models of the pins and the I2C buses, so no hardware
 * is needed. The DMA pool tests allocate and free, then compare the usage counters and the
 * returned addresses. The manifest tests query and apply storage descriptions and look at the
 * error codes and at what is left registered. The pin and bus tests run a start-up function first
 * and then read the model to see what it did. Pool and models outlive a single test, so the tests
 * free what they allocate or reset the model they use.
 */
#include "board_common.h"
#include "board_config.h"
#include "vyr_manifest.h"
#include "vyr_mtd.h"

#include <vyr/bus_model.h>
#include <vyr/tim_model.h>
#include <vyr_arch/io_timer.h>

#include <gtest/gtest.h>

#include <errno.h>

namespace
{

TEST(BoardDmaPool, CountsInUseAndPeak)
{
	ASSERT_EQ(board_dma_alloc_init(), 0);

	uint16_t total = 0, used = 0, peak = 0;
	ASSERT_EQ(board_get_dma_usage(&total, &used, &peak), 0);
	EXPECT_EQ(total, 5120);
	// The later checks are relative to these readings, so the test does not depend on the counters
	// starting at zero.
	const uint16_t used0 = used;
	const uint16_t peak0 = peak;

	void *a = board_dma_alloc(100);
	void *b = board_dma_alloc(100);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_NE(a, b);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 64, 0u);
	// 100 bytes take one 128-byte granule each: the buffers must not overlap.
	EXPECT_GE(static_cast<char *>(b) > static_cast<char *>(a) ? static_cast<char *>(b) - static_cast<char *>(a)
		  : static_cast<char *>(a) - static_cast<char *>(b), 128);

	board_get_dma_usage(&total, &used, &peak);
	// Usage counts the bytes asked for, not the granules taken: two buffers of 100 add 200,
	// although they occupy 256 bytes of the pool.
	EXPECT_EQ(used, used0 + 200);
	EXPECT_EQ(peak, std::max<uint16_t>(peak0, used0 + 200));

	board_dma_free(a, 100);
	board_get_dma_usage(&total, &used, &peak);
	EXPECT_EQ(used, used0 + 100);
	// Freeing lowers the bytes in use but must leave the peak where the two live buffers put it.
	EXPECT_EQ(peak, std::max<uint16_t>(peak0, used0 + 200));

	board_dma_free(b, 100);
}

TEST(BoardDmaPool, RefusesWhatDoesNotFitAndReusesFreedSpace)
{
	ASSERT_EQ(board_dma_alloc_init(), 0);
	EXPECT_EQ(board_dma_alloc(0), nullptr);
	// The pool has 5120 / 128 = 40 granules; 5121 bytes would need 41.
	EXPECT_EQ(board_dma_alloc(5121), nullptr);

	void *all = board_dma_alloc(5120);
	ASSERT_NE(all, nullptr);
	EXPECT_EQ(board_dma_alloc(1), nullptr);
	board_dma_free(all, 5120);

	void *again = fat_dma_alloc(4096);
	EXPECT_EQ(again, all) << "first fit starts at the pool's beginning";
	fat_dma_free(again, 4096);

	int outside = 0;
	board_dma_free(&outside, 4); // not the pool's: ignored
	// Getting all 40 granules in one piece shows that the earlier buffers came back completely and
	// that the foreign pointer changed nothing.
	void *whole = board_dma_alloc(5120);
	EXPECT_NE(whole, nullptr);
	board_dma_free(whole, 5120);
}

TEST(BoardManifest, QueriesOfThisBoard)
{
	const vyr_mft_s *mft = board_get_manifest();
	ASSERT_NE(mft, nullptr);

	EXPECT_EQ(vyr_mft_query(mft, MFT, "MFT_ETHERNET", "true"), -EINVAL) << "no MFT entry";
	EXPECT_EQ(vyr_mft_query(mft, MTD, "MTD_CALDATA", "/fs/mtd_caldata"), -ENOENT);
	EXPECT_EQ(vyr_mtd_query("MTD_CALDATA", "/fs/mtd_caldata", nullptr), -ENOENT);
	EXPECT_EQ(vyr_mtd_query("MTD_NOT_A_KEY", "/fs/mtd_caldata", nullptr), -EINVAL);

	// A marker value: a failed query must not write to the caller's pointer.
	const char *name = "unchanged";
	EXPECT_EQ(vyr_mtd_query("MTD_PARAMETERS", nullptr, &name), -ENOENT);
	EXPECT_STREQ(name, "unchanged");

	EXPECT_EQ(vyr_platform_configure(), 0);
	// Starts at 99 so that the 0 expected below can only come from the call itself.
	unsigned count = 99;
	EXPECT_NE(vyr_mtd_get_instances(&count), nullptr);
	EXPECT_EQ(count, 0u);
}

TEST(BoardManifest, StorageDevicesThisFirmwareLacksAreRefused)
{
	const vyr_mtd_part_t parts[] = {{MTD_PARAMETERS, "/fs/mtd_params", 32}};
	const vyr_mtd_entry_t fram{VYR_MTD_BUS_SPI, 2, 1, 0, 1, parts};
	const vyr_mtd_entry_t *const entries[] = {&fram};
	const vyr_mtd_manifest_t config{1, entries};

	EXPECT_EQ(vyr_mtd_config(&config), -ENOTSUP);
	unsigned count = 99;
	vyr_mtd_get_instances(&count);
	EXPECT_EQ(count, 0u) << "a refused device leaves no instance behind";

	// The same entry six times gives -ENOMEM, not the -ENOTSUP it gives alone, so the number of
	// entries is judged before the device.
	const vyr_mtd_entry_t *const too_many[] = {&fram, &fram, &fram, &fram, &fram, &fram};
	const vyr_mtd_manifest_t big{6, too_many};
	EXPECT_EQ(vyr_mtd_config(&big), -ENOMEM);
	EXPECT_EQ(vyr_mtd_config(nullptr), -EINVAL);
}

class BoardPins : public ::testing::Test
{
protected:
	void SetUp() override { vyr_tim_model_reset(); }
	void TearDown() override { vyr_tim_model_reset(); }
};

TEST_F(BoardPins, EarlyStartDrivesOutputsLowAndConfiguresTheBoardPins)
{
	stm32_boardinitialize();

	for (unsigned i = 0; i < MAX_TIMER_IO_CHANNELS; i++) {
		SCOPED_TRACE(i);
		const vyr_gpio_view pin = vyr_gpio_model_pin(timer_io_channels[i].gpio_out);
		EXPECT_TRUE(pin.configured);
		EXPECT_EQ(pin.mode, VYR_GPIO_OUTPUT);
		EXPECT_FALSE(pin.level);
	}

	const uint32_t *list = board_gpio_init_list();

	for (int i = 0; i < BOARD_GPIO_INIT_COUNT; i++) {
		SCOPED_TRACE(i);
		// vyr_gpio_init skips 0 entries, so an empty slot would never be configured; this board
		// fills all twelve.
		ASSERT_NE(list[i], 0u);
		EXPECT_TRUE(vyr_gpio_model_pin(list[i]).configured);
	}

	// The LEDs are lit by a low pin: they start dark.
	EXPECT_TRUE(vyr_gpio_model_pin(BOARD_LED0_GPIO).level);
	EXPECT_TRUE(vyr_gpio_model_pin(BOARD_LED1_GPIO).level);
}

TEST_F(BoardPins, UsbSupplySense)
{
	stm32_boardinitialize();
	vyr_gpio_model_set_input(GPIO_OTGFS_VBUS, true);
	// The result is inverted against the pin: a high level, supply present, reads as 0.
	EXPECT_EQ(board_read_VBUS_state(), 0);
	vyr_gpio_model_set_input(GPIO_OTGFS_VBUS, false);
	EXPECT_EQ(board_read_VBUS_state(), 1);
}

TEST(BoardI2c, EveryBusGetsTheGeneralCallReset)
{
	vyr_bus_models_reset();
	board_i2c_reset_all();

	// Buses 1 and 2 are the ones in vyr_i2c_buses; its two entries with bus -1 are skipped.
	for (int bus : {1, 2}) {
		SCOPED_TRACE(bus);
		vyr_i2c_bus_view view{};
		ASSERT_EQ(vyr_i2c_model_bus(bus, &view), 0);
		EXPECT_EQ(view.resets, 1u);
		// Zero opens left means the handle was given back after the transfer.
		EXPECT_EQ(view.opens, 0u);

		// Room for four entries although one is expected, so that a surplus transfer would show in
		// the returned count.
		vyr_i2c_log_entry log[4];
		ASSERT_EQ(vyr_i2c_model_log(bus, log, 4), 1);
		EXPECT_EQ(log[0].addr, 0);
		EXPECT_EQ(log[0].frequency, 100000u);
		EXPECT_EQ(log[0].write_len, 1);
		EXPECT_EQ(log[0].read_len, 0);
		EXPECT_EQ(log[0].written[0], 0x06);
	}

	vyr_bus_models_reset();
}

} // namespace
