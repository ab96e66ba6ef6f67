/*
 * Throughput of the mission and parameter services over the USB port (the host's pseudo-terminal
 * of /dev/ttyACM0), on the real clock, with a ground station at the other end answering at once:
 * - a 500-item mission upload (MISSION_COUNT, a request and an item per item, MISSION_ACK), with
 *   the store in memory: items per second;
 * - the full parameter list (every parameter of the table counted as used, as in a full
 *   configuration), from PARAM_REQUEST_LIST to the last entry: parameters per second.
 * - a burst read of a 1 MiB file with the file transfer protocol (open, bursts from the offset
 *   reached until the end of the file, terminate): bytes per second.
 * All are bounded by the receive thread's 10-ms service round and the link's budget (20 list
 * entries per round on USB; for the bursts, the port's transmit queue per round), not by the
 * processor.
 */
#include <drivers/drv_hrt.h>
#include <lib/mavlink/mavlink.h>
#include <lib/mavlink/mavlink_parser.h>
#include <lib/parameters/param.h>
#include <modules/mavlink/mavlink_ftp.h>
#include <modules/mavlink/mavlink_main.h>
#include <vEDO/vEDO.h>
#include <vyr/fs.h>
#include <vyr/serial.h>
#include <vyr/tim.h>
#include <vyr_common/log.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

extern "C" int mavlink_main(int argc, char *argv[]);
extern "C" int dataman_main(int argc, char *argv[]);

namespace
{

constexpr uint16_t kUploadItems = 500;

uint64_t now_ms()
{
	return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
					     std::chrono::steady_clock::now().time_since_epoch()).count());
}

// The ground station's end of the USB port.
class Station
{
public:
	bool open_port(const std::string &host_path)
	{
		_fd = ::open(host_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
		return _fd >= 0;
	}

	void send(const mavlink_message_t &msg)
	{
		uint8_t buf[MAVLINK_MAX_PACKET_LEN];
		const uint16_t len = mavlink_msg_to_send_buffer(buf, &msg);
		size_t done = 0;

		while (done < len) {
			const ssize_t n = ::write(_fd, buf + done, len - done);

			if (n > 0) {
				done += static_cast<size_t>(n);

			} else {
				pollfd p{_fd, POLLOUT, 0};
				poll(&p, 1, 100);
			}
		}
	}

	// The next message of the id, waiting at most timeout_ms; false when none came.
	bool next(uint32_t msgid, mavlink_message_t &out, int timeout_ms = 5000)
	{
		const uint64_t deadline = now_ms() + static_cast<uint64_t>(timeout_ms);

		for (;;) {
			while (_pos < _len) {
				if (_parser.parse_char(_buf[_pos++], &out) && out.msgid == msgid) {
					return true;
				}
			}

			if (now_ms() >= deadline) {
				return false;
			}

			pollfd p{_fd, POLLIN, 0};
			poll(&p, 1, 20);
			const ssize_t n = ::read(_fd, _buf, sizeof(_buf));
			_pos = 0;
			_len = n > 0 ? static_cast<size_t>(n) : 0;
		}
	}

private:
	int _fd{-1};
	mavlink::FrameParser _parser;
	uint8_t _buf[4096];
	size_t _pos{0};
	size_t _len{0};
};

Station *g_station = nullptr;
std::string g_root;

// The platform, the store in memory, one link on the USB port with boot complete.
bool setup()
{
	if (g_station != nullptr) {
		return true;
	}

	char tmpl[] = "/tmp/vyr_services_bench_XXXXXX";
	const char *root = mkdtemp(tmpl);

	if (root == nullptr) {
		return false;
	}

	g_root = root;
	std::filesystem::create_directories(std::string(root) + "/dev");
	std::filesystem::create_directories(std::string(root) + "/fs/microsd");
	vyr_fs_set_root(root);
	vyr_tim2_reset();
	hrt_init();
	vedo_start();
	param_init();
	vyr_log_initialize();

	for (unsigned i = 0; i < param_count(); i++) {
		param_set_used(param_for_index(i));
	}

	char dm[] = "dataman", start[] = "start", ram[] = "-r";
	char *dm_argv[] = {dm, start, ram, nullptr};

	if (dataman_main(3, dm_argv) != 0 || vyr_serial_port_create("/dev/ttyACM0") != 0) {
		return false;
	}

	char ml[] = "mavlink", d[] = "-d", dev[] = "/dev/ttyACM0";
	char *ml_argv[] = {ml, start, d, dev, nullptr};

	if (mavlink_main(4, ml_argv) != 0) {
		return false;
	}

	Mavlink::_boot_complete.store(true);
	static Station station;

	if (!station.open_port(std::string(root) + "/dev/ttyACM0")) {
		return false;
	}

	g_station = &station;
	return true;
}

// One whole upload; the items' altitude tells one upload from the next.
bool upload(uint16_t count, float altitude)
{
	mavlink_message_t msg;
	mavlink_mission_count_t c{};
	c.target_system = 1;
	c.target_component = 1;
	c.count = count;
	mavlink_msg_mission_count_encode(255, 190, &msg, &c);
	g_station->send(msg);

	for (;;) {
		mavlink_message_t in;

		if (!g_station->next(MAVLINK_MSG_ID_MISSION_REQUEST_INT, in, 2000)) {
			return false;
		}

		mavlink_mission_request_int_t req;
		mavlink_msg_mission_request_int_decode(&in, &req);
		mavlink_mission_item_int_t it{};
		it.target_system = 1;
		it.target_component = 1;
		it.seq = req.seq;
		it.command = MAV_CMD_NAV_WAYPOINT;
		it.frame = MAV_FRAME_GLOBAL_RELATIVE_ALT_INT;
		it.autocontinue = 1;
		it.x = 465000000 + req.seq * 100;
		it.y = 66000000;
		it.z = altitude;
		mavlink_msg_mission_item_int_encode(255, 190, &msg, &it);
		g_station->send(msg);

		if (req.seq + 1 == count) {
			mavlink_message_t ack;
			return g_station->next(MAVLINK_MSG_ID_MISSION_ACK, ack, 2000);
		}
	}
}

// The whole list, up to its last entry.
bool parameter_list(unsigned *entries)
{
	mavlink_message_t msg;
	mavlink_param_request_list_t req{};
	req.target_system = 1;
	req.target_component = 1;
	mavlink_msg_param_request_list_encode(255, 190, &msg, &req);
	g_station->send(msg);
	const unsigned used = param_count_used();
	*entries = 0;

	for (;;) {
		mavlink_message_t in;

		if (!g_station->next(MAVLINK_MSG_ID_PARAM_VALUE, in, 2000)) {
			return false;
		}

		mavlink_param_value_t v;
		mavlink_msg_param_value_decode(&in, &v);
		++*entries;

		if (v.param_index == used - 1) {
			return true;
		}
	}
}

// One file transfer request from the station; its reply (when it has one) in *reply.
bool ftp_request(uint8_t opcode, uint16_t seq, uint32_t offset, const char *path, MavlinkFTP::PayloadHeader *reply)
{
	mavlink_file_transfer_protocol_t m{};
	m.target_system = 1;
	m.target_component = 1;
	MavlinkFTP::PayloadHeader h{};
	h.seq_number = seq;
	h.opcode = opcode;
	h.offset = offset;

	if (path != nullptr) {
		h.size = static_cast<uint8_t>(strlen(path));
		memcpy(h.data, path, h.size);
	}

	memcpy(m.payload, &h, sizeof(h));
	mavlink_message_t msg;
	mavlink_msg_file_transfer_protocol_encode(255, 190, &msg, &m);
	g_station->send(msg);

	if (reply == nullptr) {
		return true;
	}

	mavlink_message_t in;

	if (!g_station->next(MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL, in, 2000)) {
		return false;
	}

	mavlink_file_transfer_protocol_t r;
	mavlink_msg_file_transfer_protocol_decode(&in, &r);
	memcpy(reply, r.payload, sizeof(*reply));
	return true;
}

// The whole file in bursts; false on a timeout or a refused request.
bool burst_read(const char *path, uint32_t size, uint16_t *seq)
{
	MavlinkFTP::PayloadHeader reply;

	if (!ftp_request(MavlinkFTP::kCmdOpenFileRO, (*seq)++, 0, path, &reply) || reply.opcode != MavlinkFTP::kRspAck) {
		return false;
	}

	uint32_t received = 0;

	for (;;) {
		if (!ftp_request(MavlinkFTP::kCmdBurstReadFile, (*seq)++, received, nullptr, nullptr)) {
			return false;
		}

		bool burst_done = false;

		while (!burst_done) {
			mavlink_message_t in;

			if (!g_station->next(MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL, in, 2000)) {
				return false;
			}

			mavlink_file_transfer_protocol_t r;
			mavlink_msg_file_transfer_protocol_decode(&in, &r);
			memcpy(&reply, r.payload, sizeof(reply));
			(*seq)++;

			if (reply.opcode == MavlinkFTP::kRspNak) {
				if (received < size) {
					break; // a frame was dropped in the last burst: ask again from the gap
				}

				return ftp_request(MavlinkFTP::kCmdTerminateSession, (*seq)++, 0, nullptr, &reply);
			}

			// A frame the link had to drop leaves a gap: what follows it is passed over and the next
			// burst starts at the gap, as a station does.
			if (reply.offset == received) {
				received += reply.size;
			}

			burst_done = reply.burst_complete != 0;
		}
	}
}

void BM_ftp_burst_read_1MiB(benchmark::State &state)
{
	if (!setup()) {
		state.SkipWithError("set-up failed");
		return;
	}

	constexpr uint32_t kSize = 1024 * 1024;
	{
		std::ofstream out(g_root + "/fs/microsd/burst.bin", std::ios::binary);
		const std::string block(4096, '\x5a');

		for (uint32_t i = 0; i < kSize / block.size(); i++) {
			out << block;
		}
	}

	uint16_t seq = 0;
	int64_t bytes = 0;

	for (auto _ : state) {
		if (!burst_read("/fs/microsd/burst.bin", kSize, &seq)) {
			state.SkipWithError("burst read failed");
			return;
		}

		bytes += kSize;
	}

	state.counters["bytes_per_s"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ftp_burst_read_1MiB)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_mission_upload_500_items(benchmark::State &state)
{
	if (!setup()) {
		state.SkipWithError("set-up failed");
		return;
	}

	float altitude = 10.0f;
	int64_t items = 0;

	for (auto _ : state) {
		altitude += 1.0f;

		if (!upload(kUploadItems, altitude)) {
			state.SkipWithError("upload failed");
			return;
		}

		items += kUploadItems;
	}

	state.counters["items_per_s"] = benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_mission_upload_500_items)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_parameter_list(benchmark::State &state)
{
	if (!setup()) {
		state.SkipWithError("set-up failed");
		return;
	}

	int64_t params = 0;

	for (auto _ : state) {
		unsigned entries = 0;

		if (!parameter_list(&entries)) {
			state.SkipWithError("list failed");
			return;
		}

		params += entries;
	}

	state.counters["params_per_s"] = benchmark::Counter(static_cast<double>(params), benchmark::Counter::kIsRate);
	state.counters["params"] = static_cast<double>(param_count_used());
}
BENCHMARK(BM_parameter_list)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
