#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "EKFGSF_yaw.h"

using estimator::EKFGSF_yaw;
using estimator::N_MODELS_EKFGSF;
using matrix::Vector2f;
using matrix::Vector3f;

namespace
{
constexpr float kG = 9.80665f;
constexpr float kDt = 0.01f;
constexpr float kDeg = 0.017453292f;

// A level vehicle at rest: specific force straight up, no rotation.
void predictAtRest(EKFGSF_yaw &gsf, int steps, bool in_air = false)
{
	for (int i = 0; i < steps; i++) {
		gsf.predict(Vector3f(), kDt, Vector3f(0.f, 0.f, -kG * kDt), kDt, in_air);
	}
}

// The filtered specific force needs about 1.2 s at rest to reach 0.9 g from zero.
void levelAtRest(EKFGSF_yaw &gsf)
{
	predictAtRest(gsf, 150);
	EXPECT_TRUE(gsf.tiltAligned());
}

// A bank that is levelled and fusing, with the models initialised at zero velocity.
EKFGSF_yaw fusingBank(float vel_accuracy)
{
	EKFGSF_yaw gsf;
	levelAtRest(gsf);
	gsf.fuseVelocity(Vector2f(), vel_accuracy, true);
	return gsf;
}

float yawError(float a, float b) { return fabsf(matrix::wrap_pi(a - b)); }

// Element-wise identity (the matrix types have no ==).
template<size_t N>
bool same(const matrix::Vector<float, N> &a, const matrix::Vector<float, N> &b)
{
	for (size_t i = 0; i < N; i++) {
		if (!(a(i) == b(i))) { return false; }
	}

	return true;
}
} // namespace

TEST(EKFGSFYaw, ShortIntegrationPeriodsChangeNothing)
{
	const float periods[] = {0.f, 0.001f, -0.01f, NAN};

	for (const float dt : periods) {
		SCOPED_TRACE(dt);
		EKFGSF_yaw gsf;
		predictAtRest(gsf, 3);
		const Vector3f accel_before = gsf.ahrsAccel();
		const matrix::Quatf q_before = gsf.ahrs(0).q;

		gsf.predict(Vector3f(0.1f, 0.f, 0.f), 0.01f, Vector3f(5.f, 0.f, -5.f), dt, true);

		EXPECT_TRUE(same<3>(gsf.ahrsAccel(), accel_before));
		EXPECT_TRUE(same<4>(gsf.ahrs(0).q, q_before));
	}
}

TEST(EKFGSFYaw, TiltAlignsOnlyNearOneGAndPredictsInTheSameCall)
{
	EKFGSF_yaw gsf;
	// accelerating upwards at 1.15 g: no alignment however long
	const Vector3f pitched_dir(sinf(0.3f), 0.f, -cosf(0.3f));

	for (int i = 0; i < 200; i++) {
		gsf.predict(Vector3f(), kDt, pitched_dir * (1.15f * kG * kDt), kDt, false);
	}

	EXPECT_FALSE(gsf.tiltAligned());
	EXPECT_TRUE(same<4>(gsf.ahrs(0).q, matrix::Quatf(1.f, 0.f, 0.f, 0.f)));

	// back to 1 g: the filtered force needs a few samples to come into the band; the first call
	// with both inside aligns and then also runs the AHRS step (a rotation is integrated).
	const Vector3f rate_step(0.f, 0.f, 0.05f * kDt);
	int calls = 0;

	while (!gsf.tiltAligned() && calls < 100) {
		gsf.predict(rate_step, kDt, pitched_dir * (kG * kDt), kDt, false);
		calls++;
	}

	ASSERT_TRUE(gsf.tiltAligned());
	EXPECT_GT(calls, 1) << calls;

	// pitched 0.3 rad nose up, and the yaw moved by the rate step of the aligning call
	const matrix::Eulerf euler(gsf.ahrs(0).q);
	EXPECT_NEAR(euler.theta(), 0.3f, 1e-3f);
	EXPECT_NEAR(euler.phi(), 0.f, 1e-3f);
	EXPECT_GT(euler.psi(), 0.f);
	EXPECT_NEAR(euler.psi(), 0.05f * kDt / cosf(0.3f), 2e-5f);
}

TEST(EKFGSFYaw, InitialisationSpreadsTheModelsAndWaitsForMotionOnTheGround)
{
	EKFGSF_yaw gsf;
	EXPECT_TRUE(std::isinf(gsf.getYawVar()));
	levelAtRest(gsf);

	const float expected_yaw_deg[] = {-144.f, -72.f, 0.f, 72.f, 144.f};
	float out[6][N_MODELS_EKFGSF];

	// slower than the accuracy on the ground: every sample starts the bank again
	for (int k = 0; k < 3; k++) {
		gsf.fuseVelocity(Vector2f(0.3f, 0.2f), 0.5f, false);
		EXPECT_FALSE(gsf.isActive());
		EXPECT_FALSE(gsf.getLogData(&out[0][0], &out[0][1], out[1], out[2], out[3], out[4]));
		EXPECT_NEAR(gsf.getYawVar(), 2.4674013f, 1e-6f);

		for (unsigned i = 0; i < N_MODELS_EKFGSF; i++) {
			EXPECT_NEAR(gsf.model(i).X(2), expected_yaw_deg[i] * kDeg, 1e-5f);
			EXPECT_FLOAT_EQ(gsf.weight(i), 0.2f);
			EXPECT_FLOAT_EQ(gsf.model(i).P(0, 0), 0.25f);
			EXPECT_FLOAT_EQ(gsf.model(i).P(2, 2), 0.3947842f);
			// the AHRS yaw is put where the model's yaw starts
			EXPECT_NEAR(yawError(matrix::Eulerf(gsf.ahrs(i).q).psi(), expected_yaw_deg[i] * kDeg), 0.f, 1e-5f);
		}

		// models moved by the predictions come back to the spread at the next sample
		predictAtRest(gsf, 20);
	}

	// faster than the accuracy: fusion starts
	gsf.fuseVelocity(Vector2f(0.6f, 0.f), 0.5f, false);
	EXPECT_TRUE(gsf.isActive());

	gsf.reset();
	EXPECT_FALSE(gsf.isActive());
	EXPECT_TRUE(std::isinf(gsf.getYawVar()));
	EXPECT_TRUE(gsf.tiltAligned());
}

TEST(EKFGSFYaw, WildInnovationIsAppliedAtFiveSigma)
{
	// Fresh models: P = diag(0.25, 0.25, ...), r = 0.25, so S = 0.5 I and K = 0.5 on the
	// velocity states. An innovation of 100 sigma is cut to 5 sigma before it is applied.
	const Vector2f directions[] = {Vector2f(1.f, 0.f), Vector2f(0.f, -1.f), Vector2f(0.6f, 0.8f)};

	for (const Vector2f &dir : directions) {
		SCOPED_TRACE(dir(0));
		EKFGSF_yaw gsf = fusingBank(0.5f);
		const float sigma = sqrtf(0.5f);
		gsf.fuseVelocity(dir * (100.f * sigma), 0.5f, true);

		for (unsigned i = 0; i < N_MODELS_EKFGSF; i++) {
			EXPECT_FLOAT_EQ(gsf.model(i).nis, 25.f);
			EXPECT_NEAR(gsf.model(i).innov.norm(), 5.f * sigma, 1e-4f);
			const Vector2f vel(gsf.model(i).X(0), gsf.model(i).X(1));
			EXPECT_NEAR((vel - dir * (0.5f * 5.f * sigma)).norm(), 0.f, 1e-4f);
		}
	}
}

TEST(EKFGSFYaw, UnlikelyModelsKeepTheWeightFloor)
{
	// Truth: level, heading 0, accelerating north at 5 m/s^2 for 1 s. Only the model that
	// starts at yaw 0 predicts the measured velocity; the ones at +-144 deg explain it so badly
	// that their likelihood is below the floor.
	EKFGSF_yaw gsf = fusingBank(0.1f);

	for (int i = 0; i < 100; i++) {
		gsf.predict(Vector3f(), kDt, Vector3f(5.f * kDt, 0.f, -kG * kDt), kDt, true);
	}

	gsf.fuseVelocity(Vector2f(5.f, 0.f), 0.1f, true);

	EXPECT_GT(gsf.weight(2), 0.99f);
	EXPECT_GT(gsf.weight(0), 0.f);
	// both at 1e-5 before normalisation, a small share of the total after it
	EXPECT_FLOAT_EQ(gsf.weight(0), gsf.weight(4));
	EXPECT_LT(gsf.weight(0), 1e-3f);

	float sum = 0.f;

	for (unsigned i = 0; i < N_MODELS_EKFGSF; i++) {
		sum += gsf.weight(i);
	}

	EXPECT_NEAR(sum, 1.f, 1e-5f);

	// floored models stay in the bank
	gsf.fuseVelocity(Vector2f(5.f, 0.f), 0.1f, true);
	EXPECT_GT(gsf.weight(0), 0.f);
}

TEST(EKFGSFYaw, CentripetalCorrectionOnlyWithAValidAirspeed)
{
	// Level AHRS, then a specific force of 1.3 g tilted in roll: the tilt correction, and with it
	// the bias learned, scales with the accelerometer gain 0.2 (1 - a |n - g| / g)^2. Without a
	// valid airspeed the attenuation a is 2; with one it is 1 (load factor in a turn) and the
	// centripetal term TAS x rate is taken off the force first.
	struct Case {
		float tas;
		float attenuation;
	};
	const Case cases[] = {{NAN, 2.f}, {0.f, 2.f}, {20.f, 1.f}};
	const Vector3f force = Vector3f(0.f, sinf(0.2f), -cosf(0.2f)) * (1.3f * kG);

	for (const Case &c : cases) {
		SCOPED_TRACE(c.tas);
		EKFGSF_yaw gsf;
		levelAtRest(gsf);
		gsf.setTrueAirspeed(c.tas);

		for (int i = 0; i < 300; i++) {
			gsf.predict(Vector3f(), kDt, force * kDt, kDt, true);
		}

		const Vector3f bias_before = gsf.ahrs(0).gyro_bias;
		const matrix::Dcmf R_to_body(gsf.ahrs(0).q.inversed());
		gsf.predict(Vector3f(), kDt, force * kDt, kDt, true);
		const Vector3f step = gsf.ahrs(0).gyro_bias - bias_before;

		const Vector3f filtered = gsf.ahrsAccel();
		const float n = filtered.norm();
		const float k = 1.f - fminf(c.attenuation * fabsf(n - kG) / kG, 1.f);
		const float gain = 0.2f * k * k;
		Vector3f a = filtered;

		if (std::isfinite(c.tas) && c.tas > 0.f) {
			const Vector3f rate = -bias_before;
			a -= Vector3f(0.f, c.tas * rate(2), -c.tas * rate(1));
		}

		const Vector3f correction = Vector3f(R_to_body.col(2)).cross(a) * (gain / n);
		EXPECT_GT(step.norm(), 1e-6f);
		EXPECT_NEAR((step + correction * (0.04f * kDt)).norm(), 0.f, 1e-8f);
	}
}

TEST(EKFGSFYaw, FastRotationFreezesTheAhrsBias)
{
	const Vector3f tilted = Vector3f(0.f, sinf(0.2f), -cosf(0.2f)) * kG;
	struct Case {
		float rate;
		bool learns;
	};
	const Case cases[] = {{0.17f, true}, {0.1746f, false}, {1.f, false}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.rate);
		EKFGSF_yaw gsf;
		levelAtRest(gsf);

		for (int i = 0; i < 50; i++) {
			gsf.predict(Vector3f(0.f, 0.f, c.rate * kDt), kDt, tilted * kDt, kDt, true);
		}

		EXPECT_EQ(gsf.ahrs(0).gyro_bias.norm() > 0.f, c.learns);
	}
}

TEST(EKFGSFYaw, GyroBiasIsCopiedUnlessAlignedAndFusing)
{
	const Vector3f bias(0.01f, -0.02f, 0.03f);

	EKFGSF_yaw fresh;
	fresh.setGyroBias(bias, false);
	EXPECT_TRUE(same<3>(fresh.ahrs(3).gyro_bias, bias));

	EKFGSF_yaw fusing = fusingBank(0.5f);
	fusing.setGyroBias(bias, false);
	EXPECT_TRUE(same<3>(fusing.ahrs(3).gyro_bias, Vector3f()));
	fusing.setGyroBias(bias, true);

	for (unsigned i = 0; i < N_MODELS_EKFGSF; i++) {
		EXPECT_TRUE(same<3>(fusing.ahrs(i).gyro_bias, bias));
	}
}

TEST(EKFGSFYaw, ConvergesToTheTrueHeadingFromManoeuvres)
{
	// Level flight at a fixed heading with the speed along the nose swinging +-3 m/s^2; GNSS
	// velocity at 5 Hz with 0.3 m/s noise. The heading is found within 30 s.
	const float headings_deg[] = {-170.f, -100.f, -20.f, 45.f, 110.f, 175.f};

	for (const float heading_deg : headings_deg) {
		SCOPED_TRACE(heading_deg);
		const float psi = heading_deg * kDeg;
		const matrix::Dcmf R(matrix::Eulerf(0.f, 0.f, psi));
		std::mt19937 rng(7);
		std::normal_distribution<float> noise(0.f, 0.3f);

		EKFGSF_yaw gsf;
		Vector3f vel_earth{};

		for (int step = 0; step < 3000; step++) {
			const float t = step * kDt;
			const float a_fwd = 3.f * sinf(0.5f * t);
			const Vector3f specific_force_body(a_fwd, 0.f, -kG);
			gsf.predict(Vector3f(), kDt, specific_force_body * kDt, kDt, true);
			vel_earth += R * Vector3f(a_fwd, 0.f, 0.f) * kDt;

			if (step % 20 == 0) {
				// Drawn one after the other: the order of a call's arguments is the compiler's
				// choice, and every compiler must feed the filter the same samples.
				const float noise_east = noise(rng);
				const float noise_north = noise(rng);
				gsf.fuseVelocity(Vector2f(vel_earth(0) + noise_north, vel_earth(1) + noise_east), 0.3f, true);
			}
		}

		ASSERT_TRUE(gsf.isActive());
		EXPECT_LT(yawError(gsf.getYaw(), psi), 5.f * kDeg);
		EXPECT_LT(gsf.getYawVar(), 0.262f * 0.262f);

		float yaw_composite = 0.f;
		float yaw_variance = 0.f;
		float yaws[N_MODELS_EKFGSF], innov_n[N_MODELS_EKFGSF], innov_e[N_MODELS_EKFGSF], weights[N_MODELS_EKFGSF];
		ASSERT_TRUE(gsf.getLogData(&yaw_composite, &yaw_variance, yaws, innov_n, innov_e, weights));
		EXPECT_EQ(yaw_composite, gsf.getYaw());
		EXPECT_EQ(yaw_variance, gsf.getYawVar());

		for (unsigned i = 0; i < N_MODELS_EKFGSF; i++) {
			EXPECT_EQ(yaws[i], gsf.model(i).X(2));
			EXPECT_EQ(innov_n[i], gsf.model(i).innov(0));
			EXPECT_EQ(innov_e[i], gsf.model(i).innov(1));
			EXPECT_EQ(weights[i], gsf.weight(i));
		}
	}
}
