/*
 * The world's motion (see world_motion.hpp).
 */
#include "world_motion.hpp"

#include "world.hpp"

#include <vyr/clock.h>

#include <string.h>

namespace vyr
{
namespace sim
{
namespace
{
// 250 us comes to 0.00025 s, the time every step integrates over.
constexpr float kStep_s = static_cast<float>(WorldMotion::kStepUs) * 1e-6f;

// Releases the mutex on every way out of a scope, early returns included. The mutex is not set up
// as recursive, so the methods ending in _locked expect the caller to hold it and must not take it
// again.
class Locked
{
public:
	explicit Locked(pthread_mutex_t &m) : _m(m) { pthread_mutex_lock(&_m); }
	~Locked() { pthread_mutex_unlock(&_m); }
	Locked(const Locked &) = delete;
	Locked &operator=(const Locked &) = delete;
private:
	pthread_mutex_t &_m;
};
} // namespace

constexpr uint64_t WorldMotion::kStepUs;
constexpr uint64_t WorldMotion::kSettledLookUs;
constexpr uint64_t WorldMotion::kPushDuration_us;
constexpr int WorldMotion::kMaxCatchUpSteps;

WorldMotion &world_motion()
{
	static WorldMotion the_motion;
	return the_motion;
}

WorldMotion::WorldMotion() :
	_pump(ModelPump::Client{pump_next_event, pump_fire, this, "sim_world"})
{
	// Must precede set_vehicle(), which takes this mutex. That call also makes _vehicle non-null,
	// which vehicle() relies on when it dereferences it.
	pthread_mutex_init(&_lock, nullptr);
	set_vehicle(default_host_vehicle());
}

WorldMotion::~WorldMotion()
{
	// Stopped first because pump_fire() ends in run_until(), which takes the mutex destroyed next.
	_pump.stop();
	pthread_mutex_destroy(&_lock);
}

void WorldMotion::start()
{
	_pump.start();
}

void WorldMotion::stop()
{
	_pump.stop();
}

void WorldMotion::reset()
{
	{
		Locked lock(_lock);
		_dynamic = false;
		_rotate_rad_s.setZero();
		_push_rate_rad_s.setZero();
		_push_steps_left = 0;
		_dynamics.reset();
		_settled = false;
		// UINT64_MAX stands for no step due; schedule_locked() arms the clock again only from this
		// value.
		_next_step_us.store(UINT64_MAX);
	}

	world().set_dynamic(false);
}

bool WorldMotion::active_locked() const
{
	return _dynamic || _push_steps_left > 0 || _rotate_rad_s.norm_squared() > 0.f;
}

void WorldMotion::schedule_locked()
{
	if (!active_locked()) {
		_next_step_us.store(UINT64_MAX);
		return;
	}

	// A schedule already running keeps its due time, so repeated calls cannot keep postponing the
	// next step. The time is stored before the kick so that the pump finds it.
	if (_next_step_us.load() == UINT64_MAX) {
		_next_step_us.store(vyr_clock_us() + kStepUs);
		_pump.kick();
	}
}

void WorldMotion::set_vehicle(const HostVehicle &vehicle)
{
	Locked lock(_lock);
	// Only the address is kept: the vehicle must outlive its use here.
	_vehicle = &vehicle;
	_dynamics.set_airframe(vehicle.airframe);
	_outputs.set_wiring(vehicle.outputs, MotorCommands::kMaxChannels);
	_settled = false;
}

const HostVehicle &WorldMotion::vehicle() const
{
	Locked lock(_lock);
	return *_vehicle;
}

Airframe WorldMotion::airframe() const
{
	Locked lock(_lock);
	return _dynamics.airframe();
}

int WorldMotion::channel_of_motor(int motor) const
{
	Locked lock(_lock);
	return _outputs.channel_of(motor);
}

void WorldMotion::load_body_locked()
{
	_settled = false;
	const WorldState s = world().state();
	_dynamics.set_state(s.position_ned_m, s.velocity_ned_m_s, s.attitude, s.rate_rad_s);
}

void WorldMotion::enter_dynamic_locked()
{
	load_body_locked();
	// Otherwise a scripted rotation from before would resume once the dynamics are left.
	_rotate_rad_s.setZero();
	_dynamic = true;
	world().set_dynamic(true);
}

void WorldMotion::set_dynamic(bool on)
{
	Locked lock(_lock);

	if (on && !_dynamic) {
		enter_dynamic_locked();

	} else if (!on && _dynamic) {
		leave_dynamic_locked();
	}

	schedule_locked();
}

bool WorldMotion::settled() const
{
	Locked lock(_lock);
	return _settled;
}

bool WorldMotion::dynamic() const
{
	Locked lock(_lock);
	return _dynamic;
}

bool WorldMotion::make_scripted()
{
	Locked lock(_lock);

	if (!_dynamic) {
		return false;
	}

	leave_dynamic_locked();
	schedule_locked();
	return true;
}

void WorldMotion::leave_dynamic_locked()
{
	// Held where the dynamics left it, at rest.
	_dynamic = false;
	world().set_dynamic(false);
	const WorldState s = world().state();
	world().set_rotation(s.attitude, matrix::Vector3f());
	world().set_velocity(matrix::Vector3f());
}

void WorldMotion::launch(float speed_m_s)
{
	Locked lock(_lock);

	if (!_dynamic) {
		enter_dynamic_locked();
	}

	_dynamics.launch(speed_m_s);
	schedule_locked();
}

bool WorldMotion::rotate(const matrix::Vector3f &rate_rad_s)
{
	Locked lock(_lock);
	// Read before leave_dynamic_locked() clears the flag, since the caller is told what the mode
	// was.
	const bool was_dynamic = _dynamic;

	if (_dynamic) {
		leave_dynamic_locked();
	}

	_rotate_rad_s = rate_rad_s;

	// With a push still running the rate is left alone here; step_locked() zeroes it when the push
	// ends.
	if (!active_locked()) {
		// Stopped: the attitude reached holds.
		const WorldState s = world().state();
		world().set_rotation(s.attitude, matrix::Vector3f());
	}

	schedule_locked();
	return was_dynamic;
}

void WorldMotion::push(const matrix::Vector3f &angle_rad)
{
	Locked lock(_lock);
	// 100000 / 250 gives 400 steps. A push of 10 degrees therefore turns at 100 degrees/s, 0.025
	// degrees a step. A new push replaces what is left of a running one.
	_push_steps_left = static_cast<int>(kPushDuration_us / kStepUs);
	_push_rate_rad_s = angle_rad / (static_cast<float>(kPushDuration_us) * 1e-6f);
	schedule_locked();
}

void WorldMotion::scripted_step_locked(const matrix::Vector3f &extra_rate_rad_s)
{
	const matrix::Vector3f rate = _rotate_rad_s + extra_rate_rad_s;
	const WorldState s = world().state();
	const matrix::Vector3f angle = rate * kStep_s;
	matrix::Quatf q = s.attitude;

	if (angle.norm_squared() > 0.f) {
		// Multiplying on the right turns about the body's own axes. Normalising each time keeps
		// rounding from building up over 4000 steps a second.
		q = (q * matrix::Quatf(matrix::AxisAnglef(angle))).unit();
	}

	world().set_rotation(q, rate);
}

bool WorldMotion::inputs_unchanged_locked(const SettledInputs &inputs) const
{
	// Compared bit for bit, so a difference without effect, such as 0 against -0, merely costs
	// further steps.
	return memcmp(&inputs, &_settled_inputs, sizeof(inputs)) == 0;
}

WorldMotion::SettledInputs WorldMotion::inputs_locked() const
{
	// Array entries beyond the airframe's rotors and surfaces stay zero, so they cannot make two
	// equal sets of inputs differ.
	SettledInputs in{};
	in.rotors = _dynamics.airframe().rotor_count;
	in.surfaces = _dynamics.airframe().surface_count;
	_outputs.commands(in.commands, in.rotors);
	_outputs.servo_commands(in.servos, in.surfaces);
	const WorldState s = world().state();
	in.wind = s.wind_ned_m_s;
	in.air_density = s.air_density_kg_m3;
	return in;
}

void WorldMotion::step_locked()
{
	const matrix::Vector3f extra = _push_steps_left > 0 ? _push_rate_rad_s : matrix::Vector3f();

	if (_dynamic) {
		const SettledInputs inputs = inputs_locked();
		const int count = inputs.rotors;

		if (_push_steps_left > 0) {
			_dynamics.add_rotation(extra * kStep_s);
			_settled = false;
		}

		// A copy, because b below refers to the state after the step. It is taken after the push's
		// turn, so the comparison covers the step alone.
		const BodyState before = _dynamics.state();
		_dynamics.step(kStep_s, inputs.commands, inputs.servos, inputs.wind, inputs.air_density);
		const BodyState &b = _dynamics.state();

		// A step that leaves the body exactly as it was, with the same inputs as the one before,
		// makes every further step with them do the same (a body resting on the ground with its
		// motors stopped): the world stops stepping until they change.
		const bool still = memcmp(&before, &b, sizeof(before)) == 0;
		// Takes at least two steps with equal inputs: one records them, a later one finds them
		// unchanged and the body still.
		_settled = still && _push_steps_left == 0 && inputs_unchanged_locked(inputs);

		if (!_settled) {
			_settled_inputs = inputs;
		}

		// The push's rate is added only to what the world is shown; the dynamics' own state keeps
		// its rate without it.
		world().set_body(b.position_ned_m, b.velocity_ned_m_s, b.attitude, b.rate_rad_s + extra, b.specific_force_m_s2,
				 b.motor_rad_s, count);

	} else {
		scripted_step_locked(extra);
	}

	// Counts down in either mode, one per step. When dynamic or rotating, the next step writes the
	// rate without the push, so only a body with nothing else moving it needs the rate zeroed
	// here.
	if (_push_steps_left > 0 && --_push_steps_left == 0 && !_dynamic && _rotate_rad_s.norm_squared() == 0.f) {
		// The push is over: the body holds where it was turned to.
		const WorldState s = world().state();
		world().set_rotation(s.attitude, matrix::Vector3f());
	}
}

void WorldMotion::step()
{
	Locked lock(_lock);
	step_locked();
}

bool WorldMotion::still_settled_locked()
{
	if (!_settled || !_dynamic || _push_steps_left > 0) {
		return false;
	}

	return inputs_unchanged_locked(inputs_locked());
}

void WorldMotion::run_until(uint64_t now_us)
{
	Locked lock(_lock);
	int steps = 0;

	// Activity is checked again each time round, as the last step of a push can end all motion.
	while (active_locked() && _next_step_us.load() <= now_us) {
		// Each look moves the due time on by 10000 us, the span of 40 steps, and does not count
		// towards the catch-up limit.
		if (still_settled_locked()) {
			// The steps up to the next look would leave the body where it rests: skipped.
			_next_step_us.store(_next_step_us.load() + kSettledLookUs);
			continue;
		}

		// 400 steps, 100 ms of motion, may run in one call; if another is still due, the rest is
		// dropped.
		if (steps++ >= kMaxCatchUpSteps) {
			// Too far behind (a stalled host): drop the backlog rather than run the world in
			// a burst.
			_next_step_us.store(now_us + kStepUs);
			break;
		}

		step_locked();
		// Counted from the step's due time, not from now, so lateness does not accumulate: due at
		// 500 with now at 1000, steps run for 500, 750 and 1000, and the next is due at 1250.
		_next_step_us.store(_next_step_us.load() + kStepUs);
	}

	// Without this a stale due time would remain, and schedule_locked() would neither set a new
	// one nor kick the pump for the next motion.
	if (!active_locked()) {
		_next_step_us.store(UINT64_MAX);
	}
}

uint64_t WorldMotion::pump_next_event(void *ctx)
{
	// Read without the mutex, which is why the due time is atomic.
	return static_cast<WorldMotion *>(ctx)->_next_step_us.load();
}

void WorldMotion::pump_fire(void *ctx, uint64_t now_us)
{
	static_cast<WorldMotion *>(ctx)->run_until(now_us);
}

} // namespace sim
} // namespace vyr
