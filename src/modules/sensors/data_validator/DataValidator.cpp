/*
 * Health of one sensor stream (see DataValidator.hpp).
 */
#include "DataValidator.hpp"

#include <drivers/drv_hrt.h>
#include <vyr/print.h>

#include <math.h>

void DataValidator::put(uint64_t timestamp, const float val[dimensions], uint32_t error_count_in, uint8_t priority_in)
{
	// Counted before the loop so that the deviation code, which a first sample does not reach,
	// sees at least 2 and its divisor _event_count - 1 is never 0.
	_event_count++;

	if (error_count_in > _error_count) {
		_error_density += static_cast<int32_t>(error_count_in - _error_count);

	} else if (_error_density > 0) {
		// A sample without new errors takes one off: a jump from 0 to 150 errors leaves 130 after
		// 20 such samples, if confidence() did not clamp it in between.
		_error_density--;
	}

	_error_count = error_count_in;
	_priority = priority_in;

	for (unsigned i = 0; i < dimensions; i++) {
		if (!isfinite(val[i])) {
			continue;
		}

		if (_time_last == 0) {
			_mean[i] = 0.f;
			_lp[i] = val[i];
			_M2[i] = 0.f;

		} else {
			// Running mean and deviation of the value around its slow low-pass.
			const float lp_val = val[i] - _lp[i];
			const float delta_val = lp_val - _mean[i];
			_mean[i] += delta_val / static_cast<float>(_event_count);
			_M2[i] += delta_val * (lp_val - _mean[i]);
			_rms[i] = sqrtf(_M2[i] / static_cast<float>(_event_count - 1));

			// One count for all components: a stream that never changes runs it up three at a time.
			if (fabsf(_value[i] - val[i]) < 0.000001f) {
				_value_equal_count++;

			} else {
				_value_equal_count = 0;
			}
		}

		// Updated after the deviation, which is thus measured against the low-pass of the earlier
		// samples.
		_lp[i] = _lp[i] * 0.99f + 0.01f * val[i];
		_value[i] = val[i];
	}

	// Set after the loop, because 0 marks the first sample for all three components.
	_time_last = timestamp;
}

float DataValidator::confidence(uint64_t timestamp)
{
	float ret = 1.f;

	// Only the first failure that applies adds its flag; flags of earlier failures stay until the
	// confidence is above 0 again.
	if (_time_last == 0) {
		_error_mask |= ERROR_FLAG_NO_DATA;
		ret = 0.f;

	} else if (timestamp > _time_last + _timeout_interval) {
		_error_mask |= ERROR_FLAG_TIMEOUT;
		ret = 0.f;

	} else if (_value_equal_count > _value_equal_count_threshold) {
		_error_mask |= ERROR_FLAG_STALE_DATA;
		ret = 0.f;

	} else if (_error_count > NORETURN_ERRCOUNT) {
		_error_mask |= ERROR_FLAG_HIGH_ERRCOUNT;
		ret = 0.f;

	} else {
		if (_error_density > ERROR_DENSITY_WINDOW) {
			_error_mask |= ERROR_FLAG_HIGH_ERRDENSITY;
			// The clamp is stored, so recovery counts from 100 however large the burst: the next
			// clean sample gives 99 and a confidence of 0.01.
			_error_density = static_cast<int32_t>(ERROR_DENSITY_WINDOW);
		}

		ret = 1.f - (static_cast<float>(_error_density) / ERROR_DENSITY_WINDOW);

		// A recovered stream loses the flags of earlier failures.
		if (ret > 0.f) {
			_error_mask = ERROR_FLAG_NO_ERROR;
		}
	}

	return ret;
}

void DataValidator::print()
{
	if (_time_last == 0) {
		vyr_printf("\tno data\n");
		return;
	}

	for (unsigned i = 0; i < dimensions; i++) {
		vyr_printf("\tval: %8.4f, lp: %8.4f mean dev: %8.4f RMS: %8.4f conf: %8.4f\n", (double)_value[i], (double)_lp[i],
			   (double)_mean[i], (double)_rms[i], (double)confidence(hrt_absolute_time()));
	}
}
