/*
 * Checks that the exit status follows the modelled VBUS input, and that an extra argument prints
 * the usage.
 */
#include <board_common.h>
#include <board_config.h>
#include <support/stdout_capture.h>
#include <vyr/tim_model.h>

#include <gtest/gtest.h>

#include <string>

extern "C" int usb_connected_main(int argc, char *argv[]);

TEST(UsbConnectedCommand, ExitStatusFollowsTheUsbSupply)
{
	vyr_tim_model_reset();
	stm32_boardinitialize();
	char name[] = "usb_connected";
	char extra[] = "now";
	char *plain[] = {name, nullptr};
	char *with_arg[] = {name, extra, nullptr};

	vyr_gpio_model_set_input(GPIO_OTGFS_VBUS, true);
	EXPECT_EQ(usb_connected_main(1, plain), 0);
	vyr_gpio_model_set_input(GPIO_OTGFS_VBUS, false);
	EXPECT_EQ(usb_connected_main(1, plain), 1);

	vyr_test::StdoutCapture capture;
	// The input is still low, so this 0 comes from the usage branch and not from the pin.
	EXPECT_EQ(usb_connected_main(2, with_arg), 0);
	EXPECT_NE(capture.text().find("Usage: usb_connected"), std::string::npos);
	vyr_tim_model_reset();
}
