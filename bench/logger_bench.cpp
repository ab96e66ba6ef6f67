/*
 * Flight logger costs:
 * - one logger pass over 120 subscriptions that each hold a new record: every record copied from
 *   the bus into the message buffer and, as a D message, into the file writer's ring (the pass
 *   the logger task runs every 3500 us by default);
 * - the file writer's throughput: 100-byte messages through the ring and the writer thread to a
 *   file on the host's disk.
 *
 * Run plainly for times (Google Benchmark). `logger_bench --count pass` sets up the logger and
 * runs 200 passes, publishing new records between them; callgrind counts only inside the pass
 * (Tools/bench/callgrind_budget.py --collect), which prints its units as "units: pass=200
 * subscription=24000". The budgets are in bench/CMakeLists.txt.
 */

#include <modules/logger/logger.h>

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <vEDO/vEDO.h>
#include <vEDO/vEDOTopics.hpp>
#include <vyr/fs.h>
#include <vyr/tim.h>

#include "support/bench_main.h"
#include "support/count_start.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vyr::logger
{

// The pass and its set-up, reached as the logger task does.
class LoggerBenchAccess
{
public:
	static bool setup(Logger &logger, const LoggedTopics::RequestedSubscriptionArray &list)
	{
		if (logger.add_topics_from_list(list) != list.count) {
			return false;
		}

		logger._msg_buffer_len = 4096;
		logger._msg_buffer = new uint8_t[logger._msg_buffer_len];

		if (!logger._writer.init()) {
			return false;
		}

		for (int i = 0; i < logger._num_subscriptions; i++) {
			logger._subscriptions[i].subscribe();
		}

		logger.start_log_file(LogType::Full);
		return logger._writer.is_started(LogType::Full);
	}

	// As the logger task does it: under the writer's lock, then the writer thread woken.
	static void pass(Logger &logger)
	{
		logger._writer.lock();
		logger.write_topics_pass(hrt_absolute_time());
		logger._writer.unlock();
		logger._writer.notify();
	}
};

} // namespace vyr::logger

namespace
{

using vyr::logger::LogType;
using vyr::logger::LogWriter;
using vyr::logger::LogWriterFile;
using vyr::logger::Logger;
using vyr::logger::LoggedTopics;

constexpr int kSubscriptions = 120;
constexpr int kCountedPasses = 200;

struct Platform {
	Platform()
	{
		char tmpl[] = "/tmp/vyr_logger_bench_XXXXXX";
		root = mkdtemp(tmpl);
		vyr_fs_set_root(root.c_str());
		vyr_mkdir("/fs", 0777);
		vyr_mkdir("/fs/microsd", 0777);
		vyr_mkdir("/fs/microsd/log", 0777);
		vyr_tim2_reset();
		hrt_init();
		vedo_start();
		param_init();
	}

	~Platform()
	{
		vyr_fs_set_root(nullptr);
		std::error_code ec;
		std::filesystem::remove_all(root, ec);
	}

	std::string root;
};

Platform &platform()
{
	static Platform p;
	return p;
}

// 120 topics (instance 0), each advertised with a record, logged at every new record.
struct Publishers {
	Publishers()
	{
		const orb_metadata *const *topics = orb_get_topics();
		std::vector<uint8_t> record(4096, 0);

		for (size_t i = 0; i < ORB_TOPICS_COUNT && static_cast<int>(metas.size()) < kSubscriptions; i++) {
			if (topics[i]->o_size == 0 || topics[i]->o_size > 1024) {
				continue;
			}

			orb_advert_t handle = orb_advertise(topics[i], record.data());

			if (handle != nullptr) {
				metas.push_back(topics[i]);
				handles.push_back(handle);
				list.add_topic(topics[i], 0, 0);
			}
		}
	}

	void publish_all()
	{
		static uint8_t record[1024];
		record[0]++; // a changed timestamp byte

		for (size_t i = 0; i < handles.size(); i++) {
			orb_publish(metas[i], handles[i], record);
		}
	}

	std::vector<const orb_metadata *> metas;
	std::vector<orb_advert_t> handles;
	LoggedTopics list;
};

Logger *make_logger(Publishers &pubs)
{
	// A large ring, so that the counted passes never find it full.
	Logger *logger = new Logger(LogWriter::BackendFile, 8 * 1024 * 1024, 3500, nullptr, Logger::LogMode::while_armed,
				    false, 1.0f);

	if (!vyr::logger::LoggerBenchAccess::setup(*logger, pubs.list.subscriptions())) {
		fprintf(stderr, "logger set-up failed\n");
		exit(1);
	}

	return logger;
}

void BM_logger_pass_120_subscriptions(benchmark::State &state)
{
	platform();
	static Publishers pubs;
	static Logger *logger = make_logger(pubs);

	for (auto _ : state) {
		state.PauseTiming();
		pubs.publish_all();
		state.ResumeTiming();
		vyr::logger::LoggerBenchAccess::pass(*logger);
	}

	state.counters["subscriptions"] = static_cast<double>(pubs.handles.size());
}
BENCHMARK(BM_logger_pass_120_subscriptions)->Iterations(2000);

void BM_file_writer_throughput(benchmark::State &state)
{
	platform();
	const size_t total = 8 * 1024 * 1024;
	uint8_t msg[100];
	memset(msg, 0x5a, sizeof(msg));

	for (auto _ : state) {
		LogWriterFile writer(64 * 1024);
		writer.init();
		writer.start_log(LogType::Full, "/fs/microsd/throughput.vori");
		size_t written = 0;

		while (written < total) {
			writer.lock();
			const bool ok = writer.write_message(LogType::Full, msg, sizeof(msg)) == 0;
			writer.unlock();

			if (ok) {
				written += sizeof(msg);

			} else {
				writer.notify(); // full: let the thread drain it
			}
		}

		writer.stop_log(LogType::Full);
		writer.thread_stop();
		state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(written));
		vyr_unlink("/fs/microsd/throughput.vori");
	}
}
BENCHMARK(BM_file_writer_throughput)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "--count") == 0 && strcmp(argv[2], "pass") == 0) {
		platform();
		Publishers pubs;
		Logger *logger = make_logger(pubs);

		vyr_bench::start_counting();

		for (int i = 0; i < kCountedPasses; i++) {
			pubs.publish_all();
			vyr::logger::LoggerBenchAccess::pass(*logger);
		}

		printf("units: pass=%d subscription=%d\n", kCountedPasses, kCountedPasses * static_cast<int>(pubs.handles.size()));
		return pubs.handles.size() == kSubscriptions ? 0 : 1;
	}

	return vyr_bench::run_benchmarks(argc, argv);
}
