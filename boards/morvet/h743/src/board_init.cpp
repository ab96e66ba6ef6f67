/*
 * Start-up of the board: the earliest pin set-up, the platform services in their order, and
 * the board services the drivers rely on.
 */
#include "board_common.h"
#include "board_config.h"
#include "vyr_manifest.h"

#include <drivers/drv_hrt.h>
#include <vyr/bus_tables.h>
#include <lib/drivers/led/drv_led.h>
#include <lib/parameters/flashparams/flashfs.h>
#include <lib/parameters/param.h>
#include <lib/parameters/param_persistence.h>
#include <lib/uavcan/firmware_support.hpp>
#include <vEDO/vEDO.h>
#include <vyr/clock.h>
#include <vyr/gpio.h>
#include <vyr/i2c.h>
#include <vyr/progmem.h>
#include <vyr/spi.h>
#include <vyr/print.h>
#include <vyr_arch/io_timer.h>
#include <vyr_platform/console_buffer.h>
#include <vyr_platform/cpuload.h>
#include <vyr_platform/hardfault.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <errno.h>
#include <stdint.h>

namespace
{

const uint32_t gpio_init_list[BOARD_GPIO_INIT_COUNT] = BOARD_GPIO_INIT_LIST;

constexpr uint32_t kPortPinMask = VYR_GPIO_PORT_MASK | VYR_GPIO_PIN_MASK;

// The parameter store keeps the last sector of the internal flash to itself. The list is kept
// by the store, so it lives here for the whole run.
constexpr uint16_t kParamsSector = 15;
sector_descriptor_t params_sector_map[2] {};

int flash_params_init()
{
	const size_t address = up_progmem_getaddress(kParamsSector);

	if (address == SIZE_MAX) {
		return -ENODEV;
	}

	params_sector_map[0] = {kParamsSector, static_cast<uint32_t>(up_progmem_erasesize(kParamsSector)), address};
	params_sector_map[1] = {0, 0, 0};
	return parameter_flashfs_init(params_sector_map, nullptr, 0);
}

} // namespace

void vyr_gpio_init(const uint32_t list[], int count)
{
	for (int i = 0; i < count; i++) {
		if (list[i] != 0) {
			vyr_gpio_config(list[i]);
		}
	}
}

const uint32_t *board_gpio_init_list(void)
{
	return gpio_init_list;
}

void board_on_reset(int status)
{
	for (unsigned i = 0; i < MAX_TIMER_IO_CHANNELS; i++) {
		const uint32_t pin = timer_io_channels[i].gpio_out & kPortPinMask;
		vyr_gpio_config(pin | VYR_GPIO_OUTPUT | VYR_GPIO_OUTPUT_CLEAR);
	}

	// Before a reset the ESCs must see the lines idle long enough not to take the last edge
	// for a pulse.
	if (status >= 0) {
		vyr_usleep(100 * 1000);
	}
}

int board_read_VBUS_state(void)
{
	return vyr_gpio_read(GPIO_OTGFS_VBUS) ? 0 : 1;
}

void stm32_boardinitialize(void)
{
	board_on_reset(-1);
	vyr_gpio_init(gpio_init_list, BOARD_GPIO_INIT_COUNT);
	stm32_spiinitialize();
}

void board_i2c_reset_all(void)
{
	for (const vyr_i2c_bus_t &entry : vyr_i2c_buses) {
		if (entry.bus == -1) {
			continue;
		}

		i2c_master_s *dev = vyr_i2cbus_initialize(entry.bus);

		if (dev == nullptr) {
			continue;
		}

		vyr_i2c_reset(dev);

		// Devices that listen to the general call reset themselves; nobody has to answer.
		uint8_t reset_command = 0x06;
		i2c_msg_s msg{100000, 0x00, 0, &reset_command, 1};
		vyr_i2c_transfer(dev, &msg, 1);
		vyr_i2cbus_uninitialize(dev);
	}
}

int vyr_platform_init(void)
{
	console_buffer_init();

	hrt_init();
	cpuload_initialize_once();
	board_i2c_reset_all();

	// The board OS mounts its process and built-in program views at /proc and /bin here. On
	// this platform the task list and the shell's command table serve those needs directly,
	// so there is nothing to mount.

	vyr::WorkQueueManagerStart();
	param_init();
	param_autosave_init();
	vedo_start();
	vyr_log_initialize();
	// Every DroneCAN data type the firmware knows, before any node can start.
	uavcan_node::registerDataTypes();
	return 0;
}

int vyr_platform_configure(void)
{
	return vyr_mft_configure(board_get_manifest());
}

int board_app_initialize(uintptr_t arg)
{
	vyr_platform_init();

	if (board_dma_alloc_init() < 0) {
		vyr_printf("[boot] DMA alloc FAILED\n");
	}

	drv_led_start();
	led_off(1);
	led_off(0);

	if (board_hardfault_init(2, true) != 0) {
		led_on(0);
	}

	spi_dev_s *spi = vyr_spibus_initialize(BOARD_SPI_BUS_STARTUP);

	if (spi == nullptr) {
		vyr_printf("[boot] FAILED to initialize SPI port %d\n", BOARD_SPI_BUS_STARTUP);
		led_on(0);
	}

	const int ret = flash_params_init();

	if (ret != 0) {
		vyr_printf("[boot] FAILED to init params in FLASH %d\n", ret);
		led_on(1);
	}

	vyr_platform_configure();
	return 0;
}
