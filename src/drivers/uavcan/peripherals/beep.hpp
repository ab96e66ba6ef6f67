/*
 * Beeps on CAN buzzers: every tune_control request is played through Tunes (quarter notes,
 * octave 4, tempo 120 by default), and each note goes out as a
 * uavcan.equipment.indication.BeepCommand (frequency in Hz, duration in s) when it is due, its
 * silence kept before the next one. Runs every 10 ms on a library timer, in the node's cycle under
 * the node lock. With the buzzer's circuit breaker (CBRK_BUZZER) engaged, nothing is started.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/tunes/tunes.h>
#include <lib/uavcan/publisher.hpp>
#include <lib/uavcan/scheduler.hpp>
#include <uavcan/equipment/indication/BeepCommand.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/tune_control.h>

#include <stdint.h>

class UavcanBeepController
{
public:
	static constexpr unsigned MAX_RATE_HZ = 100;

	explicit UavcanBeepController(uavcan::NodeCore &node);

	/* Starts the timer unless the buzzer's circuit breaker is engaged; 0. */
	int init();

	bool running() const { return _timer.isRunning(); }

private:
	void periodic_update(const uavcan::TimerEvent &event);

	vEDO::Subscription _tune_control_sub{ORB_ID(tune_control)};
	uavcan::Publisher<uavcan::equipment::indication::BeepCommand> _beep_pub;
	uavcan::Timer _timer;
	hrt_abstime _interval_timestamp{0};
	tune_control_s _tune{};
	Tunes _tunes{4, Tunes::NoteMode::NORMAL, 4, 120};
	unsigned _silence_length{0};
	unsigned _frequency{0};
	unsigned _duration{0};
};
