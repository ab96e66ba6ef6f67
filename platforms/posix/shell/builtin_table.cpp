// Looking up and starting commands of a command table.

#include <vyr/shell.h>

#include <errno.h>
#include <string.h>

const vyr_builtin *vyr_builtin_find(const vyr_builtin_table *table, const char *name)
{
	// A null table or name finds nothing. Entries are tried in table order, so the first of two
	// with the same name wins.
	if (!table || !name) {
		return nullptr;
	}

	for (size_t i = 0; i < table->count; i++) {
		if (strcmp(table->entries[i].name, name) == 0) {
			return &table->entries[i];
		}
	}

	return nullptr;
}

vyr_task_t vyr_exec_builtin(const char *name, char *const argv[], const int stdio_fds[3])
{
	const vyr_builtin *entry = vyr_builtin_find(vyr_builtin_commands(), name);

	if (!entry) {
		// The negative errno comes back in the same value that otherwise carries the task id.
		return -ENOENT;
	}

	return vyr_task_spawn_stdio(entry->name, SCHED_DEFAULT, entry->priority, entry->stack_size, entry->main, argv,
				    stdio_fds);
}
