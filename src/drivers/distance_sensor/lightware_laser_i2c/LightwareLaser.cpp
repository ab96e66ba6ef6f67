/*
 * lightware_laser_i2c: model table, probe, configuration, emission control and read cycle.
 */
#define MODULE_NAME "lightware_laser_i2c"

#include "LightwareLaser.hpp"

#include "../common/i2c_range_command.hpp"

#include <vyr/clock.h>
#include <vyr_common/log.h>

#include <string.h>

namespace
{

// Drives a laser range finder whose model is chosen by a parameter: init() looks the value up in
// the table below, which sets the limits, the read interval and the type. The type decides between
// single-byte legacy commands and a register protocol in probe(), configure(), writeLaserFlag()
// and collect(). RunImpl() first works out whether the laser may emit, then either configures the
// sensor or reads and publishes a distance, and schedules itself again. _restriction links the two
// halves: configuration writes it to the sensor, and while it is set no distance is read.
struct Model {
	int32_t value;
	float min_m;
	float max_m;
	int32_t interval_us;
	LightwareLaser::Type type;
};

// The interval is the time between two reads, rounded up where it does not divide evenly: 48
// readings a second give 1000000 / 48 = 20833.3, hence 20834. The value 0 has no row because
// init() takes it as disabled.
const Model kModels[] = {
	{1, 0.01f, 25.f, 31250, LightwareLaser::Type::Generic},   // SF10/a
	{2, 0.01f, 50.f, 31250, LightwareLaser::Type::Generic},   // SF10/b
	{3, 0.01f, 100.f, 62500, LightwareLaser::Type::Generic},  // SF10/c
	{4, 0.2f, 120.f, 50000, LightwareLaser::Type::Generic},   // SF11/c
	{5, 0.2f, 50.f, 20834, LightwareLaser::Type::Generic},    // SF/LW20/b
	{6, 0.2f, 100.f, 20834, LightwareLaser::Type::LW20c},     // SF/LW20/c
	{7, 0.2f, 200.f, 25641, LightwareLaser::Type::SF30d},     // SF/LW30/d
};

constexpr uint32_t kConfigureRetryUs = 300000;
constexpr int kMaxErrors = 3;

} // namespace

constexpr uint8_t LightwareLaser::DEVTYPE;
constexpr uint8_t LightwareLaser::DEFAULT_ADDRESS;
constexpr int LightwareLaser::DEFAULT_FREQUENCY;

LightwareLaser::LightwareLaser(const I2CSPIDriverConfig &config) :
	I2C(config),
	I2CSPIDriver(config),
	ModuleParams(nullptr),
	_vyr_rangefinder(get_device_id(), static_cast<uint8_t>(config.rotation))
{
	_vyr_rangefinder.set_device_type(DEVTYPE);
	_vyr_rangefinder.set_rangefinder_type(distance_sensor_s::MAV_DISTANCE_SENSOR_LASER);
}

LightwareLaser::~LightwareLaser()
{
	perf_free(_sample_perf);
	perf_free(_comms_errors);
}

// Fails before touching the bus if the parameter is 0 or has no row in kModels. The type has to be
// set before I2C::init(), since probe() chooses its test by it.
int LightwareLaser::init()
{
	updateParams();
	const int32_t hw_model = _param_sens_en_sf1xx.get();

	if (hw_model == 0) {
		VYR_WARN("disabled.");
		return -1;
	}

	const Model *model = nullptr;

	for (const Model &m : kModels) {
		if (m.value == hw_model) {
			model = &m;
		}
	}

	if (model == nullptr) {
		VYR_ERR("invalid HW model %ld.", static_cast<long>(hw_model));
		return -1;
	}

	_vyr_rangefinder.set_min_distance(model->min_m);
	_vyr_rangefinder.set_max_distance(model->max_m);
	_conversion_interval = model->interval_us;
	_type = model->type;

	if (I2C::init() != 0) {
		return -1;
	}

	// The bus device's id is known only now (address and bus filled in by init).
	_vyr_rangefinder.set_device_id(get_device_id());
	_vyr_rangefinder.set_device_type(DEVTYPE);
	ScheduleDelayed(static_cast<uint32_t>(_conversion_interval));
	return 0;
}

// For a Generic model an acknowledged command byte is enough, so this cannot tell one such model
// from another. The other types must also report the right product name.
int LightwareLaser::probe()
{
	switch (_type) {
	case Type::Generic: {
			const uint8_t cmd = I2C_LEGACY_CMD_READ_ALTITUDE;
			return send_bytes(&cmd, 1);
		}

	case Type::LW20c:
		return enableI2CBinaryProtocol("SF20", "LW20");

	case Type::SF30d:
		return enableI2CBinaryProtocol("SF30", "LW30");
	}

	return -1;
}

int LightwareLaser::enableI2CBinaryProtocol(const char *name, const char *alternate_name)
{
	const uint8_t enable[] = {static_cast<uint8_t>(Register::Protocol), 0xAA, 0xAA};

	// An attempt sends the enable sequence again before it asks for the name. A failed transfer
	// and a wrong name both use up one of the three attempts.
	for (int attempt = 0; attempt < 3; attempt++) {
		const uint8_t reg = static_cast<uint8_t>(Register::ProductName);
		char product[16] {};

		if (send_bytes(enable, sizeof(enable)) != 0 || transfer(&reg, 1, reinterpret_cast<uint8_t *>(product),
				sizeof(product)) != 0) {
			continue;
		}

		// The whole 16-byte field must match: a name that only begins like an accepted one is another
		// product.
		product[sizeof(product) - 1] = '\0';

		if (strncmp(product, name, sizeof(product)) == 0 || strncmp(product, alternate_name, sizeof(product)) == 0) {
			return 0;
		}
	}

	return -1;
}

// Results are gathered with |=, so the remaining writes still go out after one has failed, and a
// single failure makes the result nonzero. RunImpl() then repeats the whole sequence.
int LightwareLaser::configure()
{
	// The laser flag is part of the configuration, so a sensor set up again during a restriction
	// stays switched off.
	const uint8_t laser = _restriction ? 0 : 1;
	int ret = 0;

	switch (_type) {
	case Type::Generic: {
			const uint8_t read_cmd = I2C_LEGACY_CMD_READ_ALTITUDE;
			const uint8_t laser_cmd[] = {I2C_LEGACY_CMD_WRITE_LASER_CONTROL, laser};
			ret |= send_bytes(&read_cmd, 1);
			ret |= send_bytes(laser_cmd, sizeof(laser_cmd));

			if (ret != 0) {
				perf_count(_comms_errors);
			}

			break;
		}

	case Type::LW20c: {
			ret |= enableI2CBinaryProtocol("SF20", "LW20");
			const uint8_t servo[] = {static_cast<uint8_t>(RegisterSF20::ServoConnected), 0x00};
			const uint8_t zero_offset[] = {static_cast<uint8_t>(RegisterSF20::ZeroOffset), 0, 0, 0, 0};
			const uint8_t mode[] = {static_cast<uint8_t>(RegisterSF20::MeasurementMode), 0x01};
			// The register number is followed by a four-byte value, low byte first; the upper two
			// bytes are zero.
			const uint8_t output[] = {static_cast<uint8_t>(RegisterSF20::DistanceOutput),
						  static_cast<uint8_t>(output_data_config_sf20 & 0xff),
						  static_cast<uint8_t>((output_data_config_sf20 >> 8) & 0xff), 0, 0
						 };
			const uint8_t lost[] = {static_cast<uint8_t>(RegisterSF20::LostSignalCounter), 0, 0, 0, 0};
			const uint8_t firing[] = {static_cast<uint8_t>(Register::LaserFiring), laser};
			ret |= send_bytes(servo, sizeof(servo));
			ret |= send_bytes(zero_offset, sizeof(zero_offset));
			ret |= send_bytes(mode, sizeof(mode));
			ret |= send_bytes(output, sizeof(output));
			ret |= send_bytes(lost, sizeof(lost));
			ret |= send_bytes(firing, sizeof(firing));
			break;
		}

	case Type::SF30d: {
			ret |= enableI2CBinaryProtocol("SF30", "LW30");
			const uint8_t zero_offset[] = {static_cast<uint8_t>(RegisterSF30::ZeroOffset), 0, 0, 0, 0};
			const uint8_t rate[] = {static_cast<uint8_t>(RegisterSF30::UpdateRate), 0x09};
			const uint8_t output[] = {static_cast<uint8_t>(RegisterSF30::DistanceOutput),
						  static_cast<uint8_t>(output_data_config_sf30 & 0xff), 0, 0, 0
						 };
			const uint8_t lost[] = {static_cast<uint8_t>(RegisterSF30::LostSignalCounter), 0, 0, 0, 0};
			const uint8_t firing[] = {static_cast<uint8_t>(Register::LaserFiring), laser};
			ret |= send_bytes(zero_offset, sizeof(zero_offset));
			ret |= send_bytes(rate, sizeof(rate));
			ret |= send_bytes(output, sizeof(output));
			ret |= send_bytes(lost, sizeof(lost));
			ret |= send_bytes(firing, sizeof(firing));
			break;
		}
	}

	return ret;
}

// Writes the same flag as configure(), but alone, so that a change of restriction does not need
// the whole sequence.
int LightwareLaser::writeLaserFlag()
{
	const uint8_t flag = _restriction ? 0 : 1;
	const uint8_t cmd[] = {_type == Type::Generic ? I2C_LEGACY_CMD_WRITE_LASER_CONTROL : static_cast<uint8_t>(Register::LaserFiring),
			       flag
			      };
	return send_bytes(cmd, sizeof(cmd));
}

// Called at the start of a pass, before the state is looked at, so that configure() and the read
// decision use the current restriction.
void LightwareLaser::updateRestriction()
{
	if (_dist_sense_mode_change_sub.updated()) {
		distance_sensor_mode_change_request_s request{};
		// The last request stays in force until another arrives; if it cannot be copied it falls
		// back to 0.
		_req_mode = _dist_sense_mode_change_sub.copy(&request) ? request.request_on_off : 0;
	}

	vehicle_status_s status{};

	// _auto_restriction moves only on a direct change between rotary wing and fixed wing. A change
	// to or from another type is just remembered, so going from rotary wing to fixed wing by way
	// of a third type leaves it as it was.
	if (_vehicle_status_sub.update(&status) && status.vehicle_type != _vehicle_type) {
		if (_vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING
		    && status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING) {
			_auto_restriction = true;

		} else if (_vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING
			   && status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING) {
			_auto_restriction = false;
		}

		_vehicle_type = status.vehicle_type;
	}

	if (_parameter_update_sub.updated()) {
		parameter_update_s update{};
		_parameter_update_sub.copy(&update);
		updateParams();
	}

	_prev_restriction = _restriction;
	const int32_t mode = _param_sf1xx_mode.get();
	// Mode 0 always restricts. Mode 2 restricts after the change to fixed wing unless the last
	// request was REQUEST_ON. Other values never restrict.
	_restriction = mode == 0 || (mode == 2 && _auto_restriction
				     && _req_mode != distance_sensor_mode_change_request_s::REQUEST_ON);

	if (_restriction != _prev_restriction) {
		VYR_INFO("Emission Control: %sabling sensor!", _restriction ? "dis" : "en");
		// Asks RunImpl() for one disabled record when a restriction begins, and withdraws that
		// wish if the restriction ends before the record was sent.
		_announce_disabled = _restriction;

		if (writeLaserFlag() != 0) {
			perf_count(_comms_errors);
		}
	}
}

int LightwareLaser::collect()
{
	perf_begin(_sample_perf);
	const hrt_abstime timestamp_sample = hrt_absolute_time();
	float distance_m = -1.f;
	int8_t quality = -1;

	if (_type == Type::Generic) {
		uint8_t val[2] {};

		// No command is sent here for a Generic model; the two bytes are simply read.
		if (transfer(nullptr, 0, val, sizeof(val)) != 0) {
			perf_count(_comms_errors);
			perf_end(_sample_perf);
			return -1;
		}

		// High byte first, in centimetres: 0x01 0x2C is 300, or 3 m.
		distance_m = static_cast<float>((static_cast<uint16_t>(val[0]) << 8) | val[1]) * 0.01f;

	} else {
		const uint8_t reg = static_cast<uint8_t>(Register::DistanceData);
		uint8_t raw[12] {};

		if (transfer(&reg, 1, raw, sizeof(raw)) != 0) {
			perf_count(_comms_errors);
			perf_end(_sample_perf);
			return -1;
		}

		OutputData data{};
		int16_t *fields = &data.first_return_median;

		for (int i = 0; i < 6; i++) {
			// These models send the low byte first, the reverse of the Generic reply: 0x2C 0x01 is
			// 300.
			fields[i] = static_cast<int16_t>(static_cast<uint16_t>(raw[2 * i]) | static_cast<uint16_t>(raw[2 * i + 1]) << 8);
		}

		// Distance and strength are both taken from the last return, so the quality belongs to the
		// distance it is published with.
		distance_m = static_cast<float>(data.last_return_raw) * 0.01f;
		quality = static_cast<int8_t>(data.last_return_strength & 0xff);
	}

	_vyr_rangefinder.update(timestamp_sample, distance_m, quality);
	perf_end(_sample_perf);
	return 0;
}

void LightwareLaser::RunImpl()
{
	if (should_exit()) {
		exit_and_cleanup();
		// Returns without scheduling another pass, as the instance is finished.
		return;
	}

	updateRestriction();

	switch (_state) {
	case State::Configuring:
		if (configure() != 0) {
			// The state stays Configuring, so the next pass tries the whole configuration again.
			ScheduleDelayed(kConfigureRetryUs);

		} else {
			_state = State::Running;
			ScheduleDelayed(static_cast<uint32_t>(_conversion_interval));
		}

		break;

	case State::Running:
		if (_restriction) {
			// The bus is not read during a restriction, but passes go on at the usual interval so
			// that the end of the restriction is noticed.
			_vyr_rangefinder.set_mode(distance_sensor_s::MODE_DISABLED);

			// Once per restriction, also when it began while the driver was still configuring.
			if (_announce_disabled) {
				_announce_disabled = false;
				// Tells subscribers that the readings stop: distance -1 with quality 0, in the
				// disabled mode set above.
				_vyr_rangefinder.update(hrt_absolute_time(), -1.f, 0);
			}

		} else {
			_vyr_rangefinder.set_mode(distance_sensor_s::MODE_ENABLED);

			// Failures are counted over the whole run, not only in a row.
			if (collect() != 0 && ++_consecutive_errors > kMaxErrors) {
				// Reached on the fourth failure, as 4 is the first count above kMaxErrors. The
				// count starts again at zero for the time after the new configuration.
				_state = State::Configuring;
				_consecutive_errors = 0;
			}
		}

		ScheduleDelayed(static_cast<uint32_t>(_conversion_interval));
		break;
	}
}

void LightwareLaser::print_status()
{
	I2CSPIDriverBase::print_status();
	perf_print_counter(_sample_perf);
	perf_print_counter(_comms_errors);
}

namespace
{

// Only the sensor's own values are given here; i2c_range_finder_command() fills in I2C as the only
// bus and downward facing as the default orientation.
const BusSensorCommand kCommand = i2c_range_finder_command("lightware_laser_i2c", LightwareLaser::DEFAULT_ADDRESS,
		LightwareLaser::DEFAULT_FREQUENCY, LightwareLaser::DEVTYPE, LightwareLaser::module_start);

} // namespace

BUS_SENSOR_COMMAND_ENTRY(lightware_laser_i2c, LightwareLaser, kCommand)
