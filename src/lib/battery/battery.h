/*
 * Battery: the state of one battery (index 1..9) from its voltage and current measurements:
 * state of charge from coulomb counting blended with a voltage model, an online recursive
 * least-squares estimate of the internal resistance and open-circuit voltage, the thrust scale,
 * the remaining flight time, warnings and faults. Published as one battery_status instance.
 *
 * Reads its BAT<n>_* parameters and the shared BAT_* thresholds (a ModuleParams child of the
 * owner), vehicle_status (armed, vehicle type) and flight_phase_estimation. The owner stores one
 * set of measurements with the update*() and set*() calls, then calls
 * updateAndPublishBatteryStatus() (or the three steps it runs) once per sample.
 *
 * Owned by one work item; no locking, no allocation after construction.
 */
#pragma once

#include <lib/mathlib/math/filter/AlphaFilter.hpp>
#include <lib/parameters/param.h>
#include <matrix/math.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/flight_phase_estimation.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr_platform_common/module_params.h>

#include <stdint.h>

class Battery : public ModuleParams
{
public:
	/* index 1..9 (anything else is logged and taken as 1); sample_interval_us sets the filters'
	 * alpha until the first measured time step; source is a battery_status SOURCE_*. */
	Battery(int index, ModuleParams *parent, int sample_interval_us, uint8_t source);
	~Battery() override = default;

	static constexpr float LITHIUM_BATTERY_RECOGNITION_VOLTAGE = 2.1f;

	void updateVoltage(float voltage_v) { _voltage_v = voltage_v; }
	void updateCurrent(float current_a) { _current_a = current_a; }
	void updateTemperature(float temperature_c) { _temperature_c = temperature_c; }
	void setConnected(bool connected) { _connected = connected; }
	void setPriority(uint8_t priority) { _priority = priority; }
	void setCapacityMah(float capacity_mah) { _capacity_mah = capacity_mah; }
	/* A state of charge supplied by the battery itself; the model no longer estimates it. */
	void setStateOfCharge(float soc)
	{
		_state_of_charge = soc;
		_external_state_of_charge = true;
	}

	int cell_count() const { return _params.n_cells; }
	float full_cell_voltage() const { return _params.v_charged; }
	float empty_cell_voltage() const { return _params.v_empty; }
	float getCurrentAverage() const { return _current_average_filter_a.getState(); }
	float getStateOfCharge() const { return _state_of_charge; }
	uint8_t getWarning() const { return _warning; }
	float getInternalResistanceEstimate() const { return _internal_resistance_estimate; }
	float getDischargedMah() const { return _discharged_mah; }
	float getDt() const { return _dt; }

	/* Advances the model by one sample taken at timestamp (µs). */
	void updateBatteryStatus(uint64_t timestamp);

	/* The record as published, timestamp now. Runs computeRemainingTime() and determineFaults():
	 * each call advances the average-current filter by one step, so call it once per sample. */
	battery_status_s getBatteryStatus();

	/* Publishes when this object's source is the one BAT<n>_SOURCE selects (a new instance is
	 * advertised on first use). */
	void publishBatteryStatus(const battery_status_s &status);

	void updateAndPublishBatteryStatus(uint64_t timestamp)
	{
		updateBatteryStatus(timestamp);
		publishBatteryStatus(getBatteryStatus());
	}

	/* The time step since the previous call (s, at most 2; none at the first call). */
	void updateDt(uint64_t timestamp);

	/* Adds the charge drawn over the last time step; returns the total (mAh). */
	float sumDischarged(float current_a);

	/* Warning level (battery_status WARNING_*) of a state of charge against the thresholds. */
	uint8_t determineWarning(float state_of_charge) const;

	/* Remaining flight time (s) at the average current, NaN without capacity; advances the
	 * average-current filter (while armed) by one step. */
	float computeRemainingTime(float current_a);

	void updateParams() override;

protected:
	struct {
		param_t v_empty;
		param_t v_charged;
		param_t n_cells;
		param_t capacity;
		param_t r_internal;
		param_t low_thr;
		param_t crit_thr;
		param_t emergen_thr;
		param_t source;
		param_t bat_avrg_current;
	} _param_handles{};

	struct {
		float v_empty;
		float v_charged;
		int32_t n_cells;
		float r_internal;
		float low_thr;
		float crit_thr;
		float emergen_thr;
		int32_t source;
		float bat_avrg_current;
	} _params{};

	const int _index;

	bool _first_parameter_update{true};

private:
	static constexpr float LAMBDA = 0.95f;
	static constexpr float R_DEFAULT = 0.005f;
	static constexpr float OCV_DEFAULT = 4.2f;
	static constexpr float R_COVARIANCE = 0.1f;
	static constexpr float OCV_COVARIANCE = 1.5f;

	float calculateStateOfChargeVoltageBased(float voltage_v, float current_a);
	void updateInternalResistanceEstimation(float voltage_v, float current_a);
	void resetInternalResistanceEstimation(float voltage_v, float current_a);
	void estimateStateOfCharge();
	uint16_t determineFaults() const;
	void computeScale();
	/* Per-cell resistance used for the voltage model: BAT<n>_R_INTERNAL when set, else the
	 * estimate (or `fallback` while resetting). */
	float cellResistance(float fallback) const { return _params.r_internal >= 0.f ? _params.r_internal : fallback; }

	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};
	vEDO::Subscription _flight_phase_estimation_sub{ORB_ID(flight_phase_estimation)};
	vEDO::PublicationMulti<battery_status_s> _battery_status_pub{ORB_ID(battery_status)};
	flight_phase_estimation_s _flight_phase_estimation{};

	bool _external_state_of_charge{false};
	bool _connected{false};
	const uint8_t _source;
	uint8_t _priority{0};
	bool _battery_initialized{false};
	float _voltage_v{0.f};
	AlphaFilter<float> _ocv_filter_v;
	AlphaFilter<float> _cell_voltage_filter_v;
	float _current_a{-1.f};
	AlphaFilter<float> _current_average_filter_a;
	float _temperature_c{NAN};
	float _discharged_mah{0.f};
	float _discharged_mah_loop{0.f};
	float _state_of_charge_volt_based{-1.f};
	float _state_of_charge{-1.f};
	float _scale{1.f};
	uint8_t _warning{battery_status_s::WARNING_NONE};
	float _dt{0.f};
	float _capacity_mah{0.f};
	uint64_t _last_timestamp{0};
	bool _armed{false};
	bool _vehicle_status_is_fw{false};
	bool _reset_current_average{false};
	uint64_t _last_unconnected_timestamp{0};

	matrix::Vector2f _RLS_est{};                       // pack open-circuit voltage, pack resistance
	matrix::SquareMatrix<float, 2> _estimation_covariance{};
	bool _internal_resistance_initialized{false};
	float _estimation_covariance_norm{0.f};
	float _internal_resistance_estimate{R_DEFAULT};   // per cell
	float _voltage_prediction{0.f};
	float _prediction_error{0.f};
};
