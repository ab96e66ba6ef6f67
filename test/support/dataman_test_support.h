/*
 * Test helpers around the mission record store: a fresh root folder with an SD card, starting
 * and stopping the store through its shell command, raw requests on its topics, and reading the
 * store file from the host. Tests run on the test clock (the store polls with a 1 s period, so a
 * stop is completed by moving the clock).
 */
#pragma once

#include <lib/dataman_client/dataman.h>

#include <support/command.h>
#include <support/wait_for.h>

#include <drivers/drv_hrt.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/dataman_request.h>
#include <vEDO/topics/dataman_response.h>
#include <vEDO/topics/log_message.h>
#include <vyr/clock.h>
#include <vyr/fs.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

extern "C" int dataman_main(int argc, char *argv[]);

namespace dataman_test
{

/* A fresh host folder with fs/microsd/ set as the root folder for the life of the object. */
class StoreRoot
{
public:
	StoreRoot()
	{
		const char *tmp = getenv("TMPDIR");
		std::string tmpl = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/vyr_dataman_XXXXXX";
		std::vector<char> buf(tmpl.begin(), tmpl.end());
		buf.push_back('\0');
		const char *dir = mkdtemp(buf.data());
		EXPECT_NE(dir, nullptr);
		_path = dir ? dir : "";
		std::filesystem::create_directories(_path + "/fs/microsd/etc");
		EXPECT_EQ(vyr_fs_set_root(_path.c_str()), 0);
	}

	~StoreRoot()
	{
		vyr_fs_set_root(nullptr);
		std::error_code ec;
		std::filesystem::remove_all(_path, ec);
	}

	StoreRoot(const StoreRoot &) = delete;
	StoreRoot &operator=(const StoreRoot &) = delete;

	/* Host path of a board path. */
	std::string host(const std::string &board_path) const { return _path + board_path; }

	/* Host path of the default store file. */
	std::string store_file() const { return host("/fs/microsd/dataman"); }

	std::vector<uint8_t> read_file(const std::string &host_path) const
	{
		std::ifstream in(host_path, std::ios::binary);
		return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	}

	void write_file(const std::string &host_path, const std::vector<uint8_t> &bytes) const
	{
		std::ofstream out(host_path, std::ios::binary | std::ios::trunc);
		out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
	}

private:
	std::string _path;
};

/* Runs `dataman <words>` in this thread and captures what it prints. */
inline vyr_test::CommandResult dataman(const std::string &words)
{
	return vyr_test::run_entry(dataman_main, "dataman", words);
}

/* Whether the store task serves requests. */
inline bool store_running()
{
	return dataman("status").status == 0;
}

/* Stops the store and waits until its task has ended (the clock is moved past its poll). */
inline void stop_store()
{
	ASSERT_EQ(dataman("stop").status, 0);
	ASSERT_TRUE(vyr_test::wait_for([] {
		vyr_test_clock_advance(100000);
		return !store_running();
	}));
}

/* Sends requests on dataman_request and waits for each answer, like a client that never gives
 * up. Only one requester may be active while it waits. */
class RawRequester
{
public:
	RawRequester()
	{
		dataman_response_s old;
		_response_sub.update(&old); // answers to earlier requests are not ours
	}

	dataman_response_s send(dataman_request_s request)
	{
		request.timestamp = hrt_absolute_time();
		_request_pub.publish(request);
		dataman_response_s response{};
		EXPECT_TRUE(vyr_test::wait_for([&] {
			return _response_sub.update(&response) && answers(request, response);
		}))
				<< "no answer to request type " << unsigned(request.request_type);
		return response;
	}

	dataman_response_s read(uint8_t item, uint32_t index, uint32_t length)
	{
		dataman_request_s request{};
		request.request_type = DM_READ;
		request.item = item;
		request.index = index;
		request.data_length = length;
		return send(request);
	}

	dataman_response_s write(uint8_t item, uint32_t index, const void *data, uint32_t length)
	{
		dataman_request_s request{};
		request.request_type = DM_WRITE;
		request.item = item;
		request.index = index;
		request.data_length = length;
		memcpy(request.data, data, length < sizeof(request.data) ? length : sizeof(request.data));
		return send(request);
	}

	dataman_response_s clear(uint8_t item)
	{
		dataman_request_s request{};
		request.request_type = DM_CLEAR;
		request.item = item;
		return send(request);
	}

	/* Whether response answers request, told apart by what the store echoes, as a client does.
	 * A store started anew takes the record left on the request topic by the last requester as
	 * new once a requester advertises the topic again, and may answer it after this requester
	 * dropped the older answers. An id request's answer carries the new id. */
	static bool answers(const dataman_request_s &request, const dataman_response_s &response)
	{
		return response.request_type == request.request_type && response.item == request.item
		       && response.index == request.index
		       && (request.request_type == DM_GET_ID || response.client_id == request.client_id);
	}

private:
	vEDO::Publication<dataman_request_s> _request_pub{ORB_ID(dataman_request)};
	vEDO::Subscription _response_sub{ORB_ID(dataman_response)};
};

/* Collects the log lines published from now on. */
class LogLines
{
public:
	LogLines()
	{
		log_message_s old;

		while (_sub.update(&old)) {}
	}

	/* Whether a line containing text has been published so far. */
	bool has_line(const std::string &text)
	{
		log_message_s line;

		while (_sub.update(&line)) {
			_lines.emplace_back(line.text);
		}

		for (const std::string &l : _lines) {
			if (l.find(text) != std::string::npos) { return true; }
		}

		return false;
	}

	/* Whether such a line is published within the deadline of vyr_test::wait_for. */
	bool wait_for_line(const std::string &text)
	{
		return vyr_test::wait_for([&] { return has_line(text); });
	}

private:
	vEDO::Subscription _sub{ORB_ID(log_message)};
	std::vector<std::string> _lines;
};

} // namespace dataman_test
