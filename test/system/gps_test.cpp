// The GNSS receiver of the host board from a fresh boot: the start-up script's gps finds the
// ZED-F9P on GPS 1 and publishes the world set with hostsim; faults of the receiver; a generic
// NMEA receiver on GPS 2 played by the test.
#include "firmware_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using vyr_test::FirmwareProcess;
using vyr_test::TempFolder;

using vyr_test::kTimeoutMs;
using vyr_test::field;

double number_after(const std::string &out, size_t at, const std::string &text)
{
	const size_t p = out.find(text, at);
	return p == std::string::npos ? -1.0 : atof(out.c_str() + p + text.size());
}

// An NMEA receiver played by the test: every 200 ms it sends the sentences of that epoch, made
// from the epoch's UTC time (hhmmss.ss, going on from 12:35:19).
class NmeaReceiver
{
public:
	using Epoch = std::function<std::vector<std::string>(const std::string &utc_time)>;

	explicit NmeaReceiver(const std::string &port) : _fd(open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}

	~NmeaReceiver()
	{
		_running = false;

		if (_thread.joinable()) {
			_thread.join();
		}

		if (_fd >= 0) {
			close(_fd);
		}
	}

	bool opened() const { return _fd >= 0; }

	void send(Epoch epoch)
	{
		{
			std::lock_guard<std::mutex> lock(_lock);
			_epoch = epoch;
		}

		if (_thread.joinable()) {
			return;
		}

		_running = true;
		_thread = std::thread([this] {
			auto next = std::chrono::steady_clock::now();

			for (int n = 0; _running.load(); n++) {
				const int t = (12 * 3600 + 35 * 60 + 19) * 100 + n * 20; // centiseconds of the day
				char utc[16];
				snprintf(utc, sizeof(utc), "%02d%02d%02d.%02d", t / 360000, t / 6000 % 60, t / 100 % 60, t % 100);
				std::string text;
				{
					std::lock_guard<std::mutex> lock(_lock);

					for (const std::string &s : _epoch(utc)) {
						text += s;
					}
				}
				(void)!write(_fd, text.data(), text.size());
				// The receiver's own pace, not a wait for the system under test.
				next += std::chrono::milliseconds(200);
				std::this_thread::sleep_until(next);
			}
		});
	}

	// "$" + body + "*hh\r\n".
	static std::string sentence(const std::string &body, bool lower_case = false)
	{
		uint8_t cs = 0;

		for (char c : body) {
			cs ^= static_cast<uint8_t>(c);
		}

		char tail[8];
		snprintf(tail, sizeof(tail), lower_case ? "*%02x\r\n" : "*%02X\r\n", cs);
		return "$" + body + tail;
	}

private:
	int _fd;
	std::mutex _lock;
	Epoch _epoch;
	std::atomic<bool> _running{false};
	std::thread _thread;
};

class SystemGps : public ::testing::Test
{
protected:
	void SetUp() override
	{
		_fc = std::make_unique<FirmwareProcess>(std::vector<std::string> {VYR_FIRMWARE_PATH, "--root", _root.path()});
		ASSERT_TRUE(_fc->started());
		ASSERT_NE(_fc->wait_for("nsh> ", kTimeoutMs), std::string::npos) << _fc->output();
	}

	void TearDown() override
	{
		_fc->close_input();
		_fc->wait_exit(kTimeoutMs);
	}

	// Sends a line and waits for the prompt after it; returns where its output starts.
	size_t run(const std::string &line)
	{
		const size_t from = _fc->output().size();
		_fc->send(line + "\n");
		EXPECT_NE(_fc->wait_for("nsh> ", kTimeoutMs, from), std::string::npos) << line << "\n" << _fc->output();
		return from;
	}

	// Runs command again (a little platform time apart) until its output satisfies done or the
	// deadline passes; where the last output starts, npos when done never held.
	template<class Done>
	size_t until(const std::string &command, Done done, int attempts = 200)
	{
		for (int i = 0; i < attempts; i++) {
			const size_t at = run(command);

			if (done(_fc->output(), at)) {
				return at;
			}

			run("usleep 100000");
		}

		return std::string::npos;
	}

	size_t until_status(const std::string &text)
	{
		return until("gps status", [&text](const std::string & out, size_t at) { return out.find(text, at) != std::string::npos; });
	}

	TempFolder _root;
	std::unique_ptr<FirmwareProcess> _fc;
};

TEST_F(SystemGps, TheBoardsReceiverIsFoundMovedTo115200AndFollowsTheWorld)
{
	ASSERT_NE(_fc->wait_for("INFO  [gps] u-blox module: ZED-F9P", kTimeoutMs), std::string::npos) << _fc->output();
	const std::string &out = _fc->output();
	EXPECT_NE(out.find("INFO  [gps] u-blox firmware version: HPG 1.32\n"), std::string::npos);
	EXPECT_NE(out.find("INFO  [gps] u-blox protocol version: 27.31\n"), std::string::npos);

	// The rates of a whole window after the set-up.
	const size_t status = until("gps status", [](const std::string & o, size_t at) {
		const double position = number_after(o, at, "rate position: \t\t");
		const double publication = number_after(o, at, "rate publication:\t\t");
		return o.find("status: OK, port: /dev/ttyS0, baudrate: 115200\n", at) != std::string::npos
		       && fabs(position - 5.0) < 0.3 && fabs(publication - 5.0) < 0.3;
	});
	ASSERT_NE(status, std::string::npos) << out;
	EXPECT_NE(out.find("INFO  [gps] protocol: UBX\n", status), std::string::npos);
	EXPECT_NEAR(number_after(out, status, "rate velocity: \t\t"), 5.0, 0.3);
	EXPECT_EQ(field(out, status, "device_id"), "11141125 (Type: 0xAA, SERIAL:0 (0x00))");

	run("hostsim noise off");
	run("hostsim set position 47.123456 7.654321 512.25");
	run("hostsim set velocity 3 4 -1");
	size_t at = until("listener sensor_gps", [](const std::string & o, size_t a) {
		return field(o, a, "altitude_msl_m") == "512.250000" && field(o, a, "vel_n_m_s") == "3.00000";
	});
	ASSERT_NE(at, std::string::npos) << out;
	const struct {
		const char *name;
		const char *value;
	} expected[] = {
		{"latitude_deg", "47.123456"}, {"longitude_deg", "7.654321"}, {"altitude_ellipsoid_m", "560.250000"},
		{"vel_e_m_s", "4.00000"}, {"vel_d_m_s", "-1.00000"}, {"vel_m_s", "5.00000"}, {"cog_rad", "0.92730"},
		{"eph", "0.80000"}, {"epv", "1.20000"}, {"s_variance_m_s", "0.20000"}, {"fix_type", "3"},
		{"satellites_used", "16"}, {"device_id", "11141125 (Type: 0xAA, SERIAL:0 (0x00))"},
	};

	for (const auto &e : expected) {
		EXPECT_EQ(field(out, at, e.name), e.value) << e.name;
	}

	// RTK fixed: the position of the high-precision message (0.1 mm), not NAV-PVT's (1 mm).
	run("hostsim set position 47.123456 7.654321 512.2537");
	at = until("listener sensor_gps", [](const std::string & o, size_t a) { return field(o, a, "altitude_msl_m") == "512.254000"; });
	ASSERT_NE(at, std::string::npos) << out;
	run("hostsim set gnss 6 20 0.02 0.03");
	at = until("listener sensor_gps", [](const std::string & o, size_t a) { return field(o, a, "fix_type") == "6"; });
	ASSERT_NE(at, std::string::npos) << out;
	EXPECT_EQ(field(out, at, "altitude_msl_m"), "512.253700");
	EXPECT_EQ(field(out, at, "eph"), "0.02000");
	EXPECT_EQ(field(out, at, "satellites_used"), "20");
}

TEST_F(SystemGps, AnNmeaReceiverOnGps2)
{
	run("gps stop");
	NmeaReceiver receiver(_root.path() + "/dev/ttyS2");
	ASSERT_TRUE(receiver.opened());
	using S = NmeaReceiver;
	receiver.send([](const std::string & t) {
		return std::vector<std::string> {
			S::sentence("GPGGA," + t + ",4707.40736,N,00739.25926,E,1,12,0.90,512.250,M,48.000,M,,"),
			S::sentence("GPGSA,A,3,01,02,03,04,05,06,07,08,09,10,11,12,1.60,0.90,1.30"),
			S::sentence("GPGST," + t + ",1.0,0.566,0.566,0.0,0.5657,0.5657,1.2000"),
			S::sentence("GPRMC," + t + ",A,4707.40736,N,00739.25926,E,9.71923,53.1301,140224,,,A"),
		};
	});
	run("gps start -d /dev/ttyS2 -p nmea -b 9600");

	const size_t status = until_status("status: OK, port: /dev/ttyS2, baudrate: 9600\n");
	ASSERT_NE(status, std::string::npos) << _fc->output();
	const std::string &out = _fc->output();
	EXPECT_NE(out.find("INFO  [gps] protocol: NMEA\n", status), std::string::npos);
	size_t at = run("listener sensor_gps");
	const struct {
		const char *name;
		const char *value;
	} expected[] = {
		{"latitude_deg", "47.123456"}, {"longitude_deg", "7.654321"}, {"altitude_msl_m", "512.250000"},
		{"altitude_ellipsoid_m", "560.250000"}, {"fix_type", "3"}, {"satellites_used", "12"}, {"hdop", "0.90000"},
		{"vdop", "1.30000"}, {"eph", "0.80002"}, {"epv", "1.20000"}, {"vel_m_s", "5.00000"}, {"cog_rad", "0.92730"},
		{"device_id", "11206677 (Type: 0xAB, SERIAL:2 (0x00))"},
	};

	for (const auto &e : expected) {
		EXPECT_EQ(field(out, at, e.name), e.value) << e.name;
	}

	// Altitudes behind a wrong checksum, a lower-case one and an over-long sentence are not
	// taken, while the RMC positions among them are: each epoch's solution has the altitude of the
	// valid GGA that comes first in it. Not that of an earlier epoch: the receiving task may fall
	// behind the receiver by more than its 500 ms receive time-out on a busy host, and the module
	// then configures the receiver anew on a cleared record. (The driver keeping an altitude while
	// only RMC comes is shown on its own, without the host's timing.)
	const std::string lower = "GPGGA,123520.00,4707.40736,N,00739.25926,E,1,12,0.90,887.000,M,48.000,M,,";
	ASSERT_NE(S::sentence(lower, true), S::sentence(lower)) << "a checksum with letters";
	// The receiver's thread uses its own copy: it runs until the receiver is destroyed.
	receiver.send([lower](const std::string & t) {
		const std::string gga_tail = ",4707.40736,N,00739.25926,E,1,12,0.90,";
		std::string wrong = S::sentence("GPGGA," + t + gga_tail + "777.000,M,48.000,M,,");
		wrong[wrong.size() - 4] = wrong[wrong.size() - 4] == '0' ? '1' : '0';
		return std::vector<std::string> {
			S::sentence("GPGGA," + t + gga_tail + "512.250,M,48.000,M,,"),
			wrong,
			S::sentence(lower, true),
			S::sentence("GPGGA," + t + gga_tail + "999.000,M,48.000,M," + std::string(1100, '0') + ","),
			S::sentence("GPRMC," + t + ",A,4800.00000,N,00739.25926,E,9.71923,53.1301,140224,,,A"),
		};
	});
	at = until("listener sensor_gps", [](const std::string & o, size_t a) { return field(o, a, "latitude_deg") == "48.000000"; });
	ASSERT_NE(at, std::string::npos) << out;
	EXPECT_EQ(field(out, at, "altitude_msl_m"), "512.250000") << out;
}

TEST_F(SystemGps, FaultsOfTheReceiver)
{
	ASSERT_NE(until_status("status: OK, port: /dev/ttyS0, baudrate: 115200\n"), std::string::npos) << _fc->output();
	const std::string &out = _fc->output();

	for (const char *fault : {"stop", "garbage"}) {
		SCOPED_TRACE(fault);
		run(std::string("hostsim fault ublox 0 ") + fault);
		ASSERT_NE(until_status("status: NOT OK, port: /dev/ttyS0"), std::string::npos) << out;
		const size_t at = run("hostsim status");
		EXPECT_NE(out.find(std::string("ublox 0: ttyS0 ") + (fault[0] == 's' ? "stopped" : "garbage"), at), std::string::npos)
				<< "the console answers";

		// The receiver kept its 115200: probing finds it there, the fourth rate tried.
		const size_t before = out.size();
		run("hostsim fault ublox 0 resume");
		ASSERT_NE(until_status("status: OK, port: /dev/ttyS0, baudrate: 115200\n"), std::string::npos) << out;
		EXPECT_NE(out.find("u-blox module: ZED-F9P", before), std::string::npos) << "configured again";
	}

	// A cold restart: back to 38400 and NMEA, found there and moved to 115200 again.
	size_t before = out.size();
	const size_t reset = run("gps reset cold");
	EXPECT_NE(out.find("INFO  [gps] Resetting GPS - cold\n", reset), std::string::npos) << out;
	ASSERT_NE(_fc->wait_for("INFO  [gps] Reset succeeded.\n", kTimeoutMs, before), std::string::npos) << out;
	ASSERT_NE(_fc->wait_for("u-blox module: ZED-F9P", kTimeoutMs, before), std::string::npos) << out;
	ASSERT_NE(until_status("status: OK, port: /dev/ttyS0, baudrate: 115200\n"), std::string::npos) << out;

	// A receiver refusing its configuration (it goes on sending): a new start fails to set it
	// up and tries again until it is accepted.
	run("hostsim fault ublox 0 nack");
	run("gps stop");
	run("gps start -d /dev/ttyS0 -b 115200");
	before = out.size();
	ASSERT_NE(until_status("status: NOT OK, port: /dev/ttyS0, baudrate: 115200\n"), std::string::npos) << out;
	run("hostsim fault ublox 0 resume");
	ASSERT_NE(until_status("status: OK, port: /dev/ttyS0, baudrate: 115200\n"), std::string::npos) << out;
	EXPECT_NE(out.find("u-blox module: ZED-F9P", before), std::string::npos) << "configured once accepted";
}

} // namespace
