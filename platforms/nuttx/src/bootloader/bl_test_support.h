/*
 * A board for the boot loader's tests: a fresh root folder with the flash image, the backup
 * registers and the unique id, the UART and the USB port with their far ends opened as an upload
 * host opens them, the processor core, clock control and pins at reset, and the test clock. The
 * loader runs as a task; its jump into the application is recorded instead of ending the
 * program, and ends the task.
 *
 * Time stands still unless a test moves it: the loader's tick (and so every wait of the protocol)
 * advances only with advance_ms(). A script writes each command with its end of command in one
 * write, so the loader finds the whole command there without waiting.
 */
#pragma once

#include <bootloader/bl.h>
#include <bootloader/bl_platform.h>
#include <vyr/tasks.h>

#include <support/test_clock_driver.h>
#include <support/wait_for.h>

#include <gtest/gtest.h>

#include <stdint.h>
#include <string>
#include <vector>

namespace bl_test
{

using Bytes = std::vector<uint8_t>;

constexpr char kUart[] = "/dev/ttyS0";
constexpr char kUsb[] = "/dev/ttyACM0";
constexpr uint32_t kAppAddress = 0x08020000u;
constexpr uint32_t kAppSize = 0x1C0000u;

/* Little-endian bytes of a word; the word of four bytes. */
Bytes le32(uint32_t w);
uint32_t word_of(const Bytes &b, size_t at = 0);

/* Concatenation. */
Bytes operator+(Bytes a, const Bytes &b);

/* INSYNC with a status. */
Bytes insync(uint8_t status);
extern const Bytes kOk;
extern const Bytes kFailed;
extern const Bytes kInvalid;

/*
 * An application image of `length` bytes: initial stack pointer 0x24080000, reset vector
 * 0x08020301, the other words a pattern; from offset 0x2A0 (when long enough) the boot-delay
 * signature with `delay` (0xFF: none).
 */
Bytes app_image(size_t length, uint32_t delay = 0xFF);

/* The CRC the loader reports for an area holding `image` (padded with 0xFF to the area's size). */
uint32_t area_crc(const Bytes &image);

/* The upload host's end of a port. */
class Host
{
public:
	Host() = default;
	~Host();
	Host(const Host &) = delete;
	Host &operator=(const Host &) = delete;

	bool open(const std::string &host_path);
	void close();

	/* One write of everything. */
	void send(const Bytes &bytes);

	/* Exactly n bytes, or what arrived before timeout_ms of real time passed. */
	Bytes receive(size_t n, int timeout_ms = 5000);

	/* What has arrived so far, without waiting. */
	Bytes pending();

	/* Sends cmd and receives reply_len bytes of data and the two status bytes. */
	Bytes exchange(const Bytes &cmd, size_t reply_len = 0, int timeout_ms = 5000);

private:
	int _fd{-1};
};

class LoaderTest : public ::testing::Test
{
protected:
	void SetUp() override;
	void TearDown() override;

	/* The host path of a board path in the root folder. */
	std::string host_path(const char *board_path) const;

	/* Registers the USB port (SetUp does unless usb_at_start() says no) and opens its far end. */
	void plug_usb();
	virtual bool usb_at_start() const { return true; }

	/* Opens the loader's ports (cinit), as bootloader_main does. */
	void open_ports();

	/* Runs bl::bootloader(timeout) in the loader task (opening the ports first when not open). */
	void start_protocol(unsigned timeout);
	/* Runs bootloader_main in the loader task. */
	void start_main();

	/* bl::bootloader() has returned (start_protocol). */
	bool returned() const;
	/* The loader jumped into the application. */
	bool jumped() const;

	/* Waits in real time for the loader task to have started its tick (the test clock stands). */
	bool wait_ticking();

	/* Moves the test clock on by ms. */
	void advance_ms(uint64_t ms);

	/*
	 * Waits in real time for pred while the test clock moves on by itself, for what follows once a
	 * time limit has been passed: the loader's short sleeps (its idle wait for a byte, its pause)
	 * end only when the clock moves past them, and a sleep it began after the test's last move
	 * would otherwise never end.
	 */
	template<typename Pred>
	bool wait_while_time_passes(Pred pred)
	{
		vyr_test::TestClockDriver clock;
		return vyr_test::wait_for(pred);
	}

	/* Puts an image into the application area as an upload would leave it. */
	void put_app(const Bytes &image);

	/* A word of the application area as it stands in flash. */
	uint32_t app_word(uint32_t offset) const;

	/* Sync and device information 2 on a host: a connection. */
	void connect(Host &host);

	/* Sync, device information, erase and the image in 252-byte blocks (padded to a multiple of
	 * 4 with 0xFF). */
	void program(Host &host, const Bytes &image);

	/* program() and the CRC (which must equal area_crc): an upload without the reboot command. */
	void upload(Host &host, const Bytes &image);

	std::string _root;
	Host usb;
	Host uart;
	vyr_task_t _task{-1};
	bool _ports_open{false};
};

/* What the jump recorded: the exit code the program would have ended with (-1: no jump). */
int jump_exit_code();

} // namespace bl_test
