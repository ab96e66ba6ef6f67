/*
 * The angular-velocity filter (see VehicleAngularVelocity.hpp).
 */
#define MODULE_NAME "sensors"

#include "VehicleAngularVelocity.hpp"

#include "../common/low_pass_cutoff.hpp"
#include "../common/primary_estimator.hpp"

#include <lib/mathlib/math/Functions.hpp>
#include <vyr/print.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkItemSingleShot.hpp>

#include <algorithm>
#include <float.h>
#include <inttypes.h>
#include <cmath>
#include <new>
#include <stdlib.h>

namespace sensors
{

using matrix::Vector3f;

namespace
{
constexpr hrt_abstime kRecordMaxAge = 1'000'000;     // a gyro or IMU status record older than this is not looked at
constexpr hrt_abstime kAngularVelocityWatchdogInterval = 10'000;
constexpr hrt_abstime kReselectAfter = 500'000;      // without a publication
constexpr int kFifoRecordsPerCycle = 4;              // the FIFO topic's queue depth
constexpr int kSampleRecordsPerCycle = 8;            // the sample topic's queue depth

bool AllFinite(const Vector3f &v)
{
	return std::isfinite(v(0)) && std::isfinite(v(1)) && std::isfinite(v(2));
}
} // namespace

VehicleAngularVelocity::VehicleAngularVelocity() :
	ModuleParams(nullptr),
	ScheduledWorkItem("vehicle_angular_velocity", vyr::wq_configurations::rate_ctrl),
	_cycle_perf(perf_alloc(PC_ELAPSED, "vehicle_angular_velocity: gyro filter")),
	_filter_reset_perf(perf_alloc(PC_COUNT, "vehicle_angular_velocity: gyro filter reset")),
	_selection_changed_perf(perf_alloc(PC_COUNT, "vehicle_angular_velocity: gyro selection changed"))
{
	_vehicle_angular_velocity_pub.advertise();
}

VehicleAngularVelocity::~VehicleAngularVelocity()
{
	Stop();

	delete[] _dynamic_notch_filter_esc_rpm;
	_dynamic_notch_filter_esc_rpm = nullptr;

	perf_free(_cycle_perf);
	perf_free(_filter_reset_perf);
	perf_free(_selection_changed_perf);
	perf_free(_dynamic_notch_filter_esc_rpm_disable_perf);
	perf_free(_dynamic_notch_filter_esc_rpm_init_perf);
	perf_free(_dynamic_notch_filter_esc_rpm_update_perf);
	perf_free(_dynamic_notch_filter_fft_disable_perf);
	perf_free(_dynamic_notch_filter_fft_update_perf);
}

bool VehicleAngularVelocity::Start()
{
	// Parameters first: nothing runs this item before a callback is registered.
	ParametersUpdate(true);

	if (!_sensor_selection_sub.registerCallback()) {
		VYR_ERR("callback registration failed");
		return false;
	}

	// The gyro is selected by the first run, on this item's own thread, so that subscriptions
	// and filters are only ever touched there.
	ScheduleNow();
	return true;
}

void VehicleAngularVelocity::Stop()
{
	if (_stop_requested.load()) {
		return;
	}

	// From here a run returns at once, touching nothing.
	_stop_requested.store(true);

	// Wait for a run in progress, then nothing else uses the subscriptions.
	if (attached()) {
		vyr::WorkItemSingleShot marker(*this, [](void *) {}, nullptr);
		marker.ScheduleNow();
		marker.wait();
	}

	_sensor_selection_sub.unregisterCallback();
	_sensor_sub.unregisterCallback();
	_sensor_gyro_fifo_sub.unregisterCallback();
	ScheduleClear();

	// A run queued before the callbacks went returns at once; wait for it before leaving.
	if (attached()) {
		vyr::WorkItemSingleShot marker(*this, [](void *) {}, nullptr);
		marker.ScheduleNow();
		marker.wait();
		ScheduleClear();
	}

	Deinit();
}

template<class Record>
int VehicleAngularVelocity::FindAndRegister(vEDO::SubscriptionCallbackWorkItem &callback, const orb_metadata *meta,
		uint32_t device_id, const hrt_abstime &time_now_us, Record &record, const char *topic_name)
{
	for (uint8_t i = 0; i < MAX_SENSOR_COUNT; i++) {
		vEDO::Subscription sub{meta, i};

		if (!sub.advertised() || !sub.copy(&record)) {
			continue;
		}

		if ((record.timestamp == 0) || (record.timestamp + kRecordMaxAge <= time_now_us) || (record.device_id == 0)) {
			continue;
		}

		if ((device_id != 0) && (record.device_id != device_id)) {
			continue;
		}

		callback.unregisterCallback();

		if (callback.ChangeInstance(i) && callback.registerCallback()) {
			return i;
		}

		VYR_ERR("unable to register callback for %s:%u %lu", topic_name, static_cast<unsigned>(i),
			static_cast<unsigned long>(record.device_id));
	}

	return -1;
}

bool VehicleAngularVelocity::SensorSelectionUpdate(const hrt_abstime &time_now_us, bool force)
{
	if (!_sensor_selection_sub.updated() && (_selected_sensor_device_id != 0) && !force) {
		return false;
	}

	sensor_selection_s sensor_selection{};
	_sensor_selection_sub.copy(&sensor_selection);

	uint32_t device_id = sensor_selection.gyro_device_id;

	// The wanted gyro must belong to an IMU that reports; else the first one that does.
	uint32_t fallback_device_id = 0;
	bool device_id_valid = false;

	for (vEDO::Subscription &sub : _vehicle_imu_status_subs) {
		vehicle_imu_status_s status;

		if (sub.copy(&status) && (status.timestamp != 0) && (status.timestamp + kRecordMaxAge > time_now_us)) {
			if (fallback_device_id == 0) {
				fallback_device_id = status.gyro_device_id;
			}

			if ((device_id != 0) && (status.gyro_device_id == device_id)) {
				device_id_valid = true;
			}
		}
	}

	if ((device_id == 0) || !device_id_valid) {
		device_id = fallback_device_id;
	}

	if ((device_id == _selected_sensor_device_id) && (device_id != 0) && !force) {
		return false;
	}

	const auto selected = [this](uint32_t id, bool fifo, float sample_rate_hz) {
		_calibration.set_device_id(id);
		_selected_sensor_device_id = id;
		_missing_sensor_reported = 0;
		_reset_filters = true;
		_fifo_available = fifo;
		_update_sample_rate = true;
		_bias.setZero();
		_timestamp_sample_last = 0;
		_filter_sample_rate_hz = sample_rate_hz;
		perf_count(_selection_changed_perf);
	};

	sensor_gyro_fifo_s fifo;

	if (FindAndRegister(_sensor_gyro_fifo_sub, ORB_ID(sensor_gyro_fifo), device_id, time_now_us, fifo,
			    "sensor_gyro_fifo") >= 0) {
		_sensor_sub.unregisterCallback();
		selected(fifo.device_id, true, 1e6f / fifo.dt);
		return true;
	}

	sensor_gyro_s gyro;

	if (FindAndRegister(_sensor_sub, ORB_ID(sensor_gyro), device_id, time_now_us, gyro, "sensor_gyro") >= 0) {
		_sensor_gyro_fifo_sub.unregisterCallback();
		selected(gyro.device_id, false, NAN);
		return true;
	}

	// Retried at every watchdog run until the gyro is back: reported once.
	if ((device_id != 0) && (device_id != _missing_sensor_reported)) {
		VYR_ERR("unable to find or subscribe to selected sensor (%lu)", static_cast<unsigned long>(device_id));
		_missing_sensor_reported = device_id;
	}

	_selected_sensor_device_id = 0;
	return false;
}

bool VehicleAngularVelocity::LowPassMatches() const
{
	const float cutoff_hz = LowPassCutoffInEffect(_filter_sample_rate_hz, _param_imu_gyro_cutoff.get());

	for (const math::LowPassFilter2p<float> &lp : _lp_filter_velocity) {
		if (fabsf(lp.get_cutoff_freq() - cutoff_hz) > 0.01f) {
			return false;
		}
	}

	return true;
}

bool VehicleAngularVelocity::DerivativeMatches() const
{
	// Pass-through (alpha 1) is what the cutoff gives when it is not a usable frequency; a
	// pass-through filter matches such a cutoff.
	const float sample_rate_hz = _filter_sample_rate_hz;
	const float cutoff_hz = _param_imu_dgyro_cutoff.get();
	const bool pass_through = !(std::isfinite(sample_rate_hz) && std::isfinite(cutoff_hz) && (cutoff_hz > 0.f)
				    && (sample_rate_hz > 0.f) && (cutoff_hz < sample_rate_hz / 2.f));

	for (const AlphaFilter<float> &lp : _lp_filter_acceleration) {
		const bool is_pass_through = (lp.getAlpha() == 1.f);

		if (pass_through != is_pass_through) {
			return false;
		}

		if (!pass_through && (fabsf(lp.getCutoffFreq() - cutoff_hz) > 0.01f)) {
			return false;
		}
	}

	return true;
}

void VehicleAngularVelocity::ParametersUpdate(bool force)
{
	if (!_parameter_update_sub.updated() && !force) {
		return;
	}

	parameter_update_s param_update;
	_parameter_update_sub.copy(&param_update);

	const bool nf0_enabled_prev = (_param_imu_gyro_nf0_frq.get() > 0.f) && (_param_imu_gyro_nf0_bw.get() > 0.f);
	const bool nf1_enabled_prev = (_param_imu_gyro_nf1_frq.get() > 0.f) && (_param_imu_gyro_nf1_bw.get() > 0.f);

	updateParams();
	_calibration.ParametersUpdate();

	if (_param_imu_gyro_ratemax.get() <= 0) {
		const int32_t invalid = _param_imu_gyro_ratemax.get();
		param_reset_no_notification(_param_imu_gyro_ratemax.handle());
		_param_imu_gyro_ratemax.update();
		VYR_WARN("IMU_GYRO_RATEMAX invalid (%ld), resetting to default %ld)", static_cast<long>(invalid),
			 static_cast<long>(_param_imu_gyro_ratemax.get()));
	}

	const int32_t ratemax = _param_imu_gyro_ratemax.get();
	const int32_t ratemax_constrained = math::constrain(ratemax, static_cast<int32_t>(50), static_cast<int32_t>(10000));

	if (ratemax_constrained != ratemax) {
		VYR_WARN("IMU_GYRO_RATEMAX updated %ld -> %lu", static_cast<long>(ratemax),
			 static_cast<unsigned long>(ratemax_constrained));
		param_set_no_notification(_param_imu_gyro_ratemax.handle(), &ratemax_constrained);
		_param_imu_gyro_ratemax.update();
	}

	if (!LowPassMatches() || !DerivativeMatches()) {
		_reset_filters = true;
	}

	const auto notch_changed = [](const math::NotchFilter<float> (&filters)[3], bool enabled_prev, float frequency,
	float bandwidth) {
		const bool enabled = (frequency > 0.f) && (bandwidth > 0.f);

		if (enabled != enabled_prev) {
			return true;
		}

		if (enabled) {
			for (const math::NotchFilter<float> &nf : filters) {
				if ((fabsf(nf.getNotchFreq() - frequency) > 0.01f) || (fabsf(nf.getBandwidth() - bandwidth) > 0.01f)) {
					return true;
				}
			}
		}

		return false;
	};

	if (notch_changed(_notch_filter0_velocity, nf0_enabled_prev, _param_imu_gyro_nf0_frq.get(),
			  _param_imu_gyro_nf0_bw.get())
	    || notch_changed(_notch_filter1_velocity, nf1_enabled_prev, _param_imu_gyro_nf1_frq.get(),
			     _param_imu_gyro_nf1_bw.get())) {
		_reset_filters = true;
	}

	// ESC-RPM notches: the array is (re)allocated here only, never in a cycle.
	if (_param_imu_gyro_dnf_en.get() & DynamicNotch::EscRpm) {
		const int harmonics = math::constrain(_param_imu_gyro_dnf_hmc.get(), static_cast<int32_t>(1),
						      static_cast<int32_t>(MAX_ESC_RPM_HARMONICS));

		if ((_dynamic_notch_filter_esc_rpm != nullptr) && (harmonics != _esc_rpm_harmonics)) {
			delete[] _dynamic_notch_filter_esc_rpm;
			_dynamic_notch_filter_esc_rpm = nullptr;
			_esc_rpm_harmonics = 0;
			_esc_available = 0;
		}

		if (_dynamic_notch_filter_esc_rpm == nullptr) {
			// Constructed filters are disabled: notch frequency 0, b0 = 1.
			_dynamic_notch_filter_esc_rpm = new (std::nothrow) NotchFilterHarmonic[harmonics];

			if (_dynamic_notch_filter_esc_rpm != nullptr) {
				_esc_rpm_harmonics = harmonics;
				_esc_available = 0;

				if (_dynamic_notch_filter_esc_rpm_disable_perf == nullptr) {
					_dynamic_notch_filter_esc_rpm_disable_perf = perf_alloc(PC_COUNT,
							"vehicle_angular_velocity: gyro dynamic notch filter ESC RPM disable");
					_dynamic_notch_filter_esc_rpm_init_perf = perf_alloc(PC_COUNT,
							"vehicle_angular_velocity: gyro dynamic notch filter ESC RPM init");
					_dynamic_notch_filter_esc_rpm_update_perf = perf_alloc(PC_COUNT,
							"vehicle_angular_velocity: gyro dynamic notch filter ESC RPM update");
				}

			} else {
				_esc_rpm_harmonics = 0;
				perf_free(_dynamic_notch_filter_esc_rpm_disable_perf);
				perf_free(_dynamic_notch_filter_esc_rpm_init_perf);
				perf_free(_dynamic_notch_filter_esc_rpm_update_perf);
				_dynamic_notch_filter_esc_rpm_disable_perf = nullptr;
				_dynamic_notch_filter_esc_rpm_init_perf = nullptr;
				_dynamic_notch_filter_esc_rpm_update_perf = nullptr;
			}
		}

	} else if (_dynamic_notch_filter_esc_rpm != nullptr) {
		DisableDynamicNotchEscRpm();
	}

	if (_param_imu_gyro_dnf_en.get() & DynamicNotch::FFT) {
		if (_dynamic_notch_filter_fft_disable_perf == nullptr) {
			_dynamic_notch_filter_fft_disable_perf = perf_alloc(PC_COUNT,
					"vehicle_angular_velocity: gyro dynamic notch filter FFT disable");
			_dynamic_notch_filter_fft_update_perf = perf_alloc(PC_COUNT,
					"vehicle_angular_velocity: gyro dynamic notch filter FFT update");
		}

	} else if (_dynamic_notch_fft_available) {
		DisableDynamicNotchFFT();
	}
}

bool VehicleAngularVelocity::UpdateSampleRate()
{
	float sample_rate_hz = NAN;
	float publish_rate_hz = NAN;

	if (_selected_sensor_device_id != 0) {
		for (vEDO::Subscription &sub : _vehicle_imu_status_subs) {
			vehicle_imu_status_s status;

			if (sub.copy(&status) && (status.gyro_device_id == _selected_sensor_device_id)) {
				sample_rate_hz = status.gyro_raw_rate_hz;
				publish_rate_hz = status.gyro_rate_hz;
				break;
			}
		}
	}

	if (!std::isfinite(sample_rate_hz) || (sample_rate_hz <= 10.f) || (sample_rate_hz >= 10000.f)
	    || !std::isfinite(publish_rate_hz) || (publish_rate_hz <= 0.f)) {
		return std::isfinite(_filter_sample_rate_hz) && (_filter_sample_rate_hz > 0.f);
	}

	const bool changed = fabsf(sample_rate_hz - _filter_sample_rate_hz) / sample_rate_hz > 0.01f;

	if (_update_sample_rate) {
		if (changed || !std::isfinite(_filter_sample_rate_hz)) {
			_reset_filters = true;
		}

	} else if (changed) {
		_reset_filters = true;

	} else if (_filter_sample_rate_hz <= FLT_EPSILON) {
		// updated below without a reset

	} else if (!std::isfinite(_filter_sample_rate_hz)) {
		_reset_filters = true;

	} else {
		return true;
	}

	_filter_sample_rate_hz = sample_rate_hz;
	_update_sample_rate = false;

	const int32_t ratemax = _param_imu_gyro_ratemax.get();

	if (ratemax > 0) {
		const float configured_interval_us = 1e6f / static_cast<float>(ratemax);
		const float publish_interval_us = 1e6f / publish_rate_hz;
		// Records per wake-up, within what each topic's queue holds.
		const float n = roundf(configured_interval_us / publish_interval_us);
		_sensor_gyro_fifo_sub.set_required_updates(static_cast<uint8_t>(math::constrain(n, 1.f,
				static_cast<float>(kFifoRecordsPerCycle))));
		_sensor_sub.set_required_updates(static_cast<uint8_t>(math::constrain(n, 1.f,
						 static_cast<float>(kSampleRecordsPerCycle))));
		_publish_interval_min_us = static_cast<hrt_abstime>(math::constrain(roundf(configured_interval_us - 0.5f *
					   publish_interval_us), 125.f, 10000.f));

	} else {
		_sensor_gyro_fifo_sub.set_required_updates(1);
		_sensor_sub.set_required_updates(1);
		_publish_interval_min_us = 0;
	}

	return true;
}

void VehicleAngularVelocity::SensorBiasUpdate(bool force)
{
	FollowPrimaryEstimator(_estimator_selector_status_sub, _estimator_sensor_bias_sub);

	if (_estimator_sensor_bias_sub.updated() || force) {
		estimator_sensor_bias_s bias;

		if (_estimator_sensor_bias_sub.copy(&bias) && (bias.gyro_device_id == _selected_sensor_device_id)) {
			_bias = Vector3f{bias.gyro_bias};

		} else {
			_bias.setZero();
		}
	}
}

void VehicleAngularVelocity::ResetFilters(const hrt_abstime &time_now_us)
{
	// The raw equivalents of the last output, so that the output continues without a step.
	Vector3f angular_velocity_uncalibrated{};
	Vector3f angular_acceleration_uncalibrated{};

	if (_last_publish != 0) {
		const Vector3f velocity = _calibration.rotation().transpose() * (_angular_velocity + _bias)
					  + _calibration.thermal_offset() + _calibration.offset();

		if (AllFinite(velocity)) {
			angular_velocity_uncalibrated = velocity;
		}

		const Vector3f acceleration = calibration::InverseOrZero(_calibration.rotation()) * _angular_acceleration;

		if (AllFinite(acceleration)) {
			angular_acceleration_uncalibrated = acceleration;
		}
	}

	const float sample_rate_hz = _filter_sample_rate_hz;
	const float dgyro_cutoff_hz = _param_imu_dgyro_cutoff.get();

	for (int axis = 0; axis < 3; axis++) {
		_lp_filter_velocity[axis].set_cutoff_frequency(sample_rate_hz, _param_imu_gyro_cutoff.get());
		_lp_filter_velocity[axis].reset(angular_velocity_uncalibrated(axis));

		_notch_filter0_velocity[axis].setParameters(sample_rate_hz, _param_imu_gyro_nf0_frq.get(),
				_param_imu_gyro_nf0_bw.get());
		_notch_filter0_velocity[axis].markUninitialized();

		_notch_filter1_velocity[axis].setParameters(sample_rate_hz, _param_imu_gyro_nf1_frq.get(),
				_param_imu_gyro_nf1_bw.get());
		_notch_filter1_velocity[axis].markUninitialized();

		if ((dgyro_cutoff_hz > 0.f) && (sample_rate_hz > 0.f) && (dgyro_cutoff_hz < sample_rate_hz / 2.f)
		    && std::isfinite(dgyro_cutoff_hz) && std::isfinite(sample_rate_hz)) {
			_lp_filter_acceleration[axis].setParameters(1.f / sample_rate_hz,
					math::detail::timeConstantFromCutoff(dgyro_cutoff_hz));
			_lp_filter_acceleration[axis].reset(angular_acceleration_uncalibrated(axis));

		} else {
			_lp_filter_acceleration[axis].setAlpha(1.f);
		}
	}

	if ((_dynamic_notch_filter_esc_rpm != nullptr) && (_param_imu_gyro_dnf_en.get() & DynamicNotch::EscRpm)) {
		UpdateDynamicNotchEscRpm(time_now_us, true);
	}

	if (_param_imu_gyro_dnf_en.get() & DynamicNotch::FFT) {
		UpdateDynamicNotchFFT(time_now_us, true);
	}

	_angular_velocity_raw_prev = angular_velocity_uncalibrated;
	_reset_filters = false;
	perf_count(_filter_reset_perf);
}

void VehicleAngularVelocity::DisableDynamicNotchEscRpm()
{
	if (_dynamic_notch_filter_esc_rpm == nullptr) {
		return;
	}

	for (int harmonic = 0; harmonic < _esc_rpm_harmonics; harmonic++) {
		for (int axis = 0; axis < 3; axis++) {
			for (int esc = 0; esc < MAX_NUM_ESCS; esc++) {
				math::NotchFilter<float> &nf = _dynamic_notch_filter_esc_rpm[harmonic][axis][esc];

				if (nf.getNotchFreq() > 0.f) {
					nf.disable();
					perf_count(_dynamic_notch_filter_esc_rpm_disable_perf);
				}
			}
		}
	}

	_esc_available = 0;
}

void VehicleAngularVelocity::DisableDynamicNotchFFT()
{
	for (int axis = 0; axis < 3; axis++) {
		for (int peak = 0; peak < MAX_NUM_FFT_PEAKS; peak++) {
			math::NotchFilter<float> &nf = _dynamic_notch_filter_fft[axis][peak];

			if (nf.getNotchFreq() > 0.f) {
				nf.disable();
				perf_count(_dynamic_notch_filter_fft_disable_perf);
			}
		}
	}

	_dynamic_notch_fft_available = false;
}

void VehicleAngularVelocity::UpdateDynamicNotchEscRpm(const hrt_abstime &time_now_us, bool force)
{
	if (_dynamic_notch_filter_esc_rpm == nullptr) {
		return;
	}

	if (!_esc_status_sub.updated() && !force) {
		return;
	}

	// At most one filter per axis starts from scratch per update, so that restarts (and their
	// transients) are spread over several updates.
	bool axis_init[3] {};

	const int harmonics = _esc_rpm_harmonics;
	const float bandwidth_hz = _param_imu_gyro_dnf_bw.get();
	const float minimum_hz = fmaxf(_param_imu_gyro_dnf_min.get(), bandwidth_hz);

	esc_status_s esc_status;

	if (_esc_status_sub.copy(&esc_status) && (time_now_us < esc_status.timestamp + DYNAMIC_NOTCH_FITLER_TIMEOUT)) {
		const int esc_count = std::min(static_cast<int>(esc_status.esc_count), MAX_NUM_ESCS);

		for (int esc = 0; esc < esc_count; esc++) {
			const esc_report_s &report = esc_status.esc[esc];
			const bool online = (esc_status.esc_online_flags & (1u << esc)) || (report.esc_rpm != 0);

			if (!online || (time_now_us >= report.timestamp + DYNAMIC_NOTCH_FITLER_TIMEOUT)) {
				continue;
			}

			const float esc_hz = static_cast<float>(abs(report.esc_rpm)) / 60.f;
			const bool enable = force || !(_esc_available & (1u << esc));

			for (int harmonic = 0; harmonic < harmonics; harmonic++) {
				const float harmonic_minimum_hz = minimum_hz + bandwidth_hz * static_cast<float>(harmonic) / 2.f;
				const float frequency_hz = fmaxf(static_cast<float>(harmonic + 1) * esc_hz, harmonic_minimum_hz);

				for (int axis = 0; axis < 3; axis++) {
					math::NotchFilter<float> &nf = _dynamic_notch_filter_esc_rpm[harmonic][axis][esc];
					const float delta_hz = fabsf(nf.getNotchFreq() - frequency_hz);

					if ((!axis_init[axis] || (nf.initialized() && (delta_hz < nf.getBandwidth())))
					    && ((delta_hz > 0.1f) || enable)) {
						if (nf.setParameters(_filter_sample_rate_hz, frequency_hz, bandwidth_hz)) {
							perf_count(_dynamic_notch_filter_esc_rpm_update_perf);

							if (!nf.initialized()) {
								perf_count(_dynamic_notch_filter_esc_rpm_init_perf);
								axis_init[axis] = true;
							}
						}
					}
				}
			}

			_esc_available |= static_cast<uint8_t>(1u << esc);
			_last_esc_rpm_notch_update[esc] = report.timestamp;
		}
	}

	// ESCs gone quiet: their notches go off one per axis per update.
	for (int esc = 0; esc < MAX_NUM_ESCS; esc++) {
		if (!(_esc_available & (1u << esc))
		    || (time_now_us <= _last_esc_rpm_notch_update[esc] + DYNAMIC_NOTCH_FITLER_TIMEOUT)) {
			continue;
		}

		bool all_disabled = true;

		for (int harmonic = harmonics - 1; harmonic >= 0; harmonic--) {
			for (int axis = 0; axis < 3; axis++) {
				math::NotchFilter<float> &nf = _dynamic_notch_filter_esc_rpm[harmonic][axis][esc];

				if (nf.getNotchFreq() > 0.f) {
					if (nf.initialized() && !axis_init[axis]) {
						nf.disable();
						perf_count(_dynamic_notch_filter_esc_rpm_disable_perf);
						axis_init[axis] = true;

					} else {
						all_disabled = false;
					}
				}
			}
		}

		if (all_disabled) {
			_esc_available &= static_cast<uint8_t>(~(1u << esc));
		}
	}
}

void VehicleAngularVelocity::UpdateDynamicNotchFFT(const hrt_abstime &time_now_us, bool force)
{
	if (!_sensor_gyro_fft_sub.updated() && !force) {
		return;
	}

	const bool available_prev = _dynamic_notch_fft_available;
	sensor_gyro_fft_s fft;

	if (_sensor_gyro_fft_sub.copy(&fft) && (fft.device_id == _selected_sensor_device_id)
	    && (time_now_us < fft.timestamp + DYNAMIC_NOTCH_FITLER_TIMEOUT)
	    && (fabsf(fft.sensor_sample_rate_hz - _filter_sample_rate_hz) / _filter_sample_rate_hz < 0.02f)) {

		const float bandwidth_hz = math::constrain(fft.resolution_hz, 8.f, 30.f);
		const float *peak_frequencies[3] {fft.peak_frequencies_x, fft.peak_frequencies_y, fft.peak_frequencies_z};

		for (int axis = 0; axis < 3; axis++) {
			for (int peak = 0; peak < MAX_NUM_FFT_PEAKS; peak++) {
				const float frequency_hz = peak_frequencies[axis][peak];
				math::NotchFilter<float> &nf = _dynamic_notch_filter_fft[axis][peak];

				if (frequency_hz > 10.f) {
					if (force || !available_prev || !nf.initialized() || (fabsf(nf.getNotchFreq() - frequency_hz) > 0.1f)) {
						nf.setParameters(_filter_sample_rate_hz, frequency_hz, bandwidth_hz);
						perf_count(_dynamic_notch_filter_fft_update_perf);
					}

					_dynamic_notch_fft_available = true;

				} else if (nf.getNotchFreq() > 0.f) {
					// A peak at or below 10 Hz, or none (NaN): that notch goes off.
					nf.disable();
					perf_count(_dynamic_notch_filter_fft_disable_perf);
				}
			}
		}

	} else if (_dynamic_notch_fft_available) {
		DisableDynamicNotchFFT();
	}
}

float VehicleAngularVelocity::FilterAngularVelocity(int axis, float data[], int n)
{
	if (_esc_available != 0) {
		for (int esc = 0; esc < MAX_NUM_ESCS; esc++) {
			if (_esc_available & (1u << esc)) {
				for (int harmonic = 0; harmonic < _esc_rpm_harmonics; harmonic++) {
					math::NotchFilter<float> &nf = _dynamic_notch_filter_esc_rpm[harmonic][axis][esc];

					if (nf.getNotchFreq() > 0.f) {
						nf.applyArray(data, n);
					}
				}
			}
		}
	}

	for (int peak = MAX_NUM_FFT_PEAKS - 1; peak >= 0; peak--) {
		math::NotchFilter<float> &nf = _dynamic_notch_filter_fft[axis][peak];

		if (nf.getNotchFreq() > 0.f) {
			nf.applyArray(data, n);
		}
	}

	if (_notch_filter0_velocity[axis].getNotchFreq() > 0.f) {
		_notch_filter0_velocity[axis].applyArray(data, n);
	}

	if (_notch_filter1_velocity[axis].getNotchFreq() > 0.f) {
		_notch_filter1_velocity[axis].applyArray(data, n);
	}

	math::LowPassFilter2p<float> &lp = _lp_filter_velocity[axis];

	for (int i = 0; i < n; i++) {
		data[i] = lp.apply(data[i]);
	}

	return data[n - 1];
}

float VehicleAngularVelocity::FilterAngularAcceleration(int axis, float inverse_dt_s, const float data[], int n)
{
	AlphaFilter<float> &lp = _lp_filter_acceleration[axis];
	float previous = _angular_velocity_raw_prev(axis);

	for (int i = 0; i < n; i++) {
		lp.update((data[i] - previous) * inverse_dt_s);
		previous = data[i];
	}

	_angular_velocity_raw_prev(axis) = previous;
	return lp.getState();
}

bool VehicleAngularVelocity::CalibrateAndPublish(const hrt_abstime &time_now_us, const hrt_abstime &timestamp_sample,
		const Vector3f &angular_velocity, const Vector3f &angular_acceleration)
{
	// Every sample has been filtered; only the publication is limited.
	if (timestamp_sample < _last_publish + _publish_interval_min_us) {
		return false;
	}

	_angular_velocity = _calibration.Correct(angular_velocity) - _bias;
	_angular_acceleration = _calibration.rotation() * angular_acceleration;

	vehicle_angular_velocity_s v{};
	v.timestamp_sample = timestamp_sample;
	_angular_velocity.copyTo(v.xyz);
	_angular_acceleration.copyTo(v.xyz_derivative);
	v.timestamp = time_now_us;
	_vehicle_angular_velocity_pub.publish(v);

	// Keep the publication grid, but never fall more than an interval behind the samples.
	const hrt_abstime interval = _publish_interval_min_us;
	hrt_abstime next = _last_publish + interval;

	if (next + interval < timestamp_sample) {
		next = timestamp_sample - interval;
	}

	if (next > timestamp_sample) {
		next = timestamp_sample;
	}

	_last_publish = next;
	return true;
}

void VehicleAngularVelocity::Run()
{
	if (_stop_requested.load()) {
		return;
	}

	// One clock read for the cycle's time and the start of its measurement (the gyro's cycle runs
	// at kilohertz rates).
	const hrt_abstime time_now_us = hrt_absolute_time();
	perf_begin_at(_cycle_perf, time_now_us);

	// Watchdog: the cycle runs even when the gyro stops.
	ScheduleDelayed(kAngularVelocityWatchdogInterval);

	ParametersUpdate();

	const bool selection_updated = SensorSelectionUpdate(time_now_us);

	if (selection_updated || _update_sample_rate) {
		if (!UpdateSampleRate()) {
			perf_end(_cycle_perf);
			return;
		}
	}

	_calibration.SensorCorrectionsUpdate(selection_updated);
	SensorBiasUpdate(selection_updated);

	if (_reset_filters) {
		if (!std::isfinite(_filter_sample_rate_hz) || (_filter_sample_rate_hz <= 0.f)) {
			perf_end(_cycle_perf);
			return;
		}

		ResetFilters(time_now_us);

		if (_reset_filters) {
			perf_end(_cycle_perf);
			return;
		}
	}

	if ((_dynamic_notch_filter_esc_rpm != nullptr) && (_param_imu_gyro_dnf_en.get() & DynamicNotch::EscRpm)) {
		UpdateDynamicNotchEscRpm(time_now_us);
	}

	if (_param_imu_gyro_dnf_en.get() & DynamicNotch::FFT) {
		UpdateDynamicNotchFFT(time_now_us);
	}

	if (_fifo_available) {
		sensor_gyro_fifo_s sensor_fifo_data;
		int records = 0;

		while ((records < kFifoRecordsPerCycle) && _sensor_gyro_fifo_sub.update(&sensor_fifo_data)) {
			records++;

			const int n = sensor_fifo_data.samples;

			if ((sensor_fifo_data.dt <= 0.f) || (n < 1) || (n > 32)) {
				continue;
			}

			const float inverse_dt_s = 1e6f / sensor_fifo_data.dt;
			const int16_t *raw[3] {sensor_fifo_data.x, sensor_fifo_data.y, sensor_fifo_data.z};
			Vector3f angular_velocity;
			Vector3f angular_acceleration;

			for (int axis = 0; axis < 3; axis++) {
				float data[32];

				for (int i = 0; i < n; i++) {
					data[i] = static_cast<float>(raw[axis][i]) * sensor_fifo_data.scale;
				}

				angular_velocity(axis) = FilterAngularVelocity(axis, data, n);
				angular_acceleration(axis) = FilterAngularAcceleration(axis, inverse_dt_s, data, n);
			}

			if (!_sensor_gyro_fifo_sub.updated()) {
				if (CalibrateAndPublish(time_now_us, sensor_fifo_data.timestamp_sample, angular_velocity,
							angular_acceleration)) {
					perf_end(_cycle_perf);
					return;
				}
			}
		}

	} else {
		sensor_gyro_s sensor_data;
		int records = 0;

		while ((records < kSampleRecordsPerCycle) && _sensor_sub.update(&sensor_data)) {
			records++;

			if (!std::isfinite(sensor_data.x) || !std::isfinite(sensor_data.y) || !std::isfinite(sensor_data.z)) {
				continue;
			}

			if ((_timestamp_sample_last == 0) || (_timestamp_sample_last >= sensor_data.timestamp_sample)) {
				_timestamp_sample_last = sensor_data.timestamp_sample - static_cast<hrt_abstime>(1e6f / _filter_sample_rate_hz);
			}

			const float dt_s = static_cast<float>(sensor_data.timestamp_sample - _timestamp_sample_last) * 1e-6f;
			const float inverse_dt_s = math::constrain(1.f / dt_s, 50.f, 50000.f);
			_timestamp_sample_last = sensor_data.timestamp_sample;

			const float values[3] {sensor_data.x, sensor_data.y, sensor_data.z};
			Vector3f angular_velocity;
			Vector3f angular_acceleration;

			for (int axis = 0; axis < 3; axis++) {
				float data = values[axis];
				angular_velocity(axis) = FilterAngularVelocity(axis, &data, 1);
				angular_acceleration(axis) = FilterAngularAcceleration(axis, inverse_dt_s, &data, 1);
			}

			if (!_sensor_sub.updated()) {
				if (CalibrateAndPublish(time_now_us, sensor_data.timestamp_sample, angular_velocity, angular_acceleration)) {
					perf_end(_cycle_perf);
					return;
				}
			}
		}
	}

	// A gyro that went silent: look again, even without a new sensor_selection.
	if (time_now_us > _last_publish + kReselectAfter) {
		SensorSelectionUpdate(time_now_us, true);
	}

	perf_end(_cycle_perf);
}

void VehicleAngularVelocity::PrintStatus()
{
	vyr_printf("[vehicle_angular_velocity] selected sensor: %lu, rate: %.1f Hz %s, estimated bias: [%.5f %.5f %.5f]\n",
		   static_cast<unsigned long>(_selected_sensor_device_id), static_cast<double>(_filter_sample_rate_hz),
		   _fifo_available ? "FIFO" : "", static_cast<double>(_bias(0)), static_cast<double>(_bias(1)),
		   static_cast<double>(_bias(2)));

	_calibration.PrintStatus();

	perf_print_counter(_cycle_perf);
	perf_print_counter(_filter_reset_perf);
	perf_print_counter(_selection_changed_perf);

	const perf_counter_t dynamic[] {_dynamic_notch_filter_esc_rpm_disable_perf, _dynamic_notch_filter_esc_rpm_init_perf,
					 _dynamic_notch_filter_esc_rpm_update_perf, _dynamic_notch_filter_fft_disable_perf,
					 _dynamic_notch_filter_fft_update_perf};

	for (perf_counter_t counter : dynamic) {
		if (counter != nullptr) {
			perf_print_counter(counter);
		}
	}
}

} // namespace sensors
