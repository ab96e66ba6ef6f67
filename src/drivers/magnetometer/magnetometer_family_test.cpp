// What every magnetometer command does alike, run on each driver against its chip model: the
// world's field published in gauss in the board frame at the chip's rate, the device id, status,
// a start without a chip, the usage text, a stopped chip and resuming, a bus that does not answer,
// and the family's axis signs and scales on held raw counts.
#include <drivers/magnetometer/test_support/magnetometer_test_bench.hpp>
#include <sim/chips/ak09916_model.hpp>
#include <sim/chips/ak8963_model.hpp>
#include <sim/chips/bmm150_model.hpp>
#include <sim/chips/bmm350_model.hpp>
#include <sim/chips/hmc5883_model.hpp>
#include <sim/chips/iis2mdc_model.hpp>
#include <sim/chips/ist8308_model.hpp>
#include <sim/chips/ist8310_model.hpp>
#include <sim/chips/lis3mdl_model.hpp>
#include <sim/chips/mmc5983ma_model.hpp>
#include <sim/chips/qmc5883l_model.hpp>
#include <sim/chips/qmc5883p_model.hpp>
#include <sim/chips/rm3100_model.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{

using vyr::sim::ChipFault;
using vyr::sim::MagnetometerModel;
using vyr::sim::world;
using vyr_test::MagnetometerPins;
using vyr_test::MagnetometerTestBench;

// A model and the bus device it is.
struct Made {
	// Owns the chip object. The two pointers below are plain views of that same object, and the
	// makers set just one of them, so attach() can tell the bus by which is not null.
	std::unique_ptr<MagnetometerModel> model;
	vyr::I2CDeviceModel *i2c;
	vyr::SPIDeviceModel *spi;
};

template<class M>
Made i2c_model()
{
	// The plain pointer is kept because M converts separately to the model base and to the bus
	// device base. The object lives on the heap, so the bus pointer stays valid when the Made is
	// moved into the fixture.
	M *m = new M();
	return Made{std::unique_ptr<MagnetometerModel>(m), m, nullptr};
}

template<class M>
Made spi_model()
{
	// As i2c_model(), with the SPI view set and the I2C view left null.
	M *m = new M();
	return Made{std::unique_ptr<MagnetometerModel>(m), nullptr, m};
}

// The HMC5883 on SPI4 sits inside the board.
Made hmc5883_spi_inside()
{
	Made made = spi_model<vyr::sim::Hmc5883SPIModel>();
	// The downcast holds because the line above has just created an object of exactly this type.
	static_cast<vyr::sim::Hmc5883SPIModel *>(made.model.get())->set_inside_board(true);
	return made;
}

// How a command's published axis comes from the raw ones: sign x raw[axis] (a negated -32768
// gives 32767), times the scale.
struct AxisRule {
	// Index into the held raw counts, 0 to 2, or -1 in members that the held-count test must leave
	// out.
	int axis;
	int sign;
};

// One row of the family table and the parameter of each test. The rows are filled by position, so
// a new field must be added at the same place in all of them.
struct Member {
	const char *name;          // test name
	const char *command;
	const char *bus_options;
	int bus;
	uint8_t address;           // I2C
	// Also selects the bus: the fixture and the tests take 0 to mean I2C, so an SPI member needs a
	// pin that is not 0.
	uint32_t cs_pin;           // SPI
	uint8_t devtype;
	// Called by attach(), so that each test gets a fresh model with no fault or held counts left
	// from another.
	Made(*make)();
	float tolerance_gauss;     // of the published field
	bool noise;                // the chip's driver needs a living field (it refuses repeats)
	uint32_t interval_us;      // between samples
	const char *counters;      // its status lines after the bus line
	const char *nack_counter;  // what a bus that does not answer raises (null: nothing can tell,
				   // as an SPI chip that does not answer reads all ones)
	bool repeats_when_stopped; // no data-ready flag: the last reading comes again
	// Entry i tells where published axis i comes from. {1, 1}, {0, -1}, {2, 1} means x = raw y, y
	// = -raw x, z = raw z.
	AxisRule axes[3];          // the family table, for held 16-bit counts (axis -1: the chip's
				   // counts are not plain 16-bit values; its own test covers them)
	float gauss_per_count;
};

// Chips that work on both buses have a row for each, with the same command but different bus
// options and models. The SPI rows have no nack counter. Rows whose axes are -1 carry a scale of
// 0, which is not used because the held-count suite filters them out.
const Member kFamily[] = {
	{
		"ak09916", "ak09916", "-X -b 1", 1, 0x0C, 0, 0x09, i2c_model<vyr::sim::Ak09916Model>, 0.0008f, false, 20000,
		"ak09916: reset: 1 events\nak09916: bad register: 0 events\nak09916: bad transfer: 0 events\n"
		"ak09916: magnetic sensor overflow: 0 events\n",
		"ak09916: bad transfer", false, {{0, 1}, {1, 1}, {2, 1}}, 0.0015f
	},
	{
		"ak8963", "ak8963", "-X -b 1", 1, 0x0C, 0, 0x04, i2c_model<vyr::sim::Ak8963Model>, 0.0008f, false, 10000,
		"ak8963: bad register: 0 events\nak8963: bad transfer: 0 events\n"
		"ak8963: magnetic sensor overflow: 0 events\n",
		"ak8963: bad transfer", false, {{1, 1}, {0, -1}, {2, 1}}, 0.0015f
	},
	{
		"bmm150", "bmm150", "-X -b 1", 1, 0x10, 0, 0x43, i2c_model<vyr::sim::Bmm150Model>, 0.003f, false, 50000,
		"bmm150: reset: 1 events\nbmm150: bad register: 0 events\nbmm150: bad transfer: 0 events\n"
		"bmm150: overflow: 0 events\nbmm150: self test failed: 0 events\n",
		"bmm150: bad transfer", false, {{-1, 0}, {-1, 0}, {-1, 0}}, 0.f
	},
	{
		"bmm350", "bmm350", "-X -b 1", 1, 0x14, 0, 0xE5, i2c_model<vyr::sim::Bmm350Model>, 0.0002f, false, 20000,
		"bmm350: reset: 1 events\nbmm350: bad read: 0 events\nbmm350: self test failed: 0 events\n",
		"bmm350: bad read", true, {{-1, 0}, {-1, 0}, {-1, 0}}, 0.f
	},
	{
		"hmc5883_i2c", "hmc5883", "-X -b 1", 1, 0x1E, 0, 0x01, i2c_model<vyr::sim::Hmc5883Model>, 0.001f, false, 6666,
		"hmc5883: read: ", "hmc5883: com_err", true, {{-1, 0}, {-1, 0}, {-1, 0}}, 0.f
	},
	{
		"hmc5883_spi", "hmc5883", "-s -b 4", 4, 0, MagnetometerPins::hmc5883, 0x01, hmc5883_spi_inside, 0.001f, false,
		6666, "hmc5883: read: ", nullptr, true, {{-1, 0}, {-1, 0}, {-1, 0}}, 0.f
	},
	{
		"iis2mdc", "iis2mdc", "-X -b 1", 1, 0x1E, 0, 0x0E, i2c_model<vyr::sim::Iis2mdcModel>, 0.001f, false, 10000,
		"iis2mdc_read: ", "iis2mdc_comms_errors", false, {{0, 1}, {1, 1}, {2, -1}}, 0.0015259022f
	},
	{
		"ist8308", "ist8308", "-X -b 1", 1, 0x0C, 0, 0x0B, i2c_model<vyr::sim::Ist8308Model>, 0.0004f, false, 20000,
		"ist8308: reset: 1 events\nist8308: bad register: 0 events\nist8308: bad transfer: 0 events\n",
		"ist8308: bad transfer", false, {{0, 1}, {1, 1}, {2, -1}}, 0.00075757579f
	},
	{
		"ist8310", "ist8310", "-X -b 1", 1, 0x0E, 0, 0x06, i2c_model<vyr::sim::Ist8310Model>, 0.0004f, false, 20000,
		"ist8310: reset: 1 events\nist8310: bad register: 0 events\nist8310: bad transfer: 0 events\n",
		"ist8310: bad transfer", false, {{0, 1}, {1, 1}, {2, -1}}, 0.00075757573f
	},
	{
		"lis3mdl_i2c", "lis3mdl", "-X -b 1", 1, 0x1E, 0, 0x05, i2c_model<vyr::sim::Lis3mdlModel>, 0.0002f, false, 12500,
		"lis3mdl: read: ", "lis3mdl: comms_errors", true, {{0, 1}, {1, 1}, {2, 1}}, 0.00014615609f
	},
	{
		"lis3mdl_spi", "lis3mdl", "-s -b 4", 4, 0, MagnetometerPins::lis3mdl, 0x05, spi_model<vyr::sim::Lis3mdlSPIModel>,
		0.0002f, false, 12500, "lis3mdl: read: ", nullptr, true, {{0, 1}, {1, 1}, {2, 1}}, 0.00014615609f
	},
	{
		"lsm303agr", "lsm303agr", "-s -b 4", 4, 0, MagnetometerPins::lsm303agr, 0x62, spi_model<vyr::sim::Lsm303agrModel>,
		0.001f, false, 10000, "lsm303agr: mag_read: ", nullptr, false, {{-1, 0}, {-1, 0}, {-1, 0}}, 0.f
	},
	{
		"mmc5983ma_i2c", "mmc5983ma", "-X -b 1", 1, 0x30, 0, 0x0D, i2c_model<vyr::sim::Mmc5983maModel>, 0.0001f, false,
		10000, "mmc5983ma_read: ", "mmc5983ma_comms_errors", false, {{-1, 0}, {-1, 0}, {-1, 0}}, 0.f
	},
	{
		"mmc5983ma_spi", "mmc5983ma", "-s -b 4", 4, 0, MagnetometerPins::mmc5983ma, 0x0D,
		spi_model<vyr::sim::Mmc5983maSPIModel>, 0.0001f, false, 10000, "mmc5983ma_read: ", nullptr, false,
		{{-1, 0}, {-1, 0}, {-1, 0}}, 0.f
	},
	{
		"qmc5883l", "qmc5883l", "-X -b 1", 1, 0x0D, 0, 0x08, i2c_model<vyr::sim::Qmc5883lModel>, 0.01f, true, 20000,
		"qmc5883l: reset: 1 events\nqmc5883l: bad register: 0 events\nqmc5883l: bad transfer: 0 events\n",
		"qmc5883l: bad transfer", false, {{0, 1}, {1, -1}, {2, -1}}, 1.f / 12000
	},
	{
		"qmc5883p", "qmc5883p", "-X -b 1", 1, 0x2C, 0, 0x0F, i2c_model<vyr::sim::Qmc5883pModel>, 0.0001f, false, 20000,
		"qmc5883p: reset: 1 events\nqmc5883p: bad register: 0 events\nqmc5883p: bad transfer: 0 events\n",
		"qmc5883p: bad transfer", false, {{1, -1}, {0, -1}, {2, -1}}, 1.f / 12000
	},
	{
		"rm3100_i2c", "rm3100", "-X -b 1", 1, 0x20, 0, 0x07, i2c_model<vyr::sim::Rm3100Model>, 0.01f, true, 13000,
		"rm3100: reset: 1 events\nrm3100: range error: 0 events\nrm3100: bad transfer: 0 events\n",
		"rm3100: bad transfer", false, {{0, 1}, {1, 1}, {2, 1}}, 1.f / 7500
	},
	{
		"rm3100_spi", "rm3100", "-s -b 4", 4, 0, MagnetometerPins::rm3100, 0x07, spi_model<vyr::sim::Rm3100SPIModel>,
		0.01f, true, 13000, "rm3100: reset: 1 events\nrm3100: range error: 0 events\nrm3100: bad transfer: 0 events\n",
		nullptr, false, {{0, 1}, {1, 1}, {2, 1}}, 1.f / 7500
	},
};

// The members a behaviour applies to.
std::vector<Member> members_where(bool (*applies)(const Member &))
{
	// Copies the matching rows in table order. The filter is a plain function pointer, so the
	// lambdas passed in cannot capture anything.
	std::vector<Member> members;

	for (const Member &m : kFamily) {
		if (applies(m)) {
			members.push_back(m);
		}
	}

	return members;
}

// Runs one member per test. SetUp() only prepares the bus; a test calls attach() itself before it
// starts the command, which lets the test without a chip leave the bus empty.
class MagnetometerFamily : public MagnetometerTestBench, public ::testing::WithParamInterface<Member>
{
protected:
	void SetUp() override
	{
		MagnetometerTestBench::SetUp();
		const Member &m = GetParam();

		if (m.cs_pin != 0) {
			use_spi4();

		} else {
			use_i2c(m.bus);
		}

		// A driver that refuses repeated readings would publish nothing in a perfectly still
		// field, so the noise is on for those members and off for the rest, whose tolerances can
		// then be tight.
		world().set_noise(m.noise);
	}

	void TearDown() override
	{
		// Stops the driver while its chip still exists. The result is not checked, as a test may
		// have no instance running.
		command(std::string(GetParam().command) + " stop");
		MagnetometerTestBench::TearDown();
		// The model goes last, because the bus was handed a plain pointer to it in attach().
		_chip.model.reset();
	}

	// The mount turns the model's chip against the board; a test that uses it has to give the
	// driver the matching -R option. Returns void, as the ASSERT macros require.
	void attach(Rotation mount = ROTATION_NONE)
	{
		const Member &m = GetParam();
		_chip = m.make();
		_chip.model->set_mount(mount);

		if (_chip.spi != nullptr) {
			ASSERT_EQ(vyr_spi_model_attach(4, m.cs_pin, _chip.spi), 0);

		} else {
			ASSERT_EQ(vyr_i2c_model_attach(m.bus, m.address, _chip.i2c), 0);
		}
	}

	// The options go in front of the verb and need their own leading space: " -R 10" gives
	// "ak09916 -X -b 1 -R 10 start".
	std::string start_line(const std::string &options = "")
	{
		const Member &m = GetParam();
		return std::string(m.command) + " " + m.bus_options + options + " start";
	}

	Made _chip;
};

TEST_P(MagnetometerFamily, PublishesTheWorldsFieldInTheBoardFrameAtItsRate)
{
	const Member &m = GetParam();
	// The chip is mounted turned and the driver is told so with -R 10. The published field equals
	// the world's only if the driver undoes the mount, and the three components differ in size so
	// that swapped axes or a wrong sign show up.
	attach(ROTATION_ROLL_180_YAW_90);
	const matrix::Vector3f field(0.21f, -0.12f, 0.43f);
	world().set_field(field);
	ASSERT_EQ(start_command(start_line(" -R 10")), 0) << _out;

	if (m.cs_pin != 0) {
		EXPECT_EQ(_out, std::string(m.command) + " #0 on SPI bus 4 rotation 10\n");

	} else {
		// Here the address has no leading zero, unlike in the status line: the ak09916 prints
		// "ak09916 #0 on I2C bus 1 (external) address 0xC rotation 10". The whole output is
		// compared, so any further line at start fails the test.
		char line[96];
		snprintf(line, sizeof(line), "%s #0 on I2C bus %d%s address 0x%X rotation 10\n", m.command, m.bus,
			 m.bus == 1 ? " (external)" : "", m.address);
		EXPECT_EQ(_out, line);
	}

	ASSERT_NE(next_sample(), 0u) << "no sample";
	sensor_mag_s mag{};
	ASSERT_TRUE(latest_mag(&mag));
	EXPECT_NEAR(mag.x, field(0), m.tolerance_gauss);
	EXPECT_NEAR(mag.y, field(1), m.tolerance_gauss);
	EXPECT_NEAR(mag.z, field(2), m.tolerance_gauss);
	EXPECT_EQ(mag.error_count, 0u);

	// The device id packs the bus type in the low bits (1 for I2C, 2 for SPI), the bus number from
	// bit 3, the address from bit 8 and the device type from bit 16. The ak09916 on bus 1 gives 1
	// | 8 | 0xC00 | 0x90000 = 0x90C09; the lsm303agr on SPI4, with address 0, gives 0x620022.
	const uint32_t bus_type = m.cs_pin != 0 ? 2 : 1;
	const uint32_t address = m.cs_pin != 0 ? 0 : m.address;
	EXPECT_EQ(mag.device_id, bus_type | static_cast<uint32_t>(m.bus) << 3 | address << 8 | uint32_t{m.devtype} << 16);

	// Samples come at the chip's rate (a refused repeat leaves one out now and then).
	hrt_abstime shortest = UINT64_MAX;

	for (int i = 0; i < 5; i++) {
		const hrt_abstime previous = last_sample_time();
		const hrt_abstime next = next_sample(4 * m.interval_us);
		ASSERT_NE(next, 0u);
		// The shortest gap is the one to check, since a refused repeat can only lengthen a gap:
		// with a 20 ms interval, one sample left out makes 40 ms.
		shortest = next - previous < shortest ? next - previous : shortest;
	}

	// (Test time moves in steps of 250 us.)
	EXPECT_NEAR(static_cast<double>(shortest), m.interval_us, 250.0);
}

TEST_P(MagnetometerFamily, StatusShowsTheBusAndTheCounters)
{
	const Member &m = GetParam();
	attach();
	ASSERT_EQ(start_command(start_line()), 0) << _out;
	ASSERT_NE(next_sample(), 0u);
	ASSERT_EQ(command(std::string(m.command) + " status"), 0);
	char bus_line[64];

	if (m.cs_pin != 0) {
		snprintf(bus_line, sizeof(bus_line), "INFO  [SPI_I2C] Running on SPI Bus 4\n");

	} else {
		snprintf(bus_line, sizeof(bus_line), "INFO  [SPI_I2C] Running on I2C Bus %d, Address 0x%02X\n", m.bus, m.address);
	}

	// Both texts are searched for within the output, since status prints other lines too. Counters
	// that measure time are listed only up to "read: ", because the figures after it vary, while
	// "reset: 1 events" also demands a single reset at start.
	EXPECT_NE(_out.find(std::string(bus_line)), std::string::npos) << _out;
	EXPECT_NE(_out.find(m.counters), std::string::npos) << _out;
}

TEST_P(MagnetometerFamily, WithoutAChipNothingStartsAndTheUsageHelps)
{
	const Member &m = GetParam();
	// attach() has not been called, so the probe finds nothing on the bus and the command must
	// report failure.
	EXPECT_NE(command(start_line()), 0);
	EXPECT_NE(_out.find(std::string(m.command) + ": no instance started (no device on bus?)\n"), std::string::npos)
			<< _out;
	// -q silences the message but must not hide the failure in the return value.
	EXPECT_NE(command(std::string(m.command) + " -q " + m.bus_options + " start"), 0);
	EXPECT_EQ(_out, "") << "quiet";
	EXPECT_NE(command(std::string(m.command) + " status"), 0);

	// A command with no verb and one with an unknown verb both return -1 and print the usage text.
	EXPECT_EQ(command(m.command), -1);
	EXPECT_NE(_out.find(std::string("Usage: ") + m.command), std::string::npos) << _out;
	EXPECT_NE(_out.find("-R"), std::string::npos) << _out;
	EXPECT_EQ(command(std::string(m.command) + " " + m.bus_options + " jump"), -1);
	EXPECT_NE(_out.find(std::string("Usage: ") + m.command), std::string::npos) << _out;
}

TEST_P(MagnetometerFamily, AStoppedChipPublishesNothingNewAndResumes)
{
	const Member &m = GetParam();
	attach();
	ASSERT_EQ(start_command(start_line()), 0) << _out;
	ASSERT_NE(next_sample(), 0u);
	world().set_field(matrix::Vector3f(0.3f, 0.1f, -0.2f));
	ASSERT_NE(next_sample(), 0u);

	_chip.model->set_fault(ChipFault::stop);
	// Lets a measurement that was under way when the chip stopped run out, so that it is not
	// mistaken for a new sample after the reference is taken.
	run_for(2 * m.interval_us);
	sensor_mag_s before{};
	ASSERT_TRUE(latest_mag(&before));
	run_for(500000);
	sensor_mag_s after{};
	ASSERT_TRUE(latest_mag(&after));

	// Without a data-ready flag the driver cannot tell an old reading from a new one: the
	// timestamp moves on while the value stays. The other members must keep the very same last
	// sample for the whole 500 ms.
	if (m.repeats_when_stopped) {
		EXPECT_GT(after.timestamp, before.timestamp);
		EXPECT_EQ(after.x, before.x);

	} else {
		EXPECT_EQ(after.timestamp, before.timestamp) << "nothing published";
	}

	_chip.model->set_fault(ChipFault::none);
	world().set_field(matrix::Vector3f(-0.3f, 0.2f, 0.1f));
	// The long wait leaves room for a driver that has to recover first. This sample only proves
	// that publishing resumed; the field is checked on the next one, because the first may still
	// hold old data. The mmc5983ma, for instance, can pair a SET reading from before the stop with
	// a RESET reading from after it.
	ASSERT_NE(next_sample(3000000), 0u) << "publishing again";
	ASSERT_NE(next_sample(), 0u);
	sensor_mag_s mag{};
	ASSERT_TRUE(latest_mag(&mag));
	EXPECT_NEAR(mag.x, -0.3f, m.tolerance_gauss);
	EXPECT_NEAR(mag.y, 0.2f, m.tolerance_gauss);
	EXPECT_NEAR(mag.z, 0.1f, m.tolerance_gauss);
}

using MagnetometerFamilyOnABus = MagnetometerFamily;

// The alias gives the same fixture a second suite name, which can then be instantiated with fewer
// members. Those without a nack counter are filtered out, so perf_value() is not handed a null
// name.
TEST_P(MagnetometerFamilyOnABus, ABusThatDoesNotAnswerIsCountedAndRecovered)
{
	const Member &m = GetParam();
	attach();
	ASSERT_EQ(start_command(start_line()), 0) << _out;
	ASSERT_NE(next_sample(), 0u);

	_chip.model->set_fault(ChipFault::nack);
	run_for(300000);
	// Read before the bus answers again. The counter may still rise until the next sample is
	// published, hence "at least" in the last check rather than equality.
	const uint64_t failures = perf_value(m.nack_counter);
	EXPECT_GT(failures, 0u);

	_chip.model->set_fault(ChipFault::none);
	ASSERT_NE(next_sample(3000000), 0u) << "publishing again";
	sensor_mag_s mag{};
	ASSERT_TRUE(latest_mag(&mag));
	EXPECT_GE(mag.error_count, failures) << "in the published error count";
}

using MagnetometerFamilyCounts = MagnetometerFamily;

// A separate suite, since only members with plain 16-bit counts have an axis rule. An axis of -1
// would index before the start of the raw array.
TEST_P(MagnetometerFamilyCounts, HeldCountsFollowTheFamilyTablesAxesAndScale)
{
	const Member &m = GetParam();
	attach();
	// Different values and signs per axis reveal a swap, the second row negates the lowest count,
	// and the third holds the highest count, the smallest negative one and zero.
	const int32_t table[][3] = {
		{100, -200, 300},
		{-32768, -32768, -32768},
		{32767, -1, 0},
	};

	ASSERT_EQ(start_command(start_line()), 0) << _out;
	ASSERT_NE(next_sample(), 0u);

	for (const auto &raw : table) {
		SCOPED_TRACE(raw[0]);
		// Read after a conversion of the held counts (chips that refuse repeats publish them once).
		_chip.model->hold_counts(raw[0], raw[1], raw[2]);
		// Three intervals let a measurement begun before the change finish and a full one of the
		// held counts follow.
		run_for(3 * m.interval_us);
		sensor_mag_s mag{};
		ASSERT_TRUE(latest_mag(&mag));
		const float published[3] {mag.x, mag.y, mag.z};

		for (int i = 0; i < 3; i++) {
			const int32_t value = raw[m.axes[i].axis];
			// Negating -32768 gives 32768, which does not fit in 16 bits, so 32767 is expected.
			// For the ak8963, y = -raw x: 100 gives -100 x 0.0015 = -0.15 gauss, and -32768 gives
			// 32767 x 0.0015 = 49.1505.
			const int32_t counts = m.axes[i].sign > 0 ? value : (value == -32768 ? 32767 : -value);
			EXPECT_FLOAT_EQ(published[i], static_cast<float>(counts) * m.gauss_per_count) << i;
		}
	}
}

// Names the test after the row. GoogleTest wants these names unique and made of letters, digits
// and underscores, so a command on two buses appears as, say, rm3100_i2c and rm3100_spi.
std::string member_name(const ::testing::TestParamInfo<Member> &info)
{
	return info.param.name;
}

// Each suite name needs its own instantiation: this one takes the whole table, the next two a
// filtered copy.
INSTANTIATE_TEST_SUITE_P(Drivers, MagnetometerFamily, ::testing::ValuesIn(kFamily), member_name);
INSTANTIATE_TEST_SUITE_P(Drivers, MagnetometerFamilyOnABus,
			 ::testing::ValuesIn(members_where([](const Member & m) { return m.nack_counter != nullptr; })), member_name);
// Looking at the first axis is enough, as the rows that use -1 have it on all three.
INSTANTIATE_TEST_SUITE_P(Drivers, MagnetometerFamilyCounts,
			 ::testing::ValuesIn(members_where([](const Member & m) { return m.axes[0].axis >= 0; })), member_name);

} // namespace
