/*
 * The vocabulary of the health and arming checks: navigation-mode sets, health components, the
 * read-only Context every check sees, the Report every check writes into, and the base class of
 * a check.
 *
 * One evaluation runs every check in a fixed order against one Report. A check marks health
 * components present, or failing with an error or a warning, clears the modes in which arming
 * (or running) is no longer allowed, sets failsafe flags, and attaches a numbered event that
 * explains each failure. The Report keeps the events of one evaluation in a fixed 168-byte
 * buffer; it compares each evaluation with the one before and sends a report (two summary
 * events and the buffered events) when they differ, at most every 2 s unless forced. Operator
 * texts are sent only in the reporting pass, when mavlink_log_pub() is not null.
 *
 * Everything runs on the commander's thread; nothing is locked and nothing allocates.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <vEDO/topics/event.h>
#include <vEDO/topics/failsafe_flags.h>
#include <vEDO/topics/health_report.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>
#include <vyr_platform_common/module_params.h>

#include <stdint.h>
#include <string.h>
#include <type_traits>

namespace events
{
namespace vyr
{
namespace enums
{

// EVENT ENUM bitfield: groups of navigation modes
enum class navigation_mode_group_t : uint32_t {
	manual = 0x1, // Manual
	altctl = 0x2, // Altitude
	posctl = 0x4, // Position
	mission = 0x8, // Mission
	loiter = 0x10, // Hold
	rtl = 0x20, // Return
	acro = 0x400, // Acro
	offboard = 0x4000, // Offboard
	stab = 0x8000, // Stabilized
	takeoff = 0x20000, // Takeoff
	land = 0x40000, // Land
	follow_target = 0x80000, // Follow Target
	precland = 0x100000, // Precision Landing
	orbit = 0x200000, // Orbit
	vtol_takeoff = 0x400000, // VTOL Takeoff
	external1 = 0x800000, // External 1
	external2 = 0x1000000, // External 2
	external3 = 0x2000000, // External 3
	external4 = 0x4000000, // External 4
	external5 = 0x8000000, // External 5
	external6 = 0x10000000, // External 6
	external7 = 0x20000000, // External 7
	external8 = 0x40000000, // External 8
};

// EVENT ENUM bitfield: health components
enum class health_component_t : uint32_t {
	none = 0x1, // None
	absolute_pressure = 0x2, // Absolute pressure
	differential_pressure = 0x4, // Differential pressure
	gps = 0x8, // GPS
	optical_flow = 0x10, // Optical flow
	vision_position = 0x20, // Vision position estimate
	distance_sensor = 0x40, // Distance sensor
	remote_control = 0x80, // Remote Control (RC or Joystick)
	motors_escs = 0x100, // Motors/ESCs
	utm = 0x200, // UTM
	logging = 0x400, // Logging
	battery = 0x800, // Battery
	communication_links = 0x1000, // Communication links
	rate_controller = 0x2000, // Rate controller
	attitude_controller = 0x4000, // Attitude controller
	position_controller = 0x8000, // Position controller
	attitude_estimate = 0x10000, // Attitude estimate
	local_position_estimate = 0x20000, // Local position estimate
	mission = 0x40000, // Mission
	avoidance = 0x80000, // Avoidance
	system = 0x100000, // System
	camera = 0x200000, // Camera
	gimbal = 0x400000, // Gimbal
	payload = 0x800000, // Payload
	global_position_estimate = 0x1000000, // Global position estimate
	storage = 0x2000000, // Storage
	parachute = 0x4000000, // Parachute
	magnetometer = 0x8000000, // Magnetometer
	accel = 0x10000000, // Accelerometer
	gyro = 0x20000000, // Gyroscope
	open_drone_id = 0x40000000, // Open Drone ID system
};

} // namespace enums
} // namespace vyr
} // namespace events

using events::vyr::enums::health_component_t;
using events::vyr::enums::navigation_mode_group_t;

/* A set of navigation states: bit n stands for nav_state n (0 to 30). */
enum class NavModes : uint32_t {
	None = 0,
	Manual = 1u << vehicle_status_s::NAVIGATION_STATE_MANUAL,
	PositionControl = 1u << vehicle_status_s::NAVIGATION_STATE_POSCTL,
	Mission = 1u << vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION,
	Stabilized = 1u << vehicle_status_s::NAVIGATION_STATE_STAB,
	Takeoff = 1u << vehicle_status_s::NAVIGATION_STATE_AUTO_TAKEOFF,
	All = 0xffffffffu,
};

constexpr NavModes operator|(NavModes a, NavModes b) { return NavModes(uint32_t(a) | uint32_t(b)); }
constexpr NavModes operator&(NavModes a, NavModes b) { return NavModes(uint32_t(a) & uint32_t(b)); }
constexpr NavModes operator~(NavModes a) { return NavModes(~uint32_t(a)); }
inline NavModes &operator|=(NavModes &a, NavModes b) { return a = a | b; }

/* The set holding only nav_state; empty for a state of 32 or more. */
constexpr NavModes getModeGroup(uint8_t nav_state) { return nav_state < 32 ? NavModes(1u << nav_state) : NavModes::None; }

/* A failure whose message names more modes (message_modes) than it blocks (fail_modes). */
struct NavModesMessageFail {
	NavModes message_modes;
	NavModes fail_modes;
};

/* The bit number of one health component (its index on the wire). */
struct HealthComponentIndex {
	constexpr HealthComponentIndex(health_component_t component) : index(bitNumber(uint32_t(component))) {}
	constexpr explicit HealthComponentIndex(uint8_t i) : index(i) {}

	uint8_t index;

private:
	static constexpr uint8_t bitNumber(uint32_t value)
	{
		uint8_t n = 0;

		while (value > 1) {
			value >>= 1;
			n++;
		}

		return n;
	}
};

/* What a check may know about the evaluation: the vehicle status, read only. */
class Context
{
public:
	explicit Context(const vehicle_status_s &status, bool is_arming_request = false) :
		_status(status), _is_arming_request(is_arming_request) {}

	bool isArmed() const { return _status.arming_state == vehicle_status_s::ARMING_STATE_ARMED; }

	/* True only on the evaluation made for an arming request. */
	bool isArmingRequest() const { return _is_arming_request; }

	const vehicle_status_s &status() const { return _status; }

private:
	friend class HealthAndArmingChecks;

	const vehicle_status_s &_status;
	bool _is_arming_request{false};
};

/*
 * Operator text of a check, sent only while pub is not null (the reporting pass): published on
 * mavlink_log with the severity (MAVLINK_LOG_SEVERITY_*) and printed on the console under
 * "health_and_arming_checks" (critical and warning as WARN, info as INFO, emergency as ERROR).
 */
void checkText(int severity, orb_advert_t *pub, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

class Report
{
public:
	/* The most events one report sends. */
	static constexpr int kMaxEventsSent = 14;
	static constexpr int kEventBufferSize = 168;
	static constexpr int kEventHeaderSize = 6; // u8 size, u32 id, u8 log levels

	struct Results {
		struct {
			uint32_t is_present;
			uint32_t error;
			uint32_t warning;
		} health;
		struct {
			uint32_t error;
			uint32_t warning;
			NavModes can_arm;
			NavModes can_run;
			bool valid;
		} arming_checks;
		int num_events;
		uint32_t event_id_hash;
	};

	explicit Report(failsafe_flags_s &failsafe_flags, hrt_abstime min_reporting_interval = 2'000'000) :
		_min_reporting_interval(min_reporting_interval), _failsafe_flags(failsafe_flags)
	{
		for (Results &r : _results) {
			r = Results{};
			r.arming_checks.can_arm = NavModes::All;
			r.arming_checks.can_run = NavModes::All;
		}
	}

	failsafe_flags_s &failsafeFlags() { return _failsafe_flags; }

	/* Not null only during the reporting pass: checks send their texts through it. */
	orb_advert_t *mavlink_log_pub() { return _mavlink_log_pub; }

	/* The handle for the text that goes with an event a check sends directly, once, when
	 * something happens (GNSS fusion lost, spoofing, the flight-time countdown): such a text
	 * cannot wait for a reporting pass, which would find nothing new to say. */
	orb_advert_t *directLogPub() { return _direct_log_pub; }
	void setDirectLogPub(orb_advert_t *pub) { _direct_log_pub = pub; }

	/* A health failure: level Emergency to Error marks the component's error bit, Warning its
	 * warning bit, any other level neither; then the modes can no longer arm. */
	void healthFailure(NavModes required_modes, HealthComponentIndex component, events::LogLevel level);

	/* The same, with its event (id, levels, the catalogue's message, the event's own arguments
	 * after the reported modes and the component index). */
	template<typename... Args>
	void healthFailure(NavModes required_modes, HealthComponentIndex component, uint32_t event_id,
			   const events::LogLevels &log_levels, const char *message,
			   typename std::common_type<Args>::type... args)
	{
		healthFailure(required_modes, component, log_levels.external);
		addEvent<Args...>(event_id, log_levels, message, reportedModes(required_modes), required_modes, component, args...);
	}

	/* As healthFailure, into the arming-check sets. */
	void armingCheckFailure(NavModes required_modes, HealthComponentIndex component, events::LogLevel level);

	template<typename... Args>
	void armingCheckFailure(NavModes required_modes, HealthComponentIndex component, uint32_t event_id,
				const events::LogLevels &log_levels, const char *message,
				typename std::common_type<Args>::type... args)
	{
		armingCheckFailure(required_modes, component, log_levels.external);
		addEvent<Args...>(event_id, log_levels, message, reportedModes(required_modes), required_modes, component, args...);
	}

	/* Blocks arming only in fail_modes, but names message_modes | fail_modes in the event (all
	 * modes when both are empty). */
	template<typename... Args>
	void armingCheckFailure(NavModesMessageFail modes, HealthComponentIndex component, uint32_t event_id,
				const events::LogLevels &log_levels, const char *message,
				typename std::common_type<Args>::type... args)
	{
		armingCheckFailure(modes.fail_modes, component, log_levels.external);
		addEvent<Args...>(event_id, log_levels, message, reportedModes(modes.message_modes | modes.fail_modes),
				  modes.fail_modes, component, args...);
	}

	/* Blocks arming (running) in the modes. Called by a check right after one of its events, the
	 * modes count as that event's for the operator's list (failedChecks). */
	void clearArmingBits(NavModes modes);
	void clearCanRunBits(NavModes modes);

	void setIsPresent(health_component_t component);
	void setHealth(health_component_t component, bool is_present, bool warning, bool error);

	/* Appends an external component's event (its arguments up to the last non-zero byte) with
	 * the modes already written into its first four argument bytes; false when it did not fit. */
	bool addExternalEvent(const event_s &event, NavModes modes);

	/* True when the current results are valid and nav_state may arm / run. */
	bool canArm(uint8_t nav_state) const;
	bool canRun(uint8_t nav_state) const;

	/* Why nav_state cannot arm (running false) or run (running true), as the operator reads it:
	 * calls told(text) with the catalogue's message of each event of the last evaluation that
	 * blocks it, its arguments filled in ("{1}" and the like), in evaluation order. An external
	 * component's event, whose message only its own catalogue has, is told by its id. The number of
	 * such events. */
	template<typename Told>
	int failedChecks(uint8_t nav_state, bool running, Told told) const
	{
		const NavModes mode = getModeGroup(nav_state);
		int count = 0;

		for (int i = 0; i < _num_event_texts; i++) {
			const EventText &t = _event_texts[i];

			if (((running ? t.blocks_running : t.blocks_arming) & mode) != NavModes::None) {
				char text[kMaxTextLength];
				eventMessage(i, text, sizeof(text));
				told(static_cast<const char *>(text));
				count++;
			}
		}

		return count;
	}

	static constexpr size_t kMaxTextLength = 120;

	/* The current results as a health_report record (timestamp left 0). */
	void getHealthReport(health_report_s &report) const;

	const Results &results() const { return _results[_current_result]; }

	// ---- The evaluation cycle (HealthAndArmingChecks) ----

	/* Switches to the other result slot and clears it. */
	void reset();

	/* A check's turn begins: what it blocks directly counts only for its own events. */
	void beginCheck() { _last_event_text = -1; }

	/* Rewrites the mode requirement masks for the vehicle type. */
	void prepare(uint8_t vehicle_type);

	/* Marks the results valid; whether they differ from the previous evaluation. */
	bool finalize();

	/* Sends a report when forced, or when the results changed and the last report is at least
	 * the minimum interval old (a change within the interval is remembered); whether it did. */
	bool report(bool force);

	/* Sends a report at once when a change was held back by the interval; whether it did. */
	bool reportIfUnreportedDifferences();

	void setMavlinkLogPub(orb_advert_t *pub) { _mavlink_log_pub = pub; }

	/* Events of this evaluation that did not fit the buffer were dropped. */
	bool bufferOverflowed() const { return _buffer_overflowed; }

private:
	static constexpr uint32_t reportedModes(NavModes modes)
	{
		return modes == NavModes::None ? uint32_t(NavModes::All) : uint32_t(modes);
	}

	Results &current() { return _results[_current_result]; }

	/* Reserves an entry of args_size argument bytes, writes its header and returns where the
	 * arguments go; null (and the overflow mark) when it does not fit. */
	uint8_t *addEventToBuffer(uint32_t event_id, const events::LogLevels &log_levels, uint32_t modes,
				  unsigned args_size);

	/* One letter per argument type, for filling the arguments into a message: b/B, h/H, i/I, l/L
	 * signed/unsigned of 8, 16, 32, 64 bits (an enumeration by its underlying type), f float. */
	template<typename T>
	static constexpr char argumentType()
	{
		if constexpr (std::is_floating_point<T>::value) {
			return 'f';

		} else {
			using U = typename std::conditional<std::is_enum<T>::value, std::underlying_type<T>, std::common_type<T>>::type::type;
			constexpr bool s = std::is_signed<U>::value;
			return sizeof(U) == 1 ? (s ? 'b' : 'B') : sizeof(U) == 2 ? (s ? 'h' : 'H') : sizeof(U) == 4 ? (s ? 'i' : 'I') :
			       (s ? 'l' : 'L');
		}
	}

	template<typename... Args>
	struct ArgumentTypes {
		static constexpr char value[] = {argumentType<Args>()..., '\0'};
	};

	template<typename... Args>
	void addEvent(uint32_t event_id, const events::LogLevels &log_levels, const char *message, uint32_t modes,
		      NavModes blocked_modes, HealthComponentIndex component, Args... args)
	{
		constexpr unsigned args_size = sizeof(uint32_t) + sizeof(uint8_t) + (0 + ... + sizeof(Args));
		static_assert(args_size <= sizeof(event_s::arguments), "the arguments of an event fit 25 bytes");
		uint8_t *out = addEventToBuffer(event_id, log_levels, modes, args_size);

		if (out != nullptr) {
			events::detail::pack(out, modes, component.index, args...);
			// The ground station reads the message from the catalogue; the operator's list of
			// failed checks (failedChecks) from here.
			addEventText(message, ArgumentTypes<Args...>::value, blocked_modes);
		}
	}

	/* The message, argument types and blocked modes of the event just added. */
	void addEventText(const char *message, const char *argument_types, NavModes blocked_modes);

	/* Event i's message with its arguments filled in. */
	void eventMessage(int i, char *text, size_t size) const;

	void sendReport();

	const hrt_abstime _min_reporting_interval;

	uint8_t _event_buffer[kEventBufferSize];
	int _next_buffer_idx{0};
	bool _buffer_overflowed{false};
	bool _already_reported{false};
	bool _had_unreported_difference{false};
	bool _results_changed{false};
	hrt_abstime _last_report{0};

	Results _results[2];
	int _current_result{0};

	/* What the operator's list needs of each buffered event besides its bytes. */
	struct EventText {
		const char *message;        // the catalogue's; null for an external component's event
		const char *argument_types; // argumentType letters of its own arguments
		NavModes blocks_arming;
		NavModes blocks_running;
	};

	// The smallest entry is a header, the modes and the component index.
	static constexpr int kMaxEvents = kEventBufferSize / (kEventHeaderSize + 5);

	EventText _event_texts[kMaxEvents] {};
	int _num_event_texts{0};
	int _last_event_text{-1}; // of the check whose turn it is

	failsafe_flags_s &_failsafe_flags;
	orb_advert_t *_mavlink_log_pub{nullptr};
	orb_advert_t *_direct_log_pub{nullptr};
};

/* One check: reads its topics and parameters and writes its verdicts into the report. It is a
 * parameter holder of its own (no parent): HealthAndArmingChecks refreshes it. */
class HealthAndArmingCheckBase : public ModuleParams
{
public:
	HealthAndArmingCheckBase() : ModuleParams(nullptr) {}
	~HealthAndArmingCheckBase() override = default;

	virtual void checkAndReport(const Context &context, Report &reporter) = 0;
};
