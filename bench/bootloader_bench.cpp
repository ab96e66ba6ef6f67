/*
 * A whole upload of a 1.5 MiB application image through the boot loader: a host on the USB
 * port's pseudo-terminal syncs, reads the device information, erases, programs the image in
 * 252-byte blocks (each answered before the next goes out), reads the CRC and reboots, while the
 * loader runs in its task on the real clock with its 1 ms tick. One upload per iteration, timed
 * in seconds, each replacing the image the one before left; reported beside the time: the bytes
 * the flash model programmed and the sectors it erased per upload (on the chip programming takes
 * about 10 us per 32-byte unit and an erase about a second, which the host's times do not show).
 */
#include <bootloader/bl.h>
#include <bootloader/bl_platform.h>
#include <vyr/chip_id.h>
#include <vyr/clock.h>
#include <vyr/core.h>
#include <vyr/crc32.h>
#include <vyr/flash_ctrl.h>
#include <vyr/flash_model.h>
#include <vyr/fs.h>
#include <vyr/rtc_backup.h>
#include <vyr/serial.h>
#include <vyr/tasks.h>
#include <vyr/usbdev.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <filesystem>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr size_t kImageSize = 1536 * 1024;
constexpr size_t kBlock = 252;
constexpr uint32_t kAppSize = 0x1C0000;

int protocol_task(int argc, char *argv[])
{
	bl::bootloader(0);
	return 0;
}

class Host
{
public:
	explicit Host(const std::string &path) : _fd(open(path.c_str(), O_RDWR | O_NOCTTY))
	{
		termios t{};

		if (_fd >= 0 && tcgetattr(_fd, &t) == 0) {
			cfmakeraw(&t);
			tcsetattr(_fd, TCSANOW, &t);
		}
	}

	~Host()
	{
		if (_fd >= 0) {
			close(_fd);
		}
	}

	// Sends cmd and reads the reply's n data bytes and status; true when the status is OK.
	bool exchange(const uint8_t *cmd, size_t len, uint8_t *data = nullptr, size_t n = 0)
	{
		if (write(_fd, cmd, len) != static_cast<ssize_t>(len)) {
			return false;
		}

		uint8_t reply[8];
		size_t got = 0;

		while (got < n + 2) {
			pollfd pfd{_fd, POLLIN, 0};

			if (poll(&pfd, 1, 10000) <= 0) {
				return false;
			}

			const ssize_t r = read(_fd, reply + got, n + 2 - got);

			if (r <= 0) {
				return false;
			}

			got += static_cast<size_t>(r);
		}

		if (data != nullptr) {
			for (size_t i = 0; i < n; i++) {
				data[i] = reply[i];
			}
		}

		return reply[n] == bl::PROTO_INSYNC && reply[n + 1] == bl::PROTO_OK;
	}

	bool ok() const { return _fd >= 0; }

private:
	int _fd;
};

std::vector<uint8_t> make_image()
{
	std::vector<uint8_t> image(kImageSize);

	for (size_t i = 0; i < image.size(); i++) {
		image[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
	}

	const uint32_t words[2] = {0x24080000u, 0x08020301u};

	for (size_t i = 0; i < 8; i++) {
		image[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
	}

	return image;
}

bool upload(Host &host, const std::vector<uint8_t> &image, uint32_t expected_crc)
{
	const uint8_t sync[] = {bl::PROTO_GET_SYNC, bl::PROTO_EOC};
	const uint8_t device[] = {bl::PROTO_GET_DEVICE, bl::PROTO_DEVICE_BOARD_ID, bl::PROTO_EOC};
	const uint8_t erase[] = {bl::PROTO_CHIP_ERASE, bl::PROTO_EOC};
	const uint8_t crc[] = {bl::PROTO_GET_CRC, bl::PROTO_EOC};
	const uint8_t boot[] = {bl::PROTO_BOOT, bl::PROTO_EOC};
	uint8_t data[4];

	if (!host.exchange(sync, sizeof(sync)) || !host.exchange(device, sizeof(device), data, 4) ||
	    !host.exchange(erase, sizeof(erase))) {
		return false;
	}

	uint8_t cmd[kBlock + 3];

	for (size_t at = 0; at < image.size(); at += kBlock) {
		const size_t n = image.size() - at < kBlock ? image.size() - at : kBlock;
		cmd[0] = bl::PROTO_PROG_MULTI;
		cmd[1] = static_cast<uint8_t>(n);

		for (size_t i = 0; i < n; i++) {
			cmd[2 + i] = image[at + i];
		}

		cmd[2 + n] = bl::PROTO_EOC;

		if (!host.exchange(cmd, n + 3)) {
			return false;
		}
	}

	if (!host.exchange(crc, sizeof(crc), data, 4)) {
		return false;
	}

	const uint32_t got = data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24;
	return got == expected_crc && host.exchange(boot, sizeof(boot));
}

// One connection: the loader's protocol in its task, the host's upload, the loader's return
// after the reboot command.
bool run_upload(const std::string &port, const std::vector<uint8_t> &image, uint32_t expected_crc)
{
	const vyr_task_t task = vyr_task_spawn_cmd("bootloader", SCHED_DEFAULT, 100, 4096, protocol_task, nullptr);

	if (task < 0) {
		return false;
	}

	Host host(port);
	const bool ok = host.ok() && upload(host, image, expected_crc);

	// A failed upload leaves the loader waiting for the host.
	if (!ok) {
		vyr_task_delete(task);
	}

	return vyr_task_wait(task, nullptr, vyr_clock_us() + 10000000) == 0 && ok;
}

void BM_upload_1_5_mib(benchmark::State &state)
{
	char tmpl[] = "/tmp/vyr_bootloader_bench_XXXXXX";
	char root[PATH_MAX];

	if (mkdtemp(tmpl) == nullptr || realpath(tmpl, root) == nullptr || vyr_fs_set_root(root) != 0 ||
	    vyr_chip_id_attach() != 0 || vyr_flash_model_attach() != 0 || vyr_rtc_bkp_attach() != 0 ||
	    vyr_usbdev_cdcacm_register() != 0) {
		state.SkipWithError("cannot prepare the board");
		return;
	}

	vyr_core_model_reset();
	vyr_flash_ctrl_reset();
	bl::board_info.fw_size = kAppSize;
	bl::cinit("/dev/ttyACM0", bl::USB);

	const std::vector<uint8_t> image = make_image();
	std::vector<uint8_t> area = image;
	area.resize(kAppSize, 0xFF);
	const uint32_t expected_crc = crc32(area.data(), area.size());
	const std::string port = std::string(root) + "/dev/ttyACM0";

	// One upload before the timed ones, so that each of them replaces an image, as an update does.
	bool ok = run_upload(port, image, expected_crc);
	vyr_flash_model_reset_stats();
	int uploads = 0;

	for (auto _ : state) {
		if (!ok || !run_upload(port, image, expected_crc)) {
			state.SkipWithError("upload failed");
			break;
		}

		uploads++;
	}

	const vyr_flash_model_stats stats = vyr_flash_model_get_stats();
	state.counters["bytes_programmed"] = benchmark::Counter(static_cast<double>(stats.bytes_programmed) / (uploads > 0 ? uploads : 1));
	state.counters["sectors_erased"] = benchmark::Counter(static_cast<double>(stats.blocks_erased) / (uploads > 0 ? uploads : 1));

	bl::cfini();
	vyr_core_model_reset();
	vyr_usbdev_cdcacm_unregister();
	vyr_flash_model_detach();
	vyr_rtc_bkp_detach();
	vyr_fs_set_root(nullptr);
	std::error_code ec;
	std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_upload_1_5_mib)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
