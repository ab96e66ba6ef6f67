// The DDS bridge client in its own task on a serial port of the board, with the agent stand-in at
// the port's far end (a pseudo-terminal): start options, session set-up and its failures, the
// entities it creates, data both ways, message-format requests, the command service,
// reconnection, and time synchronisation. On the real clock, except where a test waits for
// time-outs that nothing but time ends (no answer is coming): there it switches to the test clock
// and moves it on itself. While the clock stands still, an exchange with the agent cannot time
// out, however slowly the host runs either side.
#include "uxrce_dds_client.hpp"
#include "uxrce_dds_types.hpp"

#include <lib/xrce_dds/test_support/xrce_test_agent.hpp>
#include <support/command.h>
#include <support/interpose.h>
#include <support/test_clock_driver.h>
#include <support/wait_for.h>
#include <lib/parameters/param.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/trajectory_setpoint.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr/fs.h>
#include <vyr/realtime.h>
#include <vyr/serial.h>
#include <vyr/tasks.h>
#include <vyr/tim.h>
#include <vyr_common/log.h>

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits.h>
#include <mutex>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <thread>
#include <time.h>
#include <unistd.h>

extern "C" int uxrce_dds_client_main(int argc, char *argv[]);

namespace
{

// While set, the client's task stops at its next poll (its port's, when it waits for the agent)
// and stays there, in a wait of the host's own time, until the flag is cleared.
std::mutex g_hold_mutex;
std::condition_variable g_hold_changed;
bool g_hold_client = false;
bool g_client_held = false;

void hold_client(bool on)
{
	std::lock_guard<std::mutex> lock(g_hold_mutex);
	g_hold_client = on;
	g_hold_changed.notify_all();
}

bool client_held()
{
	std::lock_guard<std::mutex> lock(g_hold_mutex);
	return g_client_held;
}

} // namespace

// Stands in for the library's own (see interpose.h), to hold the client where a test needs it.
int vyr_poll(vyr_pollfd *fds, unsigned nfds, int timeout_ms)
{
	static const auto library = vyr_test::next_definition<int (*)(vyr_pollfd *, unsigned, int)>("_Z8vyr_pollP10vyr_pollfdji");

	if (strcmp(vyr_get_taskname(), "uxrce_dds_client") == 0) {
		std::unique_lock<std::mutex> lock(g_hold_mutex);
		g_client_held = g_hold_client;
		g_hold_changed.wait(lock, [] { return !g_hold_client; });
		g_client_held = false;
	}

	return library(fds, nfds, timeout_ms);
}

namespace
{

using xrce_test::Bytes;
using namespace xrce;

constexpr const char *PORT = "/dev/ttyS1";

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
int g_console = -1;

void set_param(const char *name, int32_t value)
{
	ASSERT_EQ(param_set(param_find(name), &value), 0) << name;
}

int client(const std::string &words)
{
	std::vector<std::string> args{"uxrce_dds_client"};
	std::istringstream in(words);
	std::string w;

	while (in >> w) {
		args.push_back(w);
	}

	std::vector<char *> argv;

	for (std::string &a : args) {
		argv.push_back(&a[0]);
	}

	argv.push_back(nullptr);

	if (vyr_clock_is_test()) {
		// Starting and stopping wait for the task in sleeps of the platform clock, which must not
		// run out while a busy host has the task wait for the processor, or for anything else
		// than the clock (a lock, a slice of its port's wait): the time moves on only as the
		// task looks at it.
		vyr_test::TestClockWakeDriver clock("uxrce_dds_client");
		return uxrce_dds_client_main(static_cast<int>(args.size()), argv.data());
	}

	return uxrce_dds_client_main(static_cast<int>(args.size()), argv.data());
}

std::string console() { return vyr_test::fd_text(g_console); }

int occurrences(const std::string &text)
{
	const std::string c = console();
	int n = 0;

	for (size_t at = c.find(text); at != std::string::npos; at = c.find(text, at + 1)) {
		n++;
	}

	return n;
}

bool console_shows(const std::string &text, int count = 1, int timeout_ms = 20000)
{
	return vyr_test::wait_for([&] { return occurrences(text) >= count; }, timeout_ms);
}

Bytes serialized(bool (*serialize)(const void *, CdrBuffer &, int64_t), const void *record, size_t size)
{
	Bytes out(size, 0);
	CdrBuffer buf(out.data(), out.size());
	EXPECT_TRUE(serialize(record, buf, 0));
	return out;
}

// Descriptors the client's task holds open (its stdio, the port, its topic subscriptions).
int client_descriptors()
{
	vyr_task_info tasks[64];
	const int n = vyr_task_list(tasks, 64);

	for (int i = 0; i < n && i < 64; i++) {
		if (strcmp(tasks[i].name, "uxrce_dds_client") == 0) {
			return tasks[i].fd_count;
		}
	}

	return -1;
}

uint64_t u64_at(const Bytes &b, size_t at)
{
	uint64_t v = 0;
	memcpy(&v, b.data() + at, sizeof(v));
	return v;
}

class UxrceDdsClientTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		// The program's name starts like the client task's, whose thread the clock driver looks
		// for by name: the test's threads (and the task's before it names itself) take another.
		pthread_setname_np(pthread_self(), "dds_client_tes");
		char folder[] = "/tmp/vyr_uxrce_XXXXXX";
		ASSERT_NE(mkdtemp(folder), nullptr);
		char real[PATH_MAX];
		ASSERT_NE(realpath(folder, real), nullptr);
		g_root = real;
		ASSERT_EQ(vyr_fs_set_root(g_root.c_str()), 0);
		ASSERT_EQ(vyr_serial_port_create(PORT), 0);
		g_console = memfd_create("uxrce_console", 0);
		ASSERT_GE(g_console, 0);
		const int fds[3] = {-1, g_console, g_console};
		ASSERT_EQ(vyr_set_stdio(fds), 0);
	}

	static void TearDownTestSuite()
	{
		vyr_serial_port_remove(PORT);
		vyr_fs_set_root(nullptr);
		std::error_code ec;
		std::filesystem::remove_all(g_root, ec);
	}

	void SetUp() override
	{
		set_param("UXRCE_DDS_KEY", 1);
		set_param("UXRCE_DDS_SYNCT", 0);
		set_param("UXRCE_DDS_SYNCC", 0);
		set_param("UXRCE_DDS_TX_TO", 0);
		set_param("UXRCE_DDS_RX_TO", -1);
		set_param("UXRCE_DDS_NS_IDX", -1);
		set_param("UXRCE_DDS_PTCFG", 0);
		agent.clock_ns = [this] {
			timespec ts{};
			clock_gettime(CLOCK_REALTIME, &ts);
			return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec + agent_offset_ns;
		};
		char peer[PATH_MAX];
		ASSERT_EQ(vyr_serial_port_peer(PORT, peer, sizeof(peer)), 0);
		ASSERT_EQ(pty.open(peer), 0);
		ftruncate(g_console, 0);
		lseek(g_console, 0, SEEK_SET);
	}

	void TearDown() override
	{
		hold_client(false);
		client("stop");
		pty.close();
	}

	// Starts the client on the port and waits for its session with the agent.
	void connect(const std::string &options = "")
	{
		ASSERT_EQ(client("start -t serial -d /dev/ttyS1 -b 921600 " + options), 0);
		// With time sync the set-up first takes 500 exchanges.
		ASSERT_TRUE(console_shows("successfully created", 1, 90000)) << console();
		ASSERT_TRUE(vyr_test::wait_for([&] {
			auto *c = uxrce_dds::UxrceddsClient::get_instance();
			return c != nullptr && agent.entities_of_kind(OBJK_REPLIER).size() >= 1
			       && agent.read_requests().size() >= RCV_TOPICS_COUNT + 1;
		}, 30000)) << console();
	}

	using CreatedEntity = xrce_test::CreatedEntity;

	static const CreatedEntity *entity(const std::vector<CreatedEntity> &all, uint16_t raw)
	{
		for (const auto &e : all) {
			if (e.object_id == raw) {
				return &e;
			}
		}

		return nullptr;
	}

	xrce_test::TestAgent agent;
	xrce_test::PtyAgent pty{agent};
	int64_t agent_offset_ns{0};
};

TEST_F(UxrceDdsClientTest, StartOptionsAreCheckedBeforeTheTaskRuns)
{
	const struct {
		const char *options;
		const char *message;
	} cases[] = {
		{"start -t tcp -d /dev/ttyS1", "unknown transport: tcp"},
		{"start -t serial", "Missing device"},
		{"start -d /dev/ttyS1 -b fast", "baudrate parsing failed"},
		{"start -d /dev/ttyS1 -b p:NO_SUCH_PARAM", "baudrate parsing failed"},
		{"start -d /dev/ttyS1 -h 10.0.0.1", "unrecognized flag"},
		{"start -d /dev/ttyS1 -p 8888", "unrecognized flag"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.options);
		const int before = occurrences(c.message);
		EXPECT_NE(client(c.options), 0);
		EXPECT_EQ(occurrences(c.message), before + 1);
		EXPECT_EQ(uxrce_dds::UxrceddsClient::get_instance(), nullptr);
	}
}

TEST_F(UxrceDdsClientTest, WithoutAnAgentTheSetUpPingsOncePerSecondOnTheConfiguredLine)
{
	agent.set_answer_pings(false);
	set_param("SER_TEL1_BAUD", 115200);
	vyr_test::TestClockFromNow test_clock;
	ASSERT_EQ(client("start -t serial -d /dev/ttyS1 -b p:SER_TEL1_BAUD"), 0);
	ASSERT_TRUE(console_shows("init serial /dev/ttyS1 @ 115200 baud")) << console();
	vyr_serial_line line{};
	ASSERT_EQ(vyr_serial_port_line(PORT, &line), 0);
	EXPECT_EQ(line.ispeed, 115200u);

	ASSERT_TRUE(vyr_test::wait_for([&] { return agent.pings() >= 1; }));
	const uint64_t first_ping = vyr_clock_us();
	ASSERT_TRUE(vyr_test::advance_until([&] { return agent.pings() >= 3; }, 10'000'000));
	// Each attempt waits its second for an answer.
	EXPECT_GE(vyr_clock_us() - first_ping, 1'990'000u);
	EXPECT_EQ(agent.sessions_created(), 0);
	client("status");
	EXPECT_TRUE(console_shows("Running, disconnected"));
	client("stop"); // while the clock still moves with the stop's sleeps
}

TEST_F(UxrceDdsClientTest, AStopOnTheTestClockWaitsForAClientHeldInItsTransportsWait)
{
	agent.set_answer_pings(false);
	vyr_test::TestClockFromNow test_clock;
	ASSERT_EQ(client("start -d /dev/ttyS1"), 0);
	ASSERT_TRUE(vyr_test::wait_for([&] { return agent.pings() >= 1; })) << console();
	// The next wait for the agent's answer comes once the clock has moved on.
	hold_client(true);
	ASSERT_TRUE(vyr_test::advance_until([] { return client_held(); }, 3'000'000));

	// The client is let go once the stop's checks (5 s of the clock) are through, or after a
	// while when the clock stays with it: then the stop must end it as usual.
	const uint64_t stop_began = vyr_clock_us();
	std::thread release([stop_began] {
		vyr_test::wait_for([stop_began] { return vyr_clock_us() - stop_began >= 5'100'000; }, 2000);
		hold_client(false);
	});
	const int stopped = client("stop");
	release.join();
	EXPECT_EQ(stopped, 0) << console();
	EXPECT_EQ(occurrences("timeout, forcing stop"), 0);
	EXPECT_EQ(uxrce_dds::UxrceddsClient::get_instance(), nullptr);
	// The task ends right after the module is marked stopped.
	EXPECT_TRUE(vyr_test::wait_for([] { return client_descriptors() == -1; })) << "the task lives on";
}

TEST_F(UxrceDdsClientTest, SetUpFailuresAreRetriedEverySecond)
{
	// No UDP transport: the object is there, its initialisation fails each time.
	vyr_test::TestClockFromNow test_clock;
	uint64_t started = vyr_clock_us();
	ASSERT_EQ(client("start -t udp"), 0);
	EXPECT_NE(uxrce_dds::UxrceddsClient::get_instance(), nullptr);
	EXPECT_TRUE(vyr_test::advance_until([&] { return occurrences("init failed, will retry now") >= 2; }, 10'000'000))
			<< console();
	EXPECT_GE(vyr_clock_us() - started, 2'000'000u) << "a second after each failure";
	client("stop");

	set_param("UXRCE_DDS_KEY", 0);
	started = vyr_clock_us();
	ASSERT_EQ(client("start -d /dev/ttyS1"), 0);
	EXPECT_TRUE(vyr_test::advance_until([&] { return occurrences("session key must be different from zero") >= 2; },
					    10'000'000)) << console();
	EXPECT_GE(vyr_clock_us() - started, 1'000'000u) << "a second after the failure";
	EXPECT_GE(occurrences("session setup failed, will retry now"), 1);
	EXPECT_EQ(agent.sessions_created(), 0);
	client("stop"); // while the clock still moves with the stop's sleeps
}

TEST_F(UxrceDdsClientTest, TheSessionCreatesEveryWriterReaderAndTheReplierWithTheirNamesAndQos)
{
	connect();
	const auto all = agent.entities();
	EXPECT_EQ(agent.client_key(), 1u);

	const CreatedEntity *participant = entity(all, 0x0011);
	ASSERT_NE(participant, nullptr);
	EXPECT_EQ(participant->text, "<dds><participant><rtps><name>/vyr_micro_xrce_dds</name></rtps></participant></dds>");

	EXPECT_EQ(agent.entities_of_kind(OBJK_DATAWRITER).size(), SEND_TOPICS_COUNT);
	EXPECT_EQ(agent.entities_of_kind(OBJK_DATAREADER).size(), RCV_TOPICS_COUNT);

	for (const auto &w : agent.entities_of_kind(OBJK_DATAWRITER)) {
		EXPECT_EQ(w.qos_flags, QOS_TRANSIENT_LOCAL | QOS_KEEP_LAST) << w.object_id;
		EXPECT_EQ(w.history_depth, 0) << w.object_id;
		EXPECT_EQ(w.flags & CREATION_REPLACE, CREATION_REPLACE);
	}

	for (const auto &r : agent.entities_of_kind(OBJK_DATAREADER)) {
		EXPECT_EQ(r.qos_flags, QOS_KEEP_LAST) << r.object_id;
	}

	// Topic, writer and reader names and ids, outgoing from the bus topic's id, incoming from
	// the row.
	const struct {
		uint16_t topic;
		const char *name;
		const char *type;
		uint16_t endpoint;
		uint16_t depth;
	} rows[] = {
		{0x1202, "rt/fmu/out/vehicle_status_v1", "vyr_msgs::msg::dds_::VehicleStatus_", 0x1205, 0},
		{0x0802, "rt/fmu/out/home_position_v1", "vyr_msgs::msg::dds_::HomePosition_", 0x0805, 0},
		{0x8142, "rt/fmu/in/vehicle_command", "vyr_msgs::msg::dds_::VehicleCommand_", 0x8146, 16},
		{0x8002, "rt/fmu/in/register_ext_component_request", "vyr_msgs::msg::dds_::RegisterExtComponentRequest_", 0x8006, 4},
		{0x8032, "rt/fmu/in/arming_check_reply_v1", "vyr_msgs::msg::dds_::ArmingCheckReply_", 0x8036, 8},
		{0x80F2, "rt/fmu/in/trajectory_setpoint", "vyr_msgs::msg::dds_::TrajectorySetpoint_", 0x80F6, 2},
	};

	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		const CreatedEntity *topic = entity(all, row.topic);
		ASSERT_NE(topic, nullptr);
		EXPECT_EQ(topic->name, row.name);
		EXPECT_EQ(topic->type_name, row.type);
		EXPECT_EQ(topic->parent, 0x0011);
		const CreatedEntity *endpoint = entity(all, row.endpoint);
		ASSERT_NE(endpoint, nullptr);
		EXPECT_EQ(endpoint->topic_id, row.topic);
		EXPECT_EQ(endpoint->history_depth, row.depth);
	}

	const CreatedEntity *replier = entity(all, 0x8008);
	ASSERT_NE(replier, nullptr);
	EXPECT_EQ(replier->name, "vehicle_command");
	EXPECT_EQ(replier->request_topic, "rq/fmu/vehicle_commandRequest");
	EXPECT_EQ(replier->reply_topic, "rr/fmu/vehicle_commandReply");
	EXPECT_EQ(replier->request_type, "vyr_msgs::srv::dds_::VehicleCommand_Request_");
	EXPECT_EQ(replier->reply_type, "vyr_msgs::srv::dds_::VehicleCommand_Response_");

	// Samples of every reader on the best-effort stream, requests of the replier on the reliable
	// one, all without limits.
	int readers = 0;

	for (const auto &r : agent.read_requests()) {
		EXPECT_EQ(r.control.max_samples, DELIVERY_UNLIMITED);
		EXPECT_EQ(r.control.max_elapsed_time, 0);
		EXPECT_EQ(r.stream_id, (r.object_id & 0x0F) == OBJK_REPLIER ? 0x80 : 0x01) << r.object_id;
		readers += (r.object_id & 0x0F) == OBJK_DATAREADER;
	}

	EXPECT_EQ(readers, static_cast<int>(RCV_TOPICS_COUNT));
	client("status");
	EXPECT_TRUE(console_shows("Running, connected"));
	EXPECT_TRUE(console_shows("Using transport:     serial"));
}

TEST_F(UxrceDdsClientTest, ANamespaceIsCarriedByEveryNameAndTooLongANameDropsOnlyItsRow)
{
	set_param("UXRCE_DDS_NS_IDX", 42);
	connect();
	const auto all = agent.entities();
	EXPECT_EQ(entity(all, 0x1202)->name, "rt/uav_42/fmu/out/vehicle_status_v1");
	EXPECT_EQ(entity(all, 0x8008)->request_topic, "rq/uav_42/fmu/vehicle_commandRequest");
	EXPECT_EQ(entity(all, 0x0011)->text,
		  "<dds><participant><rtps><name>uav_42/vyr_micro_xrce_dds</name></rtps></participant></dds>");
	client("stop");
	pty.close();

	// 84 characters: the longest incoming names reach 128, every outgoing one stays shorter.
	xrce_test::TestAgent second;
	second.clock_ns = agent.clock_ns;
	xrce_test::PtyAgent second_pty{second};
	char peer[PATH_MAX];
	ASSERT_EQ(vyr_serial_port_peer(PORT, peer, sizeof(peer)), 0);
	ASSERT_EQ(second_pty.open(peer), 0);
	const std::string ns(84, 'n');
	const int too_long_before = occurrences("topic path too long");
	ASSERT_EQ(client("start -d /dev/ttyS1 -n " + ns), 0);
	ASSERT_TRUE(vyr_test::wait_for([&] { return second.entities_of_kind(OBJK_REPLIER).size() == 1; }, 30000)) << console();
	EXPECT_EQ(second.entities_of_kind(OBJK_DATAWRITER).size(), SEND_TOPICS_COUNT);
	const size_t readers = second.entities_of_kind(OBJK_DATAREADER).size();
	EXPECT_GT(readers, 0u);
	EXPECT_LT(readers, RCV_TOPICS_COUNT);
	EXPECT_EQ(occurrences("topic path too long") - too_long_before,
		  static_cast<int>(RCV_TOPICS_COUNT - readers));
	client("stop");
	second_pty.close();

	// Longer still: outgoing names no longer fit and the set-up fails.
	xrce_test::TestAgent third;
	third.clock_ns = agent.clock_ns;
	xrce_test::PtyAgent third_pty{third};
	ASSERT_EQ(third_pty.open(peer), 0);
	ASSERT_EQ(client("start -d /dev/ttyS1 -n " + std::string(100, 'm')), 0);
	EXPECT_TRUE(console_shows("subs init failed", 1, 30000)) << console();
	client("stop");
	third_pty.close();
}

TEST_F(UxrceDdsClientTest, NamespaceIndexesOutOfRangeAreIgnoredWithAWarning)
{
	set_param("UXRCE_DDS_NS_IDX", 10000);
	connect();
	EXPECT_TRUE(console_shows("namespace index must be between 0 and 9999 inclusive; ignoring index-based namespace"));
	EXPECT_EQ(entity(agent.entities(), 0x1202)->name, "rt/fmu/out/vehicle_status_v1");
}

TEST_F(UxrceDdsClientTest, BusRecordsReachTheAgentAtTheirIntervalAndAgentSamplesReachTheBus)
{
	connect();
	vEDO::Publication<vehicle_status_s> status_pub{ORB_ID(vehicle_status)};
	vehicle_status_s status{};
	status.nav_state = 14;
	status.system_id = 7;
	const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
	// The longest pause between two publications: a record sent can be that old, so two sent
	// records' time stamps can be that much closer than the interval between the sends.
	hrt_abstime longest_pause = 0;
	hrt_abstime last = 0;

	while (std::chrono::steady_clock::now() < until) {
		status.timestamp = hrt_absolute_time();

		if (last != 0 && status.timestamp - last > longest_pause) {
			longest_pause = status.timestamp - last;
		}

		last = status.timestamp;
		status_pub.publish(status);
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}

	ASSERT_TRUE(vyr_test::wait_for([&] { return agent.written_to(0x1205).size() >= 3; }));
	const auto samples = agent.written_to(0x1205);
	// Published every 10 ms for 1.2 s, sent at most every 200 ms (the bus lets the first one of
	// a burst through at once, so one gap may be short).
	EXPECT_LE(samples.size(), 8u);

	for (size_t i = 0; i < samples.size(); i++) {
		ASSERT_EQ(samples[i].data.size(), 80u);
		EXPECT_EQ(samples[i].data[41], 14);
		EXPECT_EQ(samples[i].data[67], 7);
	}

	// The interval is kept on average, not gap by gap: a send the client makes late lets the next
	// one through sooner. So the i-th send comes at least i - 1 intervals after the first,
	// however the host ran the client, and its record is at most the longest pause older than
	// the send. The last record may go out after the publishing ended, late and close behind the
	// one before, and is left out.
	constexpr hrt_abstime kIntervalUs = 200'000;

	for (size_t i = 1; i + 1 < samples.size(); i++) {
		const hrt_abstime since_first = u64_at(samples[i].data, 0) - u64_at(samples[0].data, 0);
		EXPECT_GE(since_first + longest_pause, (i - 1) * kIntervalUs) << "record " << i;
	}

	// Without synchronisation the time goes out as it is.
	EXPECT_LE(u64_at(samples.back().data, 0), hrt_absolute_time());

	vEDO::Subscription setpoints{ORB_ID(trajectory_setpoint)};
	trajectory_setpoint_s setpoint{};
	setpoint.position[0] = 1.5f;
	setpoint.yaw = -0.25f;
	const uint64_t before = hrt_absolute_time();
	ASSERT_TRUE(agent.send_sample(0x80F6, serialized(ucdr_serialize_trajectory_setpoint, &setpoint, 64)));
	trajectory_setpoint_s got{};
	ASSERT_TRUE(vyr_test::wait_for([&] { return setpoints.update(&got); }));
	EXPECT_EQ(got.position[0], 1.5f);
	EXPECT_EQ(got.yaw, -0.25f);
	// A timestamp of 0 becomes the time of arrival.
	EXPECT_GE(got.timestamp, before);
	EXPECT_LE(got.timestamp, hrt_absolute_time());
	client("status");
	EXPECT_TRUE(console_shows("Payload tx:"));
}

TEST_F(UxrceDdsClientTest, MessageFormatRequestsAreAnsweredWithTheTopicsHash)
{
	connect();
	const uint16_t request_reader = ((2048 + 4) << 4) | OBJK_DATAREADER;
	const uint16_t response_writer = static_cast<uint16_t>((static_cast<uint16_t>(ORB_ID::message_format_response) << 4)
					 | OBJK_DATAWRITER);

	const struct {
		const char *name;
		uint16_t version;
		std::string topic;
		bool success;
	} cases[] = {
		{"a known topic", 1, "/fmu/out/vehicle_status", true},
		{"a newer request format", 2, "/fmu/out/vehicle_status", false},
		{"no slash", 1, "vehicle_status", false},
		{"50 characters without a terminator", 1, "/" + std::string(49, 'a'), false},
		{"an unknown topic", 1, "/fmu/out/no_such_topic", false},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		agent.clear_written();
		message_format_request_s request{};
		request.protocol_version = c.version;
		memcpy(request.topic_name, c.topic.data(), c.topic.size() < 50 ? c.topic.size() : 50);
		ASSERT_TRUE(agent.send_sample(request_reader, serialized(ucdr_serialize_message_format_request, &request, 60)));
		ASSERT_TRUE(vyr_test::wait_for([&] { return !agent.written_to(response_writer).empty(); })) << console();
		const Bytes response = agent.written_to(response_writer)[0].data;
		ASSERT_EQ(response.size(), 68u);
		EXPECT_EQ(response[8], 1);
		EXPECT_EQ(response[60], c.success ? 1 : 0);
		uint32_t hash = 0;
		memcpy(&hash, response.data() + 64, 4);
		EXPECT_EQ(hash, c.success ? ORB_ID(vehicle_status)->message_hash : 0u);
		// The interval of the response's row lets the next one through.
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
}

TEST_F(UxrceDdsClientTest, TheCommandServicePublishesTheRequestAndRepliesWithItsLaterAcknowledgement)
{
	connect();
	vEDO::Subscription commands{ORB_ID(vehicle_command)};
	vEDO::Publication<vehicle_command_ack_s> acks{ORB_ID(vehicle_command_ack)};
	const Bytes identity = xrce_test::hex("01 0f 7f 01 03 16 38 f1 01 00 00 00 00 00 02 03 00 00 00 00 2a 00 00 00");
	const Bytes second_identity = xrce_test::hex("01 0f 7f 01 03 16 38 f1 01 00 00 00 00 00 02 03 00 00 00 00 2b 00 00 00");

	auto request = [&](uint32_t command, const Bytes & id) {
		vehicle_command_s c{};
		c.command = command;
		c.param1 = 1.0f;
		c.target_system = 1;
		ASSERT_TRUE(agent.send_request(0x8008, id, serialized(ucdr_serialize_vehicle_command, &c, 56)));
	};
	auto ack = [&](uint32_t command, uint64_t timestamp) {
		vehicle_command_ack_s a{};
		a.command = command;
		a.result = 4;
		a.timestamp = timestamp;
		acks.publish(a);
	};
	auto replies = [&] { return agent.written_to(0x8008); };

	request(400, identity);
	vehicle_command_s published{};
	ASSERT_TRUE(vyr_test::wait_for([&] { return commands.update(&published); })) << console();
	EXPECT_EQ(published.command, 400u);
	EXPECT_EQ(published.param1, 1.0f);
	EXPECT_GT(published.timestamp, 0u);

	// Another command's acknowledgement, and one from before the request, leave it waiting.
	ack(401, hrt_absolute_time());
	ack(400, published.timestamp - 1);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	EXPECT_TRUE(replies().empty());

	// A second request replaces the first: only it is answered, with its identity.
	request(400, second_identity);
	ASSERT_TRUE(vyr_test::wait_for([&] { return commands.update(&published); }));
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	ack(400, hrt_absolute_time());
	ASSERT_TRUE(vyr_test::wait_for([&] { return !replies().empty(); })) << console();
	const Bytes reply = replies()[0].data;
	ASSERT_EQ(reply.size(), 24u + 25u);
	EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 24), second_identity);
	EXPECT_EQ(reply[24 + 12], 4);
	uint32_t command = 0;
	memcpy(&command, reply.data() + 24 + 8, 4);
	EXPECT_EQ(command, 400u);

	// Answered once: a further acknowledgement is not sent again.
	ack(400, hrt_absolute_time());
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	EXPECT_EQ(replies().size(), 1u);
}

TEST_F(UxrceDdsClientTest, ZeroReceivedPayloadReconnectsWithoutSubscribingTheBusAgain)
{
	set_param("UXRCE_DDS_RX_TO", 2);
	connect();
	const int open_before = client_descriptors();
	// The periods without payload pass on the test clock; the new session is set up while it
	// stands still.
	vyr_test::TestClockFromNow test_clock;
	const uint64_t connected = vyr_clock_us();
	ASSERT_TRUE(vyr_test::advance_until([&] { return occurrences("Payload RX rate zero for too long, disconnecting") >= 1; },
					    10'000'000)) << console();
	EXPECT_GE(vyr_clock_us() - connected, 1'500'000u) << "two periods of a second";
	ASSERT_TRUE(vyr_test::wait_for([&] { return agent.sessions_created() >= 2; }, 30000)) << console();
	ASSERT_TRUE(vyr_test::wait_for([&] { return agent.entities_of_kind(OBJK_REPLIER).size() >= 2; }, 30000));
	EXPECT_EQ(agent.sessions_deleted(), 1);
	EXPECT_EQ(client_descriptors(), open_before);
	EXPECT_EQ(occurrences("Payload TX rate zero"), 0);
	client("stop"); // while the clock still moves with the stop's sleeps
}

TEST_F(UxrceDdsClientTest, NothingSentForTheTxTimeoutDisconnects)
{
	set_param("UXRCE_DDS_TX_TO", 3);
	connect();
	// The periods without payload pass on the test clock. A ping whose answer a step outran
	// counts as missed; three in a row would also end the session, but not before the TX
	// time-out's third period says so.
	vyr_test::TestClockFromNow test_clock;
	const uint64_t connected = vyr_clock_us();
	ASSERT_TRUE(vyr_test::advance_until([&] { return occurrences("Payload TX rate zero for too long, disconnecting") >= 1; },
					    10'000'000)) << console();
	EXPECT_GE(vyr_clock_us() - connected, 2'500'000u) << "three periods of a second";
	EXPECT_EQ(occurrences("Payload RX rate zero"), 0);
	client("stop"); // while the clock still moves with the stop's sleeps
}

TEST_F(UxrceDdsClientTest, ThreeUnansweredPingsDisconnect)
{
	// Connected on the real clock: the session's loop waits for the bus with a time-out, and
	// reads the agent's answers only after it.
	connect();
	vyr_test::TestClockFromNow test_clock;
	// Timed from here, with the clock standing still, not from the agent's count of the first ping
	// it leaves unanswered: the agent's thread counts on the host's time, as late as a busy host
	// runs it, while the steps go on moving the clock. The third ping missed ends the session
	// three periods of a second after the first unanswered one, which went out here or later, or
	// just before on the real clock (one the agent took after this).
	agent.set_answer_pings(false);
	const uint64_t answers_stopped = vyr_clock_us();
	ASSERT_TRUE(vyr_test::advance_until([&] { return occurrences("No ping response, disconnecting") >= 1; }, 10'000'000))
			<< console();
	EXPECT_GE(vyr_clock_us() - answers_stopped, 2'500'000u);
	// The next set-up pings until the agent answers again: a ping sent before the agent answers
	// again waits out its second, so the clock goes on (an answered exchange cut short by a step
	// is simply tried again).
	agent.set_answer_pings(true);
	ASSERT_TRUE(vyr_test::advance_until([&] { return agent.sessions_created() >= 2; }, 30'000'000)) << console();
	client("stop"); // while the clock still moves with the stop's sleeps
}

TEST_F(UxrceDdsClientTest, TimeSyncConvergesAndShiftsOutgoingTimesIntoTheAgentsClock)
{
	set_param("UXRCE_DDS_SYNCT", 1);
	agent_offset_ns = 3'000'000'000;
	// How far the platform's time has fallen behind the host's since here. A host that leaves
	// every reader of the high-resolution timer without the processor for longer than its
	// counter's period (65.5 ms) has the timer's model drop the rest of that stall from the
	// platform's time (a board's timer interrupt is never held up that long).
	const auto host_us = [] {
		timespec t{};
		clock_gettime(CLOCK_MONOTONIC, &t);
		return static_cast<int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
	};
	const int64_t host_start_us = host_us();
	const int64_t platform_start_us = static_cast<int64_t>(hrt_absolute_time());
	connect();
	EXPECT_TRUE(console_shows("synchronized with time offset"));
	// A round trip slowed by a busy host can set the filter back for a while: the status is
	// asked again until it reports convergence.
	EXPECT_TRUE(vyr_test::wait_for([&] {
		client("status");

		if (occurrences("timesync converged: true") > 0) { return true; }

		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		return false;
	}, 20000)) << console();

	// The agent's clock is the host's wall clock plus 3 s; the local one runs from start-up. On the
	// host's clock, not the test clock: time sync measures the round trips to an agent whose clock
	// is the host's own, and a test clock standing still between advances would give it nothing to
	// measure; a loaded host may stretch a round trip, whose half is the most it can move the
	// estimate, and the filter settles again within the wait above.
	timespec wall{};
	clock_gettime(CLOCK_REALTIME, &wall);
	const int64_t expected_offset_us = static_cast<int64_t>(wall.tv_sec) * 1'000'000 + wall.tv_nsec / 1000 + 3'000'000
					   - static_cast<int64_t>(hrt_absolute_time());
	// Time the platform dropped (above) moved the true offset up by as much while the exchanges
	// went on, and the filter follows such a step slowly by design: its estimate lies between the
	// offset before the drops and the one now. With no drop this is the plain bound.
	const int64_t dropped_us = std::max<int64_t>(0, (host_us() - host_start_us)
				   - (static_cast<int64_t>(hrt_absolute_time()) - platform_start_us));
	vEDO::Publication<vehicle_status_s> status_pub{ORB_ID(vehicle_status)};
	vehicle_status_s status{};
	status.timestamp = hrt_absolute_time();
	status_pub.publish(status);
	ASSERT_TRUE(vyr_test::wait_for([&] { return !agent.written_to(0x1205).empty(); }));
	const int64_t shifted = static_cast<int64_t>(u64_at(agent.written_to(0x1205).back().data, 0));
	const int64_t estimated_offset_us = shifted - static_cast<int64_t>(status.timestamp);
	EXPECT_GE(estimated_offset_us, expected_offset_us - dropped_us - 20'000) << "platform time dropped: " << dropped_us << " us";
	EXPECT_LE(estimated_offset_us, expected_offset_us + 20'000) << "platform time dropped: " << dropped_us << " us";
}

TEST_F(UxrceDdsClientTest, ElevenFailedTimeSyncRoundsFailTheSetUp)
{
	set_param("UXRCE_DDS_SYNCT", 1);
	agent.set_answer_timestamps(false);
	vyr_test::TestClockFromNow test_clock;
	ASSERT_EQ(client("start -d /dev/ttyS1"), 0);
	// The set-up's exchanges before time sync are answered while the clock stands still.
	ASSERT_TRUE(vyr_test::wait_for([&] { return agent.timestamps() >= 1; }, 20000)) << console();
	const uint64_t first_round = vyr_clock_us();
	ASSERT_TRUE(vyr_test::advance_until([&] { return occurrences("timeout during time synchronization") >= 1; },
					    30'000'000)) << console();
	// The agent's thread counts the requests on the host's time, behind the clock's steps on a busy
	// host; the clock now stands still, and no further request comes before it moves.
	EXPECT_TRUE(vyr_test::wait_for([&] { return agent.timestamps() >= 11; })) << agent.timestamps();
	EXPECT_EQ(agent.timestamps(), 11);
	// Each round waits its second for the answer.
	EXPECT_GE(vyr_clock_us() - first_round, 11'000'000u);
	EXPECT_TRUE(vyr_test::advance_until([&] { return occurrences("session setup failed, will retry now") >= 1; },
					    2'000'000));
	client("stop"); // while the clock still moves with the stop's sleeps
}

TEST(UxrceDdsSystemClock, IsSetOnlyFiveSecondsOrMoreOffTheAgent)
{
	const struct {
		const char *name;
		int64_t agent_ahead_us;
		bool set;
	} cases[] = {
		{"4.9 s ahead is kept", 4'900'000, false},
		{"4.9 s behind is kept", -4'900'000, false},
		{"5.1 s ahead is set", 5'100'000, true},
		{"a minute behind is set", -60'000'000, true},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		timespec before{};
		ASSERT_EQ(vyr_realtime_get(&before), 0);
		const int64_t realtime_us = static_cast<int64_t>(before.tv_sec) * 1'000'000 + before.tv_nsec / 1000;
		const int64_t offset_ns = (realtime_us + c.agent_ahead_us - static_cast<int64_t>(hrt_absolute_time())) * 1000;
		EXPECT_EQ(uxrce_dds::sync_system_clock(offset_ns), c.set);
		timespec after{};
		ASSERT_EQ(vyr_realtime_get(&after), 0);
		const int64_t moved_us = (static_cast<int64_t>(after.tv_sec) * 1'000'000 + after.tv_nsec / 1000) - realtime_us;
		EXPECT_NEAR(static_cast<double>(moved_us), c.set ? static_cast<double>(c.agent_ahead_us) : 0.0, 50'000.0);
	}
}

} // namespace
