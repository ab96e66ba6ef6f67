#include <vyr_platform_common/getopt.h>

#include <stddef.h>

namespace
{

// Where c stands in options: 0 not there, 1 a plain option, 2 an option that takes a value.
int option_kind(const char *options, char c)
{
	if (c == '\0' || c == ':') {
		return 0;
	}

	for (const char *p = options; *p != '\0'; p++) {
		if (*p == c) {
			return p[1] == ':' ? 2 : 1;
		}
	}

	return 0;
}

// Moves argv[from..from+count-1] to position to (< from), shifting argv[to..from-1] behind them.
void move_block(char *argv[], int to, int from, int count)
{
	for (int k = 0; k < count; k++) {
		char *moving = argv[from + k];

		for (int i = from + k; i > to + k; i--) {
			argv[i] = argv[i - 1];
		}

		argv[to + k] = moving;
	}
}

// Puts the option arguments in front of the others, keeping both groups in order.
// Returns 0, or '?' for an unknown letter or a value missing at the end.
int reorder(int argc, char *argv[], const char *options, int *myoptind)
{
	int next_option = 1;  // where the next option argument goes

	for (int i = 1; i < argc && argv[i] != nullptr; i++) {
		const char *arg = argv[i];

		if (arg[0] != '-') {
			continue;
		}

		const int kind = option_kind(options, arg[1]);

		if (kind == 0) {
			(*myoptind)++;
			return '?';
		}

		int count = 1;

		if (kind == 2) {
			if (i + 1 >= argc || argv[i + 1] == nullptr) {
				(*myoptind)++;
				return '?';
			}

			count = 2;
		}

		move_block(argv, next_option, i, count);
		next_option += count;
		i += count - 1;
	}

	return 0;
}

} // namespace

int vyr_getopt(int argc, char *argv[], const char *options, int *myoptind, const char **myoptarg)
{
	if (argv == nullptr || myoptind == nullptr || myoptarg == nullptr) {
		return -1;
	}

	if (*myoptind == 1 && options != nullptr) {
		const int result = reorder(argc, argv, options, myoptind);

		if (result != 0) {
			return result;
		}
	}

	if (*myoptind < 1 || *myoptind >= argc) {
		return -1;
	}

	const char *arg = argv[*myoptind];

	if (*myoptarg == nullptr) {
		*myoptarg = arg;
	}

	if (arg == nullptr || options == nullptr || arg[0] != '-') {
		return -1;
	}

	const char c = arg[1];
	const int kind = option_kind(options, c);

	if (kind == 0) {
		(*myoptind)++;
		return '?';
	}

	(*myoptind)++;

	if (kind == 2) {
		*myoptarg = (*myoptind < argc) ? argv[*myoptind] : nullptr;

		if (*myoptarg == nullptr) {
			return -1;
		}

		(*myoptind)++;
	}

	return c;
}
