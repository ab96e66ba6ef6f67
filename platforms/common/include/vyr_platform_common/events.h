/*
 * Numbered operator events on the topic event.
 *
 * An event id is the component in the top 8 bits and a 24-bit key: component 0 is the common
 * namespace ("common", fixed keys such as the calibration protocol's), component 1 this system's
 * own ("vyr"), whose keys are the low 24 bits of the 32-bit FNV-1a hash of the event's name, so
 * call sites carry the complete id as a constant: events::ID("arming_denied").
 * The texts, arguments and levels of the ids are described by the event catalogue that the
 * ground stations read; the firmware sends only the id, the levels and the packed arguments.
 */
#pragma once

#include <vEDO/topics/event.h>

#include <stdint.h>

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

} // namespace events
