/*
 * The host world's bodies (see host_airframes.hpp).
 */
#include "host_airframes.hpp"

namespace vyr
{
namespace sim
{
namespace
{
constexpr int kFixedWing = 1;
constexpr int kStandardVtol = 2;
constexpr float kThrow_rad = 0.349f; // 20 degrees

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

Body plane()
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

Body standard_vtol()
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
} // namespace

Body host_body(int ca_airframe)
{
	switch (ca_airframe) {
	case kFixedWing:
		return plane();

	case kStandardVtol:
		return standard_vtol();

	default:
		return Body{};
	}
}

} // namespace sim
} // namespace vyr
