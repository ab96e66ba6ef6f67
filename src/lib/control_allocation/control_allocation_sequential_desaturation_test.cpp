// Sequential desaturation of a quadcopter X with and without air mode: motor outputs and what
// stays unallocated, for commands inside and beyond the motors' range.

#include "control_allocation_sequential_desaturation.hpp"
#include "control_allocation_test_support.hpp"

#include <lib/parameters/param.h>

#include <support/platform_environment.h>

#include <gtest/gtest.h>

#include <math.h>

using namespace control_allocation_test;
using ActuatorVector = ControlAllocation::ActuatorVector;

namespace
{

VYR_TEST_PLATFORM_ENVIRONMENT(0, true);

void set_airmode(int32_t airmode)
{
	ASSERT_EQ(param_set_no_notification(param_find("MC_AIRMODE"), &airmode), 0);
}

class SequentialDesaturationTest : public ::testing::Test
{
protected:
	void TearDown() override { param_reset_all(); }
};

// Allocates as the control allocator does (allocate, then clip) and returns what is left
// unallocated: control - scale (*) (E x (output - trim)).
ControlAllocation::ControlVector allocate(ControlAllocationSequentialDesaturation &alloc,
		const ControlAllocation::ControlVector &c)
{
	alloc.setControlSetpoint(c);
	alloc.allocate();
	alloc.clipActuatorSetpoint();
	return c - alloc.getAllocatedControl();
}

TEST_F(SequentialDesaturationTest, QuadXOutputsAndUnallocatedControl)
{
	struct Case {
		const char *name;
		float roll, pitch, yaw, thrust_z;
		int32_t airmode;
		float motors[4];
		float unallocated_roll, unallocated_yaw, unallocated_thrust_z;
	};

	const Case cases[] = {
		{"hover, nothing to do", 0.f, 0.f, 0.f, -0.5f, 0, {0.5f, 0.5f, 0.5f, 0.5f}, 0.f, 0.f, 0.f},
		{"roll within range", 0.1f, 0.f, 0.f, -0.5f, 0, {0.4293f, 0.5707f, 0.5707f, 0.4293f}, 0.f, 0.f, 0.f},
		{"all axes within range", 0.1f, -0.05f, 0.02f, -0.6f, 0, {0.5139f, 0.7261f, 0.6154f, 0.5446f}, 0.f, 0.f, 0.f},
		{"roll above the top lowers the thrust", 0.5f, 0.f, 0.f, -0.8f, 0, {0.2929f, 1.f, 1.f, 0.2929f}, 0.f, 0.f, -0.1536f},
		{"yaw at full throttle uses headroom, then cuts thrust", 0.f, 0.f, 0.3f, -0.9f, 0, {1.f, 1.f, 0.5f, 0.5f}, 0.f, 0.05f, -0.15f},
		{"roll below the bottom reduces roll without air mode", 0.3f, 0.f, 0.f, -0.05f, 0, {0.f, 0.1f, 0.1f, 0.f}, 0.2293f, 0.f, 0.f},
		{"roll/pitch air mode raises the thrust instead", 0.3f, 0.f, 0.f, -0.05f, 1, {0.f, 0.4243f, 0.4243f, 0.f}, 0.f, 0.f, 0.1621f},
		{"roll/pitch/yaw air mode alike", 0.3f, 0.f, 0.f, -0.05f, 2, {0.f, 0.4243f, 0.4243f, 0.f}, 0.f, 0.f, 0.1621f},
	};

	// The outputs hold for any square quad X: only the normalisation scales differ.
	for (float arm : {1.f, 0.15f}) {
		for (const Case &c : cases) {
			SCOPED_TRACE(testing::Message() << c.name << ", arm " << arm);
			set_airmode(c.airmode);
			ControlAllocationSequentialDesaturation alloc;
			alloc.updateParameters();
			alloc.setNormalizeRPY(true);
			alloc.setEffectivenessMatrix(quad_x(arm), ActuatorVector(), ActuatorVector(), 4, true);

			const ControlAllocation::ControlVector unallocated =
				allocate(alloc, control(c.roll, c.pitch, c.yaw, c.thrust_z));

			for (int m = 0; m < 4; m++) {
				EXPECT_NEAR(alloc.getActuatorSetpoint()(m), c.motors[m], 1e-4f) << "motor " << m;
			}

			EXPECT_NEAR(unallocated(ControlAllocation::ROLL), c.unallocated_roll, 1e-4f);
			EXPECT_NEAR(unallocated(ControlAllocation::PITCH), 0.f, 1e-4f);
			EXPECT_NEAR(unallocated(ControlAllocation::YAW), c.unallocated_yaw, 1e-4f);
			EXPECT_NEAR(unallocated(ControlAllocation::THRUST_Z), c.unallocated_thrust_z, 1e-4f);
		}
	}
}

TEST_F(SequentialDesaturationTest, AirmodeIsReadOnParameterUpdate)
{
	set_airmode(0);
	ControlAllocationSequentialDesaturation alloc;
	alloc.updateParameters();
	alloc.setNormalizeRPY(true);
	alloc.setEffectivenessMatrix(quad_x(1.f), ActuatorVector(), ActuatorVector(), 4, true);
	allocate(alloc, control(0.3f, 0.f, 0.f, -0.05f));
	EXPECT_NEAR(alloc.getActuatorSetpoint()(1), 0.1f, 1e-4f);

	set_airmode(1);
	allocate(alloc, control(0.3f, 0.f, 0.f, -0.05f));
	EXPECT_NEAR(alloc.getActuatorSetpoint()(1), 0.1f, 1e-4f); // not re-read yet

	alloc.updateParameters();
	allocate(alloc, control(0.3f, 0.f, 0.f, -0.05f));
	EXPECT_NEAR(alloc.getActuatorSetpoint()(1), 0.4243f, 1e-4f);
}

TEST_F(SequentialDesaturationTest, ActuatorsWithLittleAuthorityAlongTheVectorAreIgnored)
{
	// Actuator 1 acts on roll and only weakly on thrust: its thrust-mix entry is below 0.2. With
	// air mode it is driven above its maximum by roll, yet the thrust desaturation (which would
	// need a huge shift of actuator 0 to bring it back) leaves the setpoints as mixed; the clip
	// takes actuator 1 to its limit.
	set_airmode(1);
	ControlAllocationSequentialDesaturation alloc;
	alloc.updateParameters();
	ControlAllocation::EffectivenessMatrix e;
	e(ControlAllocation::ROLL, 1) = 1.f;
	e(ControlAllocation::THRUST_Z, 0) = -1.f;
	e(ControlAllocation::THRUST_Z, 1) = -0.05f;
	alloc.setEffectivenessMatrix(e, ActuatorVector(), ActuatorVector(), 2, true);

	alloc.setControlSetpoint(control(3.f, 0.f, 0.f, -0.5f));
	alloc.allocate();
	const float mixed0 = alloc.getMix()(0, ControlAllocation::ROLL) * 3.f
			     + alloc.getMix()(0, ControlAllocation::THRUST_Z) * -0.5f;
	ASSERT_LT(fabsf(alloc.getMix()(1, ControlAllocation::THRUST_Z)), 0.2f);
	ASSERT_GT(alloc.getActuatorSetpoint()(1), 1.f);
	EXPECT_NEAR(alloc.getActuatorSetpoint()(0), mixed0, 1e-5f);

	alloc.clipActuatorSetpoint();
	EXPECT_FLOAT_EQ(alloc.getActuatorSetpoint()(1), 1.f);
}

} // namespace
