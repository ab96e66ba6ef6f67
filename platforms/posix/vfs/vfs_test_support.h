/*
 * Test helpers of the virtual file system: a fresh root folder and a scriptable device.
 */
#pragma once

#include <vyr/fs.h>
#include <vyr/irq.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace vfs_test
{

/* A fresh host folder set as the root folder for the life of the object. */
class TempRoot
{
public:
	TempRoot()
	{
		const char *tmp = getenv("TMPDIR");
		std::string tmpl = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/vyr_vfs_XXXXXX";
		char buf[512];
		snprintf(buf, sizeof(buf), "%s", tmpl.c_str());
		const char *dir = mkdtemp(buf);
		EXPECT_NE(dir, nullptr);
		_parent = dir ? dir : "";
		// The root is a child of the temporary folder so tests can put files beside it that an
		// escaping path would reach.
		_path = _parent + "/root";
		std::error_code ec;
		std::filesystem::create_directory(_path, ec);
		EXPECT_FALSE(ec);
		char real[PATH_MAX];
		EXPECT_NE(realpath(_path.c_str(), real), nullptr);
		_path = real;
		EXPECT_EQ(vyr_fs_set_root(_path.c_str()), 0);
	}

	~TempRoot()
	{
		vyr_fs_set_root(nullptr);
		std::error_code ec;
		std::filesystem::remove_all(_parent, ec);
	}

	const std::string &path() const { return _path; }
	const std::string &parent() const { return _parent; }

private:
	std::string _parent;
	std::string _path;
};

/* Waits up to 5 s of real time for a condition another thread makes true. */
template<typename F>
bool wait_for(F condition)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);

	while (!condition()) {
		if (std::chrono::steady_clock::now() > deadline) {
			return false;
		}

		std::this_thread::yield();
	}

	return true;
}

/* A device whose operations count their calls and answer what the test sets. One poll waiter
 * at a time; notify() sets the events it waits for, as a node does. */
struct FakeDevice {
	std::atomic<int> opens{0};
	std::atomic<int> closes{0};
	std::atomic<int> open_result{0};
	std::atomic<int> setup_result{0};
	std::atomic<bool> saw_unlinked{false};
	std::atomic<int> last_oflags{-1};
	std::atomic<bool> block_read{false};
	std::atomic<bool> in_read{false};
	std::atomic<bool> release_read{false};
	pollevent_t ready{0};                  // events ready at setup (critical section)
	vyr_pollfd *waiter{nullptr};           // critical section
	std::atomic<int> teardowns{0};

	static FakeDevice *of(file *filep) { return static_cast<FakeDevice *>(filep->f_inode->i_private); }

	static int op_open(file *filep)
	{
		FakeDevice *d = of(filep);
		d->last_oflags = filep->f_oflags;
		d->opens++;
		return d->open_result;
	}

	static int op_close(file *filep)
	{
		FakeDevice *d = of(filep);
		d->saw_unlinked = filep->f_inode->i_unlinked.load();
		d->closes++;
		return 0;
	}

	static ssize_t op_read(file *filep, char *buffer, size_t buflen)
	{
		FakeDevice *d = of(filep);
		d->saw_unlinked = filep->f_inode->i_unlinked.load();

		if (d->block_read) {
			d->in_read = true;

			if (!wait_for([d] { return d->release_read.load(); })) {
				return -ETIMEDOUT;
			}
		}

		memset(buffer, 'r', buflen);
		return static_cast<ssize_t>(buflen);
	}

	static ssize_t op_write(file *filep, const char *buffer, size_t buflen)
	{
		return static_cast<ssize_t>(buflen) + 1000; // distinguishable from a pass-through
	}

	static off_t op_seek(file *filep, off_t offset, int whence) { return offset * 10 + whence; }

	static int op_ioctl(file *filep, int cmd, unsigned long arg)
	{
		*reinterpret_cast<int *>(arg) = cmd + 1;
		return 0;
	}

	static int op_poll(file *filep, vyr_pollfd *fds, bool setup)
	{
		FakeDevice *d = of(filep);
		vyr::IrqGuard irq;

		if (setup) {
			if (d->setup_result != 0) {
				return d->setup_result;
			}

			d->waiter = fds;
			fds->revents |= fds->events & d->ready;

			if (fds->revents != 0) {
				vyr_poll_wake(fds);
			}

		} else {
			d->teardowns++;

			if (d->waiter == fds) {
				d->waiter = nullptr;
			}
		}

		return 0;
	}

	bool has_waiter()
	{
		vyr::IrqGuard irq;
		return waiter != nullptr;
	}

	void notify(pollevent_t events)
	{
		vyr::IrqGuard irq;

		if (waiter) {
			waiter->revents |= waiter->events & events;

			if (waiter->revents != 0) {
				vyr_poll_wake(waiter);
			}
		}
	}

	static const file_operations *ops()
	{
		static const file_operations table{op_open, op_close, op_read, op_write, op_seek, op_ioctl, op_poll};
		return &table;
	}
};

} // namespace vfs_test
