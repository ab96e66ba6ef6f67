/*
 * A system test's console session: the firmware booted on a fresh root folder and driven one
 * line at a time through its console, with the records listener prints and the counters a
 * driver's status shows read back by name. Every wait has a deadline.
 */
#pragma once

#include "firmware_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctype.h>
#include <memory>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <vector>

namespace vyr_test
{

/* One record as listener prints it ("    name: value" lines after its TOPIC line). */
class Record
{
public:
	Record() = default;
	explicit Record(std::string text) : _text(std::move(text)) {}

	bool found() const { return !_text.empty(); }
	/* The value printed for a field ("" when it is not there). */
	std::string text(const std::string &name) const
	{
		const std::string key = "    " + name + ": ";
		const size_t p = _text.find(key);
		return p == std::string::npos ? "" : _text.substr(p + key.size(), _text.find('\n', p) - p - key.size());
	}
	float number(const std::string &name) const { return strtof(text(name).c_str(), nullptr); }
	long long integer(const std::string &name) const { return strtoll(text(name).c_str(), nullptr, 10); }

private:
	std::string _text;
};

class ConsoleSession : public ::testing::Test
{
protected:
	static constexpr int kTimeoutMs = 20000;

	void SetUp() override
	{
		if (!_config.empty()) {
			ASSERT_NO_FATAL_FAILURE(write_card_file("etc/config.txt", _config));
		}

		boot();
	}

	/* Writes a file on the SD card (a path below /fs/microsd), its folders made as needed. */
	void write_card_file(const std::string &path, const std::string &text)
	{
		const std::string full = _root.path() + "/fs/microsd/" + path;
		ASSERT_EQ(system(("mkdir -p " + full.substr(0, full.rfind('/'))).c_str()), 0);
		FILE *file = fopen(full.c_str(), "w");
		ASSERT_NE(file, nullptr) << full;
		fputs(text.c_str(), file);
		fclose(file);
	}

	void TearDown() override { shut_down(); }

	/* Starts the firmware on the session's root folder and waits for the prompt. On the lockstep
	 * clock (paced when the session sets a speed) unless the session asks for real time: rates
	 * and time spans measured on the firmware's clock then do not depend on how busy the host is. */
	void boot()
	{
		std::vector<std::string> argv{VYR_FIRMWARE_PATH, "--root", _root.path()};
		argv.insert(argv.end(), _options.begin(), _options.end());

		if (!_real_time && _speed > 0) {
			char factor[32];
			snprintf(factor, sizeof(factor), "%g", _speed);
			argv.insert(argv.end(), {"--speed", factor});

		} else if (!_real_time) {
			argv.push_back("--lockstep");
		}

		_fc = std::make_unique<FirmwareProcess>(argv);
		ASSERT_TRUE(_fc->started());
		ASSERT_NE(_fc->wait_for("nsh> ", kTimeoutMs), std::string::npos) << _fc->output();
	}

	/* Ends the console's input and waits for the firmware to end. */
	void shut_down()
	{
		if (_fc) {
			_fc->close_input();
			_fc->wait_exit(kTimeoutMs);
			_fc.reset();
		}
	}

	/* Sends a line and waits for the prompt after it; returns where its output starts. One line
	 * at a time: the listener reads the console while it runs. */
	size_t run(const std::string &line)
	{
		const size_t from = _fc->output().size();
		_fc->send(line + "\n");
		EXPECT_NE(_fc->wait_for("nsh> ", kTimeoutMs, from), std::string::npos) << line << "\n" << _fc->output();
		return from;
	}

	/* What a line printed. */
	std::string output_of(const std::string &line)
	{
		const size_t from = run(line);
		return _fc->output().substr(from);
	}

	/* The exit status of the command run last (the shell's $?), -1 when it cannot be read. */
	int exit_status()
	{
		// The line of digits alone: a task's log line (a link that starts, with its data rate)
		// can come between the command and its answer.
		const std::string out = output_of("echo $?");
		size_t pos = 0;

		while (pos < out.size()) {
			size_t end = out.find('\n', pos);
			end = end == std::string::npos ? out.size() : end;
			std::string line = out.substr(pos, end - pos);

			while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) {
				line.pop_back();
			}

			if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
				return atoi(line.c_str());
			}

			pos = end + 1;
		}

		return -1;
	}

	/* The latest record of a topic's instance (not found when there is none). */
	Record record(const std::string &topic, int instance)
	{
		const std::string header = "TOPIC: " + topic + " instance " + std::to_string(instance);
		// Another task's log line can land inside the listener's output, even inside a field's line.
		const std::string out = without_log_lines(output_of("listener " + topic + " -i " + std::to_string(instance)));
		const size_t at = out.find(header);
		return at == std::string::npos ? Record() : Record(out.substr(at, out.find("nsh> ", at) - at));
	}

	/* The latest record, asked for again (a little platform time apart) until it satisfies done
	 * or the host's clock passes the deadline (timeout_ms from now); the last one read. */
	template<class Done>
	Record poll(const std::string &topic, int instance, Done done, int timeout_ms = kTimeoutMs)
	{
		Record r;
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);

		do {
			r = record(topic, instance);

			if (r.found() && done(r)) {
				break;
			}

			run("usleep 20000");
		} while (std::chrono::steady_clock::now() < deadline);

		return r;
	}

	/* The record of a topic with one instance (listener names no instance then), asked for again
	 * (a little platform time apart) until done accepts it or the deadline (timeout_ms from now)
	 * passes; the last one read. */
	template<class Done>
	Record poll_single(const std::string &topic, Done done, int timeout_ms = kTimeoutMs)
	{
		Record r;

		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);

		do {
			const std::string out = without_log_lines(output_of("listener " + topic));
			const size_t at = out.find("TOPIC: " + topic + "\n");
			r = at == std::string::npos ? Record() : Record(out.substr(at, out.find("nsh> ", at) - at));

			if (r.found() && done(r)) {
				break;
			}

			run("usleep 20000");
		} while (std::chrono::steady_clock::now() < deadline);

		return r;
	}

	/* Stores the calibration slot of each IMU and the compass, as a finished calibration leaves
	 * it (identity offsets): the preflight checks then find every sensor calibrated. */
	void calibrate_sensors()
	{
		const struct {
			const char *topic;
			int instance;
			const char *param;
		} sensors[] = {
			{"sensor_accel", 0, "CAL_ACC0_ID"}, {"sensor_accel", 1, "CAL_ACC1_ID"},
			{"sensor_gyro", 0, "CAL_GYRO0_ID"}, {"sensor_gyro", 1, "CAL_GYRO1_ID"},
			{"sensor_mag", 0, "CAL_MAG0_ID"},
		};

		for (const auto &sensor : sensors) {
			const Record r = poll(sensor.topic, sensor.instance, [](const Record & rec) { return rec.integer("device_id") != 0; });
			ASSERT_NE(r.integer("device_id"), 0) << sensor.topic << " " << sensor.instance;
			run(std::string("param set ") + sensor.param + " " + std::to_string(r.integer("device_id")));
		}
	}

	/* The count of a performance counter in a command's output, -1 when it is not shown. */
	int counter(const std::string &command, const std::string &name)
	{
		const std::string out = without_log_lines(output_of(command));
		const size_t p = out.find(name + ": ");
		return p == std::string::npos ? -1 : atoi(out.c_str() + p + name.size() + 2);
	}

	TempFolder _root;
	std::vector<std::string> _options; // more command-line options (set before SetUp)
	std::string _config;                // the SD card's etc/config.txt, run before the sensors start (set before SetUp)
	bool _real_time{false};            // the host's clock instead of the lockstep clock (set before SetUp)
	double _speed{0};                  // the lockstep clock paced to at most this many times the host's time, 0: unpaced (set before SetUp)
	std::unique_ptr<FirmwareProcess> _fc;
};

} // namespace vyr_test
