/*
 * Choice of the best sensor of a kind (see DataValidatorGroup.hpp).
 */
#include "DataValidatorGroup.hpp"

#include <vyr/print.h>

#include <float.h>
#include <math.h>
#include <new>

DataValidatorGroup::DataValidatorGroup(unsigned siblings)
{
	for (unsigned i = 0; i < siblings; i++) {
		add_new_validator();
	}
}

DataValidatorGroup::~DataValidatorGroup()
{
	while (_first != nullptr) {
		// The link is read before the delete, since it lives in the validator being freed.
		DataValidator *next = _first->sibling();
		delete _first;
		_first = next;
	}
}

DataValidator *DataValidatorGroup::add_new_validator()
{
	DataValidator *validator = new (std::nothrow) DataValidator();

	if (validator == nullptr) {
		return nullptr;
	}

	// Validators start with their own default, so a time-out set on the group earlier has to be
	// handed on here.
	validator->set_timeout(_timeout_interval_us);

	if (_first == nullptr) {
		_first = validator;

	} else {
		// _last is valid whenever _first is set, so appending needs no walk, and a validator's
		// index is its order of creation.
		_last->setSibling(validator);
	}

	_last = validator;
	return validator;
}

DataValidator *DataValidatorGroup::validator(unsigned index)
{
	// Walks the list from the front; an index past the end runs into the null link and gives null,
	// which the callers taking an outside index check for.
	DataValidator *next = _first;

	for (unsigned i = 0; next != nullptr && i < index; i++) {
		next = next->sibling();
	}

	return next;
}

void DataValidatorGroup::set_timeout(uint32_t timeout_interval_us)
{
	for (DataValidator *next = _first; next != nullptr; next = next->sibling()) {
		next->set_timeout(timeout_interval_us);
	}

	// Kept for validators that add_new_validator() creates later.
	_timeout_interval_us = timeout_interval_us;
}

// Reaches the validators that exist at the call; the threshold is not stored in the group, so one
// added afterwards starts with its own default.
void DataValidatorGroup::set_equal_value_threshold(uint32_t threshold)
{
	for (DataValidator *next = _first; next != nullptr; next = next->sibling()) {
		next->set_equal_value_threshold(threshold);
	}
}

void DataValidatorGroup::put(unsigned index, uint64_t timestamp, const float val[DataValidator::dimensions],
			     uint32_t error_count, uint8_t priority)
{
	DataValidator *v = validator(index);

	if (v != nullptr) {
		v->put(timestamp, val, error_count, priority);
	}
}

const float *DataValidatorGroup::get_best(uint64_t timestamp, int *index)
{
	// Start from the present choice.
	int max_index = -1;
	// Below any real confidence, so that without a present choice the first validator with a
	// confidence above 0 wins.
	float max_confidence = -1.f;
	int max_priority = -1000;
	float pre_check_confidence = 1.f;
	int pre_check_prio = -1;
	DataValidator *best = nullptr;

	if (_curr_best >= 0) {
		DataValidator *current = validator(static_cast<unsigned>(_curr_best));

		if (current != nullptr) {
			max_index = _curr_best;
			// The present choice sets the mark to beat, so a sensor that merely equals it in
			// confidence and priority does not take over.
			max_confidence = pre_check_confidence = current->confidence(timestamp);
			max_priority = pre_check_prio = current->priority();
			best = current;
		}
	}

	int i = 0;

	for (DataValidator *next = _first; next != nullptr; next = next->sibling(), i++) {
		// Every validator's confidence is evaluated, which keeps its flags up to date.
		const float confidence = next->confidence(timestamp);
		const int priority = next->priority();

		// Three ways to win: a regular confidence (0.9 or more) against one below it, whatever the
		// priorities; a higher confidence at no lower priority; or about the same confidence at a
		// higher priority. With the choice at 0.85 and priority 75, a sensor at 0.95 and priority
		// 50 wins by the first; had the choice been at 0.95, a sensor at 1 and priority 50 would
		// not win.
		if (((max_confidence < MIN_REGULAR_CONFIDENCE) && (confidence >= MIN_REGULAR_CONFIDENCE))
		    || ((confidence > max_confidence) && (priority >= max_priority) && (confidence > 0.f))
		    || ((fabsf(confidence - max_confidence) < 0.01f) && (priority > max_priority) && (confidence > 0.f))) {
			max_index = i;
			max_confidence = confidence;
			max_priority = priority;
			best = next;
		}
	}

	// Entered when the choice changes, or when it stays on a sensor whose confidence fell to 0
	// because no other could replace it. With no choice before and after, it is skipped, so a
	// total loss is not counted again on each call.
	if ((max_index != _curr_best) || ((max_confidence < FLT_EPSILON) && (max_index >= 0))) {
		bool true_failsafe = true;

		// A sensor of higher priority and about equal quality took over: not a failure.
		if ((pre_check_prio != -1) && (pre_check_prio < max_priority)
		    && (fabsf(pre_check_confidence - max_confidence) < 0.1f)) {
			best->reset_state();
			true_failsafe = false;
		}

		if (_curr_best < 0) {
			// The first choice.
			_prev_best = max_index;

		} else {
			// Remembered before _curr_best is overwritten; failover_index() looks for error flags
			// on this validator.
			_prev_best = _curr_best;

			if (true_failsafe) {
				_toggle_count++;

				if (_first_failover_time == 0) {
					_first_failover_time = timestamp;
				}

				// Nothing usable left.
				if (max_confidence < FLT_EPSILON) {
					// Giving up the choice makes the next usable sensor a first choice, which is
					// taken without counting a failover.
					max_index = -1;
					best = nullptr;
				}
			}
		}

		_curr_best = max_index;
	}

	*index = max_index;
	// Points into the validator itself, so the values change with its next sample.
	return best != nullptr ? best->value() : nullptr;
}

int DataValidatorGroup::failover_index()
{
	int i = 0;

	for (DataValidator *next = _first; next != nullptr; next = next->sibling(), i++) {
		// The flags are those of the latest confidence evaluation, so the index goes back to -1
		// once the sensor left behind has recovered.
		if (next->used() && (next->state() != DataValidator::ERROR_FLAG_NO_ERROR) && (i == _prev_best)) {
			return i;
		}
	}

	return -1;
}

uint32_t DataValidatorGroup::failover_state()
{
	const int index = failover_index();
	// The index was found by walking the list, so the lookup cannot give null here.
	return index >= 0 ? validator(static_cast<unsigned>(index))->state() : DataValidator::ERROR_FLAG_NO_ERROR;
}

uint32_t DataValidatorGroup::get_sensor_state(unsigned index)
{
	DataValidator *v = validator(index);
	// The real flags use only the lowest five bits, so all bits set cannot be mistaken for a
	// state.
	return v != nullptr ? v->state() : UINT32_MAX;
}

uint8_t DataValidatorGroup::get_sensor_priority(unsigned index)
{
	DataValidator *v = validator(index);
	return v != nullptr ? v->priority() : 0;
}

void DataValidatorGroup::print()
{
	vyr_printf("validator: best: %d, prev best: %d, failsafe: %s (%u events)\n", _curr_best, _prev_best,
		   (_toggle_count > 0) ? "YES" : "NO", static_cast<unsigned>(_toggle_count));

	unsigned i = 0;

	for (DataValidator *next = _first; next != nullptr; next = next->sibling(), i++) {
		if (next->used()) {
			// Read before next->print(), which evaluates the confidence at the present time and
			// may change the flags; the line shows the state as the last evaluation left it.
			const uint32_t flags = next->state();
			vyr_printf("sensor #%u, prio: %d, state:%s%s%s%s%s%s\n", i, next->priority(),
				   (flags & DataValidator::ERROR_FLAG_NO_DATA) ? " OFF" : "",
				   (flags & DataValidator::ERROR_FLAG_STALE_DATA) ? " STALE" : "",
				   (flags & DataValidator::ERROR_FLAG_TIMEOUT) ? " TOUT" : "",
				   (flags & DataValidator::ERROR_FLAG_HIGH_ERRCOUNT) ? " ECNT" : "",
				   (flags & DataValidator::ERROR_FLAG_HIGH_ERRDENSITY) ? " EDNST" : "",
				   (flags == DataValidator::ERROR_FLAG_NO_ERROR) ? " OK" : "");
			next->print();
		}
	}
}
