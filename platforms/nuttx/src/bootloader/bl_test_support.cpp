/*
 * Runs the boot loader as a task against modelled hardware and plays the upload host at the far
 * end of its ports. SetUp() resets the models and the loader's globals, then start_protocol() or
 * start_main() spawns the task. Commands go out through Host and replies come back in real time,
 * while the loader's own waits follow the test clock. The task reports its end through atomics: a
 * jump leaves its exit code, a plain return sets a flag. TearDown() ends the task first, since
 * ports, flash and hook must outlast it.
 */
#include "bl_test_support.h"

#include <bootloader_board.h>
#include <bootloader_main.h>
#include <support/test_clock_driver.h>
#include <support/wait_for.h>
#include <vyr/chip_id.h>
#include <vyr/clock.h>
#include <vyr/core.h>
#include <vyr/crc32.h>
#include <vyr/flash_ctrl.h>
#include <vyr/flash_model.h>
#include <vyr/fs.h>
#include <vyr/gpio.h>
#include <vyr/nvic.h>
#include <vyr/progmem.h>
#include <vyr/reset.h>
#include <vyr/rtc_backup.h>
#include <vyr/serial.h>
#include <vyr/tim_model.h>
#include <vyr/usbdev.h>

#include <atomic>
#include <chrono>
#include <errno.h>
#include <fcntl.h>
#include <filesystem>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace bl_test
{
namespace
{

// Written by the loader task while the test polls, hence atomic; -1 means no jump.
std::atomic<int> g_jump_code{-1};
std::atomic<bool> g_returned{false};
// Carries the time-out into protocol_entry(), whose signature has no room for it.
std::atomic<unsigned> g_timeout{0};
vyr_reset_hook_t g_previous_hook{nullptr};

// The jump ends the loader's task (on the board the processor leaves the loader for good).
void record_jump(int code)
{
	// Stored before the delete, which ends the calling task.
	g_jump_code = code;
	vyr_task_delete(0);
}

int protocol_entry(int argc, char *argv[])
{
	bl::bootloader(g_timeout.load());
	// Reached only when bootloader() returns, so returned() and jumped() tell the two endings
	// apart.
	g_returned = true;
	return 0;
}

} // namespace

Bytes le32(uint32_t w)
{
	return {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
}

uint32_t word_of(const Bytes &b, size_t at)
{
	// at() throws on a reply that is too short instead of reading past its end.
	return uint32_t(b.at(at)) | uint32_t(b.at(at + 1)) << 8 | uint32_t(b.at(at + 2)) << 16 | uint32_t(b.at(at + 3)) << 24;
}

// Both operands are standard types, so argument-dependent lookup does not find this operator;
// callers need the namespace in scope.
Bytes operator+(Bytes a, const Bytes &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

Bytes insync(uint8_t status)
{
	return {bl::PROTO_INSYNC, status};
}

const Bytes kOk = insync(bl::PROTO_OK);
const Bytes kFailed = insync(bl::PROTO_FAILED);
const Bytes kInvalid = insync(bl::PROTO_INVALID);

Bytes app_image(size_t length, uint32_t delay)
{
	Bytes image(length);

	for (size_t i = 0; i < length; i++) {
		// The pattern repeats only every 256 bytes, so a 252-byte block written to a neighbouring
		// block's place shows up.
		image[i] = static_cast<uint8_t>(i * 7 + 3);
	}

	auto put = [&image](size_t at, uint32_t w) {
		// Clipped to the image: with a length of 6, only two bytes of the reset vector are stored.
		for (size_t i = 0; i < 4 && at + i < image.size(); i++) {
			image[at + i] = static_cast<uint8_t>(w >> (8 * i));
		}
	};

	put(0, 0x24080000u);
	// The low bit of the vector selects Thumb state, as Cortex-M requires.
	put(4, kAppAddress + 0x301);

	if (length >= 0x2A8) {
		put(0x2A0, bl::BOOT_DELAY_SIGNATURE1 + delay);
		put(0x2A4, bl::BOOT_DELAY_SIGNATURE2);
	}

	return image;
}

uint32_t area_crc(const Bytes &image)
{
	Bytes area = image;
	// Erased flash reads 0xFF, so the rest of the area counts as such bytes.
	area.resize(kAppSize, 0xFF);
	return crc32(area.data(), area.size());
}

Host::~Host()
{
	close();
}

bool Host::open(const std::string &host_path)
{
	close();
	// pending() relies on O_NONBLOCK: its last read must fail rather than wait.
	_fd = ::open(host_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);

	if (_fd < 0) {
		return false;
	}

	termios t{};

	// Raw mode keeps the terminal layer from echoing, translating or acting on binary bytes.
	if (tcgetattr(_fd, &t) == 0) {
		cfmakeraw(&t);
		tcsetattr(_fd, TCSANOW, &t);
	}

	return true;
}

void Host::close()
{
	if (_fd >= 0) {
		::close(_fd);
		_fd = -1;
	}
}

void Host::send(const Bytes &bytes)
{
	ASSERT_EQ(write(_fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

Bytes Host::receive(size_t n, int timeout_ms)
{
	Bytes out;
	// One deadline for the whole reply, on the real clock, so it runs even while the test clock
	// stands.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);

	while (out.size() < n) {
		const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();

		if (left <= 0) {
			break;
		}

		pollfd pfd{_fd, POLLIN, 0};

		if (poll(&pfd, 1, static_cast<int>(left)) <= 0) {
			continue;
		}

		uint8_t buf[512];
		// Never asks for more than is missing; later bytes stay queued for the next call.
		const ssize_t r = read(_fd, buf, n - out.size() < sizeof(buf) ? n - out.size() : sizeof(buf));

		if (r > 0) {
			out.insert(out.end(), buf, buf + r);
		}
	}

	return out;
}

Bytes Host::pending()
{
	Bytes out;
	uint8_t buf[512];
	ssize_t r;

	while ((r = read(_fd, buf, sizeof(buf))) > 0) {
		out.insert(out.end(), buf, buf + r);
	}

	return out;
}

Bytes Host::exchange(const Bytes &cmd, size_t reply_len, int timeout_ms)
{
	send(cmd);
	// Two more bytes for INSYNC and the status: a 4-byte value means waiting for 6.
	return receive(reply_len + 2, timeout_ms);
}

void LoaderTest::SetUp()
{
	char tmpl[] = "/tmp/vyr_bootloader_XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	char real[PATH_MAX];
	ASSERT_NE(realpath(tmpl, real), nullptr);
	_root = real;

	vyr_test_clock_enable(1000000);
	vyr_tim_model_reset(); // clock control and pins
	vyr_core_model_reset();
	vyr_flash_ctrl_reset();
	vyr_nvic_reset();

	// The root comes first because the port paths opened below lie inside it.
	ASSERT_EQ(vyr_fs_set_root(_root.c_str()), 0);
	ASSERT_EQ(vyr_chip_id_attach(), 0);
	ASSERT_EQ(vyr_flash_model_attach(), 0);
	ASSERT_EQ(vyr_rtc_bkp_attach(), 0);
	vyr_flash_model_reset_stats();

	ASSERT_EQ(vyr_serial_port_create(kUart), 0);
	ASSERT_TRUE(uart.open(host_path(kUart)));

	if (usb_at_start()) {
		plug_usb();
	}

	// The loader's state as at power-on: no cached line.
	memset(bl::flash_cache, 0xFF, sizeof(bl::flash_cache));
	bl::bl_type = bl::NONE;
	bl::board_info.fw_size = kAppSize;
	g_jump_code = -1;
	g_returned = false;
	g_previous_hook = vyr_set_reset_hook(record_jump);
}

void LoaderTest::TearDown()
{
	if (_task > 0) {
		// A loader still waiting ends at its next cancellation point, which needs time to move.
		vyr_task_delete(_task);
		vyr_test::TestClockDriver clock;
		vyr_task_wait(_task, nullptr, UINT64_MAX);
	}

	vyr_set_reset_hook(g_previous_hook);
	bl::cfini();
	vyr_core_model_reset();
	vyr_nvic_reset();
	vyr_flash_model_set_erase_observer(nullptr, nullptr);
	vyr_flash_model_power_restore();
	usb.close();
	uart.close();
	vyr_usbdev_cdcacm_unregister();
	vyr_serial_port_remove(kUart);
	vyr_flash_model_detach();
	vyr_rtc_bkp_detach();
	vyr_fs_set_root(nullptr);
	vyr_test_clock_disable();
	// With an error code, remove_all reports a failed removal without throwing.
	std::error_code ec;
	std::filesystem::remove_all(_root, ec);
}

std::string LoaderTest::host_path(const char *board_path) const
{
	return _root + board_path;
}

void LoaderTest::plug_usb()
{
	ASSERT_EQ(vyr_usbdev_cdcacm_register(), 0);
	ASSERT_TRUE(usb.open(host_path(kUsb)));
}

void LoaderTest::open_ports()
{
	// As bootloader_main sets them up.
	vyr_gpio_config(BOARD_PIN_LED_ACTIVITY);
	vyr_gpio_config(BOARD_PIN_LED_BOOTLOADER);
	bl::cinit("/dev/ttyS0,57600", bl::USART);
	bl::cinit("/dev/ttyACM0", bl::USB);
	_ports_open = true;
}

void LoaderTest::start_protocol(unsigned timeout)
{
	if (!_ports_open) {
		open_ports();
	}

	// Lets a test run the protocol repeatedly. The earlier run must be able to end without the
	// clock, which does not move here.
	if (_task > 0) {
		ASSERT_EQ(vyr_task_wait(_task, nullptr, UINT64_MAX), 0);
	}

	// Set before the spawn, as the new task reads it at once.
	g_timeout = timeout;
	g_returned = false;
	_task = vyr_task_spawn_cmd("bootloader", SCHED_DEFAULT, 100, 4096, protocol_entry, nullptr);
	ASSERT_GT(_task, 0);
}

void LoaderTest::start_main()
{
	_ports_open = true; // bootloader_main opens them
	_task = vyr_task_spawn_cmd("bootloader", SCHED_DEFAULT, 100, 4096, bootloader_main, nullptr);
	ASSERT_GT(_task, 0);
}

bool LoaderTest::returned() const
{
	return g_returned.load();
}

bool LoaderTest::jumped() const
{
	return g_jump_code.load() >= 0;
}

bool LoaderTest::wait_ticking()
{
	// Time moved before the tick is enabled would be lost to the loader's timers.
	return vyr_test::wait_for([] { return (vyr_core_model_view().syst_csr & VYR_SYST_CSR_ENABLE) != 0; });
}

void LoaderTest::advance_ms(uint64_t ms)
{
	// The test clock counts microseconds.
	vyr_test_clock_advance(ms * 1000);
}

void LoaderTest::put_app(const Bytes &image)
{
	Bytes padded = image;
	// Flash takes whole units only: with 32-byte units, 680 bytes become 704.
	padded.resize((image.size() + VYR_PROGMEM_WRITE_UNIT - 1) / VYR_PROGMEM_WRITE_UNIT * VYR_PROGMEM_WRITE_UNIT, 0xFF);
	// Writes past the loader's line cache, straight to offset 0x20000 of the flash; the area must
	// be erased.
	const size_t base = up_progmem_getaddress(0) + (kAppAddress - 0x08000000u);
	ASSERT_EQ(up_progmem_write(base, padded.data(), padded.size()), static_cast<ssize_t>(padded.size()));
}

uint32_t LoaderTest::app_word(uint32_t offset) const
{
	uint32_t w;
	// Words still held in the loader's cache do not show here.
	memcpy(&w, reinterpret_cast<const uint8_t *>(up_progmem_getaddress(0)) + (kAppAddress - 0x08000000u) + offset, 4);
	return w;
}

void LoaderTest::connect(Host &host)
{
	ASSERT_EQ(host.exchange({bl::PROTO_GET_SYNC, bl::PROTO_EOC}), kOk);
	ASSERT_EQ(host.exchange({bl::PROTO_GET_DEVICE, bl::PROTO_DEVICE_BOARD_ID, bl::PROTO_EOC}, 4), le32(9999) + kOk);
}

void LoaderTest::program(Host &host, const Bytes &image)
{
	connect(host);
	ASSERT_EQ(host.exchange({bl::PROTO_CHIP_ERASE, bl::PROTO_EOC}), kOk);

	Bytes padded = image;
	padded.resize((padded.size() + 3) / 4 * 4, 0xFF);

	// 252 is a multiple of 4 and fits the one-byte count. An image of 1024 bytes goes out as four
	// full blocks and one of 16, each acknowledged before the next.
	for (size_t at = 0; at < padded.size(); at += 252) {
		const size_t n = padded.size() - at < 252 ? padded.size() - at : 252;
		Bytes cmd{bl::PROTO_PROG_MULTI, static_cast<uint8_t>(n)};
		cmd.insert(cmd.end(), padded.begin() + static_cast<long>(at), padded.begin() + static_cast<long>(at + n));
		cmd.push_back(bl::PROTO_EOC);
		ASSERT_EQ(host.exchange(cmd), kOk) << "block at " << at;
	}
}

void LoaderTest::upload(Host &host, const Bytes &image)
{
	program(host, image);
	ASSERT_EQ(host.exchange({bl::PROTO_GET_CRC, bl::PROTO_EOC}, 4), le32(area_crc(image)) + kOk);
}

int jump_exit_code()
{
	return g_jump_code.load();
}

} // namespace bl_test
