/*
 * Reading the firmware's airframe parameters over the link (see hil_params.hpp).
 */
#include "hil_params.hpp"

#include <math.h>
#include <stdio.h>
#include <string.h>

namespace vyr
{
namespace sim
{

constexpr int HilParams::kMaxNames;
constexpr int HilParams::kMaxOutstanding;
constexpr uint64_t HilParams::kRetryUs;
constexpr int HilParams::kMaxTries;

HilParams::HilParams()
{
	// due() walks the names in the order they were added, so the rotor count is asked first and
	// the rotor names it unlocks can follow early.
	add("CA_ROTOR_COUNT");
	add("MPC_THR_HOVER");

	for (int c = 1; c <= kOutputChannels; c++) {
		char name[17];
		snprintf(name, sizeof(name), "PWM_MAIN_FUNC%d", c);
		add(name);
	}
}

void HilParams::add(const char *name)
{
	// Duplicates and names beyond the table are ignored. Entries are never removed or moved, so
	// the name pointers due() hands out stay valid as long as this object.
	if (_count >= kMaxNames || find(name) != nullptr) {
		return;
	}

	Entry &e = _entries[_count++];
	e = Entry{};
	snprintf(e.name, sizeof(e.name), "%s", name);
}

HilParams::Entry *HilParams::find(const char *name)
{
	for (int i = 0; i < _count; i++) {
		if (strcmp(_entries[i].name, name) == 0) {
			return &_entries[i];
		}
	}

	return nullptr;
}

const HilParams::Entry *HilParams::find(const char *name) const
{
	return const_cast<HilParams *>(this)->find(name);
}

int HilParams::due(uint64_t now_us, const char **names, int max)
{
	int outstanding = 0;

	for (int i = 0; i < _count; i++) {
		const Entry &e = _entries[i];

		// A request holds its place only for kRetryUs: asked at 0, it counts until 499999 us, and
		// from 500000 us the name may be asked again.
		if (!e.known && e.tries > 0 && !given_up(e) && now_us < e.asked_us + kRetryUs) {
			outstanding++;
		}
	}

	int n = 0;

	for (int i = 0; i < _count && n < max && outstanding < kMaxOutstanding; i++) {
		Entry &e = _entries[i];

		if (e.known || given_up(e) || (e.tries > 0 && now_us < e.asked_us + kRetryUs)) {
			continue;
		}

		e.tries++;
		e.asked_us = now_us;
		names[n++] = e.name;
		outstanding++;
	}

	return n;
}

bool HilParams::on_value(const mavlink_param_value_t &value)
{
	// param_id may fill its whole field with no terminator; the extra zeroed byte ends the string.
	char name[17] {};
	memcpy(name, value.param_id, sizeof(value.param_id));
	Entry *e = find(name);

	if (e == nullptr) {
		return false;
	}

	if (value.param_type == MAV_PARAM_TYPE_INT32) {
		int32_t v;
		// The float field holds the integer's bits: a count of 4 read directly as a float would be
		// a tiny fraction near zero.
		memcpy(&v, &value.param_value, sizeof(v));
		e->value = static_cast<float>(v);

	} else {
		e->value = value.param_value;
	}

	e->known = true;

	// Only the first count adds names; a later, different one changes the value alone. A count of
	// 4 adds 4 x 8 = 32 names, zero or less adds none.
	if (!_rotors_added && strcmp(name, "CA_ROTOR_COUNT") == 0) {
		// The rotors' own parameters are wanted once their number is known.
		_rotors_added = true;
		const long count = lroundf(e->value);
		static const char *const kFields[kRotorFields] = {"PX", "PY", "PZ", "AX", "AY", "AZ", "KM", "CT"};

		for (long i = 0; i < count && i < Airframe::kMaxRotors; i++) {
			for (const char *field : kFields) {
				char rotor[17];
				snprintf(rotor, sizeof(rotor), "CA_ROTOR%ld_%s", i, field);
				add(rotor);
			}
		}
	}

	return true;
}

// The constructor always adds CA_ROTOR_COUNT, so find() cannot return null here.
bool HilParams::complete() const
{
	// The rotors' names come with the count: until it is answered (or given up) more may follow.
	if (!_rotors_added && !given_up(*find("CA_ROTOR_COUNT"))) {
		return false;
	}

	for (int i = 0; i < _count; i++) {
		if (!_entries[i].known && !given_up(_entries[i])) {
			return false;
		}
	}

	return true;
}

int HilParams::given_up() const
{
	int n = 0;

	for (int i = 0; i < _count; i++) {
		n += given_up(_entries[i]) ? 1 : 0;
	}

	return n;
}

// On false the output is left untouched, so a default the caller put there survives.
bool HilParams::value(const char *name, float *value) const
{
	const Entry *e = find(name);

	if (e == nullptr || !e->known) {
		return false;
	}

	*value = e->value;
	return true;
}

} // namespace sim
} // namespace vyr
