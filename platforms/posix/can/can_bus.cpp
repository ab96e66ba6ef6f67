/*
 * Simulates a CAN bus frame by frame in microsecond time: controllers offer frames, the lowest
 * arbitration key wins, and the outcome and end of an attempt are fixed when it starts.
 * run_until() plays attempt ends and controller events in time order, called from the pump or from
 * methods that look at or change the bus. Controller keeps the error counters and bus-off state
 * that result. The bus lock covers this state, while service() calls run outside it. Repeated
 * unacknowledged attempts are counted in bulk when someone looks.
 */
#include "can_bus.hpp"

#include <vyr/clock.h>

#include <errno.h>

namespace vyr
{
namespace can
{
namespace
{
// Bits of an error flag, its delimiter and the interframe space after a broken frame.
constexpr unsigned kErrorFrameBits = 6 + 8 + 3;
// An error-passive sender waits this many bits more before it sends again.
constexpr unsigned kSuspendBits = 8;
constexpr unsigned kIdleBitsToJoin = 11;
// 1419 bit times, so 2838 us at 500 kbit/s, between start_recovery() and the end of bus-off.
constexpr unsigned kRecoveryBits = 129 * 11;
// Counters saturate long before this many counted attempts.
constexpr uint64_t kMaxCountedRepeats = 512;

thread_local bool t_servicing = false;

// The fields are packed in the order sent, so the lower number wins as the dominant bit does on
// the wire. Standard id 0x100 gives 0x20000000 as a data frame and 0x20100000 as a remote one; an
// extended frame with the same base id starts at 0x20180000 and loses to both.
uint64_t arbitration_key(const BusFrame &f)
{
	if (!f.extended) {
		// Base id, RTR, IDE (dominant): after them the standard frame has won or lost.
		return (uint64_t(f.id & 0x7ffu) << 21) | (uint64_t(f.remote) << 20);
	}

	const uint64_t base = (f.id >> 18) & 0x7ffu;
	return (base << 21) | (1ull << 20) /* SRR */ | (1ull << 19) /* IDE */ | (uint64_t(f.id & 0x3ffffu) << 1) |
	       uint64_t(f.remote);
}

// Bit rates closer than 0.5 % understand each other.
bool same_rate(uint32_t a, uint32_t b)
{
	// 500000 and 497500 still match: 2500 * 200 equals 500000. A rate of 0 matches nothing.
	const uint64_t hi = a > b ? a : b;
	const uint64_t lo = a > b ? b : a;
	return lo > 0 && (hi - lo) * 200 <= hi;
}
} // namespace

bool BusFrame::wins_over(const BusFrame &other) const
{
	return arbitration_key(*this) < arbitration_key(other);
}

// Length without stuff bits, interframe space included: 111 for a standard frame of 8 bytes, 131
// for an extended one. A dlc above 8 still means 8 bytes.
unsigned BusFrame::bits() const
{
	const unsigned data = remote ? 0 : 8u * (dlc > 8 ? 8 : dlc);
	return (extended ? 67u : 47u) + data;
}

// Controller

Controller::Controller(const char *name, bool board) : _name(name), _board(board)
{
}

Controller::~Controller()
{
	if (_bus != nullptr) {
		_bus->detach(*this);
	}
}

// Only coming online or changing the rate starts the 11-bit wait anew (22 us at 500 kbit/s);
// repeating the call with the same rate changes nothing. Bus-off is left as it is.
void Controller::set_online(bool online, uint32_t bitrate, uint64_t now_us)
{
	if (online && bitrate > 0) {
		if (!_online || bitrate != _bitrate) {
			_active_from_us = now_us + Bus::bit_time_us(kIdleBitsToJoin, bitrate);
			_activation_pending = true;
		}

		_online = true;
		_bitrate = bitrate;

	} else {
		_online = false;
		_activation_pending = false;
	}
}

void Controller::start_recovery(uint64_t now_us)
{
	if (_bus_off && _recovery_end_us == UINT64_MAX && _bitrate > 0) {
		_recovery_end_us = now_us + Bus::bit_time_us(kRecoveryBits, _bitrate);
	}
}

void Controller::force_bus_off(uint64_t now_us)
{
	if (_bus_off) {
		return;
	}

	_tec = 256;
	_bus_off = true;
	// Must be set before start_recovery(), which does nothing unless the end is still UINT64_MAX.
	// Without auto recovery the controller stays off until that method is called or the protocol
	// is reset.
	_recovery_end_us = UINT64_MAX;

	if (auto_recovery()) {
		start_recovery(now_us);
	}

	update_state_flags();
}

void Controller::reset_protocol()
{
	_online = false;
	_activation_pending = false;
	_active_from_us = 0;
	_tec = 0;
	_rec = 0;
	_bus_off = false;
	_recovery_end_us = UINT64_MAX;
	_warning = false;
	_passive = false;
	_reported_bus_off = false;
}

// The pending flag makes next_event_locked() return 0, so the pump sees work due at once and then
// calls service() without the bus lock.
void Controller::request_service()
{
	_service_requested = true;

	if (_bus != nullptr) {
		_bus->_service_pending = true;
	}
}

void Controller::count_tx_error(bool ack_error, uint64_t now_us)
{
	// An error-passive sender that only missed the acknowledgement keeps its count: alone on a
	// bus, a node must not talk itself off it.
	if (ack_error && error_passive()) {
		return;
	}

	_tec = uint16_t(_tec + 8);
	error_counted(ack_error);

	if (_tec > 255) {
		force_bus_off(now_us);
		return;
	}

	update_state_flags();
}

void Controller::count_rx_error(bool ack_error)
{
	if (_rec < 128) {
		_rec++;
		error_counted(ack_error);
		update_state_flags();
	}
}

void Controller::count_tx_success()
{
	if (_tec > 0) {
		_tec--;
		update_state_flags();
	}
}

void Controller::count_rx_success()
{
	if (_rec > 127) {
		_rec = 120;
		update_state_flags();

	} else if (_rec > 0) {
		_rec--;
		update_state_flags();
	}
}

bool Controller::active(uint64_t now_us, BusFault fault) const
{
	// A stop fault silences the controllers that are not the board's; the board's own go on.
	return _online && !_bus_off && now_us >= _active_from_us && !(fault == BusFault::stop && !_board);
}

uint64_t Controller::next_event_us() const
{
	uint64_t t = _bus_off ? _recovery_end_us : UINT64_MAX;

	if (_activation_pending && _active_from_us < t) {
		t = _active_from_us;
	}

	return t;
}

void Controller::run_event(uint64_t now_us)
{
	if (_bus_off && now_us >= _recovery_end_us) {
		_bus_off = false;
		_tec = 0;
		_rec = 0;
		_recovery_end_us = UINT64_MAX;
		update_state_flags();
	}

	// Only the pending mark is cleared, since active() goes by _active_from_us. Left set, it would
	// make next_event_us() return the same past time again and run_until() would not end.
	if (_activation_pending && now_us >= _active_from_us) {
		_activation_pending = false;
	}
}

void Controller::update_state_flags()
{
	const bool warning = error_warning();
	const bool passive = error_passive();

	if (warning != _warning || passive != _passive || _bus_off != _reported_bus_off) {
		_warning = warning;
		_passive = passive;
		_reported_bus_off = _bus_off;
		state_changed();
	}
}

// Bus

Bus::Bus(const char *name) : _name(name), _pump({pump_next_event, pump_fire, this, "can_bus"})
{
	pthread_mutex_init(&_lock, nullptr);
	pthread_cond_init(&_service_done, nullptr);
}

Bus::~Bus()
{
	// The pump goes first, because its callbacks use the lock and the controllers. Clearing _bus
	// then keeps a controller that outlives the bus from calling detach() on it.
	_pump.stop();

	for (Controller *&c : _controllers) {
		if (c != nullptr) {
			c->_bus = nullptr;
			c = nullptr;
		}
	}

	pthread_cond_destroy(&_service_done);
	pthread_mutex_destroy(&_lock);
}

// Rounds up: 11 bits at 800 kbit/s are 13.75 us and give 14. For rate 0 the result is far off yet
// small enough to add to a clock time without overflow.
uint64_t Bus::bit_time_us(unsigned bits, uint32_t bitrate)
{
	if (bitrate == 0) {
		return UINT64_MAX / 4;
	}

	return (uint64_t(bits) * 1000000ull + bitrate - 1) / bitrate;
}

int Bus::attach(Controller &controller)
{
	{
		Lock lock(*this);

		if (controller._bus != nullptr) {
			return -EEXIST;
		}

		Controller **free_slot = nullptr;

		for (Controller *&c : _controllers) {
			if (c == nullptr) {
				free_slot = &c;
				break;
			}
		}

		if (free_slot == nullptr) {
			return -ENOSPC;
		}

		*free_slot = &controller;
		controller._bus = this;
		touch(now_locked());
	}

	// Outside the bus lock: the test clock takes its source lock before asking the bus.
	_pump.start();
	_pump.kick();
	return 0;
}

void Bus::detach(Controller &controller)
{
	Lock lock(*this);

	// A service call may be running on another thread: let it end before the controller goes.
	while (_in_service > 0 && !t_servicing) {
		pthread_cond_wait(&_service_done, &_lock);
	}

	const int slot = slot_of(&controller);

	if (slot < 0) {
		return;
	}

	const uint64_t now = now_locked();
	run_until(now);
	abandon_attempt(controller, now);

	// Another controller may take the slot before the frame on the wire ends; with these bits left
	// set it would receive a frame it was not there for.
	_listeners &= ~(1u << slot);
	_deaf &= ~(1u << slot);
	_controllers[slot] = nullptr;
	controller._bus = nullptr;
	controller._service_requested = false;
	touch(now);
}

int Bus::slot_of(const Controller *c) const
{
	for (unsigned i = 0; i < kMaxControllers; i++) {
		if (_controllers[i] == c) {
			return int(i);
		}
	}

	return -1;
}

void Bus::set_fault(BusFault fault)
{
	Lock lock(*this);
	const uint64_t now = now_locked();
	// Time up to now is settled under the old fault. An attempt already on the wire keeps its
	// outcome, since arbitrate() fixed it at the start.
	catch_up(now);
	_fault = fault;
	touch(now);
}

BusFault Bus::fault()
{
	Lock lock(*this);
	return _fault;
}

void Bus::bus_off_board()
{
	Lock lock(*this);
	const uint64_t now = now_locked();
	catch_up(now);

	for (Controller *c : _controllers) {
		if (c != nullptr && c->_board) {
			c->force_bus_off(now);
		}
	}

	touch(now);
}

uint32_t Bus::frames_on_wire()
{
	Lock lock(*this);
	catch_up(now_locked());
	return _frames_ok;
}

uint64_t Bus::bus_time(uint64_t now_us)
{
	// The platform clock can go back (a test switching clocks): the bus then waits for it.
	if (now_us < _latest_us) {
		return _latest_us;
	}

	_latest_us = now_us;
	return now_us;
}

// Brings the bus up to date but leaves a running series open, unlike touch(), which also ends the
// series and arbitrates when idle because something has changed.
void Bus::catch_up(uint64_t now_us)
{
	now_us = bus_time(now_us);
	run_until(now_us);

	if (_repeating) {
		settle_repeats(now_us);
	}

	_pump.kick_if_before(next_event_locked());
}

void Bus::touch(uint64_t now_us)
{
	now_us = bus_time(now_us);
	run_until(now_us);

	if (_repeating) {
		settle_repeats(now_us);
		end_repeats();
	}

	if (!_busy) {
		arbitrate(now_us);
	}

	_pump.kick_if_before(next_event_locked());
}

uint64_t Bus::next_event_locked()
{
	if (_service_pending) {
		return 0;
	}

	// A repeating series has no end to wait for, so the pump is not woken for each failed attempt.
	uint64_t t = (_busy && !_repeating) ? _attempt_end_us : UINT64_MAX;

	for (const Controller *c : _controllers) {
		if (c != nullptr) {
			const uint64_t e = c->next_event_us();
			t = e < t ? e : t;
		}
	}

	return t;
}

void Bus::run_until(uint64_t now_us)
{
	for (;;) {
		const uint64_t t_attempt = (_busy && !_repeating) ? _attempt_end_us : UINT64_MAX;
		Controller *next = nullptr;
		uint64_t t_event = UINT64_MAX;

		for (Controller *c : _controllers) {
			if (c != nullptr) {
				const uint64_t e = c->next_event_us();

				if (e < t_event) {
					t_event = e;
					next = c;
				}
			}
		}

		// On a tie the attempt ends before the controller event runs. Both are handled at their
		// own time, not at now_us, so a late call does not shift the bus timing.
		if (t_attempt <= t_event) {
			if (t_attempt > now_us) {
				return;
			}

			finish_attempt();
			arbitrate(t_attempt);
			continue;
		}

		if (t_event > now_us) {
			return;
		}

		if (_repeating) {
			// A controller recovering or joining may acknowledge the frame resent.
			settle_repeats(t_event);
			end_repeats();
		}

		next->run_event(t_event);

		if (!_busy) {
			arbitrate(t_event);
		}
	}
}

void Bus::arbitrate(uint64_t now_us)
{
	if (now_us < _idle_since_us) {
		now_us = _idle_since_us;
	}

	Controller *best = nullptr;
	BusFrame best_frame;

	for (Controller *c : _controllers) {
		BusFrame f;

		if (c != nullptr && c->active(now_us, _fault) && c->offer(f)) {
			if (best == nullptr || f.wins_over(best_frame)) {
				best = c;
				best_frame = f;
			}
		}
	}

	if (best == nullptr) {
		return;
	}

	uint32_t listeners = 0;
	uint32_t deaf = 0;

	for (unsigned i = 0; i < kMaxControllers; i++) {
		Controller *c = _controllers[i];

		if (c != nullptr && c != best && c->active(now_us, _fault)) {
			if (same_rate(c->_bitrate, best->_bitrate)) {
				listeners |= 1u << i;

			} else {
				deaf |= 1u << i;
			}
		}
	}

	Outcome outcome = Outcome::acknowledged;
	// A standard frame of 8 bytes takes 111 bits when acknowledged, 117 when nobody listens (111 -
	// 11 + 17), 125 if its sender is also error-passive, and 30 under a garbage fault.
	unsigned bits = best_frame.bits();

	if (_fault == BusFault::garbage) {
		outcome = Outcome::protocol_error;
		bits = (best_frame.extended ? 33u : 13u) + kErrorFrameBits;

	} else if (listeners == 0) {
		outcome = Outcome::ack_error;
		// Up to the acknowledgement slot, then the error frame.
		bits = best_frame.bits() - 11 + kErrorFrameBits;
	}

	if (outcome != Outcome::acknowledged && best->error_passive()) {
		bits += kSuspendBits;
	}

	// The first missed acknowledgement runs as a normal attempt; the second in a row from the same
	// sender opens a series. The sender is compared, not the frame.
	const bool again = outcome == Outcome::ack_error && _last_failed_ack && _last_sender == best;
	_busy = true;
	_sender = best;
	_frame = best_frame;
	_outcome = outcome;
	_listeners = listeners;
	_deaf = deaf;
	_attempt_end_us = now_us + bit_time_us(bits, best->_bitrate);

	if (again) {
		// The same frame unacknowledged again: count the series when looked at.
		_repeating = true;
		_repeat_from_us = now_us;
		_repeat_period_us = _attempt_end_us - now_us;
	}
}

void Bus::apply_failure(uint64_t now_us)
{
	Controller *sender = _sender;

	for (unsigned i = 0; i < kMaxControllers; i++) {
		Controller *c = _controllers[i];

		if (c != nullptr && ((_deaf | (_outcome == Outcome::protocol_error ? _listeners : 0)) & (1u << i))) {
			c->count_rx_error(false);
		}
	}

	if (sender != nullptr) {
		sender->count_tx_error(_outcome == Outcome::ack_error, now_us);
		sender->transmit_failed(now_us);
	}
}

void Bus::finish_attempt()
{
	const uint64_t t = _attempt_end_us;
	_busy = false;
	_idle_since_us = t;
	Controller *sender = _sender;

	if (_outcome == Outcome::acknowledged) {
		_frames_ok++;
		_last_failed_ack = false;

		for (unsigned i = 0; i < kMaxControllers; i++) {
			Controller *c = _controllers[i];

			if (c == nullptr) {
				continue;
			}

			if ((_listeners & (1u << i)) && c->_online) {
				c->count_rx_success();
				c->received(_frame, t);

			} else if (_deaf & (1u << i)) {
				c->count_rx_error(false);
			}
		}

		if (sender != nullptr) {
			sender->count_tx_success();
			sender->transmitted(t);
		}

	} else {
		apply_failure(t);
		_last_failed_ack = _outcome == Outcome::ack_error;
		_last_sender = sender;
	}

	_sender = nullptr;
}

void Bus::settle_repeats(uint64_t now_us)
{
	if (now_us <= _repeat_from_us || _repeat_period_us == 0) {
		return;
	}

	// With _repeat_from_us 1000, a period of 234 and now 1600, n is 2: failures are applied at
	// 1234 and 1468, and 1468 becomes the start of the attempt under way.
	const uint64_t n = (now_us - _repeat_from_us) / _repeat_period_us;

	for (uint64_t i = 0; i < n && i < kMaxCountedRepeats; i++) {
		apply_failure(_repeat_from_us + (i + 1) * _repeat_period_us);
	}

	_repeat_from_us += n * _repeat_period_us;
}

void Bus::abandon_attempt(Controller &controller, uint64_t now_us)
{
	if (_repeating) {
		settle_repeats(now_us);
		end_repeats();
	}

	if (_busy && _sender == &controller) {
		// Gone in the middle of its frame: the wire is free again.
		_busy = false;
		_sender = nullptr;
		_idle_since_us = now_us;
	}

	if (_last_sender == &controller) {
		_last_sender = nullptr;
	}
}

void Bus::end_repeats()
{
	// The attempt on the wire now ends the series; what changed counts from its end.
	_repeating = false;
	// In the example of settle_repeats() the open attempt ends at 1468 + 234 = 1702 and is then
	// finished like any other.
	_attempt_end_us = _repeat_from_us + _repeat_period_us;
}

uint64_t Bus::pump_next_event(void *ctx)
{
	Bus *bus = static_cast<Bus *>(ctx);
	Lock lock(*bus);
	return bus->next_event_locked();
}

void Bus::pump_fire(void *ctx, uint64_t now_us)
{
	Bus *bus = static_cast<Bus *>(ctx);
	Controller *todo[kMaxControllers];
	unsigned n = 0;

	{
		Lock lock(*bus);
		now_us = bus->bus_time(now_us);
		bus->run_until(now_us);

		if (bus->_repeating) {
			bus->settle_repeats(now_us);
		}

		if (!bus->_service_pending) {
			return;
		}

		bus->_service_pending = false;

		for (Controller *c : bus->_controllers) {
			if (c != nullptr && c->_service_requested) {
				c->_service_requested = false;
				todo[n++] = c;
			}
		}

		// Raised under the same lock that collected the list, so detach() on another thread cannot
		// slip in between and let a listed controller go before its service() call.
		bus->_in_service++;
	}

	t_servicing = true;

	for (unsigned i = 0; i < n; i++) {
		todo[i]->service();
	}

	t_servicing = false;
	Lock lock(*bus);
	bus->_in_service--;
	pthread_cond_broadcast(&bus->_service_done);
}

} // namespace can
} // namespace vyr
