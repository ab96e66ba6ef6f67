/*
 * What a write from outside the firmware may set a parameter to: a finite, normal value inside the
 * bounds its definition declares (lib/parameters/vyr_parameters.hpp).
 */
#define MODULE_NAME "parameters"

#include "param_bounds.h"
#include "param_internal.h"

#include <errno.h>
#include <float.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

namespace
{

using vyr::parameters_bounds;
using vyr::parameters_listed_values;
using vyr::parameters_value_lists;

// The values a parameter is limited to, null when its definition lists none without a range.
const vyr::param_value_list_s *value_list(param_t param)
{
	size_t front = 0;
	size_t last = vyr::parameters_value_list_count;

	// Halves the range from front up to but not including last, so the table must stay ascending
	// by param. With entries for 4, 9 and 20, a search for 20 tries index 1, moves front to 2 and
	// finds it there.
	while (front < last) {
		const size_t middle = front + (last - front) / 2;

		if (parameters_value_lists[middle].param == param) {
			return &parameters_value_lists[middle];
		}

		if (parameters_value_lists[middle].param < param) {
			front = middle + 1;

		} else {
			last = middle;
		}
	}

	return nullptr;
}

bool listed(const vyr::param_value_list_s &list, param_type_t type, param_value_u value)
{
	for (unsigned k = list.first; k < static_cast<unsigned>(list.first + list.count); k++) {
		const param_value_u v = parameters_listed_values[k];

		// Floats must match exactly, with no tolerance. NaN never gets here, since
		// param_check_value refuses it first.
		if (type == PARAM_TYPE_FLOAT ? v.f == value.f : v.i == value.i) {
			return true;
		}
	}

	return false;
}

// A subnormal float: a value nothing is set to on purpose (it is below FLT_MIN), which costs many
// cycles in every calculation it enters on some processors.
bool denormal(float value)
{
	// Zero also lies below FLT_MIN, so it needs its own exception or no float could be set to 0.
	return value != 0.f && fabsf(value) < FLT_MIN;
}

// The value in the parameter's type: "%ld" for INT32, "%g" for FLOAT.
int print_value(char *buf, size_t size, param_type_t type, param_value_u value)
{
	return type == PARAM_TYPE_FLOAT ? snprintf(buf, size, "%g", static_cast<double>(value.f))
	       : snprintf(buf, size, "%ld", static_cast<long>(value.i));
}

bool open_min(param_type_t type, param_value_u min)
{
	// Only the wording of a refusal depends on this; the range check needs no special case, as
	// every finite float is at least -FLT_MAX.
	return type == PARAM_TYPE_FLOAT ? min.f <= -FLT_MAX : min.i == INT32_MIN;
}

bool open_max(param_type_t type, param_value_u max)
{
	return type == PARAM_TYPE_FLOAT ? max.f >= FLT_MAX : max.i == INT32_MAX;
}

} // namespace

// Returns 0 when the value may be set, -EINVAL for a bad handle, a null val or an unusable float,
// and -ERANGE for a value outside the list or bounds.
int param_check_value(param_t param, const void *val)
{
	if (param >= vyr::PARAM_COUNT || val == nullptr) {
		return -EINVAL;
	}

	const param_type_t type = vyr::parameters_type[param];
	param_value_u value;
	// Copies the whole union whatever the type, so val must point to at least
	// sizeof(param_value_u) readable bytes.
	memcpy(&value, val, sizeof(value));

	// The bounds alone would let a denormal through: 1e-40 lies inside 0 .. 1.
	if (type == PARAM_TYPE_FLOAT && (!isfinite(value.f) || denormal(value.f))) {
		return -EINVAL;
	}

	const vyr::param_value_list_s *list = value_list(param);

	// A list replaces the bounds: with 0, 1 and 4 listed, 3 is refused although it lies between
	// them.
	if (list != nullptr) {
		return listed(*list, type, value) ? 0 : -ERANGE;
	}

	const vyr::param_bounds_s &bounds = parameters_bounds[param];
	const bool inside = type == PARAM_TYPE_FLOAT ? value.f >= bounds.min.f && value.f <= bounds.max.f
			    : value.i >= bounds.min.i && value.i <= bounds.max.i;
	return inside ? 0 : -ERANGE;
}

int param_set_checked(param_t param, const void *val)
{
	const int ret = param_check_value(param, val);
	return ret == 0 ? param_set(param, val) : ret;
}

// Expects a value that param_check_value has refused and does not check that itself. The reasons
// are tested in the same order as there, so a change to one must be made in the other.
void param_refusal_text(param_t param, const void *val, char *buf, size_t size)
{
	if (buf == nullptr || size == 0) {
		return;
	}

	buf[0] = '\0';

	if (param >= vyr::PARAM_COUNT || val == nullptr) {
		return;
	}

	const param_type_t type = vyr::parameters_type[param];
	param_value_u value;
	memcpy(&value, val, sizeof(value));

	char shown[24];
	print_value(shown, sizeof(shown), type, value);
	int len = snprintf(buf, size, "%s: %s refused, ", vyr::parameters[param].name, shown);

	// snprintf returns the length the full text needs. When that reaches size the text is already
	// cut short, and size - len below would wrap around for a longer one.
	if (len < 0 || static_cast<size_t>(len) >= size) {
		return;
	}

	char *const rest = buf + len;
	const size_t room = size - static_cast<size_t>(len);

	if (type == PARAM_TYPE_FLOAT && !isfinite(value.f)) {
		snprintf(rest, room, "not a finite number");

	} else if (type == PARAM_TYPE_FLOAT && denormal(value.f)) {
		snprintf(rest, room, "a denormal number");

	} else if (value_list(param) != nullptr) {
		snprintf(rest, room, "not one of its values");

	} else {
		const vyr::param_bounds_s &bounds = parameters_bounds[param];
		char min[24];
		char max[24];
		print_value(min, sizeof(min), type, bounds.min);
		print_value(max, sizeof(max), type, bounds.max);

		// With no lower limit, a refused value can only be too high, so the type's extreme is not
		// printed as if it were a declared bound.
		if (open_min(type, bounds.min)) {
			snprintf(rest, room, "above its maximum %s", max);

		} else if (open_max(type, bounds.max)) {
			snprintf(rest, room, "below its minimum %s", min);

		} else {
			snprintf(rest, room, "outside %s .. %s", min, max);
		}
	}
}
