/*
 * The battery model (see battery.h).
 */
#define MODULE_NAME "battery"

#include "battery.h"

#include <drivers/drv_hrt.h>
#include <vyr_common/log.h>

#include <float.h>
#include <math.h>
#include <stdio.h>

namespace
{

// Estimates how full a battery pack is from its voltage and current, and derives a warning, a
// remaining time and a voltage scale. Each updateBatteryStatus call takes the time step,
// integrates the charge drawn, computes a voltage-based charge level with the help of an adaptive
// resistance estimate, and blends the two when the capacity is known. getBatteryStatus then packs
// the results and advances the average current, and publishBatteryStatus sends them only for the
// selected source. Parameters are read through handles that the constructor looks up.
param_t find_indexed(const char *format, int index)
{
	// Room for 16 characters and the terminator; the longest name used here, such as
	// BAT1_R_INTERNAL, has 15 with a one-digit index.
	char name[17];
	snprintf(name, sizeof(name), format, index);
	return param_find(name);
}

float param_float(param_t handle, float fallback)
{
	float value = fallback;

	// A parameter that was not found is not read, so the caller gets its fallback.
	if (handle != PARAM_INVALID) {
		param_get(handle, &value);
	}

	return value;
}

int32_t param_int(param_t handle, int32_t fallback)
{
	int32_t value = fallback;

	if (handle != PARAM_INVALID) {
		param_get(handle, &value);
	}

	return value;
}

} // namespace

// The result goes into the parameter names, so an index out of range makes the instance use the
// BAT1 parameters.
static int checked_index(int index)
{
	if (index < 1 || index > 9) {
		VYR_ERR("Battery index must be between 1 and 9 (inclusive). Received %d. Defaulting to 1.", index);
		return 1;
	}

	return index;
}

Battery::Battery(int index, ModuleParams *parent, int sample_interval_us, uint8_t source) :
	ModuleParams(parent),
	_index(checked_index(index)),
	_source(source)
{
	// Each alpha is dt / (dt + time constant), with 1 s for the two voltage filters and 50 s for
	// the current average. A 100 ms interval gives 0.1 / 1.1 = 0.091 and 0.1 / 50.1 = 0.002.
	const float dt = static_cast<float>(sample_interval_us) * 1e-6f;
	_ocv_filter_v.setAlpha(dt / (dt + 1.f));
	_cell_voltage_filter_v.setAlpha(dt / (dt + 1.f));
	_current_average_filter_a.setAlpha(dt / (dt + 50.f));

	_param_handles.v_empty = find_indexed("BAT%d_V_EMPTY", _index);

	if (_param_handles.v_empty == PARAM_INVALID) {
		char name[17];
		snprintf(name, sizeof(name), "BAT%d_V_EMPTY", _index);
		VYR_ERR("Could not find parameter with name %s", name);
	}

	_param_handles.v_charged = find_indexed("BAT%d_V_CHARGED", _index);
	_param_handles.n_cells = find_indexed("BAT%d_N_CELLS", _index);
	_param_handles.capacity = find_indexed("BAT%d_CAPACITY", _index);
	_param_handles.r_internal = find_indexed("BAT%d_R_INTERNAL", _index);
	_param_handles.source = find_indexed("BAT%d_SOURCE", _index);
	_param_handles.low_thr = param_find("BAT_LOW_THR");
	_param_handles.crit_thr = param_find("BAT_CRIT_THR");
	_param_handles.emergen_thr = param_find("BAT_EMERGEN_THR");
	_param_handles.bat_avrg_current = param_find("BAT_AVRG_CURRENT");

	// Must come after the lookups above, because it reads the values through these handles.
	updateParams();
}

void Battery::updateParams()
{
	// Kept before the new value overwrites it, to detect a changed cell count below.
	const int32_t previous_cells = _params.n_cells;

	_params.v_empty = param_float(_param_handles.v_empty, 3.6f);
	_params.v_charged = param_float(_param_handles.v_charged, 4.05f);
	_params.n_cells = param_int(_param_handles.n_cells, 0);
	_params.r_internal = param_float(_param_handles.r_internal, -1.f);
	_params.low_thr = param_float(_param_handles.low_thr, 0.15f);
	_params.crit_thr = param_float(_param_handles.crit_thr, 0.07f);
	_params.emergen_thr = param_float(_param_handles.emergen_thr, 0.05f);
	_params.source = param_int(_param_handles.source, -1);
	_params.bat_avrg_current = param_float(_param_handles.bat_avrg_current, 15.f);
	// A missing or negative capacity becomes 0, which the charge and remaining-time calculations
	// treat as unknown.
	_capacity_mah = fmaxf(param_float(_param_handles.capacity, -1.f), 0.f);

	// The estimator works on whole-pack values, so its state is void once the cell count changes.
	// With a count of 0 it stays uninitialized until a positive count arrives.
	if (_first_parameter_update || previous_cells != _params.n_cells) {
		_internal_resistance_initialized = false;
	}

	if (!_internal_resistance_initialized && _params.n_cells > 0) {
		const float n = static_cast<float>(_params.n_cells);
		// The state vector is the open-circuit voltage and the internal resistance of the whole
		// pack, hence the per-cell defaults times n.
		_RLS_est = matrix::Vector2f{OCV_DEFAULT * n, R_DEFAULT * n};
		_estimation_covariance.setZero();
		_estimation_covariance(0, 0) = OCV_COVARIANCE * n;
		_estimation_covariance(1, 1) = R_COVARIANCE * n;
		_estimation_covariance_norm = sqrtf(powf(OCV_COVARIANCE * n, 2.f) + powf(R_COVARIANCE * n, 2.f));
		_internal_resistance_initialized = true;

		// A cell count set while a pack is connected: the estimate starts from the measured cell
		// voltage, not from nothing (its filter would pass through an empty pack's emergency).
		if (!_first_parameter_update && _connected) {
			resetInternalResistanceEstimation(_voltage_v, _current_a);
		}
	}

	ModuleParams::updateParams();
	_first_parameter_update = false;
}

void Battery::updateDt(uint64_t timestamp)
{
	// The first sample has no predecessor and so gives no step. The cap keeps a long gap from
	// being integrated in full: after 5 s without samples, _dt is 2 s.
	if (_last_timestamp != 0 && timestamp >= _last_timestamp) {
		_dt = fminf(static_cast<float>(timestamp - _last_timestamp) * 1e-6f, 2.f);
	}

	_last_timestamp = timestamp;
}

void Battery::updateBatteryStatus(uint64_t timestamp)
{
	// The order matters from here on: the charge integral needs _dt, and the blended estimate
	// needs both this step's discharge and the voltage-based level.
	updateDt(timestamp);

	// A low voltage only clears the flag; nothing in this method sets it again.
	if (_voltage_v < LITHIUM_BATTERY_RECOGNITION_VOLTAGE) {
		_connected = false;
	}

	// Follows the clock while disconnected and freezes once connected, so it marks when the pack
	// was last absent.
	if (!_connected || _last_unconnected_timestamp == 0) {
		_last_unconnected_timestamp = timestamp;
	}

	// The pack must be connected for more than 2 s. If it was last absent at 10000000 us, 12000000
	// is still too early and 12000001 is enough.
	_battery_initialized = _connected && (timestamp > _last_unconnected_timestamp + 2000000);

	// While the pack settles after connecting, the estimator starts over from what it measures.
	if (_connected && !_battery_initialized && _internal_resistance_initialized && _params.n_cells > 0) {
		resetInternalResistanceEstimation(_voltage_v, _current_a);
	}

	sumDischarged(_current_a);
	_state_of_charge_volt_based = calculateStateOfChargeVoltageBased(_voltage_v, _current_a);

	// With an external state of charge, _state_of_charge is left as it is, but the warning below
	// still uses it.
	if (!_external_state_of_charge) {
		estimateStateOfCharge();
	}

	computeScale();

	// Without an estimate (no cell count) there is nothing to warn about; -1 is not empty.
	if (_connected && _battery_initialized) {
		// While the pack is absent or settling, the previous warning stays in place.
		_warning = _state_of_charge >= 0.f ? determineWarning(_state_of_charge) : battery_status_s::WARNING_NONE;
	}
}

float Battery::sumDischarged(float current_a)
{
	if (_dt > FLT_EPSILON) {
		// Amperes over seconds to mAh: 10 A for 0.1 s is 10 * 1000 * 0.1 / 3600 = 0.28 mAh. A
		// negative current lowers the total.
		_discharged_mah_loop = current_a * 1000.f * _dt / 3600.f;
		_discharged_mah += _discharged_mah_loop;
	}

	return _discharged_mah;
}

float Battery::calculateStateOfChargeVoltageBased(float voltage_v, float current_a)
{
	// -1 means unknown, and callers test for it. Returning here also avoids a division by zero
	// cells.
	if (_params.n_cells <= 0) {
		return -1.f;
	}

	float cell_voltage = voltage_v / static_cast<float>(_params.n_cells);

	// Under load the terminal voltage sags by the internal resistance: add the drop back.
	if (current_a > FLT_EPSILON) {
		// Updated first, so that the drop added back uses the newest resistance.
		updateInternalResistanceEstimation(voltage_v, current_a);
		cell_voltage += cellResistance(_internal_resistance_estimate) * current_a;
	}

	const float filtered = _cell_voltage_filter_v.update(cell_voltage);

	if (_params.v_empty >= filtered) {
		return 0.f;
	}

	if (filtered > _params.v_charged) {
		return 1.f;
	}

	// Reached only with v_empty < filtered <= v_charged, so the divisor is positive even if the
	// two parameters are swapped. With the defaults 3.6 V and 4.05 V, a cell at 3.87 V gives 0.27
	// / 0.45 = 0.6.
	return (filtered - _params.v_empty) / (_params.v_charged - _params.v_empty);
}

// One step of recursive least squares on the model voltage = open-circuit voltage - resistance *
// current, which is why x is (1, -current). The caller makes sure that the cell count is positive.
void Battery::updateInternalResistanceEstimation(float voltage_v, float current_a)
{
	const matrix::Vector2f x{1.f, -current_a};
	const matrix::SquareMatrix<float, 2> &P = _estimation_covariance;

	_voltage_prediction = x.dot(_RLS_est);
	_prediction_error = voltage_v - _voltage_prediction;

	const matrix::Vector2f Px = P * x;
	const matrix::Vector2f gain = Px / (LAMBDA + x.dot(Px));
	const matrix::Vector2f estimate = _RLS_est + gain * _prediction_error;

	// P - K x^T P, divided by the forgetting factor.
	matrix::SquareMatrix<float, 2> covariance;

	for (int r = 0; r < 2; r++) {
		for (int c = 0; c < 2; c++) {
			// P is symmetric, so Px also serves as the row vector x^T P.
			covariance(r, c) = (P(r, c) - gain(r) * Px(c)) * (1.f / LAMBDA);
		}
	}

	// Frobenius norm; the off-diagonal element counts twice because of the symmetry.
	const float norm = sqrtf(covariance(0, 0) * covariance(0, 0) + 2.f * covariance(1, 0) * covariance(1, 0)
				 + covariance(1, 1) * covariance(1, 1));

	// A step that would make the estimate less certain (too little excitation) is refused; the
	// open-circuit voltage follows the measurement through the kept resistance.
	if (norm < _estimation_covariance_norm) {
		_RLS_est = estimate;
		_estimation_covariance = covariance;
		_estimation_covariance_norm = norm;
		// Stored per cell and never below 0, while the raw pack value in _RLS_est stays unclamped
		// for the next step.
		_internal_resistance_estimate = fmaxf(_RLS_est(1) / static_cast<float>(_params.n_cells), 0.f);

	} else {
		// Example: 15 V at 10 A with a kept 0.02 ohm gives 15.2 V. The covariance, its norm and
		// the resistance stay as they were.
		_RLS_est(0) = voltage_v + current_a * _RLS_est(1);
	}

	_ocv_filter_v.update(voltage_v + static_cast<float>(_params.n_cells) * _internal_resistance_estimate * current_a);
}

// Divides by the cell count, so callers must check that it is positive. The filters are reset
// rather than updated, so nothing of an earlier pack or cell count lingers in them.
void Battery::resetInternalResistanceEstimation(float voltage_v, float current_a)
{
	const float n = static_cast<float>(_params.n_cells);
	_RLS_est = matrix::Vector2f{voltage_v, R_DEFAULT * n};
	_estimation_covariance.setZero();
	_estimation_covariance(0, 0) = OCV_COVARIANCE * n;
	_estimation_covariance(1, 1) = R_COVARIANCE * n;
	_estimation_covariance_norm = sqrtf(powf(OCV_COVARIANCE * n, 2.f) + powf(R_COVARIANCE * n, 2.f));
	_internal_resistance_estimate = R_DEFAULT;
	_ocv_filter_v.reset(voltage_v + R_DEFAULT * n * current_a);
	_cell_voltage_filter_v.reset(voltage_v / n + cellResistance(R_DEFAULT) * current_a);
}

void Battery::estimateStateOfCharge()
{
	if (_capacity_mah > 0.f && _battery_initialized) {
		// The voltage gets more say as the pack empties: a weight of 0 at full, 0.024 at a
		// voltage-based level of 0.2, and 0.03 at empty.
		const float weight = 0.03f * (1.f - _state_of_charge_volt_based);
		const float blended = fmaxf((1.f - weight) * _state_of_charge + weight * _state_of_charge_volt_based
					    - _discharged_mah_loop / _capacity_mah, 0.f);
		// Counts from a full pack, so it acts as an upper limit: 1000 mAh drawn from 5000 mAh
		// allows at most 0.8, whatever the blend says.
		const float coulomb = fmaxf(1.f - _discharged_mah / _capacity_mah, 0.f);
		_state_of_charge = fminf(blended, coulomb);

	} else {
		// Also runs while the pack settles, so the blend above later starts from the voltage-based
		// level.
		_state_of_charge = _state_of_charge_volt_based;
	}
}

uint8_t Battery::determineWarning(float state_of_charge) const
{
	// Checked from the most severe down, since a low value is below several thresholds. With the
	// defaults, 0.06 is critical, and exactly 0.07 is only low because the comparisons are strict.
	if (state_of_charge < _params.emergen_thr) {
		return battery_status_s::WARNING_EMERGENCY;
	}

	if (state_of_charge < _params.crit_thr) {
		return battery_status_s::WARNING_CRITICAL;
	}

	if (state_of_charge < _params.low_thr) {
		return battery_status_s::WARNING_LOW;
	}

	return battery_status_s::WARNING_NONE;
}

uint16_t Battery::determineFaults() const
{
	// 5 % above the charged voltage: 4 cells at 4.05 V trip it above 17.01 V. The constant is a
	// bit position, so it is shifted into a mask.
	if (_params.n_cells > 0 && _voltage_v > static_cast<float>(_params.n_cells) * _params.v_charged * 1.05f) {
		return static_cast<uint16_t>(1u << battery_status_s::FAULT_SPIKES);
	}

	return 0;
}

void Battery::computeScale()
{
	// How far the cells have dropped below full: 4.05 V / 3.6 V = 1.125. A filter state of 0 gives
	// infinity, which the check below turns into 1.
	const float scale = _params.v_charged / _cell_voltage_filter_v.getState();

	if (!isfinite(scale) || scale < 1.f) {
		_scale = 1.f;

	} else {
		_scale = fminf(scale, 1.3f);
	}
}

float Battery::computeRemainingTime(float current_a)
{
	vehicle_status_s status;

	if (_vehicle_status_sub.update(&status)) {
		_armed = status.arming_state == vehicle_status_s::ARMING_STATE_ARMED;
		const bool fixed_wing = status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING;

		// Only the change to fixed wing requests a restart of the average, since the current drawn
		// before says little about cruise.
		if (fixed_wing && !_vehicle_status_is_fw) {
			_reset_current_average = true;
		}

		_vehicle_status_is_fw = fixed_wing;
	}

	_flight_phase_estimation_sub.update(&_flight_phase_estimation);

	const float average = _current_average_filter_a.getState();

	// Starts from the configured typical current, so an unset or near-zero average does not
	// produce an absurdly long time.
	if (!isfinite(average) || average < FLT_EPSILON || _reset_current_average) {
		_current_average_filter_a.reset(_params.bat_avrg_current);
		_reset_current_average = false;
	}

	// A fixed-wing vehicle draws its cruise current only in level flight.
	const bool level_flight = (_flight_phase_estimation.timestamp != 0)
				  && (hrt_elapsed_time(&_flight_phase_estimation.timestamp) < 2000000)
				  && (_flight_phase_estimation.flight_phase == flight_phase_estimation_s::FLIGHT_PHASE_LEVEL);

	// While disarmed, the average is frozen and idle current does not distort it.
	if (_armed && isfinite(current_a) && (!_vehicle_status_is_fw || level_flight)) {
		if (_dt > FLT_EPSILON) {
			// Uses the measured step in place of the nominal interval from the constructor,
			// keeping the 50 s time constant when samples are irregular.
			_current_average_filter_a.setAlpha(_dt / (_dt + 50.f));
		}

		_current_average_filter_a.update(fmaxf(current_a, 0.f));
	}

	if (_capacity_mah > 0.f) {
		// mAh over mA gives hours, then seconds: 5000 mAh at a charge of 0.5 and an average of 10
		// A is 0.5 h, or 1800 s * 0.5 = 900 s. The lower bound avoids dividing by zero.
		return _capacity_mah * _state_of_charge / fmaxf(_current_average_filter_a.getState() * 1000.f, FLT_EPSILON)
		       * 3600.f;
	}

	return NAN;
}

battery_status_s Battery::getBatteryStatus()
{
	battery_status_s status{};
	status.voltage_v = _voltage_v;
	status.current_a = _current_a;
	// This call advances the average current filter, so it must precede the next line, and each
	// call of getBatteryStatus counts as one sample.
	status.time_remaining_s = computeRemainingTime(_current_a);
	status.current_average_a = _current_average_filter_a.getState();
	status.discharged_mah = _discharged_mah;
	status.remaining = _state_of_charge;
	status.scale = _scale;
	status.temperature = _temperature_c;
	status.cell_count = static_cast<uint8_t>(_params.n_cells);
	status.connected = _connected;
	status.source = _source;
	status.priority = _priority;
	status.capacity = static_cast<uint16_t>(_capacity_mah);
	status.id = static_cast<uint8_t>(_index);
	status.warning = _warning;
	status.faults = determineFaults();
	status.internal_resistance_estimate = _internal_resistance_estimate;
	status.ocv_estimate = _voltage_v + static_cast<float>(_params.n_cells) * _internal_resistance_estimate * _current_a;
	status.ocv_estimate_filtered = _ocv_filter_v.getState();
	status.volt_based_soc_estimate = _state_of_charge_volt_based;
	status.voltage_prediction = _voltage_prediction;
	status.prediction_error = _prediction_error;
	status.estimation_covariance_norm = _estimation_covariance_norm;
	status.timestamp = hrt_absolute_time();
	return status;
}

void Battery::publishBatteryStatus(const battery_status_s &status)
{
	// A missing source parameter reads as -1, which no unsigned source can equal, so nothing is
	// published then.
	if (static_cast<int32_t>(_source) == _params.source) {
		_battery_status_pub.publish(status);
	}
}
