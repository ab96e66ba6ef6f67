#include "open_drone_id_translations.h"

namespace open_drone_id_translations
{

namespace
{

// Aircraft type codes.
constexpr uint8_t kNone = 0;
constexpr uint8_t kAeroplane = 1;
constexpr uint8_t kHelicopterOrMultirotor = 2;
constexpr uint8_t kHybridLift = 4;
constexpr uint8_t kOrnithopter = 5;
constexpr uint8_t kKite = 7;
constexpr uint8_t kFreeBalloon = 8;
constexpr uint8_t kAirship = 10;
constexpr uint8_t kFreeFallParachute = 11;
constexpr uint8_t kRocket = 12;
constexpr uint8_t kGroundObstacle = 14;
constexpr uint8_t kOther = 15;

constexpr uint8_t kHighestMavType = 42;

// Indexed by MAV_TYPE - 1.
constexpr uint8_t kTypeForMavType[kHighestMavType] = {
	kAeroplane,               // 1 fixed wing
	kHelicopterOrMultirotor,  // 2 quadrotor
	kHelicopterOrMultirotor,  // 3 coaxial
	kHelicopterOrMultirotor,  // 4 helicopter
	kNone,                    // 5 antenna tracker
	kNone,                    // 6 ground station
	kAirship,                 // 7 airship
	kFreeBalloon,             // 8 free balloon
	kRocket,                  // 9 rocket
	kGroundObstacle,          // 10 ground rover
	kOther,                   // 11 surface boat
	kOther,                   // 12 submarine
	kHelicopterOrMultirotor,  // 13 hexarotor
	kHelicopterOrMultirotor,  // 14 octorotor
	kHelicopterOrMultirotor,  // 15 tricopter
	kOrnithopter,             // 16 flapping wing
	kKite,                    // 17 kite
	kNone,                    // 18 onboard controller
	kHybridLift,              // 19 VTOL tailsitter duo
	kHybridLift,              // 20 VTOL tailsitter quad
	kHybridLift,              // 21 VTOL tiltrotor
	kHybridLift,              // 22 VTOL fixed rotor
	kHybridLift,              // 23 VTOL tailsitter
	kHybridLift,              // 24 VTOL tiltwing
	kHybridLift,              // 25 VTOL reserved
	kNone,                    // 26 gimbal
	kNone,                    // 27 ADS-B
	kFreeFallParachute,       // 28 parafoil
	kHelicopterOrMultirotor,  // 29 dodecarotor
	kNone,                    // 30 camera
	kNone,                    // 31 charging station
	kNone,                    // 32 FLARM
	kNone,                    // 33 servo
	kNone,                    // 34 Open Drone ID
	kNone,                    // 35 decarotor
	kNone,                    // 36 battery
	kFreeFallParachute,       // 37 parachute
	kNone,                    // 38 log
	kNone,                    // 39 OSD
	kNone,                    // 40 IMU
	kNone,                    // 41 GPS
	kNone,                    // 42 winch
};

} // namespace

uint8_t odidTypeForMavType(uint8_t mav_type)
{
	if (mav_type == 0 || mav_type > kHighestMavType) {
		return kOther;
	}

	return kTypeForMavType[mav_type - 1];
}

uint8_t odidSpeedAccForVariance(float s_variance_m_s)
{
	if (s_variance_m_s < 0.3f) { return 4; }

	if (s_variance_m_s < 1.f) { return 3; }

	if (s_variance_m_s < 3.f) { return 2; }

	if (s_variance_m_s < 10.f) { return 1; }

	return 0;
}

uint8_t odidHorAccForEph(float eph)
{
	if (eph < 1.f) { return 12; }

	if (eph < 3.f) { return 11; }

	if (eph < 10.f) { return 10; }

	if (eph < 30.f) { return 9; }

	return 0;
}

uint8_t odidVerAccForEpv(float epv)
{
	if (epv < 1.f) { return 6; }

	if (epv < 3.f) { return 5; }

	if (epv < 10.f) { return 4; }

	if (epv < 25.f) { return 3; }

	if (epv < 45.f) { return 2; }

	if (epv < 150.f) { return 1; }

	return 0;
}

uint8_t odidTimeForElapsed(uint64_t elapsed_us)
{
	constexpr uint64_t kTenth = 100000;
	constexpr uint64_t kUnknownFrom = 1500000;

	if (elapsed_us >= kUnknownFrom) {
		return 0;
	}

	return static_cast<uint8_t>(elapsed_us / kTenth + 1);
}

} // namespace open_drone_id_translations
