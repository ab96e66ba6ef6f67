// Serial ports of the host: the registered device, its pseudo-terminal published in the root
// folder, bytes in both directions, poll, recorded line settings, and the terminal calls.

#include <support/wait_for.h>
#include <vyr/fs.h>
#include <vyr/serial.h>

#include <support/wait_for.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace
{

constexpr char kPort[] = "/dev/ttyS6";

class SerialPortTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/vyr_serial_XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		char real[PATH_MAX];
		ASSERT_NE(realpath(tmpl, real), nullptr);
		_root = real;
		ASSERT_EQ(vyr_fs_set_root(_root.c_str()), 0);
		ASSERT_EQ(vyr_serial_port_create(kPort), 0);
	}

	void TearDown() override
	{
		vyr_serial_port_remove(kPort);
		vyr_fs_set_root(nullptr);
		std::error_code ec;
		std::filesystem::remove_all(_root, ec);
	}

	// The other end as a ground station opens it: the link in the root folder.
	int open_peer()
	{
		const int fd = open((_root + kPort).c_str(), O_RDWR | O_NOCTTY);
		EXPECT_GE(fd, 0) << strerror(errno);
		return fd;
	}

	vyr_serial_line line()
	{
		vyr_serial_line l{};
		EXPECT_EQ(vyr_serial_port_line(kPort, &l), 0);
		return l;
	}

	std::string _root;
};

TEST_F(SerialPortTest, ThePortIsADeviceWithItsOtherEndLinkedInTheRootFolder)
{
	struct stat st;
	ASSERT_EQ(vyr_stat(kPort, &st), 0);
	EXPECT_TRUE(S_ISCHR(st.st_mode));

	char peer[128];
	ASSERT_EQ(vyr_serial_port_peer(kPort, peer, sizeof(peer)), 0);
	char target[PATH_MAX] {};
	ASSERT_GT(readlink((_root + kPort).c_str(), target, sizeof(target) - 1), 0);
	EXPECT_STREQ(target, peer);
	EXPECT_EQ(std::string(peer).rfind("/dev/pts/", 0), 0u);

	EXPECT_EQ(vyr_serial_port_create(kPort), -EEXIST);
	EXPECT_EQ(vyr_serial_port_create("ttyS1"), -EINVAL);
	EXPECT_EQ(vyr_serial_port_create("/dev/a_name_much_longer_than_a_port_has"), -ENAMETOOLONG);

	ASSERT_EQ(vyr_serial_port_remove(kPort), 0);
	EXPECT_NE(vyr_stat(kPort, &st), 0);
	EXPECT_NE(lstat((_root + kPort).c_str(), &st), 0) << "the link went with the port";
	EXPECT_EQ(vyr_serial_port_remove(kPort), -ENOENT);

	// A link left from an earlier run is replaced; anything else at the path is not touched.
	ASSERT_EQ(symlink("/nonexistent", (_root + kPort).c_str()), 0);
	ASSERT_EQ(vyr_serial_port_create(kPort), 0);
	ASSERT_EQ(vyr_serial_port_create("/dev/ttyS7"), 0);
	ASSERT_EQ(vyr_serial_port_remove("/dev/ttyS7"), 0);
	FILE *f = fopen((_root + "/dev/ttyS7").c_str(), "w");
	ASSERT_NE(f, nullptr);
	fclose(f);
	EXPECT_EQ(vyr_serial_port_create("/dev/ttyS7"), -EEXIST);

	vyr_fs_set_root(nullptr);
	EXPECT_EQ(vyr_serial_port_create("/dev/ttyS8"), -ENOENT) << "no root folder to publish in";
	vyr_fs_set_root(_root.c_str());
}

// A board program opening the port's path while the port comes gets the port or nothing: never
// the host's end through the published link (it would then read what it writes itself).
TEST_F(SerialPortTest, ThePortPathNeverOpensTheHostsEndWhileThePortComes)
{
	ASSERT_EQ(vyr_serial_port_remove(kPort), 0);
	// The opener sleeps between rounds instead of spinning: a thread that spins on yield can be
	// kept off the processor for seconds on a loaded host, and the round would wait for it.
	std::mutex lock;
	std::condition_variable changed;
	bool opening = false; // guarded by lock, as are done and idle
	bool done = false;
	bool idle = true;
	std::atomic<int> host_descriptors{0};
	std::thread opener([&] {
		std::unique_lock<std::mutex> held(lock);

		for (;;) {
			idle = true;
			changed.notify_all();
			changed.wait(held, [&] { return opening || done; });

			if (done) {
				return;
			}

			idle = false;

			while (opening) {
				held.unlock();
				const int fd = vyr_open(kPort, O_RDWR | O_NONBLOCK);

				if (fd >= 0) {
					if (fd < VYR_FS_VFD_BASE) {
						host_descriptors++;
					}

					vyr_close(fd);
				}

				held.lock();
			}
		}
	});

	// Opened while it is created; removed only once nothing opens it any more.
	for (int i = 0; i < 300; i++) {
		{
			std::lock_guard<std::mutex> held(lock);
			opening = true;
		}
		changed.notify_all();
		ASSERT_EQ(vyr_serial_port_create(kPort), 0);
		std::unique_lock<std::mutex> held(lock);
		opening = false;
		ASSERT_TRUE(changed.wait_for(held, std::chrono::seconds(10), [&] { return idle; }));
		held.unlock();
		ASSERT_EQ(vyr_serial_port_remove(kPort), 0);
	}

	{
		std::lock_guard<std::mutex> held(lock);
		done = true;
	}
	changed.notify_all();
	opener.join();
	EXPECT_EQ(host_descriptors, 0);
	ASSERT_EQ(vyr_serial_port_create(kPort), 0);
}

// A poll that ended with nothing leaves the port's watcher watching the line for input: the next
// poll does not tell it again, and must still wake when bytes come.
TEST_F(SerialPortTest, APollAfterOneThatTimedOutWakesOnArrival)
{
	const int fd = vyr_open(kPort, O_RDWR | O_NONBLOCK);
	ASSERT_GE(fd, VYR_FS_VFD_BASE);
	const int peer = open_peer();
	vyr_pollfd pfd{};
	pfd.fd = fd;
	pfd.events = POLLIN;

	for (int round = 0; round < 3; round++) {
		pfd.revents = 0;
		EXPECT_EQ(vyr_poll(&pfd, 1, 20), 0) << "nothing was sent yet";

		std::thread writer([peer] { (void)!write(peer, "k", 1); });
		pfd.revents = 0;
		EXPECT_EQ(vyr_poll(&pfd, 1, 5000), 1) << "round " << round;
		EXPECT_TRUE(pfd.revents & POLLIN);
		writer.join();
		char c = 0;
		ASSERT_EQ(vyr_read(fd, &c, 1), 1);
		EXPECT_EQ(c, 'k');
	}

	close(peer);
	EXPECT_EQ(vyr_close(fd), 0);
}

TEST_F(SerialPortTest, BytesPassBothWaysUnchangedAndPollWakesOnArrival)
{
	const int fd = vyr_open(kPort, O_RDWR | O_NONBLOCK);
	ASSERT_GE(fd, VYR_FS_VFD_BASE);
	const int peer = open_peer();

	char buf[64];
	EXPECT_EQ(vyr_read(fd, buf, sizeof(buf)), -EAGAIN);

	// Poll waits for the peer's bytes (a thread writes them once the poll is waiting or before).
	std::thread writer([peer] {
		const char out[] = "\r\nAB\0\xff";
		(void)!write(peer, out, 6);
	});
	vyr_pollfd pfd{};
	pfd.fd = fd;
	pfd.events = POLLIN;
	EXPECT_EQ(vyr_poll(&pfd, 1, 5000), 1);
	EXPECT_TRUE(pfd.revents & POLLIN);
	writer.join();

	int waiting = 0;
	ASSERT_EQ(vyr_ioctl(fd, FIONREAD, reinterpret_cast<unsigned long>(&waiting)), 0);
	EXPECT_EQ(waiting, 6);
	ASSERT_EQ(vyr_read(fd, buf, sizeof(buf)), 6);
	EXPECT_EQ(memcmp(buf, "\r\nAB\0\xff", 6), 0) << "no line processing";

	ASSERT_EQ(vyr_write(fd, "\n\x03xyz", 5), 5);
	char in[8] {};
	size_t got = 0;

	while (got < 5) {
		const ssize_t n = read(peer, in + got, sizeof(in) - got);
		ASSERT_GT(n, 0);
		got += static_cast<size_t>(n);
	}

	EXPECT_EQ(memcmp(in, "\n\x03xyz", 5), 0);

	// Ready for writing at once.
	pfd.events = POLLOUT;
	pfd.revents = 0;
	EXPECT_EQ(vyr_poll(&pfd, 1, 0), 1);
	EXPECT_TRUE(pfd.revents & POLLOUT);

	close(peer);
	EXPECT_EQ(vyr_close(fd), 0);
}

// The transmit buffer: FIONSPACE is its size less what waits in it, exactly; a non-blocking write
// takes what fits and no more, a blocking one waits for room; nothing is lost or reordered, and
// the room comes back as the other end reads.
TEST_F(SerialPortTest, FreeTransmitRoomIsTheBuffersSizeLessWhatWaitsInIt)
{
	const int fd = vyr_open(kPort, O_RDWR | O_NONBLOCK);
	ASSERT_GE(fd, VYR_FS_VFD_BASE);
	const int peer = open_peer();
	const auto space = [fd] {
		int room = -1;
		EXPECT_EQ(vyr_ioctl(fd, FIONSPACE, reinterpret_cast<unsigned long>(&room)), 0);
		return room;
	};

	EXPECT_EQ(space(), VYR_SERIAL_TX_QUEUE);
	EXPECT_EQ(vyr_ioctl(fd, FIONSPACE, 0), -EINVAL);

	// Numbered bytes, so that a lost, repeated or reordered one shows at the other end.
	std::string sent;
	const auto block = [&sent](size_t n) {
		std::string b;

		for (size_t i = 0; i < n; i++) {
			b += static_cast<char>((sent.size() + b.size()) * 13 % 251);
		}

		return b;
	};
	const auto write_some = [&](size_t n) {
		const std::string b = block(n);
		const ssize_t took = vyr_write(fd, b.data(), b.size());

		if (took > 0) {
			sent += b.substr(0, static_cast<size_t>(took));
		}

		return took;
	};

	// Held line: every byte stays in the buffer and counts against the room.
	ASSERT_EQ(vyr_serial_port_hold_transmit(kPort, true), 0);
	ASSERT_EQ(write_some(1000), 1000);
	EXPECT_EQ(space(), VYR_SERIAL_TX_QUEUE - 1000);
	ASSERT_EQ(write_some(3000), 3000);
	EXPECT_EQ(space(), VYR_SERIAL_TX_QUEUE - 4000);
	EXPECT_EQ(write_some(200), VYR_SERIAL_TX_QUEUE - 4000) << "only what fits is taken";
	EXPECT_EQ(space(), 0);
	EXPECT_EQ(write_some(1), -EAGAIN);

	vyr_pollfd pfd{};
	pfd.fd = fd;
	pfd.events = POLLOUT;
	EXPECT_EQ(vyr_poll(&pfd, 1, 0), 0) << "a full buffer is not writable";

	std::string got;
	const auto read_peer = [&](size_t want) {
		char in[8192];

		while (got.size() < want) {
			pollfd p{peer, POLLIN, 0};

			if (poll(&p, 1, 5000) <= 0) {
				return;
			}

			const ssize_t n = read(peer, in, sizeof(in));

			if (n <= 0) {
				return;
			}

			got.append(in, static_cast<size_t>(n));
		}
	};

	ASSERT_EQ(vyr_serial_port_hold_transmit(kPort, false), 0);
	read_peer(sent.size());
	EXPECT_TRUE(got == sent) << "every byte once, in order";
	EXPECT_TRUE(vyr_test::wait_for([&] { return space() == VYR_SERIAL_TX_QUEUE; })) << space();

	// A blocking writer takes what fits, waits until the line lets the buffer drain, then the
	// rest is taken.
	ASSERT_EQ(vyr_serial_port_hold_transmit(kPort, true), 0);
	ASSERT_EQ(write_some(4000), 4000);
	const int blocking = vyr_open(kPort, O_WRONLY);
	ASSERT_GE(blocking, 0);
	const std::string tail = block(500);
	std::atomic<ssize_t> tail_took{-1};
	std::thread writer([&] { tail_took = vyr_write(blocking, tail.data(), tail.size()); });
	EXPECT_TRUE(vyr_test::wait_for([&] { return space() == 0; })) << space();
	EXPECT_EQ(tail_took.load(), -1) << "the blocking write waits for room for the rest";
	ASSERT_EQ(vyr_serial_port_hold_transmit(kPort, false), 0);
	writer.join();
	EXPECT_EQ(tail_took.load(), 500);
	sent += tail;
	read_peer(sent.size());
	EXPECT_EQ(got.size(), sent.size());
	EXPECT_TRUE(got == sent) << "every byte once, in order";
	EXPECT_TRUE(vyr_test::wait_for([&] { return space() == VYR_SERIAL_TX_QUEUE; })) << space();
	EXPECT_EQ(line().tx_bytes, sent.size());

	// A peer that reads nothing: once the pseudo-terminal is full the buffer fills and the room
	// goes to 0; what was written all arrives once the peer reads again.
	ssize_t took;

	while ((took = write_some(1000)) > 0) {
	}

	EXPECT_EQ(took, -EAGAIN);
	EXPECT_EQ(space(), 0);
	read_peer(sent.size());
	EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";

	// Discarding unsent bytes frees the room at once.
	ASSERT_EQ(vyr_serial_port_hold_transmit(kPort, true), 0);
	ASSERT_EQ(write_some(100), 100);
	EXPECT_EQ(vyr_tcflush(fd, TCOFLUSH), 0);
	EXPECT_EQ(space(), VYR_SERIAL_TX_QUEUE);
	EXPECT_EQ(vyr_serial_port_hold_transmit("/dev/ttyS9", true), -ENOENT);

	vyr_close(blocking);
	close(peer);
	EXPECT_EQ(vyr_close(fd), 0);
}

// A writer blocked for room ends with the port: removing it wakes the writer with what was taken.
TEST_F(SerialPortTest, RemovingThePortEndsAWriteWaitingForRoom)
{
	const int fd = vyr_open(kPort, O_WRONLY);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(vyr_serial_port_hold_transmit(kPort, true), 0);
	const std::string bytes(VYR_SERIAL_TX_QUEUE + 10, 'x');
	std::atomic<ssize_t> took{-1};
	std::thread writer([&] { took = vyr_write(fd, bytes.data(), bytes.size()); });
	int room = -1;
	EXPECT_TRUE(vyr_test::wait_for([&] {
		return vyr_ioctl(fd, FIONSPACE, reinterpret_cast<unsigned long>(&room)) == 0 && room == 0;
	}));
	ASSERT_EQ(vyr_serial_port_remove(kPort), 0);
	writer.join();
	EXPECT_EQ(took.load(), VYR_SERIAL_TX_QUEUE);
	EXPECT_EQ(vyr_write(fd, "x", 1), -EIO);
	vyr_close(fd);
}

TEST_F(SerialPortTest, ABlockingReadWaitsForTheFirstBytes)
{
	const int fd = vyr_open(kPort, O_RDWR);
	const int peer = open_peer();
	char buf[16] {};
	ssize_t n = 0;
	std::thread reader([&] { n = vyr_read(fd, buf, sizeof(buf)); });
	ASSERT_EQ(write(peer, "wake", 4), 4);
	reader.join();
	EXPECT_EQ(n, 4);
	EXPECT_STREQ(buf, "wake");
	close(peer);
	vyr_close(fd);
}

TEST_F(SerialPortTest, LineSettingsAreRecordedAndRequestsSetTheLineOptions)
{
	const int fd = vyr_open(kPort, O_RDWR | O_NONBLOCK);

	vyr_serial_line l = line();
	EXPECT_EQ(l.ispeed, 57600u);
	EXPECT_FALSE(l.raw) << "a port nobody configured processes lines";
	EXPECT_EQ(l.configurations, 0u);

	termios t{};
	ASSERT_EQ(vyr_tcgetattr(fd, &t), 0);
	EXPECT_EQ(vyr_cfgetospeed(&t), 57600u);
	cfmakeraw(&t);
	t.c_cflag |= CSTOPB | PARENB | PARODD | CRTSCTS;
	t.c_cflag = (t.c_cflag & ~CSIZE) | CS7;
	ASSERT_EQ(vyr_cfsetispeed(&t, 420000), 0);
	ASSERT_EQ(vyr_cfsetospeed(&t, 420000), 0);
	ASSERT_EQ(vyr_tcsetattr(fd, TCSANOW, &t), 0);

	l = line();
	EXPECT_EQ(l.ispeed, 420000u) << "any rate is recorded as given";
	EXPECT_EQ(l.ospeed, 420000u);
	EXPECT_EQ(l.data_bits, 7u);
	EXPECT_EQ(l.parity, 'O');
	EXPECT_EQ(l.stop_bits, 2u);
	EXPECT_TRUE(l.rtscts);
	EXPECT_TRUE(l.raw);
	EXPECT_EQ(l.configurations, 1u);

	termios back{};
	ASSERT_EQ(vyr_tcgetattr(fd, &back), 0);
	EXPECT_EQ(vyr_cfgetispeed(&back), 420000u);

	EXPECT_EQ(vyr_ioctl(fd, TIOCSSINGLEWIRE, SER_SINGLEWIRE_ENABLED), 0);
	EXPECT_EQ(vyr_ioctl(fd, TIOCSSWAP, SER_SWAP_ENABLED), 0);
	EXPECT_EQ(vyr_ioctl(fd, TIOCSINVERT, SER_INVERT_ENABLED_RX | SER_INVERT_ENABLED_TX), 0);
	l = line();
	EXPECT_TRUE(l.single_wire);
	EXPECT_TRUE(l.swap);
	EXPECT_TRUE(l.invert_rx);
	EXPECT_TRUE(l.invert_tx);
	EXPECT_EQ(vyr_ioctl(fd, TIOCSINVERT, 0), 0);
	EXPECT_FALSE(line().invert_rx);

	EXPECT_EQ(vyr_ioctl(fd, 0x1234, 0), -ENOTTY);
	EXPECT_EQ(vyr_tcsetattr(fd, 99, &t), -EINVAL);
	EXPECT_EQ(vyr_tcflush(fd, 77), -EINVAL);
	vyr_close(fd);
}

TEST_F(SerialPortTest, AFlushDiscardsWhatWasReceived)
{
	const int fd = vyr_open(kPort, O_RDWR | O_NONBLOCK);
	const int peer = open_peer();
	ASSERT_EQ(write(peer, "stale", 5), 5);

	vyr_pollfd pfd{};
	pfd.fd = fd;
	pfd.events = POLLIN;
	ASSERT_EQ(vyr_poll(&pfd, 1, 5000), 1);
	EXPECT_EQ(vyr_tcflush(fd, TCIOFLUSH), 0);

	int waiting = -1;
	ASSERT_EQ(vyr_ioctl(fd, FIONREAD, reinterpret_cast<unsigned long>(&waiting)), 0);
	EXPECT_EQ(waiting, 0);
	char buf[8];
	EXPECT_EQ(vyr_read(fd, buf, sizeof(buf)), -EAGAIN);
	EXPECT_EQ(line().flushes, 1u);
	close(peer);
	vyr_close(fd);
}

// Sets the port's rate, inversion and single-wire mode as a driver does.
void set_line(int fd, uint32_t baud, bool inverted, bool single)
{
	termios t{};
	ASSERT_EQ(vyr_tcgetattr(fd, &t), 0);
	cfmakeraw(&t);
	ASSERT_EQ(vyr_cfsetispeed(&t, baud), 0);
	ASSERT_EQ(vyr_cfsetospeed(&t, baud), 0);
	ASSERT_EQ(vyr_tcsetattr(fd, TCSANOW, &t), 0);
	ASSERT_EQ(vyr_ioctl(fd, TIOCSINVERT, inverted ? SER_INVERT_ENABLED_RX | SER_INVERT_ENABLED_TX : 0), 0);
	ASSERT_EQ(vyr_ioctl(fd, TIOCSSINGLEWIRE, single ? SER_SINGLEWIRE_ENABLED : 0), 0);
}

int pending(int fd)
{
	int n = -1;
	EXPECT_EQ(vyr_ioctl(fd, FIONREAD, reinterpret_cast<unsigned long>(&n)), 0);
	return n;
}

// Reads exactly n bytes from the peer (with a deadline).
std::string peer_read(int peer, size_t n)
{
	std::string out;
	pollfd p{peer, POLLIN, 0};

	while (out.size() < n && poll(&p, 1, 5000) == 1) {
		char buf[64];
		const ssize_t got = read(peer, buf, std::min(sizeof(buf), n - out.size()));

		if (got <= 0) {
			break;
		}

		out.append(buf, static_cast<size_t>(got));
	}

	return out;
}

TEST_F(SerialPortTest, BytesPassTheWiringOnlyWhenThePortMatchesIt)
{
	struct Case {
		const char *wiring;
		uint32_t port_baud;
		bool port_inverted;
		bool port_single;
		const char *received;  // what the port reads of the device's "\x0f\xaa"; null: nothing
		const char *delivered; // what the device gets of the port's "\x55\x01"; null: nothing
	};
	const Case cases[] = {
		{"any", 9600, true, false, "\x0f\xaa", "\x55\x01"},
		{"normal", 100000, false, false, "\x0f\xaa", "\x55\x01"},
		{"normal", 115200, false, false, nullptr, nullptr},
		{"normal", 100000, true, false, "\xf0\x55", "\xaa\xfe"},
		{"inverted", 100000, true, false, "\x0f\xaa", "\x55\x01"},
		{"inverted", 100000, false, false, "\xf0\x55", "\xaa\xfe"},
		{"single", 100000, false, true, "\x0f\xaa", "\x55\x01"},
		{"single", 100000, false, false, nullptr, "\x55\x01"}, // the device is on the TX pin
		{"normal", 100000, false, true, nullptr, "\x55\x01"},  // the port listens on its TX pin
		{"single_inverted", 100000, true, true, "\x0f\xaa", "\x55\x01"},
	};

	const int fd = vyr_open(kPort, O_RDWR | O_NONBLOCK);
	const int peer = open_peer();

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.wiring << " at " << c.port_baud << (c.port_inverted ? " inverted" : "")
			     << (c.port_single ? " single" : ""));
		vyr_serial_wiring w;
		ASSERT_EQ(vyr_serial_wiring_from_name(c.wiring, &w), 0);
		ASSERT_EQ(vyr_serial_port_set_wiring(kPort, w, 100000), 0);
		set_line(fd, c.port_baud, c.port_inverted, c.port_single);

		// From the device.
		ASSERT_EQ(write(peer, "\x0f\xaa", 2), 2);
		ASSERT_TRUE(vyr_test::wait_for([fd] { return pending(fd) == 2; }));
		char buf[8] {};
		const ssize_t n = vyr_read(fd, buf, sizeof(buf));

		if (c.received != nullptr) {
			ASSERT_EQ(n, 2);
			EXPECT_EQ(std::string(buf, 2), std::string(c.received, 2));

		} else {
			EXPECT_EQ(n, -EAGAIN);
		}

		// To the device; a marker that passes any wiring shows whether anything came before it.
		ASSERT_EQ(vyr_write(fd, "\x55\x01", 2), 2);
		ASSERT_EQ(vyr_serial_port_set_wiring(kPort, VYR_SERIAL_WIRING_ANY, 0), 0);
		ASSERT_EQ(vyr_tcflush(fd, TCIFLUSH), 0); // drops the single-wire echo of the test bytes
		ASSERT_EQ(vyr_ioctl(fd, TIOCSSINGLEWIRE, 0), 0);
		ASSERT_EQ(vyr_write(fd, "M", 1), 1);
		const std::string expected = std::string(c.delivered != nullptr ? c.delivered : "", c.delivered ? 2 : 0) + "M";
		EXPECT_EQ(peer_read(peer, expected.size()), expected);
	}

	EXPECT_EQ(vyr_serial_port_set_wiring(kPort, VYR_SERIAL_WIRING_NORMAL, 0), -EINVAL);
	EXPECT_EQ(vyr_serial_port_set_wiring("/dev/ttyS9", VYR_SERIAL_WIRING_ANY, 0), -ENOENT);
	vyr_serial_wiring w;
	EXPECT_EQ(vyr_serial_wiring_from_name("crossed", &w), -EINVAL);
	close(peer);
	vyr_close(fd);
}

TEST_F(SerialPortTest, ASingleWirePortReceivesWhatItWrites)
{
	const int fd = vyr_open(kPort, O_RDWR | O_NONBLOCK);
	const int peer = open_peer();
	set_line(fd, 420000, false, true);

	vyr_pollfd pfd{};
	pfd.fd = fd;
	pfd.events = POLLIN;
	EXPECT_EQ(vyr_poll(&pfd, 1, 0), 0);

	ASSERT_EQ(vyr_write(fd, "abc", 3), 3);
	EXPECT_EQ(vyr_poll(&pfd, 1, 0), 1) << "its own bytes are there at once";
	EXPECT_EQ(pending(fd), 3);
	char buf[8] {};
	ASSERT_EQ(vyr_read(fd, buf, sizeof(buf)), 3);
	EXPECT_STREQ(buf, "abc");
	EXPECT_EQ(peer_read(peer, 3), "abc") << "and they went out on the wire";
	EXPECT_EQ(line().tx_bytes, 3u);

	// Transmitting inverted and receiving plainly, it hears its bytes complemented.
	ASSERT_EQ(vyr_ioctl(fd, TIOCSINVERT, SER_INVERT_ENABLED_TX), 0);
	ASSERT_EQ(vyr_write(fd, "\x0f", 1), 1);
	ASSERT_EQ(vyr_read(fd, buf, sizeof(buf)), 1);
	EXPECT_EQ(static_cast<uint8_t>(buf[0]), 0xF0);

	// Two wires: no echo.
	ASSERT_EQ(vyr_ioctl(fd, TIOCSSINGLEWIRE, 0), 0);
	ASSERT_EQ(vyr_write(fd, "x", 1), 1);
	EXPECT_EQ(vyr_read(fd, buf, sizeof(buf)), -EAGAIN);
	close(peer);
	vyr_close(fd);
}

TEST(HostTerminal, SpeedsAreBaudNumbersAndOnlyTheHostsRatesAreTaken)
{
	const int master = posix_openpt(O_RDWR | O_NOCTTY);
	ASSERT_GE(master, 0);
	ASSERT_EQ(grantpt(master), 0);
	ASSERT_EQ(unlockpt(master), 0);
	const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
	ASSERT_GE(slave, 0);

	termios t{};
	ASSERT_EQ(vyr_tcgetattr(slave, &t), 0);
	ASSERT_EQ(vyr_cfsetispeed(&t, 115200), 0);
	ASSERT_EQ(vyr_cfsetospeed(&t, 115200), 0);
	EXPECT_EQ(vyr_tcsetattr(slave, TCSANOW, &t), 0);

	termios back{};
	ASSERT_EQ(vyr_tcgetattr(slave, &back), 0);
	EXPECT_EQ(vyr_cfgetospeed(&back), 115200u);
	EXPECT_EQ(vyr_cfgetispeed(&back), 115200u);

	ASSERT_EQ(vyr_cfsetospeed(&t, 420000), 0);
	EXPECT_EQ(vyr_tcsetattr(slave, TCSANOW, &t), -EINVAL);
	EXPECT_EQ(vyr_tcflush(slave, TCIOFLUSH), 0);

	close(slave);
	close(master);
}

} // namespace
