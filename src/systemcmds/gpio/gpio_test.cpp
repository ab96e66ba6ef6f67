/*
 * Runs the gpio command inside the test process against a software model of the pins. run_gpio
 * builds the argument vector, calls the command's entry point and returns its status with the
 * captured text. The tests compare that text and then ask the model what became of the pin. The
 * fixture replays the board's start-up before each test, which is what gives E3 its initial state.
 */
#include <board_common.h>
#include <board_config.h>
#include <support/command.h>
#include <support/stdout_capture.h>
#include <vyr/tim_model.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" int gpio_main(int argc, char *argv[]);

namespace
{

using Result = vyr_test::CommandResult;

// The argument pointers refer to the strings in args, so the command name is inserted first: a
// later insertion could move the strings. The closing null pointer is not counted in argc.
Result run_gpio(std::vector<std::string> args)
{
	args.insert(args.begin(), "gpio");
	std::vector<char *> argv;

	for (std::string &a : args) {
		argv.push_back(a.data());
	}

	argv.push_back(nullptr);
	vyr_test::StdoutCapture capture;
	const int status = gpio_main(static_cast<int>(args.size()), argv.data());
	return {status, capture.text()};
}

// Port and pin without mode bits. E3 is on the board's list of initial pins; B5 is not and needs
// --force.
constexpr uint32_t kE3 = VYR_GPIO_PORTE | VYR_GPIO_PIN(3);
constexpr uint32_t kB5 = VYR_GPIO_PORTB | VYR_GPIO_PIN(5);

class GpioCommand : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// The model is cleared before the board sets up its pins; the other way round, the
		// start-up state would be lost.
		vyr_tim_model_reset();
		stm32_boardinitialize();
	}

	void TearDown() override { vyr_tim_model_reset(); }
};

// The pin model reads an unconnected input at the level its pull gives it.
TEST_F(GpioCommand, ReadsABoardPinAndOthersOnlyWhenForced)
{
	Result r = run_gpio({"read", "E3", "PULLUP"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "1 OK\n");
	EXPECT_EQ(vyr_gpio_model_pin(kE3).mode, VYR_GPIO_INPUT);
	EXPECT_EQ(vyr_gpio_model_pin(kE3).pull, VYR_GPIO_PULLUP);

	// The same pin without a pull word: the pull-up from the read before must be gone, and the
	// level falls to 0 with it.
	r = run_gpio({"read", "E3"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "0 OK\n");
	EXPECT_EQ(vyr_gpio_model_pin(kE3).pull, VYR_GPIO_FLOAT);

	r = run_gpio({"read", "B5"});
	EXPECT_EQ(r.status, -1);
	EXPECT_EQ(r.out.rfind("FAIL\nWARN  [gpio] does not match board initialization list, and --force not specified\n", 0),
		  0u) << r.out;
	EXPECT_FALSE(vyr_gpio_model_pin(kB5).configured) << "a refused pin is left alone";

	// Port letter, pull and flag are given in the other case on purpose, as the command accepts
	// both.
	r = run_gpio({"read", "b5", "pullup", "--FORCE"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "1 OK\n");
	EXPECT_EQ(vyr_gpio_model_pin(kB5).pull, VYR_GPIO_PULLUP);

	r = run_gpio({"read", "B5", "PullDown", "--force"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "0 OK\n");
}

TEST_F(GpioCommand, WritesALevel)
{
	Result r = run_gpio({"write", "E3", "0"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "OK\n");
	EXPECT_EQ(vyr_gpio_model_pin(kE3).mode, VYR_GPIO_OUTPUT);
	EXPECT_FALSE(vyr_gpio_model_pin(kE3).level);

	r = run_gpio({"write", "E3", "1", "opendrain"});
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(vyr_gpio_model_pin(kE3).level);
}

TEST_F(GpioCommand, MistakesFailWithTheirReason)
{
	// Arguments of a command that must fail, and the warning it must give. The program name is
	// left out, since run_gpio adds it.
	struct Case {
		std::vector<std::string> args;
		const char *reason;
	};
	// The rows follow the order of the command's checks: argument count, verb, device path, pin,
	// and then the words particular to read or write.
	const Case cases[] = {
		{{"read"}, "not enough arguments"},
		{{"toggle", "E3"}, "command not read or write"},
		{{"read", "/dev/gpio1"}, "not supported"},
		{{"read", "L3"}, "invalid port"},
		{{"read", "E16"}, "invalid pin"},
		{{"read", "E"}, "invalid pin"},
		{{"read", "E3x"}, "invalid pin"},
		{{"read", "E3", "PULLSIDEWAYS"}, "extra read argument not PULLUP or PULLDOWN"},
		{{"write", "E3"}, "not enough arguments"},
		{{"write", "E3", "2"}, "value not 0 or 1"},
		{{"write", "E3", "on"}, "value not 0 or 1"},
		{{"write", "E3", "1", "TRISTATE"}, "extra write argument not PUSHPULL or OPENDRAIN"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.reason);
		const Result r = run_gpio(c.args);
		EXPECT_EQ(r.status, -1);
		EXPECT_EQ(r.out.rfind(std::string("FAIL\nWARN  [gpio] ") + c.reason + "\n", 0), 0u) << r.out;
		EXPECT_NE(r.out.find("Usage: gpio"), std::string::npos);
	}

	// Some of the rejected commands named E3 with a valid pin, so this shows that their arguments
	// are checked before the pin is touched.
	EXPECT_TRUE(vyr_gpio_model_pin(kE3).level) << "the LED pin kept its start-up state";
}

} // namespace
