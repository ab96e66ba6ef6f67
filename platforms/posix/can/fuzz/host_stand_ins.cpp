/*
 * Keeps the adapter's pseudo-terminals and the bus's timed events in plain memory, so a whole
 * session runs on the calling thread. Text written to a terminal gathers in its Pty, where
 * pty_output() finds it by link path. Each ModelPump enters its client in a second list, and
 * run_pumps_until() asks those clients for their next event, moves the clock there and fires it.
 */
#include "host_stand_ins.h"

#include "../../serial/pty_host.h"

#include <lib/fuzz/stand_ins.h>
#include <vyr/model_pump.h>

#include <errno.h>
#include <string.h>

#include <vector>

namespace vyr
{
namespace serial
{

struct Pty {
	std::string link;
	std::string written;
};

} // namespace serial
} // namespace vyr

namespace
{

std::vector<vyr::serial::Pty *> g_ptys;
std::vector<vyr::ModelPump::Client> g_pumps;

} // namespace

namespace vyr
{
namespace serial
{

int pty_open(const char *link_path, const PtyListener &listener, Pty **out)
{
	Pty *pty = new Pty{link_path, {}};
	g_ptys.push_back(pty);
	*out = pty;
	return 0;
}

int pty_publish(Pty *pty)
{
	return 0;
}

void pty_close(Pty *pty)
{
	for (size_t i = 0; i < g_ptys.size(); i++) {
		if (g_ptys[i] == pty) {
			g_ptys.erase(g_ptys.begin() + static_cast<long>(i));
			break;
		}
	}

	delete pty;
}

// Input reaches the adapter through its input() in this target, never through a read.
ssize_t pty_read(Pty *pty, void *buffer, size_t size)
{
	return -EAGAIN;
}

ssize_t pty_write(Pty *pty, const void *buffer, size_t size)
{
	pty->written.append(static_cast<const char *>(buffer), size);
	return static_cast<ssize_t>(size);
}

} // namespace serial

ModelPump::ModelPump(const Client &client) : _client(client), _source{}
{
	g_pumps.push_back(client);
}

ModelPump::~ModelPump()
{
	for (size_t i = 0; i < g_pumps.size(); i++) {
		// The ctx pointer identifies a client, so two live pumps must not share one.
		if (g_pumps[i].ctx == _client.ctx) {
			g_pumps.erase(g_pumps.begin() + static_cast<long>(i));
			break;
		}
	}
}

void ModelPump::start()
{
}

// Nothing to wake: run_pumps_until() asks each client for its next time again before every event.
void ModelPump::kick()
{
}

void ModelPump::kick_if_before(uint64_t t_us)
{
}

void ModelPump::stop()
{
}

} // namespace vyr

namespace slcan_fuzz
{

// The reference points into the Pty and dies with pty_close(), so read it while the terminal is
// open.
const std::string &pty_output(const char *link_path)
{
	static const std::string none;

	for (const vyr::serial::Pty *pty : g_ptys) {
		if (pty->link == link_path) {
			return pty->written;
		}
	}

	return none;
}

void run_pumps_until(uint64_t end_us, unsigned max_events)
{
	for (unsigned n = 0; n < max_events; n++) {
		const vyr::ModelPump::Client *next = nullptr;
		uint64_t next_us = UINT64_MAX;

		for (const vyr::ModelPump::Client &c : g_pumps) {
			const uint64_t t = c.next_event_us(c.ctx);

			// On a tie the pump registered first wins; a client answering UINT64_MAX is never
			// picked.
			if (t < next_us) {
				next_us = t;
				next = &c;
			}
		}

		if (next == nullptr || next_us > end_us) {
			break;
		}

		// An overdue event fires at the present time, as the clock must not run backwards.
		if (next_us > fuzz_support::time_us()) {
			fuzz_support::set_time_us(next_us);
		}

		next->fire(next->ctx, fuzz_support::time_us());
	}

	if (end_us > fuzz_support::time_us()) {
		fuzz_support::set_time_us(end_us);
	}
}

} // namespace slcan_fuzz
