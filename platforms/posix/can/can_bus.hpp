/*
 * The host's CAN bus: controllers attached in-process (the processor's FDCAN1 model, test nodes
 * of the DroneCAN library, the serial-line adapter endpoint) share one wire on the platform clock.
 *
 * Wire rules kept as on a real bus:
 * - When the wire is free, every active controller offers its next frame and the one with the
 *   winning identifier (lowest, standard before extended, data before remote) sends it. A frame
 *   takes its length in bits at the sender's bit rate (stuff bits not counted), plus 3 bits of
 *   interframe space.
 * - A frame is acknowledged only when another active controller at the same bit rate listens;
 *   then every such controller receives it. Alone on the bus (or among controllers at other
 *   rates), the sender gets an acknowledgement error and sends again, for ever, until its frame
 *   is withdrawn. Controllers at another bit rate see every frame as an error.
 * - Fault confinement: a failed transmission adds 8 to the sender's transmit error counter
 *   (except an acknowledgement error while error passive), a receive error adds 1 to the receive
 *   error counter; a success takes 1 off. Warning from 96, passive from 128, bus-off above 255.
 *   A controller leaves bus-off after 129 x 11 bit times of recovery (the FDCAN1 model only once
 *   its driver cleared INIT; the others on their own), with both counters at 0. A controller that
 *   comes online listens for 11 bit times before it takes part.
 * - Faults of the whole bus (`hostsim fault can 0 ...`): stop (the controllers off the board
 *   neither send nor acknowledge nor receive), garbage (every frame on the wire breaks with a
 *   protocol error), and one bus-off event of the board's controllers.
 *
 * An unacknowledged frame resent again and again is not run as one event per attempt: the bus
 * counts the attempts when someone looks (a register read, a send, a timer) and ends the series
 * at the first change, at the end of the attempt on the wire. What a controller sees is the same.
 *
 * Threads: all state is guarded by the bus lock. Controllers' hooks run with it held and only
 * change state; what must run outside (interrupt handlers, wake-ups) goes into service(), which
 * the bus calls from its ModelPump (the bus thread on the real clock, the test clock's advances
 * otherwise) with the lock released.
 */
#pragma once

#include <vyr/clock.h>
#include <vyr/model_pump.h>

#include <pthread.h>
#include <stdint.h>

namespace vyr
{
namespace can
{

struct BusFrame {
	uint32_t id{0};        // 11 or 29 bits
	bool extended{false};
	bool remote{false};
	uint8_t dlc{0};        // 0..8
	uint8_t data[8] {};

	/* True when this frame wins arbitration against other. */
	bool wins_over(const BusFrame &other) const;
	/* Bits on the wire, end of frame and interframe space included, stuff bits not. */
	unsigned bits() const;
};

enum class BusFault : uint8_t {
	none,
	stop,
	garbage,
};

class Bus;

/* One node's protocol engine on the bus: error counters, state, bit rate, participation. */
class Controller
{
public:
	/* board: part of the flight controller (faults that hit the peripherals spare it). */
	Controller(const char *name, bool board);
	virtual ~Controller();

	Controller(const Controller &) = delete;
	Controller &operator=(const Controller &) = delete;

	const char *name() const { return _name; }
	Bus *bus() const { return _bus; }

	/* Counters and state (bus lock held, or for a test after the bus is quiet). */
	unsigned tec() const { return _tec; }
	unsigned rec() const { return _rec; }
	bool bus_off() const { return _bus_off; }
	bool error_passive() const { return _tec >= 128 || _rec >= 128; }
	bool error_warning() const { return _tec >= 96 || _rec >= 96; }
	uint32_t bitrate() const { return _bitrate; }

protected:
	friend class Bus;

	/* Bus lock held for all of these. */

	/* Joins (true) or leaves the wire at bitrate; joining listens for 11 bit times first. A
	 * controller in bus-off does not join before its recovery ended. */
	void set_online(bool online, uint32_t bitrate, uint64_t now_us);
	bool online() const { return _online; }

	/* Starts the recovery of a controller in bus-off (now or once it is online). */
	void start_recovery(uint64_t now_us);
	/* Forces bus-off (one event, as after a run of failed transmissions). */
	void force_bus_off(uint64_t now_us);
	/* Power-on state: off the wire, counters 0, not in bus-off. */
	void reset_protocol();

	/* The frame this controller would send now; false for none. */
	virtual bool offer(BusFrame &frame) = 0;
	/* The offered frame was acknowledged. */
	virtual void transmitted(uint64_t now_us) = 0;
	/* The offered frame failed (the counters are already updated); it is offered again. */
	virtual void transmit_failed(uint64_t now_us) { (void)now_us; }
	/* A frame from another controller at the same bit rate. */
	virtual void received(const BusFrame &frame, uint64_t now_us) = 0;
	/* A protocol error raised one of the error counters (an acknowledgement error of this
	 * controller's own frame, or another error). */
	virtual void error_counted(bool ack_error) { (void)ack_error; }
	/* Warning, passive or bus-off state changed (entering or leaving). */
	virtual void state_changed() {}
	/* Whether this controller goes out of bus-off by itself (else start_recovery is needed). */
	virtual bool auto_recovery() const { return true; }

	/* Asks the bus to call service() from its pump, lock released. */
	void request_service();
	/* Work outside the bus lock (interrupt handlers, wake-ups). */
	virtual void service() {}

private:
	void count_tx_error(bool ack_error, uint64_t now_us);
	void count_rx_error(bool ack_error);
	void count_tx_success();
	void count_rx_success();
	bool active(uint64_t now_us, BusFault fault) const;
	uint64_t next_event_us() const;
	void run_event(uint64_t now_us);
	void update_state_flags();

	const char *const _name;
	const bool _board;
	Bus *_bus{nullptr};
	uint32_t _bitrate{0};
	bool _online{false};
	bool _activation_pending{false};
	uint64_t _active_from_us{0};      // end of the 11 idle bits after joining
	uint16_t _tec{0};
	uint16_t _rec{0};
	bool _bus_off{false};
	uint64_t _recovery_end_us{UINT64_MAX};
	bool _warning{false};
	bool _passive{false};
	bool _reported_bus_off{false};
	bool _service_requested{false};
};

class Bus
{
public:
	static constexpr unsigned kMaxControllers = 16;

	explicit Bus(const char *name);
	~Bus();

	Bus(const Bus &) = delete;
	Bus &operator=(const Bus &) = delete;

	const char *name() const { return _name; }

	/* 0, -EEXIST (already on a bus), -ENOSPC. */
	int attach(Controller &controller);
	void detach(Controller &controller);

	/* The controller leaves the wire (unplugged, or its software stopped it): a frame it is
	 * sending is cut off, so it is neither received nor completed. Bus lock held, the bus caught
	 * up to now_us. */
	void abandon_attempt(Controller &controller, uint64_t now_us);

	void set_fault(BusFault fault);
	BusFault fault();
	/* One bus-off event of the board's controllers. */
	void bus_off_board();

	/* Frames acknowledged on the wire since start (tests, status). */
	uint32_t frames_on_wire();

	/* Holds the bus lock; controllers' public entry points use it around their changes. */
	class Lock
	{
	public:
		explicit Lock(Bus &bus) : _bus(bus) { pthread_mutex_lock(&_bus._lock); }
		~Lock() { pthread_mutex_unlock(&_bus._lock); }
		Lock(const Lock &) = delete;
		Lock &operator=(const Lock &) = delete;

	private:
		Bus &_bus;
	};

	/* Lock held: the platform time as the bus counts it (never going back). */
	uint64_t now_locked() { return bus_time(vyr_clock_us()); }

	/* Lock held: whether the controller's frame is on the wire now. */
	bool transmitting(const Controller &c) const { return _busy && _sender == &c; }

	/* Lock held: brings the wire up to now (counts attempts, finishes frames); for reads. */
	void catch_up(uint64_t now_us);
	/* Lock held: something a controller offers or does changed; the wire takes it from now. */
	void touch(uint64_t now_us);

	/* Pump of the bus's timed events; started by the first attach. */
	void kick() { _pump.kick(); }

	/* Tests only: stops the bus thread (for resetting the clock's mode). */
	void stop_pump() { _pump.stop(); }

private:
	friend class Controller;

	enum class Outcome : uint8_t { acknowledged, ack_error, protocol_error };

	static uint64_t pump_next_event(void *ctx);
	static void pump_fire(void *ctx, uint64_t now_us);
	uint64_t next_event_locked();
	uint64_t bus_time(uint64_t now_us);
	void run_until(uint64_t now_us);
	void arbitrate(uint64_t now_us);
	void finish_attempt();
	void settle_repeats(uint64_t now_us);
	void end_repeats();
	void apply_failure(uint64_t now_us);
	int slot_of(const Controller *c) const;
	static uint64_t bit_time_us(unsigned bits, uint32_t bitrate);

	const char *const _name;
	pthread_mutex_t _lock;
	pthread_cond_t _service_done;
	unsigned _in_service{0};
	ModelPump _pump;
	Controller *_controllers[kMaxControllers] {};
	BusFault _fault{BusFault::none};
	bool _service_pending{false};
	uint32_t _frames_ok{0};
	uint64_t _latest_us{0};       // the latest platform time seen

	// The wire.
	bool _busy{false};
	Controller *_sender{nullptr};
	BusFrame _frame;
	Outcome _outcome{Outcome::acknowledged};
	uint32_t _listeners{0};       // slots at the sender's rate when the attempt started
	uint32_t _deaf{0};            // slots at other rates
	uint64_t _attempt_end_us{0};
	uint64_t _idle_since_us{0};
	// A series of unacknowledged attempts counted when looked at.
	bool _repeating{false};
	uint64_t _repeat_from_us{0};  // start of the first attempt not yet counted
	uint64_t _repeat_period_us{0};
	bool _last_failed_ack{false}; // the attempt that just ended was an unacknowledged one
	Controller *_last_sender{nullptr};
};

} // namespace can
} // namespace vyr
