// The navigation filter's wind from air data on the dynamic host world in lockstep, in a hover in a
// steady wind: from the board's pitot sensor (MS4525DO) read by its driver, and from the drag the
// world's air puts on the body, seen by the accelerometers.
#include "flight_session.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string>
#include <vector>

namespace
{

using vyr_test::FlightSession;
using vyr_test::Record;

// The air moves south at this speed; the vehicle, heading north and holding its point, meets it
// head on. Fast enough for the airspeed threshold below, slow enough that the first airspeed
// sample against a still air passes the airspeed gate.
constexpr double kWindSouth_m_s = 4.0;
constexpr double kGasConstantAir = 287.05; // J/(kg K)

class SystemVoz2AirData : public FlightSession
{
protected:
	// The world's value after "name: " in hostsim status.
	double world(const std::string &name)
	{
		const std::string out = output_of("hostsim status");
		const size_t p = out.find("\n" + name + ": ");
		return p == std::string::npos ? NAN : strtod(out.c_str() + p + name.size() + 3, nullptr);
	}

	void set_wind()
	{
		char line[96];
		snprintf(line, sizeof(line), "hostsim set wind %.1f 0 0", -kWindSouth_m_s);
		run(line);
	}
};

class SystemVoz2Airspeed : public SystemVoz2AirData
{
protected:
	std::string config_lines() const override
	{
		return FlightSession::config_lines() + "param set SENS_EN_MS4525DO 1\nparam set VOZ2_ARSP_THR 2\n";
	}
};

// The world's body drag per kg is 0.1 /s times the airspeed plus 0.05 /m times its square: the
// filter's momentum drag coefficient, and the ballistic coefficient 0.5 rho / 0.05 (rho about
// 1.13 kg/m^3 at the world's 400 m and 25 degC).
class SystemVoz2Drag : public SystemVoz2AirData
{
protected:
	std::string config_lines() const override
	{
		return FlightSession::config_lines()
		       + "param set VOZ2_DRAG_CTRL 1\nparam set VOZ2_MCOEF 0.1\nparam set VOZ2_BCOEF_X 11.3\nparam set VOZ2_BCOEF_Y 11.3\n";
	}
};

TEST_F(SystemVoz2Airspeed, AHoverInAWindFusesTheAirspeedAndEstimatesTheWorldsWind)
{
	make_ready_to_fly();
	take_off();

	// The wind: the world's pitot feels the air coming at the nose.
	const double density = world("pressure") / (kGasConstantAir * (world("temperature") + 273.15));
	set_wind();
	EXPECT_NEAR(world("diff_pressure"), 0.5 * density * kWindSouth_m_s * kWindSouth_m_s, 2.0);

	const Record fusing = poll("estimator_status_flags", 0, [](const Record & r) {
		return r.text("cs_fuse_aspd") == "True" && r.text("cs_wind") == "True";
	}, kFlightTimeoutMs);
	ASSERT_EQ(fusing.text("cs_fuse_aspd"), "True") << _fc->output();
	EXPECT_EQ(fusing.text("cs_in_air"), "True");

	// 20 s of the firmware's time on, still fused, and the wind where the world has it.
	run("usleep 20000000");
	const Record flags = record("estimator_status_flags", 0);
	EXPECT_EQ(flags.text("cs_fuse_aspd"), "True");
	EXPECT_EQ(flags.text("reject_airspeed"), "False");
	const Record wind = record("estimator_wind", 0);
	EXPECT_NEAR(wind.number("windspeed_north"), -kWindSouth_m_s, 1.0) << _fc->output();
	EXPECT_NEAR(wind.number("windspeed_east"), 0.0, 1.0);
	EXPECT_LT(fabsf(wind.number("tas_innov")), 1.0f);
	const Record airspeed = poll_single("airspeed", [](const Record &) { return true; });
	EXPECT_NEAR(airspeed.number("true_airspeed_m_s"), kWindSouth_m_s, 0.5) << "the pitot's reading";

	land();
}

TEST_F(SystemVoz2Drag, AHoverInAWindEstimatesTheWorldsWindFromTheBodysDrag)
{
	make_ready_to_fly();
	take_off();
	set_wind();

	// A minute of the firmware's time in the wind, a few seconds at a time.
	const long long start_us = record("estimator_wind", 0).integer("timestamp");
	const Record wind = poll("estimator_wind", 0, [start_us](const Record & r) {
		return r.integer("timestamp") >= start_us + 60000000;
	}, kFlightTimeoutMs);
	ASSERT_GE(wind.integer("timestamp"), start_us + 60000000) << _fc->output();
	const Record flags = record("estimator_status_flags", 0);
	EXPECT_EQ(flags.text("cs_wind"), "True");
	EXPECT_EQ(flags.text("cs_fuse_aspd"), "False") << "no pitot";
	EXPECT_NEAR(wind.number("windspeed_north"), -kWindSouth_m_s, 1.5) << _fc->output();
	EXPECT_NEAR(wind.number("windspeed_east"), 0.0, 1.5);
	const Record drag = record("estimator_aid_src_drag", 0);
	EXPECT_EQ(drag.text("fused"), "True") << "the drag still fused";

	land();
}

} // namespace
