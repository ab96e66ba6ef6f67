// The world's vehicles are the vehicles the shipped airframes describe: each one's body, rotors,
// surfaces, hover command and wiring are what the airframe's default parameters (its file, the
// scripts it sources and the parameters' own defaults) say, so a firmware flown on its airframe's
// defaults and the world agree, and a configuration fault in either shows.
#include "host_airframes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <math.h>
#include <sstream>
#include <stdlib.h>
#include <string>

namespace
{

using vyr::sim::Airframe;
using vyr::sim::HostVehicle;
using vyr::sim::MotorCommands;

// The defaults an airframe file sets, with those of the scripts it sources (". /etc/init.d/...").
void read_defaults(const std::string &path, std::map<std::string, float> &values)
{
	std::ifstream in(path);
	ASSERT_TRUE(in.good()) << path;
	std::string line;

	while (std::getline(in, line)) {
		std::istringstream words(line);
		std::string first, second, name, value;
		words >> first >> second;

		if (first == "." && second.rfind("/etc/", 0) == 0) {
			read_defaults(std::string(VYR_ROMFS_SOURCE_DIR) + "/" + second.substr(5), values);

		} else if (first == "param" && second == "set-default" && (words >> name >> value)) {
			values[name] = strtof(value.c_str(), nullptr);
		}
	}
}

// A parameter as the airframe leaves it: its default there, else its compiled default.
struct Defaults {
	std::map<std::string, float> values;

	float get(const std::string &name, float compiled) const
	{
		const auto it = values.find(name);
		return it == values.end() ? compiled : it->second;
	}

	float rotor(int i, const char *field, float compiled) const
	{
		return get("CA_ROTOR" + std::to_string(i) + "_" + field, compiled);
	}
};

TEST(HostVehicles, EachIsTheVehicleItsAirframeDescribes)
{
	const struct {
		const char *vehicle;
		const char *airframe_file;
		const char *body;
	} cases[] = {
		{"quad_x", "4050_morvet_quad_x", "multicopter"},
		{"plane", "5050_morvet_plane", "plane"},
		{"standard_vtol", "5060_morvet_standard_vtol", "standard VTOL"},
	};

	size_t count = 0;
	const HostVehicle *all = vyr::sim::host_vehicles(&count);
	ASSERT_EQ(count, sizeof(cases) / sizeof(cases[0])) << "a vehicle without its airframe here";
	EXPECT_EQ(&vyr::sim::default_host_vehicle(), &all[0]);
	EXPECT_STREQ(all[0].name, "quad_x") << "the board's default airframe";
	EXPECT_EQ(vyr::sim::host_vehicle("glider"), nullptr);

	for (const auto &c : cases) {
		SCOPED_TRACE(c.vehicle);
		const HostVehicle *v = vyr::sim::host_vehicle(c.vehicle);
		ASSERT_NE(v, nullptr);
		Defaults d;
		ASSERT_NO_FATAL_FAILURE(read_defaults(std::string(VYR_ROMFS_SOURCE_DIR) + "/init.d/airframes/" + c.airframe_file, d.values));
		const Airframe &a = v->airframe;

		// The body the airframe type names; a plane's motors push along its nose, as the
		// control allocator's fixed-wing model takes them.
		const int type = static_cast<int>(d.get("CA_AIRFRAME", 0.f));
		EXPECT_STREQ(a.body.name, c.body);
		EXPECT_EQ(a.body.winged, type == 1 || type == 2);
		EXPECT_FLOAT_EQ(a.hover_command, d.get("MPC_THR_HOVER", 0.5f));
		ASSERT_EQ(a.rotor_count, static_cast<int>(d.get("CA_ROTOR_COUNT", 0.f)));

		for (int i = 0; i < a.rotor_count; i++) {
			SCOPED_TRACE(i);
			const vyr::sim::Rotor &r = a.rotors[i];
			const matrix::Vector3f axis = type == 1 ? matrix::Vector3f(1.f, 0.f, 0.f)
						      : matrix::Vector3f(d.rotor(i, "AX", 0.f), d.rotor(i, "AY", 0.f), d.rotor(i, "AZ", -1.f));
			const matrix::Vector3f position(d.rotor(i, "PX", 0.f), d.rotor(i, "PY", 0.f), d.rotor(i, "PZ", 0.f));

			for (int k = 0; k < 3; k++) {
				EXPECT_EQ(r.position_m(k), position(k)) << k;
				EXPECT_EQ(r.axis(k), axis(k)) << k;
			}

			EXPECT_EQ(r.km, d.rotor(i, "KM", 0.05f));
			EXPECT_EQ(r.ct, d.rotor(i, "CT", 6.5f));
		}

		ASSERT_EQ(a.surface_count, static_cast<int>(d.get("CA_SV_CS_COUNT", 0.f)));

		for (int i = 0; i < a.surface_count; i++) {
			EXPECT_EQ(a.surfaces[i].type, static_cast<int>(d.get("CA_SV_CS" + std::to_string(i) + "_TYPE", 0.f))) << i;
		}

		// Output n feeds the motor or servo its function names (Motor 1 = 101, Servo 1 = 201);
		// each servo travels over the outputs' default range, centred between its ends.
		for (int ch = 0; ch < MotorCommands::kMaxChannels; ch++) {
			SCOPED_TRACE(ch + 1);
			const int function = static_cast<int>(d.get("PWM_MAIN_FUNC" + std::to_string(ch + 1), 0.f));
			const vyr::sim::OutputChannel &o = v->outputs[ch];
			EXPECT_EQ(o.motor, function >= 101 && function <= 112 ? function - 101 : -1);
			EXPECT_EQ(o.servo, function >= 201 && function <= 208 ? function - 201 : -1);

			if (o.servo >= 0) {
				EXPECT_EQ(o.min_us, d.get("PWM_MAIN_MIN" + std::to_string(ch + 1), 1000.f));
				EXPECT_EQ(o.max_us, d.get("PWM_MAIN_MAX" + std::to_string(ch + 1), 2000.f));
				EXPECT_EQ(o.center_us, 0.5f * (o.min_us + o.max_us));
			}
		}
	}
}

// A pulse on a servo's pin moves it over its own travel: the ends and the centre.
TEST(HostVehicles, TheServosMoveOverTheirOwnTravel)
{
	const HostVehicle &plane = *vyr::sim::host_vehicle("plane");
	const vyr::sim::OutputChannel &elevator = plane.outputs[3];
	ASSERT_EQ(elevator.servo, 2);
	const struct {
		float pulse_us, command;
	} cases[] = {{1000.f, -1.f}, {1250.f, -0.5f}, {1500.f, 0.f}, {1800.f, 0.6f}, {2000.f, 1.f}, {2100.f, 1.f}, {900.f, -1.f}};

	for (const auto &c : cases) {
		EXPECT_FLOAT_EQ(vyr::sim::servo_command(elevator, c.pulse_us), c.command) << c.pulse_us;
	}
}

} // namespace
