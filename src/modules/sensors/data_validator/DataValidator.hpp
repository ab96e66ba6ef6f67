/*
 * DataValidator: the health of one sensor stream of up to three values, judged from its values
 * (stuck values are stale), its timing (no sample within the time-out) and its driver's error
 * counter (a burst of errors, or too many in all), expressed as a confidence from 0 to 1 and a
 * set of error flags. Validators of one kind of sensor are linked into a DataValidatorGroup.
 *
 * Plain data; owned and used by one work item. No allocation.
 */
#pragma once

#include <stdint.h>

class DataValidator
{
public:
	static constexpr unsigned dimensions = 3;

	static constexpr uint32_t ERROR_FLAG_NO_ERROR = 0;
	static constexpr uint32_t ERROR_FLAG_NO_DATA = 1u << 0;
	static constexpr uint32_t ERROR_FLAG_STALE_DATA = 1u << 1;
	static constexpr uint32_t ERROR_FLAG_TIMEOUT = 1u << 2;
	static constexpr uint32_t ERROR_FLAG_HIGH_ERRCOUNT = 1u << 3;
	static constexpr uint32_t ERROR_FLAG_HIGH_ERRDENSITY = 1u << 4;

	DataValidator() = default;
	DataValidator(const DataValidator &) = delete;
	DataValidator &operator=(const DataValidator &) = delete;

	/* One sample: its time (µs), values (non-finite components are skipped), the driver's error
	 * counter and the sensor's priority (0..100). */
	void put(uint64_t timestamp, const float val[dimensions], uint32_t error_count, uint8_t priority);

	/* Confidence at a time: 0 without data, after the time-out, when stale, or after too many
	 * errors (setting the flag of the first of these that applies); otherwise falling with the
	 * recent error density, and the flags cleared while it is above 0. */
	float confidence(uint64_t timestamp);

	uint32_t state() const { return _error_mask; }
	bool used() const { return _time_last != 0; }
	uint8_t priority() const { return _priority; }
	uint32_t error_count() const { return _error_count; }
	const float *value() const { return _value; }

	void set_timeout(uint32_t timeout_interval_us) { _timeout_interval = timeout_interval_us; }
	/* Consecutive equal components (counted over all three) after which the stream is stale. */
	void set_equal_value_threshold(uint32_t threshold) { _value_equal_count_threshold = threshold; }
	void reset_state() { _error_mask = ERROR_FLAG_NO_ERROR; }

	DataValidator *sibling() { return _sibling; }
	void setSibling(DataValidator *new_sibling) { _sibling = new_sibling; }

	/* The per-component lines of the status printout, or "no data". */
	void print();

	static constexpr uint32_t NORETURN_ERRCOUNT = 10000;
	static constexpr float ERROR_DENSITY_WINDOW = 100.f;
	static constexpr uint32_t VALUE_EQUAL_COUNT_DEFAULT = 100;

private:
	uint32_t _error_mask{ERROR_FLAG_NO_ERROR};
	uint32_t _timeout_interval{40000};
	uint64_t _time_last{0};
	uint64_t _event_count{0};
	uint32_t _error_count{0};
	int32_t _error_density{0};
	uint8_t _priority{0};

	float _mean[dimensions] {};
	float _lp[dimensions] {};
	float _M2[dimensions] {};
	float _rms[dimensions] {};
	float _value[dimensions] {};
	uint32_t _value_equal_count{0};
	uint32_t _value_equal_count_threshold{VALUE_EQUAL_COUNT_DEFAULT};

	DataValidator *_sibling{nullptr};
};
