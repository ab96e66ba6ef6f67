/*
 * lightware_laser_i2c: LightWare laser range finders on I2C (SF10, SF11, SF20/LW20, SF30/LW30).
 *
 * The model comes from SENS_EN_SF1XX: the SF10 and SF11 families and the LW20/b speak the legacy
 * protocol (two-byte distance reads), the LW20/c and SF30/d the binary register protocol, which
 * the driver enables and configures. Publishes distance_sensor through VyrRangefinder (device
 * type 0x73, orientation from -R, downward by default). The laser is switched off while
 * SF1XX_MODE says so: always (0), or (2) while a VTOL flies as a fixed-wing unless the system
 * asked for it on (distance_sensor_mode_change_request); a switched-off sensor publishes one
 * record of -1 m with quality 0 and then nothing.
 *
 * Runs on the work queue of its I2C bus; reads vehicle_status, parameter_update and
 * distance_sensor_mode_change_request without blocking. Four failed reads (over the whole run)
 * send it back to configuring, which is retried every 300 ms.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/drivers/device/I2C.hpp>
#include <lib/drivers/i2c_spi_buses/i2c_spi_buses.h>
#include <lib/drivers/rangefinder/VyrRangefinder.hpp>
#include <lib/perf/perf_counter.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/distance_sensor_mode_change_request.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr_platform_common/module_params.h>

#include <stdint.h>

class LightwareLaser : public device::I2C, public I2CSPIDriver<LightwareLaser>, public ModuleParams
{
public:
	static constexpr uint8_t DEVTYPE = 0x73;
	static constexpr uint8_t DEFAULT_ADDRESS = 0x66;
	static constexpr int DEFAULT_FREQUENCY = 400000;

	enum class Type : uint8_t {
		Generic = 0,
		LW20c = 1,
		SF30d = 2,
	};

	enum class State : uint8_t {
		Configuring = 0,
		Running = 1,
	};

	explicit LightwareLaser(const I2CSPIDriverConfig &config);
	~LightwareLaser() override;

	static void print_usage();

	int init() override;
	void print_status() override;
	void RunImpl();

private:
	enum class Register : uint8_t {
		ProductName = 0x00,
		DistanceData = 0x2C,
		LaserFiring = 0x32,
		Protocol = 0x78,
	};

	enum class RegisterSF20 : uint8_t {
		DistanceOutput = 0x1B,
		MeasurementMode = 0x5D,
		ZeroOffset = 0x5E,
		LostSignalCounter = 0x5F,
		ServoConnected = 0x79,
	};

	enum class RegisterSF30 : uint8_t {
		DistanceOutput = 0x1D,
		UpdateRate = 0x4C,
		LostSignalCounter = 0x73,
		ZeroOffset = 0x74,
	};

	static constexpr uint8_t I2C_LEGACY_CMD_READ_ALTITUDE = 0x00;
	static constexpr uint8_t I2C_LEGACY_CMD_WRITE_LASER_CONTROL = 0x05;
	static constexpr uint32_t output_data_config_sf20 = 0x06B4;
	static constexpr uint32_t output_data_config_sf30 = 0x7E;

	struct OutputData {
		int16_t first_return_median;
		int16_t first_return_strength;
		int16_t last_return_raw;
		int16_t last_return_median;
		int16_t last_return_strength;
		int16_t background_noise;
	};

	int probe() override;
	int enableI2CBinaryProtocol(const char *name, const char *alternate_name);
	int configure();
	int collect();
	void updateRestriction();
	int writeLaserFlag();
	int send_bytes(const uint8_t *bytes, unsigned len) { return transfer(bytes, len, nullptr, 0); }

	VyrRangefinder _vyr_rangefinder;
	int32_t _conversion_interval{-1};
	perf_counter_t _sample_perf{perf_alloc(PC_ELAPSED, "lightware_laser_i2c: read")};
	perf_counter_t _comms_errors{perf_alloc(PC_COUNT, "lightware_laser_i2c: com err")};
	Type _type{Type::Generic};
	State _state{State::Configuring};
	int32_t _consecutive_errors{0};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::SENS_EN_SF1XX>) _param_sens_en_sf1xx,
		(ParamInt<vyr::params::SF1XX_MODE>) _param_sf1xx_mode
	)

	vEDO::Subscription _parameter_update_sub{ORB_ID(parameter_update)};
	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};
	uint8_t _vehicle_type{vehicle_status_s::VEHICLE_TYPE_ROTARY_WING};
	vEDO::Subscription _dist_sense_mode_change_sub{ORB_ID(distance_sensor_mode_change_request)};
	uint8_t _req_mode{0};
	bool _restriction{false};
	bool _auto_restriction{false};
	bool _prev_restriction{false};
	bool _announce_disabled{false};     // the record of a switched-off sensor is still to be published
};
