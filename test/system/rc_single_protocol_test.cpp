// The single-protocol RC drivers in the booted firmware: a receiver written to the RC port's
// pseudo-terminal (dev/ttyS3 of the root folder, wired as the console says) is read by the
// driver started for its protocol once the scanning driver is stopped; the start-up script starts
// a driver on the port its parameter names, and the scanning driver then stays off.
#include "console_session.h"
#include "rc_receiver.h"

#include <lib/rc/rc_test_frames.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <math.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace
{

using namespace rc_test;
using vyr_test::Receiver;
using vyr_test::Record;

class SystemRcSingleProtocol : public vyr_test::ConsoleSession
{
protected:
	void SetUp() override
	{
		// The receivers send at their own pace in real time.
		_real_time = true;
		ConsoleSession::SetUp();
	}

	// The latest input_rc record of any instance that done accepts, asked for again until the
	// deadline; the last one of the source read.
	template<class Done>
	Record rc_record(int source, Done done)
	{
		Record last;
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);

		do {
			for (int instance = 0; instance < 4; instance++) {
				const Record r = record("input_rc", instance);

				if (r.found() && r.integer("input_source") == source) {
					last = r;

					if (done(r)) {
						return r;
					}
				}
			}

			run("usleep 20000");
		} while (std::chrono::steady_clock::now() < deadline);

		return last;
	}

	// Sends command until its output satisfies ok, at most the deadline.
	template<class Ok>
	bool answered_when(const std::string &command, Ok ok)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);

		do {
			if (ok(output_of(command))) {
				return true;
			}

			run("usleep 100000");
		} while (std::chrono::steady_clock::now() < deadline);

		return false;
	}

	static bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }
};

TEST_F(SystemRcSingleProtocol, EachDriverReadsItsReceiverOnTheRcPort)
{
	Receiver receiver(_root.path() + "/dev/ttyS3");
	ASSERT_TRUE(receiver.opened());

	// The scanning driver holds every decoder while it runs.
	EXPECT_TRUE(has(output_of("sbus_rc start -d /dev/ttyS3"), "SBUS decoder in use by rc_input")) << _fc->output();
	run("rc_input stop");

	const struct {
		const char *driver;
		const char *wiring;
		Bytes frame;
		int period_us;
		const char *values; // the first values listener prints
		int source;
		int channels;
		int rssi;
	} cases[] = {
		{"sbus_rc", "100000 inverted", kSbusFrame, 10000, "[982, 1494, 2006, 1499, 1187, 1812, 874, 2153, 1494", 9, 18, -1},
		{"dsm_rc", "115200 normal", kDsm2048Frame, 22000, "[903, 2096, 1500, 1500, 1201, 1798, 961", 12, 7, 83},
		{"ghst_rc", "420000 normal", concat({kGhstFrame5to8, kGhstFrameRssi}), 8000, "[1500, 988, 2012, 1505, 1500, 990, 2010, 880", 15, 8, 83},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.driver);
		const std::string driver = c.driver;
		run("hostsim set wiring ttyS3 " + std::string(c.wiring));
		receiver.send(c.frame, std::chrono::microseconds(c.period_us));
		const size_t from = run(driver + " start -d /dev/ttyS3");
		ASSERT_NE(_fc->wait_for("[" + driver + "] RC input locked", kTimeoutMs, from), std::string::npos) << _fc->output();

		const Record rc = rc_record(c.source, [&](const Record & r) { return r.integer("channel_count") == c.channels; });
		EXPECT_EQ(rc.integer("channel_count"), c.channels) << _fc->output();
		EXPECT_EQ(rc.text("values").rfind(c.values, 0), 0u) << rc.text("values");
		EXPECT_EQ(rc.integer("rssi"), c.rssi);
		EXPECT_EQ(rc.text("rc_lost"), "False");

		const std::string status = output_of(driver + " status");
		EXPECT_TRUE(has(status, "Max update rate: 250 Hz")) << status;
		EXPECT_TRUE(has(status, "UART device: /dev/ttyS3"));
		EXPECT_TRUE(has(status, "UART RX bytes: "));
		EXPECT_TRUE(has(status, "RC state: found"));
		EXPECT_TRUE(has(status, driver + ": cycle time"));
		EXPECT_TRUE(has(status, driver + ": publish interval"));

		// The receiver unplugged: the driver is searching again after a second.
		receiver.stop();
		EXPECT_TRUE(answered_when(driver + " status", [](const std::string & s) { return has(s, "RC state: searching for signal"); }));
		run(driver + " stop");
	}
}

TEST_F(SystemRcSingleProtocol, TheCrsfDriverPublishesEveryCycleAndShowsTheLossOfItsReceiver)
{
	Receiver receiver(_root.path() + "/dev/ttyS3");
	ASSERT_TRUE(receiver.opened());
	run("rc_input stop");
	run("hostsim set wiring ttyS3 420000 normal");

	EXPECT_TRUE(has(output_of("crsf_rc start"), "Valid device required"));
	receiver.send(concat({kCrsfFrame, kCrsfLinkStatistics}), std::chrono::microseconds(4000));
	const size_t from = run("crsf_rc start -d /dev/ttyS3");
	ASSERT_NE(_fc->wait_for("Crsf serial opened sucessfully", kTimeoutMs, from), std::string::npos) << _fc->output();

	Record rc = rc_record(14, [](const Record & r) { return r.integer("link_quality") == 100; });
	EXPECT_EQ(rc.text("values").rfind("[1000, 1500, 2000, 1505, 1200, 1810, 1000, 2000, 1500", 0), 0u) << rc.text("values");
	EXPECT_EQ(rc.integer("channel_count"), 16);
	EXPECT_EQ(rc.integer("rssi"), -1);
	EXPECT_EQ(rc.number("rssi_dbm"), -60.f);
	EXPECT_EQ(rc.text("rc_lost"), "False");

	// The receiver off: the driver goes on publishing, with the input lost and the link unknown.
	receiver.stop();
	rc = rc_record(14, [](const Record & r) { return r.text("rc_lost") == "True" && r.integer("link_quality") == -1; });
	EXPECT_EQ(rc.text("rc_lost"), "True") << _fc->output();
	EXPECT_EQ(rc.text("rc_failsafe"), "True");
	EXPECT_EQ(rc.integer("link_quality"), -1);
	EXPECT_TRUE(isnan(rc.number("rssi_dbm"))) << rc.text("rssi_dbm");

	const std::string status = output_of("crsf_rc status");
	EXPECT_TRUE(has(status, "Valid known packet CRCs: ")) << status;
	EXPECT_TRUE(has(status, "Telemetry: no"));
}

TEST_F(SystemRcSingleProtocol, TheStartUpScriptStartsTheDriverItsParameterNamesInsteadOfTheScan)
{
	run("param set RC_SBUS_PRT_CFG 300");
	run("param save");
	shut_down();
	boot();

	EXPECT_TRUE(has(output_of("sbus_rc status"), "UART device: /dev/ttyS3")) << _fc->output();
	EXPECT_TRUE(has(output_of("rc_input status"), "not running"));

	Receiver receiver(_root.path() + "/dev/ttyS3");
	ASSERT_TRUE(receiver.opened());
	run("hostsim set wiring ttyS3 100000 inverted");
	const size_t from = _fc->output().size();
	receiver.send(kSbusFrame, std::chrono::milliseconds(10));
	EXPECT_NE(_fc->wait_for("[sbus_rc] RC input locked", kTimeoutMs, from), std::string::npos) << _fc->output();
}

} // namespace
