/*
 * NavigatorMode: the base of every automatic navigation mode the navigator owns. The navigator
 * calls run(active) on every mode in every cycle; the base turns the sequence of calls into
 * activation, periodic and deactivation events. Navigator task only.
 */
#pragma once

#include <stdint.h>

class Navigator;

class NavigatorMode
{
public:
	NavigatorMode(Navigator *navigator, uint8_t navigator_state_id);
	virtual ~NavigatorMode() = default;

	NavigatorMode(const NavigatorMode &) = delete;
	NavigatorMode &operator=(const NavigatorMode &) = delete;

	/* Once per cycle: active now and not before: on_activation(); active now and before:
	 * on_active() then updateFailsafeChecks(); active before only: on_inactivation(); neither:
	 * on_inactive(). */
	void run(bool active);

	virtual void initialize() = 0;
	virtual void on_inactive() {}
	/* Marks the navigator's output current setpoint invalid. */
	virtual void on_activation();
	virtual void on_inactivation() {}
	virtual void on_active() {}
	virtual void updateFailsafeChecks() {}

	/* The navigation state this mode serves (reported in navigator_status). */
	uint8_t getNavigatorStateId() const { return _navigator_state_id; }
	bool isActive() const { return _active; }

protected:
	Navigator *_navigator{nullptr};
	bool _active{false};
	uint8_t _navigator_state_id{0};
};
