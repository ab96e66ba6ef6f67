/*
 * atxxxx: an analog on-screen-display chip on SPI (mode 0, 2 MHz) that writes characters over
 * the camera's video: battery voltage and charge drawn, altitude, flight time and flight mode,
 * every 50 ms. OSD_ATXXXX_CFG enables it and picks the video standard (1 NTSC, 13 rows; 2 PAL,
 * 16 rows; 30 columns).
 *
 * Reads battery_status, vehicle_local_position and vehicle_status; publishes nothing. A bus
 * driver on the work queue of its SPI bus.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/drivers/device/SPI.hpp>
#include <lib/drivers/i2c_spi_buses/i2c_spi_buses.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr_platform_common/module_params.h>

#include <stdint.h>

class OSDatxxxx : public device::SPI, public ModuleParams, public I2CSPIDriver<OSDatxxxx>
{
public:
	static constexpr uint16_t DEVTYPE = 0xC0;
	static constexpr uint32_t SPI_SPEED = 2 * 1000 * 1000;
	static constexpr int kColumns = 30;
	static constexpr int kRowsNtsc = 13;
	static constexpr int kRowsPal = 16;
	static constexpr uint32_t kCycleUs = 50000;

	explicit OSDatxxxx(const I2CSPIDriverConfig &config);
	~OSDatxxxx() override = default;

	static void print_usage();

	int init() override;
	void RunImpl();

	/* The name shown for a navigation state while disarmed. */
	static const char *flight_mode_name(uint8_t nav_state);

private:
	int probe() override;

	int readRegister(uint8_t reg, uint8_t &value);
	int writeRegister(uint8_t reg, uint8_t value);
	int init_osd();

	/* One character at column x, row y; the first SPI error ends it. 0 or the error. */
	int add_character_to_screen(char c, int x, int y);
	/* Characters from column x on; the first SPI error ends the text. */
	int add_string_to_screen(const char *text, int x, int y);
	/* The text (at most 10 characters) centred in the 10-character mode field of row 12. */
	int add_string_to_mode_field(const char *text);

	void update_topics();
	void update_screen();

	int rows() const { return _pal ? kRowsPal : kRowsNtsc; }

	vEDO::Subscription _battery_sub{ORB_ID(battery_status)};
	vEDO::Subscription _local_position_sub{ORB_ID(vehicle_local_position)};
	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};

	float _battery_voltage_v{0.f};
	float _battery_discharge_mah{0.f};
	bool _battery_valid{false};

	float _local_position_z{0.f}; // altitude, up
	bool _local_position_valid{false};

	uint8_t _arming_state{0};
	uint64_t _arming_timestamp{0};
	uint8_t _nav_state{0};
	bool _pal{false};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::OSD_ATXXXX_CFG>) _param_osd_atxxxx_cfg
	)
};
