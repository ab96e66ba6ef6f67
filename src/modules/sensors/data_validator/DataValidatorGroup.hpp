/*
 * DataValidatorGroup: one DataValidator per instance of a kind of sensor, and the choice of the
 * best by confidence and priority. A sensor that fails (confidence 0) loses the choice and counts
 * a failover; a sensor of higher priority and about equal quality takes over without one.
 *
 * The validators are created with the group (and by add_new_validator() when a sensor appears)
 * and deleted with it. Owned and used by one work item.
 */
#pragma once

#include "DataValidator.hpp"

#include <stdint.h>

class DataValidatorGroup
{
public:
	/* A group of `siblings` validators. */
	explicit DataValidatorGroup(unsigned siblings);
	~DataValidatorGroup();

	DataValidatorGroup(const DataValidatorGroup &) = delete;
	DataValidatorGroup &operator=(const DataValidatorGroup &) = delete;

	/* A further validator with the group's time-out; null when it cannot be allocated. */
	DataValidator *add_new_validator();

	/* A sample for validator `index`; ignored when there is none. */
	void put(unsigned index, uint64_t timestamp, const float val[DataValidator::dimensions], uint32_t error_count,
		 uint8_t priority);

	/* The best validator's last values (null when none) and its index (-1 when none); counts a
	 * failover when the choice moves away from a failed sensor. */
	const float *get_best(uint64_t timestamp, int *index);

	uint32_t failover_count() const { return _toggle_count; }
	/* The validator that failed last (the previous best, used, with error flags), or -1. */
	int failover_index();
	/* Its error flags, or 0. */
	uint32_t failover_state();

	/* Error flags of validator index; all 32 bits set when there is none. */
	uint32_t get_sensor_state(unsigned index);
	/* Priority of validator index; 0 when there is none. */
	uint8_t get_sensor_priority(unsigned index);

	void set_timeout(uint32_t timeout_interval_us);
	void set_equal_value_threshold(uint32_t threshold);

	void print();

	static constexpr float MIN_REGULAR_CONFIDENCE = 0.9f;

private:
	DataValidator *validator(unsigned index);

	DataValidator *_first{nullptr};
	DataValidator *_last{nullptr};
	uint32_t _timeout_interval_us{40000}; // a validator's default
	int _curr_best{-1};
	int _prev_best{-1};
	uint64_t _first_failover_time{0};
	uint32_t _toggle_count{0};
};
