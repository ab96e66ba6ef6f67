/*
 * Running checks in tests: a vehicle status, failsafe flags and a report, one evaluation at a
 * time with the texts on and the report forced, so that each evaluation's events (in order, with
 * their arguments) and texts can be looked at. Events and texts are recorded as they are
 * published.
 */
#pragma once

#include "Common.hpp"

#include <support/topic_watch.h>
#include <vyr/clock.h>
#include <vEDO/topics/event.h>
#include <vEDO/topics/mavlink_log.h>

#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <vector>

namespace checks_test
{

/* One event of a report: its id, levels and the argument bytes after the modes and component. */
struct Event {
	uint32_t id;
	uint8_t log_levels;
	uint32_t modes;
	uint8_t component;
	uint8_t args[20];

	template<typename T>
	T arg(size_t offset) const
	{
		T v;
		memcpy(&v, args + offset, sizeof(T));
		return v;
	}
};

class Harness
{
public:
	/* The flags start as the commander's do: nothing the modes need is there. The clock is
	 * moved well past boot once, so that records can be made to look old. */
	Harness()
	{
		constexpr hrt_abstime kPastBoot = 100'000'000;

		if (hrt_absolute_time() < kPastBoot) {
			vyr_test_clock_advance(kPastBoot - hrt_absolute_time());
		}

		flags.angular_velocity_invalid = true;
		flags.attitude_invalid = true;
		flags.local_altitude_invalid = true;
		flags.local_position_invalid = true;
		flags.local_position_invalid_relaxed = true;
		flags.local_velocity_invalid = true;
		flags.global_position_invalid = true;
		flags.global_position_invalid_relaxed = true;
		flags.auto_mission_missing = true;
		flags.offboard_control_signal_lost = true;
		flags.home_position_invalid = true;
		status.arming_state = vehicle_status_s::ARMING_STATE_DISARMED;
		report.setDirectLogPub(&_log_pub);
		_events.take();
		_texts.take();
	}

	vehicle_status_s status{};
	failsafe_flags_s flags{};
	Report report{flags};

	/* Runs the checks in order as one evaluation (a reporting pass) and keeps what it sent. */
	template<typename... Checks>
	void run(bool is_arming_request, Checks &... checks)
	{
		Context context{status, is_arming_request};
		report.reset();
		report.prepare(status.in_transition_mode ? uint8_t(vehicle_status_s::VEHICLE_TYPE_FIXED_WING)
			       : status.vehicle_type);
		report.setMavlinkLogPub(&_log_pub);
		((report.beginCheck(), checks.checkAndReport(context, report)), ...);
		report.setMavlinkLogPub(nullptr);
		report.finalize();
		ASSERT_TRUE(report.report(true));
		collect();
	}

	template<typename... Checks>
	void run(Checks &... checks) { run(false, checks...); }

	/* The check events of the last evaluation, in order (summaries left out). */
	const std::vector<Event> &events() const { return _last_events; }

	/* Events published outside the report (sent directly by a check) in the last evaluation. */
	const std::vector<event_s> &directEvents() const { return _direct_events; }

	const std::vector<std::string> &texts() const { return _last_texts; }

	/* The events of the last evaluation with this id. */
	std::vector<Event> eventsWithId(uint32_t id) const
	{
		std::vector<Event> out;

		for (const Event &e : _last_events) {
			if (e.id == id) {
				out.push_back(e);
			}
		}

		return out;
	}

	bool hasEvent(uint32_t id) const { return !eventsWithId(id).empty(); }

	bool hasText(const std::string &text) const
	{
		for (const std::string &t : _last_texts) {
			if (t == text) {
				return true;
			}
		}

		return false;
	}

	std::string allTexts() const
	{
		std::string all;

		for (const std::string &t : _last_texts) {
			all += "[" + t + "]";
		}

		return all;
	}

	const Report::Results &results() const { return report.results(); }

	bool canArmAll() const { return results().arming_checks.can_arm == NavModes::All; }

private:
	void collect()
	{
		_last_events.clear();
		_direct_events.clear();
		bool in_report = false;
		// A report opens and closes with its two summaries, the only events at protocol level.
		const uint8_t summary = events::log_levels(events::LogLevel::Protocol, events::LogLevel::Protocol);

		for (const event_s &e : _events.take()) {
			if (e.log_levels == summary) {
				in_report = !in_report;
				continue;
			}

			if (!in_report) {
				_direct_events.push_back(e);
				continue;
			}

			Event ev{};
			ev.id = e.id;
			ev.log_levels = e.log_levels;
			memcpy(&ev.modes, e.arguments, sizeof(ev.modes));
			ev.component = e.arguments[4];
			memcpy(ev.args, e.arguments + 5, sizeof(ev.args));
			_last_events.push_back(ev);
		}

		_last_texts.clear();

		for (const mavlink_log_s &t : _texts.take()) {
			_last_texts.emplace_back(reinterpret_cast<const char *>(t.text));
		}
	}

	orb_advert_t _log_pub{nullptr};
	vyr_test::TopicRecorder<event_s> _events{ORB_ID(event)};
	vyr_test::TopicRecorder<mavlink_log_s> _texts{ORB_ID(mavlink_log)};
	std::vector<Event> _last_events;
	std::vector<event_s> _direct_events;
	std::vector<std::string> _last_texts;
};

/* The component index of a health component. */
inline uint8_t indexOf(health_component_t c) { return HealthComponentIndex(c).index; }

} // namespace checks_test
