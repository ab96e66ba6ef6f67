/*
 * The air's forces on a winged body (see aerodynamics.hpp).
 */
#include "aerodynamics.hpp"

#include <math.h>

namespace vyr
{
namespace sim
{
namespace
{
using matrix::Vector3f;

constexpr float kGasConstantAir = 287.05f;      // J/(kg K)
constexpr float kPlateNormal = 1.2f;            // a flat plate's normal force coefficient across the flow
constexpr float kMinAirspeed_m_s = 1e-3f;

float clip_unit(float x)
{
	return x > 1.f ? 1.f : (x < -1.f ? -1.f : x);
}

// The stall blend: 0 on the linear lift curve, 1 on the flat plate. Written so that no term
// overflows: with a = e^(-M(alpha - alpha0)) and b = e^(M(alpha + alpha0)), the blend
// (1 + a + b) / ((1 + a)(1 + b)) is 1 - ab / (1 + a + b + ab), and ab = e^(2 M alpha0).
float stall_blend(const Wing &wing, float alpha_rad)
{
	const float m = wing.stall_sharpness;
	const float a0 = wing.alpha_stall_rad;
	const float a = expf(fminf(-m * (alpha_rad - a0), 80.f));
	const float b = expf(fminf(m * (alpha_rad + a0), 80.f));
	const float ab = expf(fminf(2.f * m * a0, 80.f));
	return 1.f - ab / (1.f + a + b + ab);
}
} // namespace

AirData air_data(const Vector3f &air)
{
	AirData d{};
	d.airspeed_m_s = air.norm();

	if (d.airspeed_m_s < kMinAirspeed_m_s) {
		return d;
	}

	d.alpha_rad = atan2f(air(2), air(0));
	d.beta_rad = asinf(clip_unit(air(1) / d.airspeed_m_s));
	return d;
}

float air_density(float pressure_pa, float temperature_degc)
{
	return pressure_pa / (kGasConstantAir * (temperature_degc + 273.15f));
}

void lift_drag_coefficients(const Wing &wing, float alpha_rad, float *cl, float *cd)
{
	const float sigma = stall_blend(wing, alpha_rad);
	const float cl_linear = wing.cl0 + wing.cl_alpha * alpha_rad;
	const float aspect_ratio = wing.span_m * wing.span_m / wing.area_m2;
	const float induced = cl_linear * cl_linear / (static_cast<float>(M_PI) * wing.oswald * aspect_ratio);
	const float s = sinf(alpha_rad);
	const float c = cosf(alpha_rad);
	*cl = (1.f - sigma) * cl_linear + sigma * kPlateNormal * s * c;
	*cd = wing.cd0 + (1.f - sigma) * induced + sigma * kPlateNormal * s * s;
}

void wing_force_and_moment(const Wing &wing, const Vector3f &air, const Vector3f &rate, float rho,
			   const SurfaceControls &surfaces, Vector3f *force_n, Vector3f *moment_n_m)
{
	const AirData d = air_data(air);
	const float speed_xz2 = air(0) * air(0) + air(2) * air(2);
	const float q_xz = 0.5f * rho * speed_xz2;             // dynamic pressure of the flow over the wing's chord
	const float q = 0.5f * rho * d.airspeed_m_s * d.airspeed_m_s;
	const float s = wing.area_m2;
	const float b = wing.span_m;
	const float c = wing.chord_m;
	const float throw_rad = wing.max_deflection_rad;

	float cl = 0.f;
	float cd = 0.f;
	lift_drag_coefficients(wing, d.alpha_rad, &cl, &cd);
	const float sa = sinf(d.alpha_rad);
	const float ca = cosf(d.alpha_rad);
	const float sb = sinf(d.beta_rad);

	*force_n = Vector3f(q_xz * s * (-cd * ca + cl * sa), q * s * wing.cy_beta * sb, q_xz * s * (-cd * sa - cl * ca));

	// Rate damping: q S b * C * (rate b / 2V) = rho V S b^2 C rate / 4, which vanishes with the
	// airspeed instead of dividing by it.
	const float damping_b = 0.25f * rho * d.airspeed_m_s * s * b * b;
	const float damping_c = 0.25f * rho * d.airspeed_m_s * s * c * c;
	const float roll = q * s * b * (wing.cl_beta * sb + wing.cl_aileron * surfaces.aileron * throw_rad)
			   + damping_b * (wing.cl_p * rate(0) + wing.cl_r * rate(2));
	const float pitch = q_xz * s * c * (wing.cm0 + wing.cm_alpha * sa + wing.cm_elevator * surfaces.elevator * throw_rad)
			    + damping_c * wing.cm_q * rate(1);
	const float yaw = q * s * b * (wing.cn_beta * sb + wing.cn_rudder * surfaces.rudder * throw_rad)
			  + damping_b * (wing.cn_p * rate(0) + wing.cn_r * rate(2));
	*moment_n_m = Vector3f(roll, pitch, yaw);
}

void add_surface(int type, float deflection, SurfaceControls *controls)
{
	if (isnan(deflection)) { // no position the servo holds that we know of
		return;
	}

	const float u = clip_unit(deflection);

	switch (static_cast<SurfaceType>(type)) {
	case SurfaceType::LeftAileron:
		controls->aileron -= 0.5f * u;
		break;

	case SurfaceType::RightAileron:
		controls->aileron += 0.5f * u;
		break;

	case SurfaceType::SingleChannelAileron:
		controls->aileron += u;
		break;

	case SurfaceType::Elevator:
		controls->elevator += u;
		break;

	case SurfaceType::Rudder:
		controls->rudder += u;
		break;

	case SurfaceType::LeftElevon:
		controls->aileron -= 0.5f * u;
		controls->elevator += 0.5f * u;
		break;

	case SurfaceType::RightElevon:
		controls->aileron += 0.5f * u;
		controls->elevator += 0.5f * u;
		break;

	default:
		break;
	}
}

} // namespace sim
} // namespace vyr
