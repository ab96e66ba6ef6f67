/*
 * Every motion of the host world: the one owner of how the body moves.
 *
 * Scripted (the default): the state is what was last set (hostsim set, tests), except while a
 * rotation runs: then the attitude integrates the body rate given (rotate()), specific force and
 * field follow it and the gyroscopes see the rate, until rotate() with zero holds the attitude
 * reached.
 *
 * Dynamic: the rigid body of vehicle_dynamics.hpp, driven by the motors and servos of the world's
 * vehicle (host_airframes.hpp: its body, rotors, surfaces and wiring; the quadcopter until
 * set_vehicle() chooses another) as the output pins command them (motor_commands.hpp), moves the
 * world. Turning it on continues from the world's current state.
 *
 * push(): the body is turned by the given angles (body axes) within kPushDuration_us, as a gust
 * would, on top of whatever else moves it; the gyroscopes see the extra rate meanwhile.
 *
 * launch(): the dynamics' launch rail (vehicle_dynamics.hpp) throws the body along its heading at
 * the given speed, level, from where it is; a scripted world turns dynamic for it.
 *
 * Time: the world steps in fixed increments of kStepUs of the platform clock, on a host thread
 * with the real clock and at the test clock's advances (a clock event source), only while
 * something moves (dynamic, rotating or pushed); otherwise it costs nothing. A dynamic body that
 * has settled (a step left it exactly as it was, with the same motor and servo commands, wind and
 * air as before: at rest on the ground, motors stopped) is only looked at every kSettledLookUs
 * until one of them changes. With the real clock a host that falls behind catches up with
 * several steps, at most kMaxCatchUpSteps at once.
 *
 * Threads: every method may be called from any task or thread (the shell's hostsim, tests, the
 * stepping thread); an internal mutex serialises them. Lock order: this mutex, then the world's
 * lock.
 */
#pragma once

#include "host_airframes.hpp"
#include "motor_commands.hpp"
#include "vehicle_dynamics.hpp"

#include <matrix/math.hpp>
#include <vyr/model_pump.h>

#include <pthread.h>
#include <stdint.h>

#include <atomic>

namespace vyr
{
namespace sim
{

class WorldMotion
{
public:
	static constexpr uint64_t kStepUs = 250;
	static constexpr uint64_t kSettledLookUs = 10000;
	static constexpr uint64_t kPushDuration_us = 100000;
	static constexpr int kMaxCatchUpSteps = 400;

	WorldMotion();
	~WorldMotion();

	/* Scripted, nothing turning, the body's motors stopped (the world itself is not touched). */
	void reset();

	/* Starts stepping on the platform clock (the stepping thread; once). */
	void start();
	/* Stops the stepping thread (tests). */
	void stop();

	/* Dynamic on: from the world's current state. Off: scripted, the state stays where the
	 * dynamics left it (at rest: rate 0, specific force of rest). */
	void set_dynamic(bool on);
	bool dynamic() const;

	/* Switches a dynamic world to scripted: true when it was dynamic (the caller tells the user). */
	bool make_scripted();

	/* Scripted rotation at a body rate (rad/s; zero stops it). Switches a dynamic world to
	 * scripted first; true when it did. */
	bool rotate(const matrix::Vector3f &rate_rad_s);

	/* A gust: turns the body by angle_rad (body axes) within kPushDuration_us. */
	void push(const matrix::Vector3f &angle_rad);

	/* A catapult's throw along the heading at speed_m_s (dynamic from now on). */
	void launch(float speed_m_s);

	/* Runs every step due at or before now_us (the stepping thread and the test clock call it). */
	void run_until(uint64_t now_us);

	/* One step of kStepUs, whatever the clock says (benchmarks, lockstep). */
	void step();

	/* True while a dynamic body rests unchanged and is only looked at (see above; tests). */
	bool settled() const;

	/* The world becomes this vehicle (one of host_vehicles()), from the next step on, wherever
	 * the body is. */
	void set_vehicle(const HostVehicle &vehicle);
	const HostVehicle &vehicle() const;

	/* The vehicle's airframe and the output pin of a motor (tests, status). */
	Airframe airframe() const;
	int channel_of_motor(int motor) const;

private:
	static uint64_t pump_next_event(void *ctx);
	static void pump_fire(void *ctx, uint64_t now_us);

	bool active_locked() const;
	void schedule_locked();
	void step_locked();
	void load_body_locked();
	void enter_dynamic_locked();
	void leave_dynamic_locked();
	void scripted_step_locked(const matrix::Vector3f &extra_rate_rad_s);
	// What a step of the body takes from outside: the motor and servo commands, the wind and the
	// air (zero-filled, compared as bytes).
	struct SettledInputs {
		int rotors;
		int surfaces;
		float commands[Airframe::kMaxRotors];
		float servos[Airframe::kMaxSurfaces];
		matrix::Vector3f wind;
		float air_density;
	};
	SettledInputs inputs_locked() const;
	bool inputs_unchanged_locked(const SettledInputs &inputs) const;
	bool still_settled_locked();

	mutable pthread_mutex_t _lock;
	ModelPump _pump;
	std::atomic<uint64_t> _next_step_us{UINT64_MAX};

	VehicleDynamics _dynamics;
	MotorCommands _outputs;
	const HostVehicle *_vehicle{nullptr};
	bool _dynamic{false};
	matrix::Vector3f _rotate_rad_s;
	matrix::Vector3f _push_rate_rad_s;
	int _push_steps_left{0};

	// The last step left the body as it was, with these inputs (see above).
	bool _settled{false};
	SettledInputs _settled_inputs{};
};

/* The one motion of the process's world. */
WorldMotion &world_motion();

} // namespace sim
} // namespace vyr
