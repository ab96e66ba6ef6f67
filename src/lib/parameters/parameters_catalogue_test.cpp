// The compiled parameter catalogue: its shape, and the compiled defaults that the owning modules
// rely on, as param_get returns them before anything has been set.

#include <lib/parameters/param.h>
#include <lib/parameters/vyr_parameters.hpp>

#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>

namespace
{

// One row of the table below. Both default fields are present in each row, but the test reads just
// the one that matches type; the other holds a filler zero, as in {"IMU_INTEG_RATE", INT, 200,
// 0.f}.
struct Expected {
	const char *name;
	param_type_t type;
	int32_t i;  // INT32 default
	float f;    // FLOAT default
};

constexpr param_type_t INT = PARAM_TYPE_INT32;
constexpr param_type_t FLT = PARAM_TYPE_FLOAT;

// A sample from each subsystem's modules, with the defaults their descriptions state.
const Expected kDefaults[] = {
	// Platform core
	{"SYS_STCK_EN", INT, 1, 0.f},
	{"SYS_AUTOSTART", INT, 0, 0.f},
	// Sensor pipeline and calibration
	{"IMU_INTEG_RATE", INT, 200, 0.f},
	{"IMU_GYRO_CUTOFF", FLT, 0, 40.f},
	{"IMU_GYRO_RATEMAX", INT, 400, 0.f},
	{"IMU_GYRO_FFT_LEN", INT, 512, 0.f},
	{"SENS_BARO_QNH", FLT, 0, 1013.25f},
	{"SENS_FLOW_MINHGT", FLT, 0, 0.08f},
	{"SENS_GPS_MASK", INT, 7, 0.f},
	{"SENS_MAG_SIDES", INT, 63, 0.f},
	{"CAL_ACC0_PRIO", INT, -1, 0.f},
	{"CAL_MAG3_ROT", INT, -1, 0.f},
	{"CAL_MAG1_ZSCALE", FLT, 0, 1.f},
	{"CAL_BARO2_OFF", FLT, 0, 0.f},
	{"CAL_AIR_TUBELEN", FLT, 0, 0.2f},
	{"CAL_AIR_TUBED_MM", FLT, 0, 1.5f},
	{"BAT1_V_EMPTY", FLT, 0, 3.6f},
	{"BAT3_V_CHARGED", FLT, 0, 4.05f},
	{"BAT1_SOURCE", INT, 0, 0.f},
	{"BAT2_SOURCE", INT, -1, 0.f},
	{"BAT_CRIT_THR", FLT, 0, 0.07f},
	{"BAT1_V_CHANNEL", INT, -1, 0.f},
	{"MBE_LEARN_GAIN", FLT, 0, 18.f},
	// State estimation
	{"VOZ2_GPS_DELAY", FLT, 0, 110.f},
	{"VOZ2_NOAID_TOUT", INT, 5000000, 0.f},
	{"VOZ2_GPS_CHECK", INT, 2047, 0.f},
	{"VOZ2_SEL_IMU_RAT", FLT, 0, 7.f},
	{"ATT_W_ACC", FLT, 0, 0.2f},
	{"ATT_MAG_DECL_A", INT, 1, 0.f},
	{"LPE_FUSION", INT, 145, 0.f},
	{"LPE_LAT", FLT, 0, 47.397742f},
	{"LPE_FLW_QMIN", INT, 150, 0.f},
	{"HTE_HT_NOISE", FLT, 0, 0.0036f},
	{"LTEST_SENS_ROT", INT, 2, 0.f},
	// Vehicle control and control allocation
	{"MC_ROLLRATE_P", FLT, 0, 0.15f},
	{"MC_YAW_P", FLT, 0, 2.8f},
	{"MPC_XY_VEL_MAX", FLT, 0, 12.f},
	{"MPC_POS_MODE", INT, 4, 0.f},
	{"MPC_ALT_MODE", INT, 2, 0.f},
	{"LNDMC_Z_VEL_MAX", FLT, 0, 0.25f},
	{"LND_FLIGHT_T_HI", INT, 0, 0.f},
	{"CA_METHOD", INT, 2, 0.f},
	{"CA_ROTOR11_AZ", FLT, 0, -1.f},
	{"CA_ROTOR0_KM", FLT, 0, 0.05f},
	{"CA_SP0_ANG2", FLT, 0, 220.f},
	{"CA_HELI_PITCH_C1", FLT, 0, 0.0725f},
	{"CA_SV_TL3_MAXA", FLT, 0, 90.f},
	{"FW_PR_P", FLT, 0, 0.08f},
	{"FW_AIRSPD_TRIM", FLT, 0, 15.f},
	{"VT_F_TRANS_DUR", FLT, 0, 5.f},
	{"VT_QC_T_ALT_LOSS", FLT, 0, 20.f},
	// Commander and operator input
	{"COM_DISARM_LAND", FLT, 0, 2.f},
	{"COM_RC_IN_MODE", INT, 3, 0.f},
	{"COM_ARM_AUTH_ID", INT, 10, 0.f},
	{"COM_FLTMODE6", INT, -1, 0.f},
	{"COM_RC_ARM_HYST", INT, 1000, 0.f},
	{"FD_FAIL_P", INT, 60, 0.f},
	{"FD_ACT_MOT_C2T", FLT, 0, 2.f},
	{"RC1_MIN", FLT, 0, 1000.f},
	{"RC18_TRIM", FLT, 0, 1500.f},
	{"RC_PAYLOAD_MIDTH", FLT, 0, 0.25f},
	{"MAN_KILL_GEST_T", FLT, 0, -1.f},
	// Navigation, missions and flight tasks
	{"NAV_ACC_RAD", FLT, 0, 10.f},
	{"NAV_TRAFF_AVOID", INT, 1, 0.f},
	{"MIS_DIST_1WP", FLT, 0, 10000.f},
	{"RTL_TIME_FACTOR", FLT, 0, 1.1f},
	{"GF_ACTION", INT, 2, 0.f},
	{"PLD_MAX_SRCH", INT, 3, 0.f},
	{"MC_ORBIT_RAD_MAX", FLT, 0, 1000.f},
	{"MC_SLOW_DEF_YAWR", FLT, 0, 45.f},
	{"CP_GUIDE_ANG", FLT, 0, 30.f},
	{"FLW_TGT_FA", FLT, 0, 180.f},
	// Ground and companion links
	{"MAV_SYS_ID", INT, 1, 0.f},
	{"UXRCE_DDS_KEY", INT, 1, 0.f},
	{"UXRCE_DDS_NS_IDX", INT, -1, 0.f},
	{"SYS_USB_AUTO", INT, 2, 0.f},
	{"USB_MAV_MODE", INT, 2, 0.f},
	// Sensor drivers
	{"GPS_1_CONFIG", INT, 201, 0.f},
	{"GPS_UBX_BAUD2", INT, 230400, 0.f},
	{"BMM350_DRIVE", INT, 7, 0.f},
	{"SENS_EN_SF0X", INT, 1, 0.f},
	{"SENS_EXT_I2C_PRB", INT, 1, 0.f},
	// Radio-control input, actuator output, telemetry and OSD drivers
	{"PWM_MAIN_MAX12", INT, 2000, 0.f},
	{"PWM_MAIN_FAIL1", INT, -1, 0.f},
	{"PWM_MAIN_TIM3", INT, 400, 0.f},
	{"DSHOT_MIN", FLT, 0, 0.055f},
	{"MOT_POLE_COUNT", INT, 14, 0.f},
	{"OSD_SYMBOLS", INT, 16383, 0.f},
	{"RC_PORT_CONFIG", INT, 300, 0.f},
	{"RC_INPUT_PROTO", INT, -1, 0.f},
	// DroneCAN node
	{"UAVCAN_BITRATE", INT, 1000000, 0.f},
	{"UAVCAN_ESC_IFACE", INT, 255, 0.f},
	{"UAVCAN_EC_MAX8", INT, 8191, 0.f},
	{"UAVCAN_SV_DIS3", INT, 500, 0.f},
	{"UAVCAN_SUB_GPS", INT, 1, 0.f},
	{"UAVCAN_LGT_NAV", INT, 3, 0.f},
	{"UAVCAN_ECU_MAXF", FLT, 0, 15.f},
};

// Shared by the four tests here. None of them writes a parameter, so what they read is what the
// compiled table supplies.
class ParamCatalogue : public ::testing::Test
{
protected:
	// Runs before each test, so param_init is called again whenever several tests run in one
	// process.
	void SetUp() override { param_init(); }
};

// Looks names up without notification, which leaves the used marks alone, so reading the samples
// does not alter the state of the store.
TEST_F(ParamCatalogue, StatedDefaultsAreWhatParamGetReturnsBeforeAnythingIsSet)
{
	for (const Expected &e : kDefaults) {
		// Puts the parameter name into failure messages; the checks below would otherwise print
		// bare numbers for a loop of many rows.
		SCOPED_TRACE(e.name);
		const param_t p = param_find_no_notification(e.name);
		ASSERT_NE(p, PARAM_INVALID);
		// Must hold before the read. param_get writes through an untyped pointer, so with the
		// wrong type the bits would be misread: 40.f seen as an int32 is 1109393408.
		ASSERT_EQ(param_type(p), e.type);

		if (e.type == INT) {
			// A pattern that no row uses as its default, so a param_get that returns 0 without
			// writing anything is caught.
			int32_t value = 0x5a5a5a5a;
			ASSERT_EQ(param_get(p, &value), 0);
			EXPECT_EQ(value, e.i);

		} else {
			// The same guard for floats: -12345 is not a default in the table, whereas starting
			// from 0 would hide a missing write for CAL_BARO2_OFF.
			float value = -12345.f;
			ASSERT_EQ(param_get(p, &value), 0);
			// Exact: the table holds the float nearest to the written default, as does the literal.
			EXPECT_EQ(value, e.f);
		}
	}
}

TEST_F(ParamCatalogue, TableHasItsFixedSizeAndTypeSplit)
{
	// Adding or removing a parameter changes this total and one of the two type counts below, so
	// they have to be updated together.
	ASSERT_EQ(param_count(), 1531u);
	unsigned int32_count = 0;
	unsigned float_count = 0;

	for (unsigned i = 0; i < param_count(); i++) {
		const param_type_t t = param_type(param_for_index(i));
		// Each comparison adds 0 or 1, so an entry of neither type would raise neither counter.
		int32_count += (t == PARAM_TYPE_INT32);
		float_count += (t == PARAM_TYPE_FLOAT);
	}

	// 639 + 892 = 1531, the full table, so matching both numbers also proves that no entry has a
	// third type such as PARAM_TYPE_UNKNOWN.
	EXPECT_EQ(int32_count, 639u);
	EXPECT_EQ(float_count, 892u);
}

TEST_F(ParamCatalogue, NamesAreShortUniqueAndInStrcmpOrder)
{
	for (unsigned i = 0; i < param_count(); i++) {
		const char *name = param_name(param_for_index(i));
		ASSERT_NE(name, nullptr);
		// strlen leaves out the terminator: a name of full length such as CA_HELI_PITCH_C1 has 16
		// characters and needs a buffer of 17.
		EXPECT_LE(strlen(name), 16u) << name;

		if (i > 0) {
			// Strictly less than does two jobs: a duplicate neighbour compares as 0 and fails, and
			// because the order is transitive, checking neighbours covers the whole table.
			EXPECT_LT(strcmp(param_name(param_for_index(i - 1)), name), 0) << name;
		}

		// The name search finds every entry at its own index.
		EXPECT_EQ(param_find_no_notification(name), param_for_index(i)) << name;
	}
}

// Builds the expected names, compares them with the generated index list, then counts the volatile
// flags over the whole table. The list and the flags are thus checked against each other in both
// directions.
TEST_F(ParamCatalogue, VolatileSetIsTheLearnedValuesAndCounters)
{
	std::set<std::string> expected;

	for (int n = 0; n < 4; n++) {
		const std::string acc = "CAL_ACC" + std::to_string(n) + "_";
		const std::string mag = "CAL_MAG" + std::to_string(n) + "_";
		const std::string gyro = "CAL_GYRO" + std::to_string(n) + "_";

		// Seven names per axis make 21 for three axes. The three inserts after this loop bring
		// each n to 24, four rounds give 96, and the five single names further down make 101.
		for (const char *axis : {"X", "Y", "Z"}) {
			expected.insert(acc + axis + "OFF");
			expected.insert(acc + axis + "SCALE");
			expected.insert(gyro + axis + "OFF");

			for (const char *field : {"COMP", "ODIAG", "OFF", "SCALE"}) {
				expected.insert(mag + axis + field);
			}
		}

		expected.insert("CAL_BARO" + std::to_string(n) + "_OFF");
		expected.insert("COM_MODE" + std::to_string(n) + "_HASH");
		// With n from 0 to 3, this line and the one before it cover COM_MODE0 to COM_MODE7.
		expected.insert("COM_MODE" + std::to_string(n + 4) + "_HASH");
	}

	for (const char *name : {"COM_FLIGHT_UUID", "VOZ2_MAG_DECL", "LND_FLIGHT_T_HI", "LND_FLIGHT_T_LO", "SENS_DPRES_OFF"}) {
		expected.insert(name);
	}

	// A set drops repeats, so this size confirms that the names built above are all different
	// before they are compared.
	ASSERT_EQ(expected.size(), 101u);
	ASSERT_EQ(vyr::parameters_volatile.size(), 101u);

	std::set<std::string> listed;

	for (uint16_t index : vyr::parameters_volatile) {
		// An index outside the table gives PARAM_INVALID, whose name is null; building a
		// std::string from null is undefined, hence the assert before the name is used.
		const param_t p = param_for_index(index);
		ASSERT_NE(p, PARAM_INVALID);
		EXPECT_TRUE(param_is_volatile(p)) << param_name(p);
		listed.insert(param_name(p));
	}

	// Both sets must match exactly. As the list has 101 entries, a repeated index would leave
	// listed one name short and fail here.
	EXPECT_EQ(listed, expected);

	// And no other parameter is volatile.
	unsigned volatile_count = 0;

	for (unsigned i = 0; i < param_count(); i++) {
		volatile_count += param_is_volatile(param_for_index(i));
	}

	// The listed 101 are distinct and flagged, so a total of 101 leaves no flagged parameter
	// outside the list.
	EXPECT_EQ(volatile_count, 101u);
}

} // namespace
