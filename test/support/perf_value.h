/*
 * The event count of a performance counter found by its name, as perf prints it ("<name>: <n>
 * events"), for tests and benchmarks that check what a module counted.
 */
#pragma once

#include <lib/perf/perf_counter.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace vyr_test
{

/* Events of the performance counter of that name (0 when there is none). */
inline uint64_t perf_value(const char *name)
{
	struct Find {
		const char *name;
		uint64_t value;
	} find{name, 0};
	perf_iterate_all([](perf_counter_t handle, void *user) {
		Find *f = static_cast<Find *>(user);
		char text[160];
		perf_print_counter_buffer(text, sizeof(text), handle);
		const size_t n = strlen(f->name);

		if (strncmp(text, f->name, n) == 0 && text[n] == ':') {
			f->value = strtoull(text + n + 1, nullptr, 10);
		}
	}, &find);
	return find.value;
}

} // namespace vyr_test
