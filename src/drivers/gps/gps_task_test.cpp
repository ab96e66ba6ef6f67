// The GNSS driver module's tasks on the board's serial ports, with receiver models of the host
// world at their far ends, on the real clock (the tasks wait on their ports): finding and
// publishing a receiver, the secondary's publishing rule, resets, correction injection, automatic
// protocol detection.
#include "gps.hpp"

#include <sim/chips/ublox_model.hpp>
#include <sim/serial_device.hpp>
#include <sim/world.hpp>
#include <support/command.h>
#include <support/wait_for.h>
#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/gps_dump.h>
#include <vEDO/topics/gps_inject_data.h>
#include <vEDO/topics/satellite_info.h>
#include <vEDO/topics/sensor_gps.h>
#include <lib/parameters/param.h>
#include <vyr/fs.h>
#include <vyr/realtime.h>
#include <vyr/serial.h>
#include <vyr/tim.h>
#include <vyr_common/log.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int gps_main(int argc, char *argv[]);

namespace
{

using vyr::sim::UbloxModel;
using vyr::sim::world;

// The platform on its real clock: the module's tasks wait on their ports in real time.
class RealClockEnvironment : public ::testing::Environment
{
public:
	void SetUp() override
	{
		vyr_tim2_reset();
		hrt_init();
		ASSERT_EQ(vedo_start(), 0);
		param_init();
		vyr_log_initialize();
	}
};

::testing::Environment *const g_environment = ::testing::AddGlobalTestEnvironment(new RealClockEnvironment);

std::string g_root;
int g_console = -1; // what the module's tasks print

void set_param(const char *name, int32_t value)
{
	ASSERT_EQ(param_set(param_find(name), &value), 0) << name;
}

// Runs a verb of the command in this thread; the tasks it starts print to g_console.
int gps(const std::string &words)
{
	std::vector<std::string> args{"gps"};
	size_t start = 0;

	while (start < words.size()) {
		const size_t end = words.find(' ', start);
		args.push_back(words.substr(start, end == std::string::npos ? std::string::npos : end - start));
		start = end == std::string::npos ? words.size() : end + 1;
	}

	std::vector<char *> argv;

	for (std::string &a : args) {
		argv.push_back(&a[0]);
	}

	argv.push_back(nullptr);
	return gps_main(static_cast<int>(args.size()), argv.data());
}

std::string console()
{
	return vyr_test::fd_text(g_console);
}

bool console_has(const std::string &text, int count = 1)
{
	const std::string c = console();
	int n = 0;

	for (size_t at = c.find(text); at != std::string::npos; at = c.find(text, at + 1)) {
		n++;
	}

	return n >= count;
}

uint32_t device_id_of(uint8_t bus, uint8_t type)
{
	return 5u | (static_cast<uint32_t>(bus) << 3) | (static_cast<uint32_t>(type) << 16);
}

// An RTCM 3 frame of 19 bytes of payload with the message number given.
std::vector<uint8_t> rtcm_frame(uint16_t message)
{
	std::vector<uint8_t> f(25, 0);
	f[0] = 0xD3;
	f[2] = 19;
	f[3] = static_cast<uint8_t>(message >> 4);
	f[4] = static_cast<uint8_t>((message & 0x0F) << 4);
	uint32_t crc = 0;

	for (size_t i = 0; i < 22; i++) {
		crc ^= static_cast<uint32_t>(f[i]) << 16;

		for (int k = 0; k < 8; k++) {
			crc <<= 1;

			if (crc & 0x1000000u) {
				crc ^= 0x1864CFBu;
			}
		}
	}

	f[22] = static_cast<uint8_t>(crc >> 16);
	f[23] = static_cast<uint8_t>(crc >> 8);
	f[24] = static_cast<uint8_t>(crc);
	return f;
}

class GpsTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		char folder[] = "/tmp/vyr_gps_XXXXXX";
		ASSERT_NE(mkdtemp(folder), nullptr);
		char real[PATH_MAX];
		ASSERT_NE(realpath(folder, real), nullptr);
		g_root = real;
		ASSERT_EQ(vyr_fs_set_root(g_root.c_str()), 0);

		for (const char *port : {"/dev/ttyS0", "/dev/ttyS2", "/dev/ttyS5"}) {
			ASSERT_EQ(vyr_serial_port_create(port), 0);
		}

		g_console = memfd_create("gps_console", 0);
		ASSERT_GE(g_console, 0);
		const int fds[3] = {-1, g_console, g_console};
		ASSERT_EQ(vyr_set_stdio(fds), 0);
	}

	static void TearDownTestSuite()
	{
		for (const char *port : {"/dev/ttyS0", "/dev/ttyS2", "/dev/ttyS5"}) {
			vyr_serial_port_remove(port);
		}

		vyr_fs_set_root(nullptr);
		std::error_code ec;
		std::filesystem::remove_all(g_root, ec);
	}

	void SetUp() override
	{
		world().reset();
		world().set_noise(false);

		for (const char *name : {"GPS_DUMP_COMM", "GPS_SAT_INFO", "GPS_1_PROTOCOL", "GPS_2_PROTOCOL"}) {
			set_param(name, 0);
		}

		set_param("GPS_1_PROTOCOL", 1);
		set_param("GPS_2_PROTOCOL", 1);
	}

	void TearDown() override
	{
		gps("stop");
		vyr::sim::serial_device_detach("/dev/ttyS0");
		vyr::sim::serial_device_detach("/dev/ttyS2");
		vyr::sim::serial_device_detach("/dev/ttyS5");
		world().reset();
	}
};

TEST_F(GpsTest, AReceiverOnGps1IsFoundAndPublished)
{
	UbloxModel receiver;
	const vyr::sim::SerialAttachment receiver_attached("/dev/ttyS0", &receiver);
	ASSERT_EQ(receiver_attached.result(), 0);
	set_param("GPS_SAT_INFO", 1);
	world().set_position(47.123456, 7.654321, 512.25f);
	ASSERT_EQ(gps("start -d /dev/ttyS0 -b 38400"), 0);
	EXPECT_NE(gps("start -d /dev/ttyS0"), 0) << "one at a time";

	vEDO::Subscription sub{ORB_ID(sensor_gps)};
	vEDO::Subscription sat_sub{ORB_ID(satellite_info)};
	sensor_gps_s gps_record{};
	satellite_info_s sat{};
	ASSERT_TRUE(vyr_test::wait_for([&] { return sub.update(&gps_record); }, 10000));
	EXPECT_EQ(gps_record.device_id, device_id_of(0, GPS::DRV_GPS_DEVTYPE_UBX_F9P));
	EXPECT_NEAR(gps_record.latitude_deg, 47.123456, 1e-9);
	EXPECT_TRUE(std::isnan(gps_record.heading));
	ASSERT_TRUE(vyr_test::wait_for([&] { return sat_sub.update(&sat); }, 10000)) << "every 10th solution";
	EXPECT_EQ(sat.count, 16);

	// On the host's clock a busy host can hold the receiver's thread or the driver's past the
	// driver's 500 ms silence, which it answers by setting the receiver up again (NOT OK until a
	// message comes): the status is asked for until it says OK.
	vyr_test::CommandResult status;
	vyr_test::wait_for([&] {
		status = vyr_test::run_entry(gps_main, "gps", "status");
		return status.out.find("status: OK, port: /dev/ttyS0, baudrate: 38400") != std::string::npos;
	}, 10000);
	EXPECT_NE(status.out.find("protocol: UBX"), std::string::npos) << status.out;
	EXPECT_NE(status.out.find("status: OK, port: /dev/ttyS0, baudrate: 38400"), std::string::npos) << status.out;
	EXPECT_NE(status.out.find("sat info: enabled"), std::string::npos);
	EXPECT_NE(status.out.find("latitude_deg: 47.123456"), std::string::npos) << "the record follows";
}

TEST_F(GpsTest, TheSecondaryPublishesOnlyAfterTheMainAndBothReset)
{
	UbloxModel main_receiver;
	UbloxModel secondary_receiver;
	main_receiver.set_fault(vyr::sim::ChipFault::stop);
	const vyr::sim::SerialAttachment main_receiver_attached("/dev/ttyS0", &main_receiver);
	ASSERT_EQ(main_receiver_attached.result(), 0);
	const vyr::sim::SerialAttachment secondary_receiver_attached("/dev/ttyS2", &secondary_receiver);
	ASSERT_EQ(secondary_receiver_attached.result(), 0);

	// The publications of an earlier start are gone once its object is (after its task ended).
	ASSERT_TRUE(vyr_test::wait_for([] { return orb_group_count(ORB_ID(sensor_gps)) == 0; }, 5000));
	ASSERT_EQ(gps("start -d /dev/ttyS0 -b 38400 -e /dev/ttyS2 -g 38400"), 0);

	// The secondary receives solutions, but publishes nothing while the main is silent.
	std::string status;
	ASSERT_TRUE(vyr_test::wait_for([&] {
		status = vyr_test::run_entry(gps_main, "gps", "status").out;
		const size_t secondary = status.find("Secondary GPS");
		return secondary != std::string::npos && status.find("status: OK, port: /dev/ttyS2", secondary) != std::string::npos
		       && status.find("rate publication", secondary) != std::string::npos;
	}, 10000)) << status;
	EXPECT_NE(status.find("status: NOT OK, port: /dev/ttyS0"), std::string::npos) << status;
	EXPECT_EQ(orb_group_count(ORB_ID(sensor_gps)), 0);

	main_receiver.set_fault(vyr::sim::ChipFault::none);
	vEDO::Subscription first{ORB_ID(sensor_gps), 0};
	vEDO::Subscription second{ORB_ID(sensor_gps), 1};
	sensor_gps_s record{};
	ASSERT_TRUE(vyr_test::wait_for([&] { return first.update(&record); }, 10000));
	EXPECT_EQ(record.device_id, device_id_of(0, GPS::DRV_GPS_DEVTYPE_UBX_F9P)) << "the main gets the first instance";
	ASSERT_TRUE(vyr_test::wait_for([&] { return second.update(&record); }, 5000));
	EXPECT_EQ(record.device_id, device_id_of(2, GPS::DRV_GPS_DEVTYPE_UBX_F9P));

	const vyr_test::CommandResult reset = vyr_test::run_entry(gps_main, "gps", "reset warm");
	EXPECT_EQ(reset.status, 0);
	EXPECT_NE(reset.out.find("Resetting GPS - warm"), std::string::npos);
	ASSERT_TRUE(vyr_test::wait_for([&] {
		vyr::BusModelLock lock;
		return main_receiver.resets() == 1 && secondary_receiver.resets() == 1;
	}, 5000));
	vyr::BusModelLock lock;
	EXPECT_EQ(main_receiver.last_reset_mask(), 0x0001);
	EXPECT_EQ(secondary_receiver.last_reset_mask(), 0x0001);
}

TEST_F(GpsTest, CorrectionsAreWrittenToTheReceiverButNeverItsOwn)
{
	UbloxModel receiver;
	const vyr::sim::SerialAttachment receiver_attached("/dev/ttyS0", &receiver);
	ASSERT_EQ(receiver_attached.result(), 0);
	ASSERT_EQ(gps("start -d /dev/ttyS0 -b 38400"), 0);
	ASSERT_TRUE(vyr_test::wait_for([] { return GPS::get_instance() != nullptr && GPS::get_instance()->healthy(); }, 10000));
	const uint32_t own = device_id_of(0, GPS::DRV_GPS_DEVTYPE_UBX_F9P);

	vEDO::PublicationMulti<gps_inject_data_s> corrections{ORB_ID(gps_inject_data)};
	auto publish = [&](uint16_t message, uint32_t device_id) {
		gps_inject_data_s msg{};
		msg.timestamp = hrt_absolute_time();
		msg.device_id = device_id;
		const std::vector<uint8_t> f = rtcm_frame(message);
		msg.len = static_cast<uint16_t>(f.size());
		memcpy(msg.data, f.data(), f.size());
		corrections.publish(msg);
	};
	// Waits until the receiver took the frame of that message number; the frames it took.
	auto received_up_to = [&](uint16_t message) {
		uint32_t frames = 0;
		const bool got = vyr_test::wait_for([&] {
			vyr::BusModelLock lock;
			frames = receiver.rtcm_frames_received();
			return receiver.last_rtcm_message() == message;
		}, 5000);
		return got ? frames : 0u;
	};

	publish(1001, 0);
	EXPECT_EQ(received_up_to(1001), 1u);

	// Its own correction comes between two others and is not written back.
	publish(1002, own);
	publish(1003, 0);
	EXPECT_EQ(received_up_to(1003), 2u);

	// More records than the queue keeps: the oldest are lost, 8 go out.
	for (uint16_t i = 0; i < 12; i++) {
		publish(static_cast<uint16_t>(1010 + i), 0);
	}

	EXPECT_EQ(received_up_to(1021), 10u);
	EXPECT_TRUE(vyr_test::wait_for([] { return console_has("gps_inject_data lost, generation"); }, 2000)) << console();
}

TEST_F(GpsTest, ARefusedConfigurationIsTriedAgainUntilAccepted)
{
	UbloxModel receiver;
	receiver.set_fault(vyr::sim::ChipFault::nack);
	const vyr::sim::SerialAttachment receiver_attached("/dev/ttyS0", &receiver);
	ASSERT_EQ(receiver_attached.result(), 0);
	ASSERT_EQ(gps("start -d /dev/ttyS0 -b 38400"), 0);

	// Each attempt sends a CFG-VALSET and, refused, the older port message: two attempts are
	// four messages.
	ASSERT_TRUE(vyr_test::wait_for([&] { vyr::BusModelLock lock; return receiver.cfg_messages() >= 4; }, 10000));
	EXPECT_FALSE(GPS::get_instance()->healthy());
	receiver.set_fault(vyr::sim::ChipFault::none);
	EXPECT_TRUE(vyr_test::wait_for([] { return GPS::get_instance()->healthy(); }, 10000));
}

// A device that answers nothing and keeps what it hears at 115200.
class Listener : public vyr::sim::SerialDeviceModel
{
public:
	~Listener() override { vyr::sim::serial_device_detach_model(this); }

	uint32_t baud() const override { return 115200; }
	void receive(const uint8_t *data, size_t len, uint64_t) override { heard.append(reinterpret_cast<const char *>(data), len); }
	size_t transmit(uint8_t *, size_t, uint64_t) override { return 0; }
	uint64_t next_transmit_us() const override { return UINT64_MAX; }

	std::string heard;
};

TEST_F(GpsTest, AutomaticDetectionTriesTheProtocolsInTurn)
{
	Listener listener;
	const vyr::sim::SerialAttachment listener_attached("/dev/ttyS0", &listener);
	ASSERT_EQ(listener_attached.result(), 0);
	set_param("GPS_1_PROTOCOL", 0);
	ASSERT_EQ(gps("start -d /dev/ttyS0 -b 115200"), 0);

	// u-blox (a CFG-VALSET), MTK (refuses 115200 before writing), Ashtech (the port query), Emlid
	// Reach (listens only), Femtomes (its first command), then u-blox again.
	const std::string ubx("\xB5\x62\x06\x8A", 4);
	ASSERT_TRUE(vyr_test::wait_for([&] {
		vyr::BusModelLock lock;
		const size_t femto = listener.heard.find("UNLOGALL THISPORT");
		return femto != std::string::npos && listener.heard.find(ubx, femto) != std::string::npos;
	}, 20000));
	vyr::BusModelLock lock;
	const std::string &h = listener.heard;
	const size_t first_ubx = h.find(ubx);
	const size_t ashtech = h.find("$PASHQ,PRT");
	const size_t femtomes = h.find("UNLOGALL THISPORT");
	EXPECT_EQ(first_ubx, 0u);
	EXPECT_LT(first_ubx, ashtech);
	EXPECT_LT(ashtech, femtomes);
	EXPECT_EQ(h.find("$PMTK"), std::string::npos);
	EXPECT_EQ(h.find("$PASHQ,PRT", femtomes), std::string::npos) << "back to u-blox after Femtomes";
}

} // namespace
