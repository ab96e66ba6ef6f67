// The logger module in this process: events in the full and the mission log.
#include "logger.h"

#include <support/vori_reader.h>
#include <support/wait_for.h>
#include <vfs/vfs_test_support.h>

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/logger_status.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr/tim.h>
#include <vyr_platform_common/events.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

extern "C" int logger_main(int argc, char *argv[]);

namespace
{

// The real clock: the logger task runs on its timer.
struct RealClockEnvironment : ::testing::Environment {
	void SetUp() override
	{
		vyr_tim2_reset();
		hrt_init();
		ASSERT_EQ(vedo_start(), 0);
		param_init();
	}
};

[[maybe_unused]] ::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new RealClockEnvironment);

int logger(std::vector<std::string> args)
{
	std::vector<char *> argv;

	for (std::string &a : args) { argv.push_back(a.data()); }

	argv.push_back(nullptr);
	return logger_main(static_cast<int>(args.size()), argv.data());
}

// The event records of a log: (id, sequence) in file order.
std::vector<std::pair<uint32_t, uint16_t>> events_of(const vori_test::Log &log)
{
	uint16_t event_id = UINT16_MAX;

	for (const auto &a : log.subscriptions()) {
		if (a.second.first == "event") { event_id = a.first; }
	}

	std::vector<std::pair<uint32_t, uint16_t>> out;

	for (size_t i : log.indexes('D')) {
		const std::vector<uint8_t> &b = log.messages[i].body;

		if (vori_test::u16(&b[0]) == event_id) {
			const uint32_t id = b[10] | (b[11] << 8) | (b[12] << 16) | (static_cast<uint32_t>(b[13]) << 24);
			out.emplace_back(id, vori_test::u16(&b[14]));
		}
	}

	return out;
}

TEST(LoggerModule, EventsSkipDisabledOnesAndTheMissionLogKeepsTheSevereOnes)
{
	vfs_test::TempRoot root;
	ASSERT_EQ(vyr_mkdir("/fs", 0777), 0);
	ASSERT_EQ(vyr_mkdir("/fs/microsd", 0777), 0);
	const int32_t mission = 1;
	ASSERT_EQ(param_set(param_find("SDLOG_MISSION"), &mission), 0);

	vehicle_status_s status{};
	status.arming_state = vehicle_status_s::ARMING_STATE_ARMED;
	status.timestamp = hrt_absolute_time();
	vEDO::Publication<vehicle_status_s> status_pub{ORB_ID::vehicle_status};
	ASSERT_TRUE(status_pub.publish(status));

	// Events are flowing before the logger starts, as they are after a boot.
	events::send(events::ID("t_before"), events::LogLevel::Info, "before");
	ASSERT_EQ(logger({"logger", "start", "-m", "file"}), 0);
	const std::string full = root.path() + "/fs/microsd/log/sess100/log100.vori";
	const std::string mission_log = root.path() + "/fs/microsd/mission_log/sess100/log100.vori";
	ASSERT_TRUE(vyr_test::wait_for([&] { return std::filesystem::exists(full) && std::filesystem::exists(mission_log); },
				       20000));

	// The small mission buffer holds little: send once its header is on the card.
	ASSERT_TRUE(vyr_test::wait_for([&] {
		for (const auto &a : vori_test::parse_file(mission_log).subscriptions()) {
			if (a.second.first == "event") { return true; }
		}

		return false;
	}, 20000));

	using events::LogLevel;
	const struct {
		const char *name;
		LogLevel external, internal;
	} sent[] = {
		{"t_info", LogLevel::Info, LogLevel::Info},          // full only
		{"t_disabled", LogLevel::Error, LogLevel::Disabled}, // nowhere
		{"t_warning", LogLevel::Warning, LogLevel::Warning}, // both
		{"t_notice", LogLevel::Critical, LogLevel::Notice},  // full only
		{"t_error", LogLevel::Error, LogLevel::Error},       // both
	};

	for (const auto &e : sent) {
		events::send(events::ID(e.name), {e.external, e.internal}, e.name);
	}

	// A logger_status published after the events comes from a pass that has read them.
	const uint64_t sent_at = hrt_absolute_time();
	vEDO::Subscription status_sub{ORB_ID::logger_status};
	ASSERT_TRUE(vyr_test::wait_for([&] {
		logger_status_s s{};
		return status_sub.copy(&s) && s.timestamp > sent_at;
	}, 20000));
	ASSERT_EQ(logger({"logger", "stop"}), 0);

	const vori_test::Log full_log = vori_test::parse_file(full);
	// The logger's own events (the file it opened) come before these.
	std::vector<std::pair<uint32_t, uint16_t>> full_events;

	for (const auto &e : events_of(full_log)) {
		if (e.first != events::ID("logger_open_file_sess") && e.first != events::ID("t_before")) {
			full_events.push_back(e);
		}
	}

	const std::vector<uint32_t> full_ids = {events::ID("t_info"), events::ID("t_warning"), events::ID("t_notice"),
						events::ID("t_error")
					       };
	ASSERT_EQ(full_events.size(), full_ids.size());

	for (size_t i = 0; i < full_events.size(); i++) {
		EXPECT_EQ(full_events[i].first, full_ids[i]);

		if (i > 0) {
			EXPECT_EQ(static_cast<uint16_t>(full_events[i].second - full_events[i - 1].second), 1) << "contiguous";
		}
	}

	const vori_test::Log m = vori_test::parse_file(mission_log);
	EXPECT_EQ(m.info_string("log_type"), "mission");
	EXPECT_TRUE(m.info_multiple("boot_console_output").empty()) << "the mission log carries no full-log header";
	EXPECT_EQ(m.indexes('P').size(), 0u);

	for (const auto &a : m.subscriptions()) {
		const std::string &name = a.second.first;
		EXPECT_TRUE(name == "camera_capture" || name == "mission_result" || name == "vehicle_global_position"
			    || name == "vehicle_status" || name == "event") << name;
	}

	const auto mission_events = events_of(m);
	ASSERT_EQ(mission_events.size(), 2u);
	EXPECT_EQ(mission_events[0].first, events::ID("t_warning"));
	EXPECT_EQ(mission_events[1].first, events::ID("t_error"));
	EXPECT_EQ(static_cast<uint16_t>(mission_events[1].second - mission_events[0].second), 1) << "contiguous";
}

} // namespace
