/*
 * pmw3901: PixArt PMW3901 optical-flow sensor on SPI.
 *
 * Reads the chip's motion registers every 10 ms and sums the displacements of the usable
 * readings (quality above 0, at most 240 counts on each axis); once 15 ms have gathered it
 * publishes sensor_optical_flow: the summed flow in radians turned by -R, the time it covers, the
 * mean quality (0 when nothing was usable), and the SPI device id (type 179).
 *
 * Runs on the work queue of its SPI bus.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/conversion/rotation.h>
#include <lib/drivers/device/SPI.hpp>
#include <lib/drivers/i2c_spi_buses/i2c_spi_buses.h>
#include <lib/perf/perf_counter.h>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/topics/sensor_optical_flow.h>

#include <stdint.h>

class PMW3901 : public device::SPI, public I2CSPIDriver<PMW3901>
{
public:
	static constexpr uint16_t DEVTYPE = 179;
	static constexpr uint32_t SPI_SPEED = 2 * 1000 * 1000;
	static constexpr uint8_t PRODUCT_ID = 0x49;

	explicit PMW3901(const I2CSPIDriverConfig &config);
	~PMW3901() override;

	static void print_usage();

	int init() override;
	void print_status() override;
	void RunImpl();

private:
	int probe() override;
	int readRegister(uint8_t reg, uint8_t *data, uint8_t count);
	int writeRegister(uint8_t reg, uint8_t data);
	int sensorInit();
	int readMotionCount(int16_t &delta_x, int16_t &delta_y, uint8_t &quality);

	const uint64_t _collect_time{15000};
	vEDO::PublicationMulti<sensor_optical_flow_s> _sensor_optical_flow_pub{ORB_ID(sensor_optical_flow)};
	perf_counter_t _sample_perf{perf_alloc(PC_ELAPSED, "pmw3901: read")};
	perf_counter_t _comms_errors{perf_alloc(PC_COUNT, "pmw3901: com err")};
	uint64_t _previous_collect_timestamp{0};
	const Rotation _yaw_rotation;
	int32_t _flow_sum_x{0};
	int32_t _flow_sum_y{0};
	uint64_t _flow_dt_sum_usec{0};
	uint16_t _flow_quality_sum{0};
	uint8_t _flow_sample_counter{0};
};
