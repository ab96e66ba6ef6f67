/*
 * The flight tasks the manager can run: their indices, and the storage one of them is constructed
 * in at a time (the size of the largest task, so that no task switch allocates).
 *
 * FLIGHT_TASK_LIST(X) names each task that is built, as X(index name, class); the factory of the
 * manager is generated from it.
 */
#pragma once

#include "tasks/AltitudeCruise/FlightTaskAltitudeCruise.hpp"
#include "tasks/Auto/FlightTaskAuto.hpp"
#include "tasks/AutoFollowTarget/FlightTaskAutoFollowTarget.hpp"
#include "tasks/Descend/FlightTaskDescend.hpp"
#include "tasks/Failsafe/FlightTaskFailsafe.hpp"
#include "tasks/ManualAcceleration/FlightTaskManualAcceleration.hpp"
#include "tasks/ManualAccelerationSlow/FlightTaskManualAccelerationSlow.hpp"
#include "tasks/ManualAltitude/FlightTaskManualAltitude.hpp"
#include "tasks/ManualAltitudeSmoothVel/FlightTaskManualAltitudeSmoothVel.hpp"
#include "tasks/ManualPosition/FlightTaskManualPosition.hpp"
#include "tasks/Orbit/FlightTaskOrbit.hpp"
#include "tasks/Transition/FlightTaskTransition.hpp"

#include <stdint.h>

enum class FlightTaskIndex : int32_t {
	None = -1,
	Auto = 0,
	Descend = 1,
	Failsafe = 2,
	ManualAcceleration = 3,
	ManualAccelerationSlow = 4,
	ManualAltitude = 5,
	ManualAltitudeSmoothVel = 6,
	ManualPosition = 7,
	Transition = 8,
	AltitudeCruise = 9,
	AutoFollowTarget = 10,
	Orbit = 11,
	Count = 12,
};

enum class FlightTaskError : int {
	NoError = 0,
	InvalidTask = -1,
	ActivationFailed = -2,
};

#define FLIGHT_TASK_LIST(X) \
	X(Auto, FlightTaskAuto) \
	X(Descend, FlightTaskDescend) \
	X(Failsafe, FlightTaskFailsafe) \
	X(ManualAcceleration, FlightTaskManualAcceleration) \
	X(ManualAccelerationSlow, FlightTaskManualAccelerationSlow) \
	X(ManualAltitude, FlightTaskManualAltitude) \
	X(ManualAltitudeSmoothVel, FlightTaskManualAltitudeSmoothVel) \
	X(ManualPosition, FlightTaskManualPosition) \
	X(Transition, FlightTaskTransition) \
	X(AltitudeCruise, FlightTaskAltitudeCruise) \
	X(AutoFollowTarget, FlightTaskAutoFollowTarget) \
	X(Orbit, FlightTaskOrbit)

/* Storage for one task at a time; the owner constructs and destroys the task in place. */
union TaskUnion {
	TaskUnion() {}
	~TaskUnion() {}

#define FLIGHT_TASK_UNION_MEMBER(name, cls) cls name;
	FLIGHT_TASK_LIST(FLIGHT_TASK_UNION_MEMBER)
#undef FLIGHT_TASK_UNION_MEMBER
};
