/*
 * Numbered operator events on the topic event.
 *
 * An event id is the component in the top 8 bits and a 24-bit key: component 0 is the common
 * namespace ("common", fixed keys such as the calibration protocol's), component 1 this system's
 * own ("vyr"), whose keys are the low 24 bits of the 32-bit FNV-1a hash of the event's name, so
 * call sites carry the complete id as a constant: events::ID("arming_denied").
 * The texts and arguments of the ids are described by the event catalogue that the ground
 * stations read (/etc/extras/all_events.json.xz); the firmware sends only the id, the levels and
 * the packed arguments.
 *
 * Sending an event
 * ----------------
 * Every event is sent with the typed send below, written out at the call so that the build can
 * read it from the source and put the event into the catalogue (Tools/events); nothing else
 * lists events:
 *
 *     / * EVENT
 *      * @group health
 *      * @arg1 instance
 *      * An accelerometer reported clipping: the vehicle is not safe to fly.
 *      * /
 *     events::send<uint8_t>(events::ID("vehicle_imu_accel_clipping"), events::LogLevel::Critical,
 *                           "Accel {1} clipping, not safe to fly!", instance);
 *
 * - the id is events::ID("name") (this system's component; the name in lower case, digits and
 *   '_') or events::CommonID(key, "name") for an event of the common namespace;
 * - the levels are one LogLevel for both, or {external, internal};
 * - the message is a string literal; {1}, {2} ... stand for the arguments;
 * - the argument types are given as template arguments, in the order of the arguments: integer
 *   types of 8 to 64 bits, float, or an enumeration declared for the catalogue (below); they are
 *   packed little-endian, 25 bytes at most;
 * - an optional comment just before the call, starting with EVENT, gives the description, the
 *   group (@group default, arming_check, health or calibration) and argument names (@argN).
 *
 * An enumeration used as an argument is declared with a comment line just before it:
 *
 *     // EVENT ENUM: the kind of sensor            (or "EVENT ENUM bitfield:", "EVENT ENUM common:")
 *     enum class sensor_type_t : uint8_t {
 *             accel = 0, // accelerometer
 *             ...
 *     };
 *
 * with an explicit value for every entry and the description of an entry in a comment behind it.
 */
#pragma once

#include <vEDO/topics/event.h>

#include <stdint.h>
#include <string.h>
#include <type_traits>

/* The SHA-256 of the event catalogue file as the build wrote it, 64 hexadecimal digits (written
 * by the build); logs carry it next to the catalogue. */
extern const char events_catalogue_sha256[];

namespace events
{

/* Levels of event_s::log_levels (external level in bits 0-3, internal level in bits 4-7). */
enum class LogLevel : uint8_t {
	Emergency = 0,
	Alert = 1,
	Critical = 2,
	Error = 3,
	Warning = 4,
	Notice = 5,
	Info = 6,
	Debug = 7,
	Protocol = 8,
	Disabled = 9,
};

/* Components (the top 8 bits of an id). */
enum class Component : uint8_t {
	common = 0,
	vyr = 1,
};

namespace util
{

/* 32-bit FNV-1a hash of a zero-terminated text. */
constexpr uint32_t hash_32_fnv1a_const(const char *str, uint32_t hash = 0x811c9dc5u)
{
	return (*str == '\0') ? hash : hash_32_fnv1a_const(str + 1, (hash ^ static_cast<uint8_t>(*str)) * 0x01000193u);
}

} // namespace util

/* The id of a key in a component: component << 24 | the low 24 bits of key. */
constexpr uint32_t make_id(Component component, uint32_t key)
{
	return (static_cast<uint32_t>(component) << 24) | (key & 0xffffffu);
}

/* The id of one of this system's events, from its name. */
constexpr uint32_t ID(const char *name)
{
	return make_id(Component::vyr, util::hash_32_fnv1a_const(name));
}

/* The id of an event of the common namespace: its fixed key; the name is for the catalogue. */
constexpr uint32_t CommonID(uint32_t key, const char *name)
{
	return (void)name, make_id(Component::common, key);
}

/* The log_levels byte of an event. */
constexpr uint8_t log_levels(LogLevel external, LogLevel internal)
{
	return static_cast<uint8_t>((static_cast<uint8_t>(external) & 0xf) | ((static_cast<uint8_t>(internal) & 0xf) << 4));
}

/*
 * Publishes the event: sets its timestamp to now and its event_sequence to the next number of
 * the global 16-bit sequence (which wraps; the first event carries 65526), advertising the topic
 * on first use. The sequence and the shared publication are guarded by publish_event_mutex, so
 * events of all threads are numbered in the order they are published. A failed publication is
 * ignored. Task context only.
 */
void send(event_s &event);

/* The levels of an event: one for both, or the external and the internal one. */
struct LogLevels {
	constexpr LogLevels(LogLevel level) : external(level), internal(level) {}
	constexpr LogLevels(LogLevel external_level, LogLevel internal_level) :
		external(external_level), internal(internal_level) {}

	LogLevel external;
	LogLevel internal;
};

namespace detail
{

inline void pack(uint8_t *out) {}

template<typename T, typename... Rest>
inline void pack(uint8_t *out, T value, Rest... rest)
{
	static_assert((std::is_integral<T>::value && !std::is_same<T, bool>::value) || std::is_floating_point<T>::value
		      || std::is_enum<T>::value, "event arguments are integers, floats or enumerations");
	memcpy(out, &value, sizeof(T)); // both the board and the host are little-endian
	pack(out + sizeof(T), rest...);
}

} // namespace detail

/*
 * Sends an event of the catalogue (see the top of this file): id, levels, the catalogue's
 * message (read by the build, not sent) and the arguments, packed in order.
 */
template<typename... Args>
inline void send(uint32_t id, const LogLevels &levels, const char *message, typename std::common_type<Args>::type... args)
{
	static_assert((sizeof(Args) + ... + 0) <= sizeof(event_s::arguments), "the arguments of an event fit 25 bytes");
	(void)message;
	event_s event{};
	event.id = id;
	event.log_levels = log_levels(levels.external, levels.internal);
	if constexpr (sizeof...(Args) > 0) {
		detail::pack<Args...>(event.arguments, args...);
	}

	send(event);
}

} // namespace events
