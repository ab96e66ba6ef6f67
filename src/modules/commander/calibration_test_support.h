/*
 * Running a calibration in a test: the routine runs in a task of its own while the test thread
 * plays the world on the test clock. Each step the test's feed(now) publishes the sensor records
 * of that instant, the operator texts the routine sent (mavlink_log) are collected, and the
 * clock moves on by one step; this ends when the routine has returned (or after a real-time
 * deadline, which fails the test).
 *
 *     CalibrationRun run([](orb_advert_t *pub) { return do_gyro_calibration(pub); });
 *     run.drive([&](uint64_t now) { publish_gyros(now); });
 *     EXPECT_EQ(run.result(), 0);
 *     EXPECT_TRUE(run.saw("[cal] calibration done: gyro"));
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <support/thread_state.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/mavlink_log.h>
#include <vyr/clock.h>
#include <vyr/tasks.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace calibration_test
{

// Device ids: bus type in bits 0-2, bus in 3-7, address in 8-15, device type in 16-23.
constexpr uint32_t device_id(uint32_t bus_type, uint32_t bus, uint32_t address, uint32_t devtype)
{
	return bus_type | (bus << 3) | (address << 8) | (devtype << 16);
}

constexpr uint32_t kImu0 = device_id(2, 1, 0, 0x37);         // SPI, on the board
constexpr uint32_t kImu1 = device_id(2, 4, 0, 0x37);         // SPI, on the board
constexpr uint32_t kMagInternal = device_id(4, 0, 0x0e, 0x09); // on the board
constexpr uint32_t kMagExternal = device_id(1, 1, 0x0e, 0x09); // external I2C bus
constexpr uint32_t kBaro0 = device_id(1, 2, 0x76, 0x4c);
constexpr float kGravity = 9.80665f;

class CalibrationRun
{
public:
	using Routine = std::function<int(orb_advert_t *)>;

	explicit CalibrationRun(Routine routine) : _routine(std::move(routine)) {}

	~CalibrationRun() = default;

	/* Starts the routine and plays the world until it returns; false when it did not return
	 * within the real-time limit (the clock then keeps moving until it does, so the thread can
	 * be joined). */
	bool drive(const std::function<void(uint64_t now_us)> &feed, uint64_t step_us = 2500, int limit_s = 240)
	{
		// Texts sent before the run are not the run's.
		mavlink_log_s earlier;

		while (_log_sub.update(&earlier)) {}

		// The routine's first look finds this instant's records, not an earlier test's.
		feed(vyr_clock_us());
		vyr_test_clock_advance(step_us);

		// A task of its own, so the clock can tell when it sleeps (below).
		char arg[24];
		snprintf(arg, sizeof(arg), "%" PRIxPTR, reinterpret_cast<uintptr_t>(this));
		char *const argv[] = {arg, nullptr};
		_task = vyr_task_spawn_cmd("calibration", SCHED_DEFAULT, 50, 8192, entry, argv);

		if (_task < 0) {
			ADD_FAILURE() << "cannot start the calibration task: " << _task;
			return false;
		}

		// Time stands still until the routine first sleeps (every routine pauses after its first
		// text): what it reads at its start is this instant's world, however late the host runs it.
		const auto first_sleep = std::chrono::steady_clock::now() + std::chrono::seconds(2);

		while (!_done.load() && vyr_test_clock_wake_of(_task) == 0 && std::chrono::steady_clock::now() < first_sleep) {
			std::this_thread::yield();
		}

		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
		bool in_time = true;
		uint64_t next_catch_up = 0;

		while (!_done.load()) {
			if (in_time && std::chrono::steady_clock::now() > deadline) {
				in_time = false;
				ADD_FAILURE() << "the calibration did not end in time; texts:\n" << all_texts();
			}

			feed(vyr_clock_us());
			collect();
			const uint64_t asleep_until = vyr_test_clock_wake_of(_task);
			vyr_test_clock_advance(step_us);
			let_sleeper_wake(asleep_until);

			if (vyr_clock_us() >= next_catch_up) {
				let_routine_finish();
				next_catch_up = vyr_clock_us() + kCatchUpUs;
			}
		}

		vyr_task_wait(_task, nullptr, UINT64_MAX);
		collect();
		return in_time;
	}

	int result() const { return _result; }

	const std::vector<std::string> &texts() const { return _texts; }
	const std::vector<uint8_t> &severities() const { return _severities; }

	/* Whether a text equal to text (when exact) or containing it was sent. */
	bool saw(const std::string &text, bool exact = true) const { return count(text, exact) > 0; }

	size_t count(const std::string &text, bool exact = true) const
	{
		size_t n = 0;

		for (const std::string &t : _texts) {
			n += exact ? (t == text) : (t.find(text) != std::string::npos);
		}

		return n;
	}

	/* Index of the first text equal to text, or -1. */
	int index_of(const std::string &text) const
	{
		for (size_t i = 0; i < _texts.size(); i++) {
			if (_texts[i] == text) {
				return static_cast<int>(i);
			}
		}

		return -1;
	}

	std::string all_texts() const
	{
		std::string all;

		for (const std::string &t : _texts) {
			all += t + "\n";
		}

		return all;
	}

	/* Whether the newest text contains text (the feed's cue to change the world). */
	bool last_contains(const std::string &text) const
	{
		return !_texts.empty() && _texts.back().find(text) != std::string::npos;
	}

private:
	static int entry(int argc, char *argv[])
	{
		CalibrationRun *run = reinterpret_cast<CalibrationRun *>(strtoull(argv[1], nullptr, 16));
		run->_tid = gettid();
		run->_result = run->_routine(&run->_pub);
		run->_done = true;
		return 0;
	}

	// A routine asleep until a time the clock has reached runs until its next sleep before time
	// moves on, or a busy host would let time pass by many steps while it computes (a bounded
	// real-time wait: a routine that goes on to wait for a record instead costs it once). The
	// sleep is the one from before the step: the advance wakes its sleeper at once, which may
	// have left it already (and be computing) when this looks.
	void let_sleeper_wake(uint64_t wake)
	{
		if (wake == 0 || wake > vyr_clock_us()) {
			return;
		}

		const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);

		while (vyr_test_clock_wake_of(_task) == wake && !_done.load() && std::chrono::steady_clock::now() < until) {
			std::this_thread::yield();
		}

		while (vyr_test_clock_wake_of(_task) == 0 && !_done.load() && std::chrono::steady_clock::now() < until) {
			std::this_thread::yield();
		}
	}

	// Every kCatchUpUs of the clock, a routine that the records or time woke runs until it waits
	// again before time moves on (bounded as above): one that waits for records rather than
	// sleeping on the clock would otherwise, on a busy host, see the time of a whole side go by
	// while it waits for the processor, and miss its records. Not at every step: a look costs a
	// system call, and a wait at each step for a routine that a record woke for a moment cost the
	// gyroscope's tests more than a third of their time.
	static constexpr uint64_t kCatchUpUs = 10'000;

	void let_routine_finish()
	{
		const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);

		while (!_done.load() && _routine_state.running(_tid.load()) && std::chrono::steady_clock::now() < until) {
			std::this_thread::yield();
		}
	}

	void collect()
	{
		mavlink_log_s log{};

		while (_log_sub.update(&log)) {
			_texts.emplace_back(log.text);
			_severities.push_back(log.severity);
		}
	}

	Routine _routine;
	orb_advert_t _pub{nullptr};
	vEDO::Subscription _log_sub{ORB_ID(mavlink_log)};
	vyr_task_t _task{-1};
	std::atomic<pid_t> _tid{0}; // the routine's host thread
	vyr_test::ThreadState _routine_state;
	std::atomic<bool> _done{false};
	int _result{0};
	std::vector<std::string> _texts;
	std::vector<uint8_t> _severities;
};

} // namespace calibration_test
