// The boot loader's platform layer: the flash line cache, the sector map and erasing, the rule
// that picks a connection's port, the UART's line, the chip description, the tick.

#include "bl_test_support.h"

#include <support/wait_for.h>
#include <vyr/chip_id.h>
#include <vyr/core.h>
#include <vyr/flash_model.h>
#include <vyr/progmem.h>
#include <vyr/serial.h>

#include <bootloader_board.h>

namespace
{

using namespace bl_test;

// The flash functions without a loader task.
class FlashTest : public LoaderTest
{
protected:
	uint32_t line(uint32_t n) const { return kAppAddress + 32 * n; }
};

TEST_F(FlashTest, ALineReachesFlashWhenItsLastWordIsReadBack)
{
	for (uint32_t i = 0; i < 7; i++) {
		ASSERT_EQ(bl::fc_write(line(3) + 4 * i, 0x100 + i), 0);
		EXPECT_EQ(bl::fc_read(line(3) + 4 * i), 0x100 + i) << "from the cache";
	}

	EXPECT_EQ(app_word(3 * 32), 0xFFFFFFFFu);
	EXPECT_EQ(vyr_flash_model_get_stats().words_programmed, 0u);

	ASSERT_EQ(bl::fc_write(line(3) + 28, 0x107), 0);
	EXPECT_EQ(bl::fc_read(line(3) + 28), 0x107u);
	EXPECT_EQ(vyr_flash_model_get_stats().words_programmed, 1u);

	for (uint32_t i = 0; i < 8; i++) {
		EXPECT_EQ(app_word(3 * 32 + 4 * i), 0x100 + i);
	}

	EXPECT_EQ(bl::flash_cache[1].start_address, 0xFFFFFFFFu) << "line 1 free again";
}

TEST_F(FlashTest, AWriteIntoAnUncachedLineOtherThanItsFirstWordIsDropped)
{
	EXPECT_EQ(bl::fc_write(line(5) + 8, 0x1234), -1);
	EXPECT_EQ(bl::fc_read(line(5) + 8), 0xFFFFFFFFu);
	EXPECT_EQ(bl::flash_cache[1].start_address, 0xFFFFFFFFu);
}

TEST_F(FlashTest, TheFirstLineReachesFlashOnlyWithTheFinalFirstWordAfterLineOne)
{
	// As an erase leaves the cache: line 0 for the application's first line.
	bl::fc_reset();

	// The first line with its first word held back, then a partial second line.
	ASSERT_EQ(bl::fc_write(line(0), 0xFFFFFFFFu), 0);

	for (uint32_t i = 1; i < 8; i++) {
		ASSERT_EQ(bl::fc_write(line(0) + 4 * i, 0x200 + i), 0);
		EXPECT_EQ(bl::fc_read(line(0) + 4 * i), 0x200 + i);
	}

	ASSERT_EQ(bl::fc_write(line(1), 0x300), 0);
	EXPECT_EQ(vyr_flash_model_get_stats().words_programmed, 0u) << "reading word 7 of line 0 programs nothing";

	ASSERT_EQ(bl::flash_func_write_word(0, 0x24080000u), 0);
	EXPECT_EQ(vyr_flash_model_get_stats().words_programmed, 2u);
	EXPECT_EQ(app_word(0), 0x24080000u);
	EXPECT_EQ(app_word(28), 0x207u);
	EXPECT_EQ(app_word(32), 0x300u);
	EXPECT_EQ(app_word(36), 0xFFFFFFFFu);
}

TEST_F(FlashTest, AFailedProgrammingShowsAsAnInvertedReadBack)
{
	for (uint32_t i = 0; i < 7; i++) {
		ASSERT_EQ(bl::fc_write(line(2) + 4 * i, i), 0);
	}

	vyr_flash_model_power_cut(0, false);
	ASSERT_EQ(bl::fc_write(line(2) + 28, 0x0000ABCDu), 0);
	EXPECT_EQ(bl::fc_read(line(2) + 28), 0xFFFF5432u);
	EXPECT_EQ(bl::flash_cache[1].start_address, 0xFFFFFFFFu);
}

TEST_F(FlashTest, WordsThroughToFlash)
{
	// A cached line is programmed at once with the word in it.
	ASSERT_EQ(bl::fc_write(line(4), 1), 0);
	EXPECT_EQ(bl::flash_func_write_word_through(4 * 32 + 8, 0x55), 0);
	EXPECT_EQ(app_word(4 * 32), 1u);
	EXPECT_EQ(app_word(4 * 32 + 8), 0x55u);
	EXPECT_EQ(app_word(4 * 32 + 4), 0xFFFFFFFFu);

	// An erased unit that is not cached: programmed from what flash holds.
	EXPECT_EQ(bl::flash_func_write_word_through(6 * 32 + 4, 0x66), 0);
	EXPECT_EQ(app_word(6 * 32 + 4), 0x66u);

	// A programmed unit cannot be programmed again, and nothing changes.
	EXPECT_EQ(bl::flash_func_write_word_through(6 * 32 + 8, 0x77), -1);
	EXPECT_EQ(app_word(6 * 32 + 8), 0xFFFFFFFFu);

	// During an upload (after the erase) the first line waits for the image's first word.
	bl::fc_reset();
	EXPECT_EQ(bl::flash_func_write_word_through(8, 0x88), -1);
	EXPECT_EQ(app_word(8), 0xFFFFFFFFu);
}

TEST_F(FlashTest, SectorsAndErasing)
{
	const struct {
		unsigned sector;
		uint32_t size;
	} sizes[] = {{0, 0x20000}, {1, 0x20000}, {14, 0x20000}, {15, 0}, {16, 0}};

	for (const auto &s : sizes) {
		EXPECT_EQ(bl::flash_func_sector_size(s.sector), s.size) << s.sector;
	}

	// Something in sector 0 (the loader), 1, 2 and 15 (the parameters).
	const uint8_t data[32] = {0};
	const size_t base = up_progmem_getaddress(0);

	for (size_t sector : {0u, 1u, 2u, 15u}) {
		ASSERT_EQ(up_progmem_write(base + sector * 0x20000, data, sizeof(data)), 32);
	}

	vyr_flash_model_reset_stats();

	for (unsigned sector = 0; sector < 16; sector++) {
		bl::flash_func_erase_sector(sector, false);
	}

	EXPECT_EQ(vyr_flash_model_get_stats().blocks_erased, 2u) << "only the application's sectors that were not blank";
	EXPECT_EQ(up_progmem_ispageerased(0), 32);
	EXPECT_EQ(up_progmem_ispageerased(1), 0);
	EXPECT_EQ(up_progmem_ispageerased(15), 32);

	bl::flash_func_erase_sector(3, true);
	EXPECT_EQ(vyr_flash_model_get_stats().blocks_erased, 3u) << "forced";
}

TEST_F(FlashTest, ReadsOfTheApplicationArea)
{
	put_app(app_image(64));
	EXPECT_EQ(bl::flash_func_read_word(4), kAppAddress + 0x301);
	EXPECT_EQ(bl::flash_func_read_word(5), 0u) << "not a word's offset";

	const uint32_t uid[VYR_CHIP_UID_WORDS] = {1, 2, 3};
	vyr_chip_uid_set(uid);
	EXPECT_EQ(bl::flash_func_read_sn(8), 3u);
	EXPECT_EQ(bl::flash_func_read_otp(0), 0u);
}

TEST(ChipDescription, NamesTheDeviceAndItsRevision)
{
	const struct {
		uint32_t idcode;
		int max;
		const char *text;
	} cases[] = {
		{0x20036450u, 19, "STM32H7[4|5]x,V"},
		{0x10016450u, 19, "STM32H7[4|5]x,Z"},
		{0x10036450u, 19, "STM32H7[4|5]x,Y"},
		{0x20016450u, 19, "STM32H7[4|5]x,X"},
		{0x30006450u, 19, "STM32H7[4|5]x,?"},
		{0x20036451u, 19, "STM32???????,V"},
		{0x20036450u, 7, "STM32H7"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		vyr_chip_idcode_set(c.idcode);
		char buffer[32];
		const int len = bl::get_mcu_desc(c.max, buffer);
		EXPECT_EQ(std::string(buffer, static_cast<size_t>(len)), c.text);
	}

	vyr_chip_idcode_set(VYR_CHIP_IDCODE_DEFAULT);
}

class PortTest : public LoaderTest
{
protected:
	void run_connection()
	{
		start_protocol(0);
		ASSERT_TRUE(wait_ticking());
	}

	void end_connection(Host &host)
	{
		ASSERT_EQ(host.exchange({0x30, 0x20}), kOk);
		ASSERT_TRUE(vyr_test::wait_for([] { return bl::timer_get(bl::TIMER_DELAY) == 100; }));
		advance_ms(101);
		ASSERT_TRUE(wait_while_time_passes([this] { return returned(); }));
	}
};

TEST_F(PortTest, TheUartWinsWhileUsbIsSilentAndUsbWaitsForTheNextConnection)
{
	run_connection();
	EXPECT_EQ(uart.exchange({0x21, 0x20}), kOk);
	EXPECT_EQ(bl::bl_type, bl::USART);

	usb.send({0x21, 0x20});
	const Bytes version = Bytes{13, 0, 0, 0, 'V', 'y', 'r', 'B', 'L', 'v', '1', '.', '1', '6', '.', '2', 'g'} + kOk;
	EXPECT_EQ(uart.exchange({0x2F, 0x20}, 17), version);
	EXPECT_TRUE(usb.pending().empty()) << "USB is not read during the UART's connection";

	end_connection(uart);

	// The next connection reads USB first: the waiting sync is served there.
	run_connection();
	EXPECT_EQ(usb.receive(2), kOk);
	EXPECT_EQ(bl::bl_type, bl::USB);
	EXPECT_TRUE(uart.pending().empty());
}

TEST_F(PortTest, TheUartRunsAt57600With8N1)
{
	open_ports();
	vyr_serial_line line{};
	ASSERT_EQ(vyr_serial_port_line(kUart, &line), 0);
	EXPECT_EQ(line.ispeed, 57600u);
	EXPECT_EQ(line.ospeed, 57600u);
	EXPECT_EQ(line.data_bits, 8u);
	EXPECT_EQ(line.parity, 'N');
	EXPECT_EQ(line.stop_bits, 1u);
	EXPECT_TRUE(line.raw);
}

class UsbLaterTest : public PortTest
{
protected:
	bool usb_at_start() const override { return false; }
};

TEST_F(UsbLaterTest, UsbPluggedInAfterTheStartOpensAtTheNextRead)
{
	run_connection();
	advance_ms(20);
	plug_usb();
	usb.send({0x21, 0x20});
	// The loader looks again at its next read, after a tick at the latest.
	Bytes reply;
	wait_while_time_passes([&] {
		reply = reply + usb.pending();
		return reply.size() >= 2;
	});
	EXPECT_EQ(reply, kOk);
	EXPECT_EQ(bl::bl_type, bl::USB);
}

class TickTest : public LoaderTest
{
};

TEST_F(TickTest, TheTickCountsTheTimersDownEveryMillisecond)
{
	bl::arch_systic_init();
	const vyr_core_view core = vyr_core_model_view();
	EXPECT_EQ(core.syst_rvr, 480000u);
	EXPECT_EQ(core.syst_csr, VYR_SYST_CSR_CLKSOURCE | VYR_SYST_CSR_TICKINT | VYR_SYST_CSR_ENABLE);

	bl::timer_set(bl::TIMER_BL_WAIT, 5000);
	bl::timer_set(bl::TIMER_CIN, 3);
	advance_ms(1000);
	EXPECT_EQ(bl::timer_get(bl::TIMER_BL_WAIT), 4001u); // 999 ticks of 1.000002 ms
	EXPECT_EQ(bl::timer_get(bl::TIMER_CIN), 0u) << "stops at 0";

	bl::arch_systic_deinit();
	advance_ms(100);
	EXPECT_EQ(bl::timer_get(bl::TIMER_BL_WAIT), 4001u);
	EXPECT_EQ(vyr_core_model_view().syst_csr, 0u);
}

} // namespace
