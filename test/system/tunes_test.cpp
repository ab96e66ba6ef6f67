// The buzzer's tunes in the booted firmware: the start-up scripts' tune_control commands, and
// tunes played and stopped from the console.
#include "console_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace
{

using vyr_test::ConsoleSession;
using vyr_test::Record;

class SystemTunes : public ConsoleSession
{
protected:
	// Asks tone_alarm for its status until it contains text or the deadline passes.
	bool tone_alarm_says(const std::string &text)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);

		do {
			if (output_of("tone_alarm status").find(text) != std::string::npos) {
				return true;
			}

			run("usleep 20000");
		} while (std::chrono::steady_clock::now() < deadline);

		return false;
	}
};

TEST_F(SystemTunes, TheConsolePlaysAndStopsTunesOnTheToneAlarm)
{
	EXPECT_EQ(_fc->output().find("tune_control: command not found"), std::string::npos) << _fc->output();

	// The commander asks for tunes of its own at the boot (silence at its first cycle, the home
	// position's tune once the receiver has a fix, silence when that ends), each replacing the
	// console's request as the newer one: it is stopped first, and the console is the only one
	// asking.
	run("commander stop");
	EXPECT_NE(output_of("commander status").find("not running"), std::string::npos) << _fc->output();

	run("tune_control play -t 2");
	const Record r = poll_single("tune_control", [](const Record & x) { return x.text("tune_id") == "2"; });
	EXPECT_EQ(r.text("volume"), "20") << _fc->output();
	// The error tune repeats until something stops it.
	EXPECT_TRUE(tone_alarm_says("playing")) << _fc->output();

	run("tune_control stop");
	EXPECT_TRUE(tone_alarm_says("idle")) << _fc->output();

	const std::string refused = output_of("tune_control play -t loud");
	EXPECT_NE(refused.find("Usage"), std::string::npos) << refused;
}

} // namespace
