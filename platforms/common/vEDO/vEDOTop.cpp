#define MODULE_NAME "vEDO"

#include <vEDO/vEDOTop.hpp>

#include <vEDO/vEDOManager.hpp>

#include <drivers/drv_hrt.h>
#include <vyr/clock.h>
#include <vyr/fs.h>
#include <vyr/print.h>
#include <vyr_common/log.h>

#include <errno.h>
#include <new>
#include <string.h>

namespace vEDO
{

TopView::TopView(bool all, const char *const *filters, int num_filters) :
	_all(all || num_filters > 0),
	_filters(filters),
	_num_filters(all ? 0 : num_filters)
{
}

bool TopView::matches(const char *name) const
{
	if (_num_filters == 0) {
		return true;
	}

	for (int i = 0; i < _num_filters; i++) {
		if (strstr(name, _filters[i]) != nullptr) {
			return true;
		}
	}

	return false;
}

int TopView::addNewDeviceNodes(DeviceMaster &master)
{
	const orb_metadata *const *topics = orb_get_topics();
	int added = 0;

	// Ids follow the topic names' order and instances are one digit, so this walk meets the
	// nodes in the order of their paths.
	for (size_t id = 0; id < ORB_TOPICS_COUNT; id++) {
		for (uint8_t instance = 0; instance < ORB_MULTI_MAX_INSTANCES; instance++) {
			const size_t slot = id * ORB_MULTI_MAX_INSTANCES + instance;

			if (_listed[slot] || !master.deviceNodeExists(static_cast<ORB_ID>(id), instance)
			    || !matches(topics[id]->o_name)) {
				continue;
			}

			DeviceNode *node = master.getDeviceNode(topics[id], instance);

			if (node == nullptr) {
				continue;
			}

			_listed[slot] = true;
			_entries[_count++] = Entry{node, node->generation(), 0};
			added++;
		}
	}

	return added;
}

void TopView::countPublications(uint64_t elapsed_us)
{
	for (int i = 0; i < _count; i++) {
		Entry &entry = _entries[i];
		const uint32_t generation = entry.node->generation();
		const uint32_t publications = generation - entry.last_generation;
		entry.last_generation = generation;
		entry.rate = (elapsed_us > 0) ? static_cast<int>((publications * 1e6 / static_cast<double>(elapsed_us)) + 0.5) : 0;
	}
}

bool TopView::shown(const Entry &entry) const
{
	return _all || (entry.rate > 0 && entry.node->subscriber_count() > 0);
}

void TopView::print(bool home) const
{
	int longest = 0;
	int total_rate = 0;
	float total_kbytes = 0.f;

	for (int i = 0; i < _count; i++) {
		const Entry &entry = _entries[i];
		const int len = static_cast<int>(strlen(entry.node->get_name()));
		longest = (len > longest) ? len : longest;
		total_rate += entry.rate;
		total_kbytes += static_cast<float>(entry.rate) * static_cast<float>(entry.node->get_meta()->o_size) * 0.001f;
	}

	if (home) {
		vyr_printf("\33[H");
	}

	vyr_printf("\33[Kupdate: 1s, topics: %i, total publications: %i, %.1f kB/s\n", _count, total_rate,
		   static_cast<double>(total_kbytes));
	// The name column of the header is two narrower, so that "INST" ends above the instance digits.
	vyr_printf("\33[K%-*s INST #SUB RATE #Q SIZE\n", longest - 2, "TOPIC NAME");

	for (int i = 0; i < _count; i++) {
		const Entry &entry = _entries[i];

		if (shown(entry)) {
			const DeviceNode *node = entry.node;
			vyr_printf("\33[K%-*s %2i %4i %4i %2i %4i \n", longest, node->get_name(), node->get_instance(),
				   node->subscriber_count(), entry.rate, node->get_queue_size(), node->get_meta()->o_size);
		}
	}

	vyr_printf("\33[0J");
}

} // namespace vEDO

namespace
{

// Waits up to timeout_ms for a key on the console; true when one came. At the end of the input
// (or without one) it only waits, and stops looking at it.
bool key_pressed(int timeout_ms, bool &console_open)
{
	if (console_open) {
		const int fd = vyr_stdio_fd(VYR_STDIN);

		if (fd >= 0) {
			vyr_pollfd fds{};
			fds.fd = fd;
			fds.events = POLLIN;

			if (vyr_poll(&fds, 1, timeout_ms) > 0) {
				char c;

				if (vyr_read_stdin(&c, 1) == 1) {
					return true;
				}

				console_open = false; // end of input: keep the periods going without it
			}

			return false;
		}

		console_open = false;
	}

	vyr_usleep(static_cast<uint64_t>(timeout_ms) * 1000u);
	return false;
}

} // namespace

int vedo_top(int argc, char *argv[])
{
	vEDO::Manager *manager = vEDO::Manager::get_instance();
	vEDO::DeviceMaster *master = (manager != nullptr) ? manager->get_device_master() : nullptr;

	if (master == nullptr) {
		VYR_INFO("vedo is not running");
		return -1;
	}

	bool all = false;
	bool once = false;
	int num_filters = 0;

	// The filters are gathered at the front of argv.
	for (int i = 0; i < argc; i++) {
		if (strcmp(argv[i], "-a") == 0) {
			all = true;

		} else if (strcmp(argv[i], "-1") == 0) {
			once = true;

		} else {
			argv[num_filters++] = argv[i];
		}
	}

	// Allocated for the time of the command (the table holds a slot for every topic instance).
	vEDO::TopView *view = new (std::nothrow) vEDO::TopView(all, argv, num_filters);

	if (view == nullptr) {
		VYR_ERR("addNewDeviceNodes failed (%i)", -ENOMEM);
		return -ENOMEM;
	}

	view->addNewDeviceNodes(*master);

	if (view->nodeCount() == 0) {
		VYR_INFO("no active topics");
		delete view;
		return 0;
	}

	vyr_printf("\33[2J\n");

	uint64_t period_start = hrt_absolute_time();
	bool console_open = true;
	bool quit = false;

	while (!quit) {
		if (once) {
			vyr_usleep(2000000);

		} else {
			for (int check = 0; check < 7 && !quit; check++) {
				quit = key_pressed(200, console_open);
			}

			if (quit) {
				break;
			}
		}

		const uint64_t now = hrt_absolute_time();
		view->addNewDeviceNodes(*master);
		view->countPublications(now - period_start);
		period_start = now;
		view->print(!once);
		quit = once;
	}

	delete view;
	return 0;
}
