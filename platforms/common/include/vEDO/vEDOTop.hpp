/*
 * Live view of topic publication rates (the command "vedo top").
 *
 * vEDO::TopView keeps a table of topic nodes with the generation counter seen at the end of the
 * last period; each period it adds nodes created meanwhile, turns the generation steps into
 * rates and prints one table. vedo_top() runs the view on the console.
 */
#pragma once

#include <vEDO/vEDO.h>
#include <vEDO/vEDODeviceMaster.hpp>

#include <stdint.h>

namespace vEDO
{

class TopView
{
public:
	/*
	 * all: show every node of the table, not only those published during the period that have
	 * subscribers. filters (num_filters entries, kept by the caller): only nodes whose topic name
	 * contains one of them join the table; a filter implies all. An explicit all ignores filters.
	 */
	TopView(bool all, const char *const *filters, int num_filters);

	/* Adds the nodes created since the last call (matching the filters), starting their count
	 * at their current generation. Returns the number added. */
	int addNewDeviceNodes(DeviceMaster &master);

	/* Turns each node's publications since the last call into a rate over elapsed_us,
	 * rounded to the nearest integer. */
	void countPublications(uint64_t elapsed_us);

	/* Prints the table of the last period; home: move the cursor to the top left first. */
	void print(bool home) const;

	int nodeCount() const { return _count; }

private:
	struct Entry {
		DeviceNode *node;
		uint32_t last_generation;
		int rate;
	};

	static constexpr int MAX_NODES = ORB_TOPICS_COUNT * ORB_MULTI_MAX_INSTANCES;

	bool matches(const char *name) const;
	bool shown(const Entry &entry) const;

	const bool _all;
	const char *const *_filters;
	const int _num_filters;
	int _count{0};
	Entry _entries[MAX_NODES];
	bool _listed[MAX_NODES] {}; // by id * ORB_MULTI_MAX_INSTANCES + instance
};

} // namespace vEDO

/*
 * "vedo top [-a] [-1] [<filter> ...]" (arguments after the verb). Clears the screen, then
 * prints a table per period until a key is pressed: 7 looks at the console 200 ms apart; with
 * -1 one table after 2 s. Returns 0, or -1 ("vedo is not running") before the bus is started,
 * or a negated errno when the table cannot be allocated.
 */
int vedo_top(int argc, char *argv[]);
