// Gathers the outcome of one evaluation of the checks and decides when the ground station hears of
// it. An evaluation starts with reset(), lets the checks record failures, blocked modes and
// events, and ends with finalize(), which compares it with the evaluation before. Two result slots
// take turns, so the earlier outcome stays available for that comparison. Events lie back to back
// in a byte buffer, while a parallel array holds what is needed to word them for the operator.
// report() then applies the minimum interval and hands over to sendReport(), which puts the
// buffered events between two summaries.
#define MODULE_NAME "health_and_arming_checks"

#include "Common.hpp"

#include <lib/mode_util/mode_util.hpp>
#include <vyr_common/log.h>

#include <stdarg.h>
#include <stdlib.h>
#include <stdio.h>

void checkText(int severity, orb_advert_t *pub, const char *fmt, ...)
{
	if (pub == nullptr) {
		return;
	}

	char text[128];
	va_list args;
	va_start(args, fmt);
	vsnprintf(text, sizeof(text), fmt, args);
	va_end(args);

	// The text is already formatted, so it goes through "%s"; a percent sign in it must not be
	// read as a conversion.
	mavlink_vasprintf(severity, pub, "%s", text);

	// The tab that marks a text also sent as an event means nothing on the console.
	const size_t len = strlen(text);

	if (len > 0 && text[len - 1] == '\t') {
		text[len - 1] = '\0';
	}

	// Severity numbers grow as urgency falls, so the comparison sends info and anything less
	// urgent to INFO, and what lies between emergency and info to WARN.
	const int level = severity == MAVLINK_LOG_SEVERITY_EMERGENCY ? VYR_LOG_LEVEL_ERROR
			  : severity >= MAVLINK_LOG_SEVERITY_INFO ? VYR_LOG_LEVEL_INFO : VYR_LOG_LEVEL_WARN;
	vyr_log_modulename(level, MODULE_NAME, "%s", text);
}

namespace
{

bool isError(events::LogLevel level) { return level <= events::LogLevel::Error; }
bool isWarning(events::LogLevel level) { return level == events::LogLevel::Warning; }

} // namespace

void Report::healthFailure(NavModes required_modes, HealthComponentIndex component, events::LogLevel level)
{
	// The index is a bit number, so this restores the component's mask: gps is 0x8, which takes
	// three halvings to reach 1, giving index 3 and 1u << 3 = 0x8. The index must stay below 32
	// for the shift to be defined.
	const uint32_t bit = 1u << component.index;

	if (isError(level)) {
		current().health.error |= bit;

	} else if (isWarning(level)) {
		current().health.warning |= bit;
	}

	// Modes are only ever removed during an evaluation, so the order of the checks does not affect
	// the final set. can_run stays untouched; a check that also forbids running calls
	// clearCanRunBits().
	current().arming_checks.can_arm = current().arming_checks.can_arm & ~required_modes;
}

void Report::armingCheckFailure(NavModes required_modes, HealthComponentIndex component, events::LogLevel level)
{
	const uint32_t bit = 1u << component.index;

	if (isError(level)) {
		current().arming_checks.error |= bit;

	} else if (isWarning(level)) {
		current().arming_checks.warning |= bit;
	}

	current().arming_checks.can_arm = current().arming_checks.can_arm & ~required_modes;
}

void Report::clearArmingBits(NavModes modes)
{
	current().arming_checks.can_arm = current().arming_checks.can_arm & ~modes;

	// The index is -1 until the check whose turn it is has added an event, which keeps these modes
	// from being charged to another check's event.
	if (_last_event_text >= 0) {
		_event_texts[_last_event_text].blocks_arming |= modes;
	}
}

void Report::clearCanRunBits(NavModes modes)
{
	current().arming_checks.can_run = current().arming_checks.can_run & ~modes;

	if (_last_event_text >= 0) {
		_event_texts[_last_event_text].blocks_running |= modes;
	}
}

void Report::addEventText(const char *message, const char *argument_types, NavModes blocked_modes)
{
	// The limit is 168 / (6 + 5) = 15 texts. Text i belongs to the i-th buffer entry, so both must
	// be appended in the same order.
	if (_num_event_texts >= kMaxEvents) {
		return;
	}

	_last_event_text = _num_event_texts++;
	_event_texts[_last_event_text] = EventText{message, argument_types, blocked_modes, NavModes::None};
}

namespace
{

/* Reads a little-endian value of the argument type letter at in; its size, 0 for an unknown letter. */
unsigned readArgument(char type, const uint8_t *in, double *value)
{
	if (type == 'f') {
		float v;
		memcpy(&v, in, sizeof(v));
		*value = static_cast<double>(v);
		return sizeof(v);
	}

	const bool is_signed = type == 'b' || type == 'h' || type == 'i' || type == 'l';
	const unsigned size = (type == 'b' || type == 'B') ? 1 : (type == 'h' || type == 'H') ? 2 :
			      (type == 'i' || type == 'I') ? 4 : (type == 'l' || type == 'L') ? 8 : 0;
	// Starting from zero leaves the bytes above a shorter value clear, and an unknown letter
	// copies nothing.
	uint64_t bits = 0;
	memcpy(&bits, in, size); // little-endian, as packed

	// A 'b' byte of 0xFE has bit 7 set, so the upper 56 bits are filled with ones and the result
	// is -2. Eight-byte values need no extension, and a shift by 64 would be undefined.
	if (is_signed && size > 0 && size < 8 && (bits & (1ull << (8 * size - 1)))) {
		bits |= ~0ull << (8 * size); // sign extension
	}

	*value = is_signed ? static_cast<double>(static_cast<int64_t>(bits)) : static_cast<double>(bits);
	return size;
}

} // namespace

void Report::eventMessage(int i, char *text, size_t size) const
{
	if (size == 0) {
		return;
	}

	text[0] = '\0';
	int offset = 0;

	// Entries vary in length, so the start is found by walking: with 5 and 9 argument bytes in the
	// first two, entry 2 starts at 11 + 15 = 26.
	for (int k = 0; k < i && offset < _next_buffer_idx; k++) {
		offset += kEventHeaderSize + _event_buffer[offset];
	}

	if (i < 0 || i >= _num_event_texts || offset >= _next_buffer_idx) {
		return;
	}

	const uint8_t *entry = &_event_buffer[offset];
	const EventText &t = _event_texts[i];

	if (t.message == nullptr) {
		uint32_t id;
		memcpy(&id, &entry[1], sizeof(id));
		snprintf(text, size, "check of an external component failed (event %lu)", static_cast<unsigned long>(id));
		return;
	}

	// The arguments of the event itself follow the reported modes and the component index.
	const uint8_t *arguments = entry + kEventHeaderSize + sizeof(uint32_t) + sizeof(uint8_t);
	const uint8_t *arguments_end = entry + kEventHeaderSize + entry[0];
	size_t len = 0;

	// One byte is kept back for the terminator.
	for (const char *m = t.message; *m != '\0' && len + 1 < size;) {
		if (*m != '{' || m[1] < '1' || m[1] > '9') {
			text[len++] = *m++;
			continue;
		}

		// "{n}" or "{n:.p<unit>}": argument n, p decimals.
		char *end = nullptr;
		const int n = static_cast<int>(strtol(m + 1, &end, 10));
		const char *p = end;
		int decimals = 2;

		if (*p == ':' && p[1] == '.') {
			// In "{2:.1<m>}" this reads 1 decimal for argument 2; the loop below then skips "<m>",
			// so the unit is not printed.
			decimals = static_cast<int>(strtol(p + 2, &end, 10));
			p = end;
		}

		while (*p != '\0' && *p != '}') {
			p++;
		}

		if (*p != '}') {
			text[len++] = *m++; // not a placeholder after all
			continue;
		}

		m = p + 1;
		const uint8_t *in = arguments;
		double value = 0.;
		char type = '\0';

		// Arguments are packed without padding, so argument n is reached by stepping over those
		// before it. The type is set only on arrival there; a missing argument leaves it '\0' and
		// prints "?".
		for (int k = 0; k < n && t.argument_types[k] != '\0'; k++) {
			const unsigned read = readArgument(t.argument_types[k], in, &value);

			if (read == 0 || in + read > arguments_end) {
				break;
			}

			if (k == n - 1) {
				type = t.argument_types[k];
			}

			in += read;
		}

		const int w = type == '\0' ? snprintf(text + len, size - len, "?")
			      : type == 'f' ? snprintf(text + len, size - len, "%.*f", decimals, value)
			      : snprintf(text + len, size - len, "%.0f", value);

		// snprintf returns the length it wanted, not what it stored. With 3 bytes left and 5
		// characters wanted, len advances by 2 and the loop ends.
		if (w > 0) {
			len += static_cast<size_t>(w) < size - len ? static_cast<size_t>(w) : size - len - 1;
		}
	}

	text[len] = '\0';
}

void Report::setIsPresent(health_component_t component)
{
	current().health.is_present |= uint32_t(component);
}

// A false flag leaves its bit as it was; only reset() clears bits. The component is already a mask
// here, so no shift is needed.
void Report::setHealth(health_component_t component, bool is_present, bool warning, bool error)
{
	if (is_present) {
		current().health.is_present |= uint32_t(component);
	}

	if (warning) {
		current().health.warning |= uint32_t(component);
	}

	if (error) {
		current().health.error |= uint32_t(component);
	}
}

uint8_t *Report::addEventToBuffer(uint32_t event_id, const events::LogLevels &log_levels, uint32_t modes,
				  unsigned args_size)
{
	// The test comes before any write, so an event that does not fit leaves the buffer, the count
	// and the hash unchanged.
	if (_next_buffer_idx + kEventHeaderSize + static_cast<int>(args_size) > kEventBufferSize) {
		_buffer_overflowed = true;
		return nullptr;
	}

	uint8_t *entry = &_event_buffer[_next_buffer_idx];
	entry[0] = static_cast<uint8_t>(args_size);
	memcpy(&entry[1], &event_id, sizeof(event_id));
	entry[5] = events::log_levels(log_levels.external, log_levels.internal);
	_next_buffer_idx += kEventHeaderSize + args_size;
	current().num_events++;
	// The hash covers ids and modes but not the other arguments, so a changed measurement alone
	// does not count as a new result. Two equal events cancel out under XOR, which is why
	// finalize() compares num_events too.
	current().event_id_hash ^= event_id ^ modes;
	return entry + kEventHeaderSize;
}

bool Report::addExternalEvent(const event_s &event, NavModes modes)
{
	unsigned args_size = sizeof(event.arguments);

	// Trailing zeros are dropped to save buffer space; sendReport() restores them by copying into
	// a zeroed event.
	while (args_size > 0 && event.arguments[args_size - 1] == 0) {
		args_size--;
	}

	const uint8_t external = event.log_levels & 0xf;
	const uint8_t internal = (event.log_levels >> 4) & 0xf;
	uint8_t *out = addEventToBuffer(event.id, {events::LogLevel(external), events::LogLevel(internal)},
					uint32_t(modes), args_size);

	if (out == nullptr) {
		return false;
	}

	memcpy(out, event.arguments, args_size);
	// The null message makes eventMessage() fall back to the id. The event blocks nothing yet:
	// modes only entered the hash, and the caller attaches blocked modes through clearArmingBits()
	// and clearCanRunBits().
	addEventText(nullptr, "", NavModes::None);
	return true;
}

// False between reset() and finalize(), because valid is not set until the evaluation is complete.
bool Report::canArm(uint8_t nav_state) const
{
	const Results &r = results();
	return r.arming_checks.valid && (r.arming_checks.can_arm & getModeGroup(nav_state)) != NavModes::None;
}

bool Report::canRun(uint8_t nav_state) const
{
	const Results &r = results();
	return r.arming_checks.valid && (r.arming_checks.can_run & getModeGroup(nav_state)) != NavModes::None;
}

void Report::getHealthReport(health_report_s &report) const
{
	const Results &r = results();
	// Bits 0 to 30 are navigation states; bit 31 (NAVIGATION_STATE_MAX) is none.
	constexpr uint32_t kNavStateBits = 0x7fffffffu;
	report.can_arm_mode_flags = uint32_t(r.arming_checks.can_arm) & kNavStateBits;
	report.can_run_mode_flags = uint32_t(r.arming_checks.can_run) & kNavStateBits;
	report.health_is_present_flags = r.health.is_present;
	report.health_warning_flags = r.health.warning;
	report.health_error_flags = r.health.error;
	report.arming_check_warning_flags = r.arming_checks.warning;
	report.arming_check_error_flags = r.arming_checks.error;
}

void Report::reset()
{
	// Switching slots before clearing preserves the previous evaluation for finalize().
	// _had_unreported_difference is deliberately not among the fields reset below, as a held-back
	// change must outlive the evaluation that found it.
	_current_result = (_current_result + 1) % 2;
	Results &r = current();
	r = Results{};
	r.arming_checks.can_arm = NavModes::All;
	r.arming_checks.can_run = NavModes::All;
	_next_buffer_idx = 0;
	_buffer_overflowed = false;
	_results_changed = false;
	_num_event_texts = 0;
	_last_event_text = -1;
}

void Report::prepare(uint8_t vehicle_type)
{
	mode_util::getModeRequirements(vehicle_type, _failsafe_flags);
}

bool Report::finalize()
{
	current().arming_checks.valid = true;
	_already_reported = false;

	const Results &a = _results[0];
	const Results &b = _results[1];
	// The comparison is symmetric, so it does not matter which slot is current. The first
	// evaluation always differs, since the other slot still has valid false.
	_results_changed = a.health.is_present != b.health.is_present || a.health.error != b.health.error
			   || a.health.warning != b.health.warning || a.arming_checks.error != b.arming_checks.error
			   || a.arming_checks.warning != b.arming_checks.warning
			   || a.arming_checks.can_arm != b.arming_checks.can_arm
			   || a.arming_checks.can_run != b.arming_checks.can_run
			   || a.arming_checks.valid != b.arming_checks.valid || a.num_events != b.num_events
			   || a.event_id_hash != b.event_id_hash;
	return _results_changed;
}

bool Report::report(bool force)
{
	const hrt_abstime now = hrt_absolute_time();
	const bool has_difference = _had_unreported_difference || _results_changed;

	if (!force) {
		// With the default 2 s interval and a report at 5 s, a change at 6 s is remembered and
		// goes out from 7 s on, even if the results have stopped changing by then.
		if (now < _last_report + _min_reporting_interval) {
			if (has_difference) {
				_had_unreported_difference = true;
			}

			return false;
		}

		// _already_reported limits unforced reports to one per evaluation; finalize() clears it.
		if (!has_difference || _already_reported) {
			return false;
		}
	}

	sendReport();
	_last_report = now;
	return true;
}

bool Report::reportIfUnreportedDifferences()
{
	return _had_unreported_difference && report(true);
}

void Report::sendReport()
{
	const Results &r = results();

	// The buffer can hold 15 of the smallest entries while 14 are sent, so the count is tested as
	// well as the overflow mark.
	if (_buffer_overflowed || r.num_events > kMaxEventsSent) {
		VYR_WARN("Too many arming check events (%i, %i > %i). Not reporting all", _buffer_overflowed,
			 r.num_events, kMaxEventsSent);
	}

	if (!r.arming_checks.valid) {
		VYR_ERR("BUG: arming checks not valid");
	}

	_already_reported = true;
	_had_unreported_difference = false;

	/* EVENT
	 * @group arming_check
	 * @arg1 chunk_idx
	 * @arg2 error
	 * @arg3 warning
	 * @arg4 can_arm
	 * @arg5 can_run
	 * Summary of the arming checks: components that fail or warn, and the modes that can arm or run.
	 */
	events::send<uint8_t, health_component_t, health_component_t, navigation_mode_group_t, navigation_mode_group_t>(
		events::ID("commander_arming_check_summary"), {events::LogLevel::Protocol, events::LogLevel::Protocol},
		"Arming check summary event", 0, health_component_t(r.arming_checks.error),
		health_component_t(r.arming_checks.warning), navigation_mode_group_t(uint32_t(r.arming_checks.can_arm)),
		navigation_mode_group_t(uint32_t(r.arming_checks.can_run)));

	int offset = 0;

	for (int i = 0; i < r.num_events && i < kMaxEventsSent && offset < _next_buffer_idx; i++) {
		const uint8_t *entry = &_event_buffer[offset];
		event_s event{};
		const uint8_t size = entry[0];
		memcpy(&event.id, &entry[1], sizeof(event.id));
		event.log_levels = entry[5];
		// The size cannot exceed the arguments array: addEvent() asserts it at compile time and
		// addExternalEvent() starts from that array's size.
		memcpy(event.arguments, entry + kEventHeaderSize, size);
		events::send(event);
		offset += kEventHeaderSize + size;
	}

	/* EVENT
	 * @group health
	 * @arg1 chunk_idx
	 * @arg2 is_present
	 * @arg3 error
	 * @arg4 warning
	 * Summary of the health of the components: which are present, which have an error or a warning.
	 */
	events::send<uint8_t, health_component_t, health_component_t, health_component_t>(
		events::ID("commander_health_summary"), {events::LogLevel::Protocol, events::LogLevel::Protocol},
		"Health report summary event", 0, health_component_t(r.health.is_present),
		health_component_t(r.health.error), health_component_t(r.health.warning));
}
