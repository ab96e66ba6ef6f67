/*
 * The host world's vehicles (see host_airframes.hpp).
 */
#include "host_airframes.hpp"

#include <string.h>

namespace vyr
{
namespace sim
{
namespace
{
constexpr float kThrow_rad = 0.349f; // 20 degrees
constexpr float kHoverCommand = 0.5f;
constexpr float kThrustShare = 6.5f;
constexpr float kDragTorque_m = 0.05f;
constexpr float kServoMin_us = 1000.f;
constexpr float kServoCentre_us = 1500.f;
constexpr float kServoMax_us = 2000.f;

// The control surface types (aerodynamics.hpp) of both winged vehicles, servo 0 to 3.
constexpr int kWingSurfaces[] = {1, 2, 3, 4}; // left aileron, right aileron, elevator, rudder

// What the two winged bodies share: the tail's and the wing's stability and control.
Wing small_wing(float span_m, float chord_m, float cd0, float cy_beta, float cl_beta, float cn_beta)
{
	Wing w{};
	w.span_m = span_m;
	w.chord_m = chord_m;
	w.area_m2 = span_m * chord_m;
	w.cl0 = 0.45f;
	w.alpha_stall_rad = 0.21f;
	w.stall_sharpness = 40.f;
	w.cd0 = cd0;
	w.oswald = 0.8f;
	w.cy_beta = cy_beta;
	w.cl_beta = cl_beta;
	w.cl_p = -0.45f;
	w.cl_r = 0.1f;
	w.cm0 = 0.f;
	w.cm_alpha = -0.5f;
	w.cm_q = -12.f;
	w.cn_beta = cn_beta;
	w.cn_p = -0.03f;
	w.cn_r = -0.12f;
	w.cl_aileron = 0.2f;
	w.cm_elevator = 0.6f;
	w.cn_rudder = 0.07f;
	w.max_deflection_rad = kThrow_rad;
	return w;
}

Body plane_body()
{
	Body b{};
	b.name = "plane";
	b.mass_kg = 1.8f;
	b.inertia_kg_m2 = matrix::Vector3f(0.09f, 0.07f, 0.15f);
	b.linear_drag_n_s_m = 0.f;
	b.quadratic_drag_n_s2_m2 = 0.f;
	b.rotation_damping_n_m_s = 0.002f;
	b.unlifted_thrust_to_weight = 0.7f;
	b.prop_pitch_speed_m_s = 28.f;
	b.winged = true;
	b.wing = small_wing(1.6f, 0.22f, 0.030f, -0.4f, -0.08f, 0.07f);
	b.wing.cl_alpha = 4.6f;
	return b;
}

Body standard_vtol_body()
{
	Body b{};
	b.name = "standard VTOL";
	b.mass_kg = 2.5f;
	b.inertia_kg_m2 = matrix::Vector3f(0.20f, 0.16f, 0.32f);
	b.linear_drag_n_s_m = 0.f;
	b.quadratic_drag_n_s2_m2 = 0.f;
	b.rotation_damping_n_m_s = 0.01f;
	b.unlifted_thrust_to_weight = 0.5f;
	b.prop_pitch_speed_m_s = 30.f;
	b.winged = true;
	b.wing = small_wing(1.8f, 0.25f, 0.045f, -0.5f, -0.06f, 0.08f);
	b.wing.cl_alpha = 4.5f;
	return b;
}

// A vehicle with nothing on its outputs yet.
HostVehicle bare(const char *name, const Body &body)
{
	HostVehicle v{};
	v.name = name;
	v.airframe.body = body;
	v.airframe.hover_command = kHoverCommand;

	for (OutputChannel &c : v.outputs) {
		c = OutputChannel{-1, -1, kServoMin_us, kServoMax_us, kServoCentre_us};
	}

	return v;
}

// The next rotor at (x, y), its thrust along axis, spinning as km's sign says, its ESC on the
// next free output after the rotors before it.
void add_rotor(HostVehicle &v, float x, float y, const matrix::Vector3f &axis, float km)
{
	const int i = v.airframe.rotor_count++;
	v.airframe.rotors[i] = Rotor{matrix::Vector3f(x, y, 0.f), axis, km, kThrustShare};
	v.outputs[i].motor = i;
}

// The four surfaces of a wing and tail, their servos on the outputs from `first` on.
void add_surfaces(HostVehicle &v, int first)
{
	for (int type : kWingSurfaces) {
		const int i = v.airframe.surface_count++;
		v.airframe.surfaces[i].type = type;
		v.outputs[first + i].servo = i;
	}
}

// Front right, rear left (counter-clockwise); front left, rear right (clockwise), at (+-x, +-y).
void add_quad_rotors(HostVehicle &v, float x, float y)
{
	const matrix::Vector3f up(0.f, 0.f, -1.f);
	add_rotor(v, x, y, up, kDragTorque_m);
	add_rotor(v, -x, -y, up, kDragTorque_m);
	add_rotor(v, x, -y, up, -kDragTorque_m);
	add_rotor(v, -x, y, up, -kDragTorque_m);
}

struct Table {
	HostVehicle vehicles[3];

	Table()
	{
		const matrix::Vector3f forward(1.f, 0.f, 0.f);

		HostVehicle &quad = vehicles[0];
		quad = bare("quad_x", Body{});
		add_quad_rotors(quad, 0.15f, 0.15f);

		HostVehicle &plane = vehicles[1];
		plane = bare("plane", plane_body());
		add_rotor(plane, 0.3f, 0.f, forward, kDragTorque_m);
		add_surfaces(plane, 1);

		HostVehicle &vtol = vehicles[2];
		vtol = bare("standard_vtol", standard_vtol_body());
		add_quad_rotors(vtol, 0.3f, 0.35f);
		add_rotor(vtol, -0.4f, 0.f, forward, kDragTorque_m);
		add_surfaces(vtol, 5);
	}
};

const Table &table()
{
	static const Table t;
	return t;
}
} // namespace

const HostVehicle *host_vehicles(size_t *count)
{
	*count = sizeof(table().vehicles) / sizeof(table().vehicles[0]);
	return table().vehicles;
}

const HostVehicle *host_vehicle(const char *name)
{
	for (const HostVehicle &v : table().vehicles) {
		if (strcmp(v.name, name) == 0) {
			return &v;
		}
	}

	return nullptr;
}

const HostVehicle &default_host_vehicle()
{
	return table().vehicles[0];
}

} // namespace sim
} // namespace vyr
