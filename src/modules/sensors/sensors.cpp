/*
 * The sensors module (see sensors.hpp).
 */
#define MODULE_NAME "sensors"

#include "sensors.hpp"

#include <lib/airspeed/airspeed.h>
#include <lib/parameters/param.h>
#include <lib/sensor_calibration/Accelerometer.hpp>
#include <lib/sensor_calibration/Gyroscope.hpp>
#include <lib/sensor_calibration/Magnetometer.hpp>
#include <lib/sensor_calibration/Utilities.hpp>
#include <vEDO/topics/sensor_accel.h>
#include <vEDO/topics/sensor_gyro.h>
#include <vEDO/topics/sensor_baro.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/sensor_mag.h>
#include <vEDO/topics/sensor_optical_flow.h>
#include <vyr/print.h>
#include <vyr_platform_common/getopt.h>
#include <vyr_platform_common/module_usage.h>

#include <new>
#include <utility>

// Picks the best inertial sample through the voter, publishes it as sensor_combined, and averages
// differential pressure into airspeed, all from one work item. task_spawn() builds the object,
// whose constructor starts the filters and creates the IMU units for sensors already present.
// Run() then does the repeated work: rescan or parameter reload, voting, airspeed, and booking its
// own next cycle. The stored sensor counts and _armed decide when the configuration is touched,
// and parameters_update() also creates the optional aggregators.
extern "C" int sensors_main(int argc, char *argv[]);

namespace sensors
{

// The voter is handed the subscription array that init() and the destructor also work on. The
// class declares that array before the voter, so it is already constructed at this point.
Sensors::Sensors(bool hil_enabled) :
	ModuleParams(nullptr),
	ScheduledWorkItem(MODULE_NAME, vyr::wq_configurations::nav_and_controllers),
	_loop_perf(perf_alloc(PC_ELAPSED, "sensors")),
	_voted_sensors_update(this, hil_enabled, _vehicle_imu_sub)
{
	// Used by the calibration procedures; looked up here so that they count as used.
	param_find("SYS_FAC_CAL_MODE");
	param_find("SYS_CAL_TDEL");
	param_find("SYS_CAL_TMAX");
	param_find("SYS_CAL_TMIN");

	_airspeed_validator.set_timeout(300000);
	// diff_pres_poll() feeds three components per record. With a constant pressure all three
	// repeat, so 34 records give 102 repeats and pass this limit.
	_airspeed_validator.set_equal_value_threshold(100);

	_sensor_pub.advertise();
	_vehicle_acceleration.Start();

	_parameter_handles.diff_pres_offset_pa = param_find("SENS_DPRES_OFF");
	_parameter_handles.air_cmodel = param_find("CAL_AIR_CMODEL");
	_parameter_handles.air_tube_length = param_find("CAL_AIR_TUBELEN");
	_parameter_handles.air_tube_diameter_mm = param_find("CAL_AIR_TUBED_MM");

	_vehicle_angular_velocity.Start();
	_sensor_combined.accelerometer_timestamp_relative = sensor_combined_s::RELATIVE_TIMESTAMP_INVALID;

	// Needs the handles found above. _armed is still false here, so the full load runs.
	parameters_update();
	InitializeVehicleIMU();
}

// Callbacks go first, so that a new vehicle_imu record no longer schedules this item while its
// parts are taken down. The heap objects are stopped before they are deleted.
Sensors::~Sensors()
{
	for (vEDO::SubscriptionCallbackWorkItem &sub : _vehicle_imu_sub) {
		sub.unregisterCallback();
	}

	_vehicle_acceleration.Stop();
	_vehicle_angular_velocity.Stop();

	if (_vehicle_air_data != nullptr) {
		_vehicle_air_data->Stop();
		delete _vehicle_air_data;
		_vehicle_air_data = nullptr;
	}

	if (_vehicle_gps_position != nullptr) {
		_vehicle_gps_position->Stop();
		delete _vehicle_gps_position;
		_vehicle_gps_position = nullptr;
	}

	if (_vehicle_optical_flow != nullptr) {
		_vehicle_optical_flow->Stop();
		delete _vehicle_optical_flow;
		_vehicle_optical_flow = nullptr;
	}

	for (VehicleIMU *&imu : _vehicle_imu_list) {
		if (imu != nullptr) {
			imu->Stop();
			delete imu;
			imu = nullptr;
		}
	}

	if (_vehicle_magnetometer != nullptr) {
		_vehicle_magnetometer->Stop();
		delete _vehicle_magnetometer;
		_vehicle_magnetometer = nullptr;
	}

	ScheduleClear();
	perf_free(_loop_perf);
}

bool Sensors::init()
{
	_vehicle_imu_sub[0].registerCallback();
	// The first cycle does not wait for an IMU. It does the initial rescan and books the next
	// cycle, which keeps the module running before any vehicle_imu exists.
	ScheduleNow();
	return true;
}

// Runs from the constructor, on a changed sensor count and on a parameter change. Repeated calls
// keep the existing aggregators, since their creators test for null.
void Sensors::parameters_update()
{
	// Calibration slots and voting priorities stay as they are in flight.
	if (_armed) {
		return;
	}

	param_get(_parameter_handles.diff_pres_offset_pa, &_parameters.diff_pres_offset_pa);
	param_get(_parameter_handles.air_cmodel, &_parameters.air_cmodel);
	param_get(_parameter_handles.air_tube_length, &_parameters.air_tube_length);
	param_get(_parameter_handles.air_tube_diameter_mm, &_parameters.air_tube_diameter_mm);

	_voted_sensors_update.parametersUpdate();

	// Loading each slot (and each present sensor's slot) normalises what is stored there: an
	// invalid priority or a magnetometer's custom angles are written back.
	for (uint8_t i = 0; i < MAX_SENSOR_COUNT; i++) {
		{
			const int32_t device_id = calibration::GetCalibrationParamInt32("ACC", "ID", i);

			// Id 0 marks an empty slot. For a used one the temporary is built just for the loading
			// its constructor does, and is dropped at once.
			if (device_id != 0) {
				calibration::Accelerometer accel(static_cast<uint32_t>(device_id));
			}

			vEDO::Subscription sub{ORB_ID(sensor_accel), i};
			sensor_accel_s report{};

			// This second pass goes by topic instance: a sensor present at instance i has slot i
			// loaded by index, even if that slot holds no id yet.
			if (sub.advertised() && sub.copy(&report) && report.device_id != 0) {
				calibration::Accelerometer cal;
				cal.set_calibration_index(i);
				cal.ParametersLoad();
			}
		}

		{
			const int32_t device_id = calibration::GetCalibrationParamInt32("GYRO", "ID", i);

			if (device_id != 0) {
				calibration::Gyroscope gyro(static_cast<uint32_t>(device_id));
			}

			vEDO::Subscription sub{ORB_ID(sensor_gyro), i};
			sensor_gyro_s report{};

			if (sub.advertised() && sub.copy(&report) && report.device_id != 0) {
				calibration::Gyroscope cal;
				cal.set_calibration_index(i);
				cal.ParametersLoad();
			}
		}

		{
			const int32_t device_id = calibration::GetCalibrationParamInt32("MAG", "ID", i);

			if (device_id != 0) {
				calibration::Magnetometer mag(static_cast<uint32_t>(device_id));
			}

			vEDO::Subscription sub{ORB_ID(sensor_mag), i};
			sensor_mag_s report{};

			if (sub.advertised() && sub.copy(&report) && report.device_id != 0) {
				calibration::Magnetometer cal;
				cal.set_calibration_index(i);
				cal.ParametersLoad();
			}
		}
	}

	InitializeVehicleAirData();
	InitializeVehicleGPSPosition();
	InitializeVehicleOpticalFlow();
}

// If the allocation fails, the pointer stays null and the next parameters_update() tries again.
// Clearing SYS_HAS_BARO later does not remove the object.
void Sensors::InitializeVehicleAirData()
{
	if (_param_sys_has_baro.get() && (_vehicle_air_data == nullptr)) {
		_vehicle_air_data = new (std::nothrow) VehicleAirData();

		if (_vehicle_air_data != nullptr) {
			_vehicle_air_data->Start();
		}
	}
}

void Sensors::InitializeVehicleGPSPosition()
{
	if (_param_sys_has_gps.get() && (_vehicle_gps_position == nullptr)) {
		_vehicle_gps_position = new (std::nothrow) VehicleGPSPosition();

		if (_vehicle_gps_position != nullptr) {
			_vehicle_gps_position->Start();
		}
	}
}

// Depends on an advertised flow topic, not on a parameter. A late sensor gets here because Run()
// sees the instance count change.
void Sensors::InitializeVehicleOpticalFlow()
{
	if (_vehicle_optical_flow == nullptr) {
		vEDO::Subscription flow_sub{ORB_ID(sensor_optical_flow)};

		if (flow_sub.advertised()) {
			_vehicle_optical_flow = new (std::nothrow) VehicleOpticalFlow();

			if (_vehicle_optical_flow != nullptr) {
				_vehicle_optical_flow->Start();
			}
		}
	}
}

// Adds at most one record per cycle to the running sums and, once 50 ms have passed since the last
// airspeed, turns the means into one airspeed record. The sums and the count must be reset
// together, or the next mean would be divided by the wrong count.
void Sensors::diff_pres_poll()
{
	differential_pressure_s diff_pres;

	if (!_diff_pres_sub.update(&diff_pres)) {
		return;
	}

	if (!isfinite(diff_pres.differential_pressure_pa)) {
		// A bad sample spoils the average being built.
		_diff_pres_pressure_sum = 0.f;
		_baro_pressure_sum = 0.f;
		_diff_pres_timestamp_sum = 0;
		_diff_pres_count = 0;
		return;
	}

	// copy() takes the latest record, new or not, so one barometer value can enter the sum several
	// times.
	vehicle_air_data_s air_data{};
	_vehicle_air_data_sub.copy(&air_data);

	// The validator takes three components and pressure has one, so the others are 0. It sees the
	// raw value, before the offset is removed.
	const float values[DataValidator::dimensions] {diff_pres.differential_pressure_pa, 0.f, 0.f};
	_airspeed_validator.put(diff_pres.timestamp_sample, values, diff_pres.error_count, 100);

	_diff_pres_timestamp_sum += diff_pres.timestamp_sample;
	_diff_pres_pressure_sum += diff_pres.differential_pressure_pa;
	_baro_pressure_sum += air_data.baro_pressure_pa;
	_diff_pres_count++;

	if ((_diff_pres_count > 0) && (hrt_elapsed_time(&_airspeed_last_publish) >= 50000)) {
		const float differential_pressure_pa = _diff_pres_pressure_sum / static_cast<float>(_diff_pres_count)
						       - _parameters.diff_pres_offset_pa;
		const float baro_pressure_pa = _baro_pressure_sum / static_cast<float>(_diff_pres_count);
		// The mean time lies in the middle of the window: samples at 0, 10, 20, 30 and 40 ms give
		// 20 ms.
		const uint64_t timestamp_sample = _diff_pres_timestamp_sum / static_cast<uint64_t>(_diff_pres_count);

		// Cleared before the result is checked. If the speeds are not finite,
		// _airspeed_last_publish stays as it was, so the next valid record enters this branch with
		// a count of 1.
		_diff_pres_pressure_sum = 0.f;
		_baro_pressure_sum = 0.f;
		_diff_pres_timestamp_sum = 0;
		_diff_pres_count = 0;

		// The flow-based SDP3x family has its own characteristic.
		const uint8_t device_type = static_cast<uint8_t>((diff_pres.device_id >> 16) & 0xFFu);
		// The sensor type sits in bits 16 to 23 of the id; 74, 75 and 76 choose the SDP3X model,
		// other values the membrane one.
		const AIRSPEED_SENSOR_MODEL smodel = (device_type >= 74 && device_type <= 76) ?
						     AIRSPEED_SENSOR_MODEL_SDP3X : AIRSPEED_SENSOR_MODEL_MEMBRANE;

		// A membrane sensor with model 0 at 100 Pa gives sqrt(2 * 100 / 1.225) = 12.78 m/s.
		const float indicated_airspeed_m_s = calc_IAS_corrected(static_cast<AIRSPEED_COMPENSATION_MODEL>(_parameters.air_cmodel),
						     smodel, _parameters.air_tube_length, _parameters.air_tube_diameter_mm,
						     differential_pressure_pa, baro_pressure_pa, air_data.ambient_temperature);

		// Corrects for air density: at 101325 Pa those 12.78 m/s stay 12.78 at 15 degrees but
		// become 12.89 at 20.
		const float true_airspeed_m_s = calc_TAS_from_CAS(indicated_airspeed_m_s, baro_pressure_pa,
						air_data.ambient_temperature);

		// Without air data the density is not known: nothing is published.
		if (isfinite(indicated_airspeed_m_s) && isfinite(true_airspeed_m_s)) {
			airspeed_s airspeed{};
			airspeed.timestamp_sample = timestamp_sample;
			airspeed.indicated_airspeed_m_s = indicated_airspeed_m_s;
			airspeed.true_airspeed_m_s = true_airspeed_m_s;
			airspeed.timestamp = hrt_absolute_time();
			airspeed.confidence = _airspeed_validator.confidence(airspeed.timestamp);
			_airspeed_pub.publish(airspeed);
			_airspeed_last_publish = airspeed.timestamp;
		}
	}
}

// Fills the free entries of the list in index order. Existing units are skipped, so the repeated
// calls from Run() add just what is new.
void Sensors::InitializeVehicleIMU()
{
	for (uint8_t i = 0; i < MAX_SENSOR_COUNT; i++) {
		if (_vehicle_imu_list[i] != nullptr) {
			continue;
		}

		vEDO::Subscription accel_sub{ORB_ID(sensor_accel), i};
		vEDO::Subscription gyro_sub{ORB_ID(sensor_gyro), i};

		// IMU i+1 only once IMU i exists; accelerometer i always pairs with gyro i.
		if (!accel_sub.advertised() || !gyro_sub.advertised()) {
			return;
		}

		// The queue is fixed at creation; a later change of SENS_IMU_MODE does not move a running
		// unit.
		const vyr::wq_config_t &queue = _param_sens_imu_mode.get() ? vyr::wq_configurations::INS0 :
						vyr::ins_instance_to_wq(i);
		VehicleIMU *imu = new (std::nothrow) VehicleIMU(i, i, i, queue);

		if (imu == nullptr) {
			VYR_ERR("alloc failed");
			return;
		}

		// A unit enters the list after a successful Start(). Otherwise its entry stays null and a
		// later call tries again.
		if (imu->Start()) {
			_vehicle_imu_list[i] = imu;

		} else {
			delete imu;
		}
	}
}

void Sensors::InitializeVehicleMagnetometer()
{
	// Once created it stays until the module stops, even if the parameter is cleared.
	if (_param_sys_has_mag.get() != 0 && _vehicle_magnetometer == nullptr) {
		_vehicle_magnetometer = new (std::nothrow) VehicleMagnetometer();

		if (_vehicle_magnetometer != nullptr) {
			_vehicle_magnetometer->Start();
		}
	}
}

void Sensors::Run()
{
	// Comes before perf_begin(), so that the early return leaves no measurement open.
	if (should_exit()) {
		for (vEDO::SubscriptionCallbackWorkItem &sub : _vehicle_imu_sub) {
			sub.unregisterCallback();
		}

		exit_and_cleanup();
		return;
	}

	perf_begin(_loop_perf);

	vehicle_control_mode_s vcontrol_mode;

	if (_vcontrol_mode_sub.update(&vcontrol_mode)) {
		_armed = vcontrol_mode.flag_armed;
	}

	// Sensors that appear late are taken in while disarmed (and always at the first cycle).
	if ((!_armed && hrt_elapsed_time(&_last_config_update) > 500000) || (_last_config_update == 0)) {
		bool updated = false;

		const uint8_t n_baro = static_cast<uint8_t>(orb_group_count(ORB_ID(sensor_baro)));
		const uint8_t n_gps = static_cast<uint8_t>(orb_group_count(ORB_ID(sensor_gps)));
		const uint8_t n_mag = static_cast<uint8_t>(orb_group_count(ORB_ID(sensor_mag)));
		const uint8_t n_optical_flow = static_cast<uint8_t>(orb_group_count(ORB_ID(sensor_optical_flow)));

		const std::pair<uint8_t, uint8_t *> counts[] {{n_baro, &_n_baro}, {n_gps, &_n_gps}, {n_mag, &_n_mag},
			{n_optical_flow, &_n_optical_flow}};

		// There is no early exit at the first difference: every changed count has to be stored, or
		// the next rescan would report it again.
		for (const auto &count : counts) {
			if (count.first != *count.second) {
				*count.second = count.first;
				updated = true;
			}
		}

		const uint8_t n_accel = static_cast<uint8_t>(orb_group_count(ORB_ID(sensor_accel)));
		const uint8_t n_gyro = static_cast<uint8_t>(orb_group_count(ORB_ID(sensor_gyro)));

		// The stored counts start at 0, so a sensor present at the first cycle already triggers a
		// reload.
		if ((n_accel != _n_accel) || (n_gyro != _n_gyro) || updated) {
			_n_accel = n_accel;
			_n_gyro = n_gyro;
			parameters_update();
		}

		_voted_sensors_update.initializeSensors();
		InitializeVehicleIMU();
		InitializeVehicleMagnetometer();
		// A non-zero time also ends the first-cycle condition; from here on a rescan needs the
		// disarmed state and 500 ms.
		_last_config_update = hrt_absolute_time();

	} else if (_parameter_update_sub.updated()) {
		parameter_update_s update;
		// Copying marks the notice as read. One that arrives during a rescan cycle stays pending
		// for a later cycle.
		_parameter_update_sub.copy(&update);
		parameters_update();
		updateParams();
	}

	_voted_sensors_update.sensorsPoll(_sensor_combined);

	// A watchdog cycle can come without a new sample; comparing timestamps keeps the same one from
	// being published twice.
	if (_sensor_combined.timestamp != _sensor_combined_prev_timestamp) {
		_voted_sensors_update.setRelativeTimestamps(_sensor_combined);
		_sensor_pub.publish(_sensor_combined);
		_sensor_combined_prev_timestamp = _sensor_combined.timestamp;
	}

	// Runs whether or not a new IMU sample came, so airspeed does not depend on the IMUs.
	diff_pres_poll();

	// Watchdog: the cycle runs at least every 10 ms without IMU data.
	ScheduleDelayed(10000);

	perf_end(_loop_perf);
}

// Options are parsed before the object exists, so an unknown flag returns with nothing created.
int Sensors::task_spawn(int argc, char *argv[])
{
	bool hil_enabled = false;
	int myoptind = 1;
	const char *myoptarg = nullptr;
	int ch;

	while ((ch = vyr_getopt(argc, argv, "h", &myoptind, &myoptarg)) != -1) {
		switch (ch) {
		case 'h':
			hil_enabled = true;
			break;

		default:
			print_usage("unrecognized flag");
			return -EINVAL;
		}
	}

	return start_work_item(new (std::nothrow) Sensors(hil_enabled), -ENOMEM);
}

int Sensors::print_status()
{
	_voted_sensors_update.printStatus();

	if (_vehicle_air_data != nullptr) {
		vyr_printf("\n");
		_vehicle_air_data->PrintStatus();
	}

	vyr_printf("\n");
	vyr_printf("Airspeed status:\n");
	_airspeed_validator.print();

	if (_vehicle_optical_flow != nullptr) {
		vyr_printf("\n");
		_vehicle_optical_flow->PrintStatus();
	}

	vyr_printf("\n");
	_vehicle_acceleration.PrintStatus();

	vyr_printf("\n");
	_vehicle_angular_velocity.PrintStatus();

	if (_vehicle_gps_position != nullptr) {
		vyr_printf("\n");
		_vehicle_gps_position->PrintStatus();
	}

	for (VehicleIMU *imu : _vehicle_imu_list) {
		if (imu != nullptr) {
			vyr_printf("\n");
			imu->PrintStatus();
		}
	}

	if (_vehicle_magnetometer != nullptr) {
		vyr_printf("\n");
		_vehicle_magnetometer->PrintStatus();
	}

	return 0;
}

int Sensors::custom_command(int argc, char *argv[])
{
	return print_usage("unknown command");
}

int Sensors::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_WARN("%s\n", reason);
	}

	PRINT_MODULE_USAGE_NAME("sensors", "system");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_PARAM_FLAG('h', "Start in HIL mode", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return 0;
}

} // namespace sensors

int sensors_main(int argc, char *argv[])
{
	return sensors::Sensors::main(argc, argv);
}
