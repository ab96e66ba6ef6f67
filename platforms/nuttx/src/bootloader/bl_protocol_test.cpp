// The boot loader's upload protocol driven by a host script on the USB port: replies byte for
// byte, refused commands, a whole upload and its hand-over, an interrupted upload, flash faults,
// the boot delay.

#include "bl_test_support.h"

#include <support/wait_for.h>
#include <vyr/chip_id.h>
#include <vyr/clock.h>
#include <vyr/core.h>
#include <vyr/flash_ctrl.h>
#include <vyr/flash_model.h>
#include <vyr/gpio.h>
#include <vyr/rcc.h>
#include <vyr/reset.h>
#include <vyr/tim_model.h>

#include <bootloader_board.h>

namespace
{

using namespace bl_test;

class ProtocolTest : public LoaderTest
{
protected:
	void SetUp() override
	{
		LoaderTest::SetUp();
		start_protocol(0);
		ASSERT_TRUE(wait_ticking());
	}

	// Ends the connection with the reboot command: the loop returns after its 100 ms pause.
	void reboot_and_return(Host &host)
	{
		ASSERT_EQ(host.exchange({bl::PROTO_BOOT, bl::PROTO_EOC}), kOk);
		ASSERT_TRUE(vyr_test::wait_for([] { return bl::timer_get(bl::TIMER_DELAY) == 100; }));
		advance_ms(99);
		EXPECT_FALSE(returned()) << "before the pause is over";
		advance_ms(2);
		ASSERT_TRUE(wait_while_time_passes([this] { return returned(); }));
	}
};

TEST_F(ProtocolTest, RepliesOnAFreshBoard)
{
	const uint32_t uid[VYR_CHIP_UID_WORDS] = {0x11223344u, 0x55667788u, 0x99AABBCCu};
	vyr_chip_uid_set(uid);

	const struct {
		const char *name;
		Bytes command;
		Bytes reply;
	} cases[] = {
		{"sync", {0x21, 0x20}, {0x12, 0x10}},
		{"protocol revision", {0x22, 0x01, 0x20}, {0x05, 0x00, 0x00, 0x00, 0x12, 0x10}},
		{"board type", {0x22, 0x02, 0x20}, {0x0F, 0x27, 0x00, 0x00, 0x12, 0x10}},
		{"board revision", {0x22, 0x03, 0x20}, {0x00, 0x00, 0x00, 0x00, 0x12, 0x10}},
		{"firmware size", {0x22, 0x04, 0x20}, {0x00, 0x00, 0x1C, 0x00, 0x12, 0x10}},
		{"the words at 0x1C to 0x28 (erased)", {0x22, 0x05, 0x20}, Bytes(16, 0xFF) + kOk},
		{"unknown device item", {0x22, 0x06, 0x20}, {0x12, 0x13}},
		{"version", {0x2F, 0x20}, Bytes{0x0D, 0, 0, 0, 'V', 'y', 'r', 'B', 'L', 'v', '1', '.', '1', '6', '.', '2', 'g'} + kOk},
		{"chip id", {0x2C, 0x20}, {0x50, 0x64, 0x03, 0x20, 0x12, 0x10}},
		{"chip description", {0x2E, 0x20}, Bytes{0x0F, 0, 0, 0, 'S', 'T', 'M', '3', '2', 'H', '7', '[', '4', '|', '5', ']', 'x', ',', 'V'} + kOk},
		{"serial word 0", {0x2B, 0, 0, 0, 0, 0x20}, le32(uid[0]) + kOk},
		{"serial word 4", {0x2B, 4, 0, 0, 0, 0x20}, le32(uid[1]) + kOk},
		{"serial word 8", {0x2B, 8, 0, 0, 0, 0x20}, le32(uid[2]) + kOk},
		{"serial word 12", {0x2B, 12, 0, 0, 0, 0x20}, {0x12, 0x13}},
		{"OTP word", {0x2A, 0x10, 0, 0, 0, 0x20}, {0, 0, 0, 0, 0x12, 0x10}},
		{"CRC of the erased area", {0x29, 0x20}, {0x1B, 0x26, 0xE7, 0xC8, 0x12, 0x10}},
		{"no operation, without end of command", {0x31}, {0x12, 0x10}},
		// Other bytes get no reply: the sync's reply is the first to come.
		{"not commands", {0x00, 0x55, 0x20, 0xFF, 0x21, 0x20}, {0x12, 0x10}},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(usb.exchange(c.command, c.reply.size() - 2), c.reply);
	}

	EXPECT_TRUE(usb.pending().empty());
}

TEST_F(ProtocolTest, RefusedCommandsAnswerInvalidAndClearTheState)
{
	// Each script runs on a fresh connection state (an invalid reply clears it; sync and device
	// information restore it where the script needs them).
	const Bytes sync{0x21, 0x20};
	const Bytes device{0x22, 0x02, 0x20};
	const Bytes erase{0x23, 0x20};
	const Bytes program4{0x27, 4, 1, 2, 3, 4, 0x20};
	const Bytes program0{0x27, 0, 0x20};
	Bytes program6{0x27, 6, 1, 2, 3, 4, 5, 6, 0x20};
	Bytes program254{0x27, 254};
	program254.insert(program254.end(), 254, 0x01);
	program254.push_back(0x20);

	const struct {
		const char *name;
		std::vector<std::pair<Bytes, Bytes>> script; // command, reply
	} cases[] = {
		{"erase after sync alone", {{sync, kOk}, {erase, kInvalid},
				// The sync bit went with the invalid reply.
				{device, le32(9999) + kOk}, {erase, kInvalid}}},
		{"program before any erase", {{sync, kOk}, {device, le32(9999) + kOk}, {program4, kInvalid}}},
		{"program of nothing before any erase", {{sync, kOk}, {program0, kOk}}},
		{"count not a multiple of 4", {{sync, kOk}, {device, le32(9999) + kOk}, {erase, kOk}, {program6, kInvalid}}},
		{"count 254", {{sync, kOk}, {device, le32(9999) + kOk}, {erase, kOk}, {program254, kInvalid}}},
		{"end of command missing", {{sync, kOk}, {{0x21, 0x21, 0x20}, kInvalid}}},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);

		for (const auto &step : c.script) {
			EXPECT_EQ(usb.exchange(step.first, step.second.size() - 2), step.second);
		}
	}

	EXPECT_TRUE(usb.pending().empty());
}

TEST_F(ProtocolTest, RebootAfterProgrammingWithoutCrcIsRefused)
{
	connect(usb);
	ASSERT_EQ(usb.exchange({0x23, 0x20}), kOk);
	ASSERT_EQ(usb.exchange(Bytes{0x27, 8} + le32(0x24080000u) + le32(kAppAddress + 0x301) + Bytes{0x20}), kOk);
	EXPECT_EQ(usb.exchange({0x30, 0x20}), kInvalid);
	EXPECT_FALSE(returned());
	EXPECT_EQ(app_word(0), 0xFFFFFFFFu);
}

TEST_F(ProtocolTest, AByteArrivingTooLateMakesTheCommandInvalid)
{
	ASSERT_EQ(usb.exchange({0x21, 0x20}), kOk);
	// The device item's byte may take 1000 ms.
	usb.send({0x22});
	ASSERT_TRUE(vyr_test::wait_for([] { return bl::timer_get(bl::TIMER_CIN) == 1000; }));
	advance_ms(998);
	EXPECT_TRUE(usb.pending().empty()) << "still waiting";
	advance_ms(3);
	Bytes reply;
	wait_while_time_passes([&] {
		reply = reply + usb.pending();
		return reply.size() >= 2;
	});
	EXPECT_EQ(reply, kInvalid);
	// The byte that comes afterwards is a command byte of its own (and not one).
	usb.send({0x02});
	EXPECT_EQ(usb.exchange({0x21, 0x20}), kOk);
}

TEST_F(ProtocolTest, AFullUploadHoldsTheFirstWordBackUntilTheRebootThenStartsTheImage)
{
	// The clock tree and the USB controller as the boot image's start leaves them.
	bl::clock_init();
	vyr_rcc_modify(VYR_RCC_AHB1ENR, 0, VYR_RCC_AHB1_USB2OTGFS);
	ASSERT_NE(vyr_rcc_read(VYR_RCC_CR), VYR_RCC_CR_RESET);

	const Bytes image = app_image(1000);
	upload(usb, image);

	// Everything is in flash but the first line, which waits for the first word.
	for (uint32_t offset = 0; offset < 32; offset += 4) {
		ASSERT_EQ(app_word(offset), 0xFFFFFFFFu) << offset;
	}

	for (uint32_t offset = 32; offset < 1000; offset += 4) {
		ASSERT_EQ(app_word(offset), word_of(image, offset)) << offset;
	}

	EXPECT_EQ(usb.exchange({0x22, 0x05, 0x20}, 16), Bytes(image.begin() + 0x1C, image.begin() + 0x2C) + kOk);

	reboot_and_return(usb);

	for (uint32_t offset = 0; offset < 32; offset += 4) {
		ASSERT_EQ(app_word(offset), word_of(image, offset)) << offset;
	}

	bl::jump_to_app();
	EXPECT_EQ(jump_exit_code(), VYR_EXIT_START_APP);
	const vyr_core_view core = vyr_core_model_view();
	EXPECT_EQ(core.jump_vtor, kAppAddress);
	EXPECT_EQ(core.jump_msp, 0x24080000u);
	EXPECT_EQ(core.jump_pc, kAppAddress + 0x301);

	// Handed over as after a reset: flash locked, tick off, ports closed, clock tree and USB
	// controller at their reset values, LED pins released.
	EXPECT_TRUE(vyr_flash_ctrl_locked(1));
	EXPECT_TRUE(vyr_flash_ctrl_locked(2));
	EXPECT_EQ(core.syst_csr, 0u);
	EXPECT_EQ(core.syst_rvr, 0u);
	const struct {
		uint32_t reg;
		uint32_t reset_value;
	} clock_registers[] = {
		{VYR_RCC_CR, VYR_RCC_CR_RESET}, {VYR_RCC_CFGR, VYR_RCC_CFGR_RESET},
		{VYR_RCC_D1CFGR, VYR_RCC_D1CFGR_RESET}, {VYR_RCC_D2CFGR, VYR_RCC_D2CFGR_RESET},
		{VYR_RCC_D3CFGR, VYR_RCC_D3CFGR_RESET}, {VYR_RCC_PLLCKSELR, VYR_RCC_PLLCKSELR_RESET},
		{VYR_RCC_PLLCFGR, VYR_RCC_PLLCFGR_RESET}, {VYR_RCC_PLL1DIVR, VYR_RCC_PLL1DIVR_RESET},
	};

	for (const auto &r : clock_registers) {
		EXPECT_EQ(vyr_rcc_read(r.reg), r.reset_value) << std::hex << r.reg;
	}

	EXPECT_EQ(vyr_rcc_read(VYR_RCC_AHB1ENR) & VYR_RCC_AHB1_USB2OTGFS, 0u);

	for (uint32_t pin : {uint32_t(BOARD_PIN_LED_ACTIVITY), uint32_t(BOARD_PIN_LED_BOOTLOADER)}) {
		EXPECT_EQ(vyr_gpio_model_pin(pin).mode, VYR_GPIO_INPUT);
	}
}

TEST_F(ProtocolTest, AnUploadCutBeforeTheRebootIsNeverStarted)
{
	upload(usb, app_image(600));
	usb.close();

	advance_ms(7000);
	EXPECT_FALSE(returned()) << "the connection has no time-out";
	EXPECT_EQ(app_word(0), 0xFFFFFFFFu);

	// What a reset finds: no image to start.
	bl::jump_to_app();
	EXPECT_FALSE(jumped());
}

TEST_F(ProtocolTest, ThePartialLastLineReachesFlashWhenTheCrcReadsIt)
{
	// 0x2C4 bytes: the last line (0x2C0..0x2DF) holds one word of the image.
	const Bytes image = app_image(0x2C4);
	program(usb, image);

	EXPECT_EQ(app_word(0x2C0), 0xFFFFFFFFu) << "still in the cache";
	EXPECT_EQ(app_word(0x2BC), word_of(image, 0x2BC));

	ASSERT_EQ(usb.exchange({0x29, 0x20}, 4), le32(area_crc(image)) + kOk);
	EXPECT_EQ(app_word(0x2C0), word_of(image, 0x2C0));

	for (uint32_t offset = 0x2C4; offset < 0x2E0; offset += 4) {
		EXPECT_EQ(app_word(offset), 0xFFFFFFFFu) << offset;
	}

	EXPECT_EQ(vyr_flash_model_get_stats().bytes_programmed, 0x2E0u - 32) << "all lines but the first";
}

TEST_F(ProtocolTest, AFailedProgramAnswersFailedKeepsTheStateAndMayBeRetried)
{
	const Bytes image = app_image(1000);
	connect(usb);
	ASSERT_EQ(usb.exchange({0x23, 0x20}), kOk);

	// The power fails at the third line's programming; the second block's read-back finds it.
	vyr_flash_model_power_cut(2, true);
	ASSERT_EQ(usb.exchange(Bytes{0x27, 64} + Bytes(image.begin(), image.begin() + 64) + Bytes{0x20}), kOk);
	EXPECT_EQ(usb.exchange(Bytes{0x27, 64} + Bytes(image.begin() + 64, image.begin() + 128) + Bytes{0x20}), kFailed);

	// The state stays: no new sync or device information is needed to erase again.
	vyr_flash_model_power_restore();
	ASSERT_EQ(usb.exchange({0x40, 0x20}), kOk);

	for (size_t at = 0; at < image.size(); at += 252) {
		const size_t n = std::min<size_t>(252, image.size() - at);
		ASSERT_EQ(usb.exchange(Bytes{0x27, uint8_t(n)} + Bytes(image.begin() + long(at), image.begin() + long(at + n)) + Bytes{0x20}), kOk);
	}

	EXPECT_EQ(usb.exchange({0x29, 0x20}, 4), le32(area_crc(image)) + kOk);
	reboot_and_return(usb);
	EXPECT_EQ(app_word(0), 0x24080000u);
}

TEST_F(ProtocolTest, AFailedFirstWordAtTheRebootAnswersFailed)
{
	upload(usb, app_image(1000));
	vyr_flash_model_power_cut(0, false);
	EXPECT_EQ(usb.exchange({0x30, 0x20}), kFailed);
	EXPECT_FALSE(returned());
	EXPECT_EQ(app_word(0), 0xFFFFFFFFu);
}

TEST_F(ProtocolTest, SetBootDelayProgramsThroughToFlash)
{
	// An image that ends inside its signature's line, programmed without the CRC yet: that line
	// has not reached flash.
	program(usb, app_image(0x2A8));
	EXPECT_EQ(app_word(0x2A0), 0xFFFFFFFFu);

	const struct {
		const char *name;
		Bytes command;
		Bytes reply;
		uint32_t flash_word;
	} cases[] = {
		{"more than 30 s", {0x2D, 31, 0x20}, kInvalid, 0xFFFFFFFFu},
		{"8 s", {0x2D, 8, 0x20}, kOk, 0x92C2EC08u},
		// The signature now carries a delay.
		{"again", {0x2D, 5, 0x20}, kInvalid, 0x92C2EC08u},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);

		if (c.reply == kInvalid) {
			connect(usb);
		}

		EXPECT_EQ(usb.exchange(c.command), c.reply);
		EXPECT_EQ(app_word(0x2A0), c.flash_word);
	}
}

TEST_F(ProtocolTest, SetBootDelayOnAProgrammedSignatureFailsRatherThanPretend)
{
	upload(usb, app_image(1000)); // the signature's line is in flash
	EXPECT_EQ(usb.exchange({0x2D, 8, 0x20}), kFailed);
	EXPECT_EQ(app_word(0x2A0), 0x92C2ECFFu);
	EXPECT_EQ(usb.exchange({0x2D, 8, 0x20}), kFailed) << "the state stays";
}

TEST_F(ProtocolTest, SetBootDelayWithoutASignatureIsInvalid)
{
	connect(usb);
	EXPECT_EQ(usb.exchange({0x2D, 8, 0x20}), kInvalid);
}

TEST_F(ProtocolTest, TheBootLoaderLedBlinksWhileWaitingAndStaysOnDuringTheErase)
{
	const uint32_t pin = BOARD_PIN_LED_BOOTLOADER;

	ASSERT_EQ(usb.exchange({0x21, 0x20}), kOk);
	EXPECT_TRUE(vyr_test::wait_for([] { return vyr_gpio_model_pin(BOARD_PIN_LED_ACTIVITY).level; }))
			<< "activity off (pin high) while waiting";

	// Blinking: a change every 50 ms.
	advance_ms(5);
	bool level = vyr_gpio_model_pin(pin).level;
	int changes = 0;

	for (int ms = 0; ms < 500; ms += 10) {
		advance_ms(10);
		const bool now = vyr_gpio_model_pin(pin).level;
		changes += now != level;
		level = now;
	}

	EXPECT_EQ(changes, 10);

	// During the erase the boot-loader LED is on (pin low) and stays on while time passes.
	struct Seen {
		int erases{0};
		int lit{0};
	} seen;
	vyr_flash_model_set_erase_observer([](void *ctx, size_t) {
		Seen *s = static_cast<Seen *>(ctx);
		s->erases++;
		vyr_test_clock_advance(120000);
		s->lit += !vyr_gpio_model_pin(BOARD_PIN_LED_BOOTLOADER).level && !vyr_gpio_model_pin(BOARD_PIN_LED_ACTIVITY).level;
	}, &seen);

	connect(usb);
	ASSERT_EQ(usb.exchange({0x40, 0x20}), kOk);
	vyr_flash_model_set_erase_observer(nullptr, nullptr);
	EXPECT_EQ(seen.erases, 14);
	EXPECT_EQ(seen.lit, 14);

	// Blinking again afterwards, from the next tick on.
	level = vyr_gpio_model_pin(pin).level;
	advance_ms(30);
	EXPECT_NE(vyr_gpio_model_pin(pin).level, level);
}

TEST_F(ProtocolTest, TheNextConnectionStartsWithoutState)
{
	connect(usb);
	reboot_and_return(usb);
	EXPECT_FALSE(jumped()) << "the caller starts the application, not the protocol";

	start_protocol(0);
	ASSERT_EQ(usb.exchange({0x21, 0x20}), kOk);
	EXPECT_EQ(usb.exchange({0x23, 0x20}), kInvalid) << "no device information in this connection";
}

} // namespace
