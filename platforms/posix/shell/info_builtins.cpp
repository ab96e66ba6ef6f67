// The shell's commands that tell the user about the system: help (what can be run) and free
// (the heap).

#include "shell_internal.h"

#include <vyr/heap.h>
#include <vyr/print.h>

#include <string.h>

namespace vyr
{
namespace shell_detail
{

namespace
{

constexpr size_t kLineWidth = 80;
constexpr size_t kIndent = 2;

// Prints count names in columns, row by row, indented; next() gives them in the order to show.
template<typename Next>
void print_columns(size_t count, size_t widest, Next next)
{
	const size_t column = widest + 2;
	const size_t per_line = (kLineWidth - kIndent) / column > 0 ? (kLineWidth - kIndent) / column : 1;

	for (size_t i = 0; i < count; i++) {
		const char *name = next();

		if (i % per_line == 0) {
			vyr_printf("%*s", static_cast<int>(kIndent), "");
		}

		if (i % per_line == per_line - 1 || i == count - 1) {
			vyr_printf("%s\n", name);

		} else {
			vyr_printf("%-*s", static_cast<int>(column), name);
		}
	}
}

// The first name of the table after previous (null: the first of all), in strcmp order. The
// table is small and help is rare, so no sorted copy is kept.
const char *next_command(const vyr_builtin_table *table, const char *previous)
{
	const char *best = nullptr;

	for (size_t i = 0; i < table->count; i++) {
		const char *n = table->entries[i].name;

		if ((previous == nullptr || strcmp(n, previous) > 0) && (best == nullptr || strcmp(n, best) < 0)) {
			best = n;
		}
	}

	return best;
}

} // namespace

int cmd_help(Shell &sh, int argc, char *argv[])
{
	if (argc != 1) {
		shell_error("help: usage: help");
		return 1;
	}

	size_t count = 0;
	const ShellBuiltin *own = shell_builtins(&count);
	size_t widest = 0;

	for (size_t i = 0; i < count; i++) {
		widest = strlen(own[i].name) > widest ? strlen(own[i].name) : widest;
	}

	vyr_printf("Shell built-ins:\n");
	size_t at = 0;
	print_columns(count, widest, [own, &at] { return own[at++].name; });

	const vyr_builtin_table *table = sh.commands();

	if (table != nullptr && table->count > 0) {
		widest = 0;

		for (size_t i = 0; i < table->count; i++) {
			widest = strlen(table->entries[i].name) > widest ? strlen(table->entries[i].name) : widest;
		}

		vyr_printf("\nCommands:\n");
		const char *previous = nullptr;
		print_columns(table->count, widest, [table, &previous] { return previous = next_command(table, previous); });
	}

	return 0;
}

int cmd_free(Shell &sh, int argc, char *argv[])
{
	if (argc != 1) {
		shell_error("free: usage: free");
		return 1;
	}

	vyr_heap_stats heap{};

	if (vyr_heap_get_stats(&heap) != 0) {
		shell_error("free: the allocator keeps no statistics");
		return 1;
	}

	vyr_printf("%-6s%12s%12s%12s\n", "", "total", "used", "free");
	vyr_printf("%-6s%12zu%12zu%12zu\n", "Heap:", heap.total, heap.used, heap.free);
	return 0;
}

} // namespace shell_detail
} // namespace vyr
