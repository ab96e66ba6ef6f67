/*
 * The param command: reading, changing, comparing, resetting, importing, exporting and saving
 * parameters from the shell. Start-up scripts branch on its exit codes (compare, greater; import
 * from flash ends with 2 when the flash holds no parameters).
 */
#define MODULE_NAME "param"

#include <lib/parameters/param.h>
#include <lib/parameters/param_persistence.h>
#include <vyr/fs.h>
#include <vyr/print.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/module_usage.h>

#include <ctype.h>
#include <errno.h>
#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

// Exposes the parameter library to the shell: param_main matches the first word against the verbs
// and either calls the library directly or goes through a do_ helper. Helpers that take values
// turn the text into a typed number first, then look at the parameter's type to choose the int or
// float path. Nothing is kept here between two calls; values, marks and file names live in the
// library. Which lookup a helper uses matters, because param_find also marks the parameter as used
// while param_find_no_notification leaves that mark alone, and plain show lists only used
// parameters.
extern "C" int param_main(int argc, char *argv[]);

namespace
{

// These entries are only text, while the verbs are matched separately in param_main, so a new or
// renamed verb has to be changed in both places. The true at the end of an entry marks that
// argument as optional.
void print_usage()
{
	PRINT_MODULE_USAGE_NAME("param", "command");
	PRINT_MODULE_USAGE_COMMAND_DESCR("load", "Load params from a file (overwrite all)");
	PRINT_MODULE_USAGE_ARG("<file>", "File name (use default if not given)", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("import", "Import params from a file");
	PRINT_MODULE_USAGE_ARG("<file>", "File name (use default if not given)", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("save", "Save params to a file");
	PRINT_MODULE_USAGE_ARG("<file>", "File name (use default if not given)", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("select", "Select default file");
	PRINT_MODULE_USAGE_ARG("<file>", "File name", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("select-backup", "Select default file");
	PRINT_MODULE_USAGE_ARG("<file>", "File name", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("show", "Show parameter values");
	PRINT_MODULE_USAGE_PARAM_FLAG('a', "Show all parameters (not just used)", true);
	PRINT_MODULE_USAGE_PARAM_FLAG('c', "Show only changed params (unused too)", true);
	PRINT_MODULE_USAGE_PARAM_FLAG('q', "quiet mode, print only param value (name needs to be exact)", true);
	PRINT_MODULE_USAGE_ARG("<filter>", "Filter by param name (wildcard at end allowed, eg. sys_*)", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("show-for-airframe", "Show changed params for airframe config");
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "Print status of parameter system");
	PRINT_MODULE_USAGE_COMMAND_DESCR("set", "Set parameter to a value");
	PRINT_MODULE_USAGE_ARG("<param_name> <value>", "Parameter name and value to set", false);
	PRINT_MODULE_USAGE_ARG("fail", "If provided, let the command fail if param is not found", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("set-default", "Set parameter default to a value");
	PRINT_MODULE_USAGE_PARAM_FLAG('s', "If provided, silent errors if parameter doesn't exists", true);
	PRINT_MODULE_USAGE_ARG("<param_name> <value>", "Parameter name and value to set", false);
	PRINT_MODULE_USAGE_COMMAND_DESCR("compare", "Compare a param with a value. Command will succeed if equal");
	PRINT_MODULE_USAGE_PARAM_FLAG('s', "If provided, silent errors if parameter doesn't exists", true);
	PRINT_MODULE_USAGE_ARG("<param_name> <value>", "Parameter name and value to compare", false);
	PRINT_MODULE_USAGE_COMMAND_DESCR("greater",
					 "Compare a param with a value. Command will succeed if param is greater than the value");
	PRINT_MODULE_USAGE_PARAM_FLAG('s', "If provided, silent errors if parameter doesn't exists", true);
	PRINT_MODULE_USAGE_ARG("<param_name> <value>", "Parameter name and value to compare", false);
	PRINT_MODULE_USAGE_ARG("<param_name> <value>", "Parameter name and value to compare", false);
	PRINT_MODULE_USAGE_COMMAND_DESCR("touch", "Mark a parameter as used");
	PRINT_MODULE_USAGE_ARG("<param_name1> [<param_name2>]", "Parameter name (one or more)", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("reset", "Reset only specified params to default");
	PRINT_MODULE_USAGE_ARG("<param1> [<param2>]", "Parameter names to reset (wildcard at end allowed)", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("reset_all", "Reset all params to default");
	PRINT_MODULE_USAGE_ARG("<exclude1> [<exclude2>]", "Do not reset matching params (wildcard at end allowed)", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("index", "Show param for a given index");
	PRINT_MODULE_USAGE_ARG("<index>", "Index: an integer >= 0", false);
	PRINT_MODULE_USAGE_COMMAND_DESCR("index_used", "Show used param for a given index");
	PRINT_MODULE_USAGE_ARG("<index>", "Index: an integer >= 0", false);
	PRINT_MODULE_USAGE_COMMAND_DESCR("find", "Show index of a param");
	PRINT_MODULE_USAGE_ARG("<param>", "param name", false);
}

/* ---- Value texts ---- */

// The whole text must be a number: a script passing an empty or misspelt value must not set
// the parameter to 0. Floats must be finite.
bool parse_int(const char *text, int32_t *out)
{
	char *end = nullptr;
	// strtol sets errno on overflow but does not clear it on success, so a value left by an
	// earlier call would make a good number look out of range.
	errno = 0;
	const long v = strtol(text, &end, 10);

	// An empty text leaves end at the start, and 12abc leaves it at the a. Where long has 64 bits,
	// 3000000000 parses and fails the INT32_MAX test; where it has 32 bits, the same text is
	// caught by ERANGE.
	if (end == text || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
		return false;
	}

	*out = static_cast<int32_t>(v);
	return true;
}

bool parse_float(const char *text, float *out)
{
	char *end = nullptr;
	const float v = strtof(text, &end);

	// strtof accepts nan and inf as words and turns an overflow such as 1e39 into infinity, so
	// isfinite is what refuses all three. A tiny denormal number still passes here; do_set leaves
	// that to the check in allowed.
	if (end == text || *end != '\0' || !isfinite(v)) {
		return false;
	}

	*out = v;
	return true;
}

// '*' when unsaved, ' ' at the default, '+' for a saved value.
char save_mark(param_t param)
{
	// Unsaved is tested first, so a parameter with a pending change shows '*' even if its value is
	// back at the default, as happens after a reset.
	if (param_value_unsaved(param)) {
		return '*';
	}

	return param_value_is_default(param) ? ' ' : '+';
}

// Ends the line itself, so callers print whatever belongs in front and add no newline. A failed
// param_get leaves the switch by break and reaches the error text at the bottom; the other paths
// return before it.
void print_value(param_t param)
{
	switch (param_type(param)) {
	case PARAM_TYPE_INT32: {
			int32_t i;

			if (param_get(param, &i) == 0) {
				vyr_printf("%ld\n", static_cast<long>(i));
				return;
			}

			break;
		}

	case PARAM_TYPE_FLOAT: {
			float f;

			if (param_get(param, &f) == 0) {
				vyr_printf("%4.4f\n", static_cast<double>(f));
				return;
			}

			break;
		}

	default:
		vyr_printf("<unknown type %d>\n", param_type(param));
		return;
	}

	vyr_printf("<error fetching parameter %lu>\n", static_cast<unsigned long>(param));
}

void print_line(param_t param)
{
	// The two numbers are the position among the used parameters and the position in the whole
	// table, which are what index_used and index take.
	vyr_printf("%c %c %s [%d,%d] : ", param_used(param) ? 'x' : ' ', save_mark(param), param_name(param),
		   param_get_used_index(param), param_get_index(param));
	print_value(param);
}

/* ---- show ---- */

struct ShowFilter {
	const char *pattern; // null: everything
	// One filter object serves a whole listing, so this flag keeps a misplaced '*' from being
	// reported again for each parameter that reaches it.
	bool warned;
};

// Case-insensitive; a '*' may only end the filter and then matches any rest.
bool filter_matches(ShowFilter &filter, const char *name)
{
	if (filter.pattern == nullptr) {
		return true;
	}

	const char *f = filter.pattern;
	const char *n = name;

	// For mpc_xy* and MPC_XY_VEL_MAX the letters agree up to Y, then the '*' accepts the rest. The
	// '*' is tested before the end of the name, so sys_hitl* also matches SYS_HITL itself.
	for (;; f++, n++) {
		if (*f == '*') {
			if (f[1] != '\0') {
				if (!filter.warned) {
					VYR_WARN("* symbol only allowed at end of search string");
					filter.warned = true;
				}

				return false;
			}

			return true;
		}

		if (*f == '\0' || *n == '\0') {
			// Both texts must end together: sys_auto runs out while SYS_AUTOSTART still has an S,
			// so a bare prefix without '*' matches nothing longer.
			return *f == *n;
		}

		// Only the filter's letter is raised to upper case; the name is compared as it is stored.
		if (toupper(static_cast<unsigned char>(*f)) != *n) {
			return false;
		}
	}
}

void show_one(void *arg, param_t param)
{
	if (filter_matches(*static_cast<ShowFilter *>(arg), param_name(param))) {
		print_line(param);
	}
}

int do_show(const char *pattern, bool only_changed)
{
	vyr_printf("Symbols: x = used, + = saved, * = unsaved\n");
	ShowFilter filter{pattern, false};
	// The last two arguments restrict the walk to changed and to used parameters. Exactly one of
	// them is set here: a plain show lists the used ones, and -c lists the changed ones whether
	// used or not.
	param_foreach(show_one, &filter, only_changed, !only_changed);
	vyr_printf("\n %u/%u parameters used.\n", param_count_used(), param_count());
	return 0;
}

int do_show_all()
{
	vyr_printf("Symbols: x = used, + = saved, * = unsaved\n");
	ShowFilter filter{nullptr, false};
	// With both restrictions off and no pattern, the walk prints the whole table.
	param_foreach(show_one, &filter, false, false);
	vyr_printf("\n %u parameters total, %u used.\n", param_count(), param_count_used());
	return 0;
}

// Made for scripts: a missing name or an unsupported type gives status 1 with no text, so any
// output is the value. The name must match exactly, including case, and asking does not mark the
// parameter as used.
int do_show_quiet(const char *name)
{
	const param_t param = param_find_no_notification(name);

	if (param == PARAM_INVALID) {
		return 1;
	}

	switch (param_type(param)) {
	case PARAM_TYPE_INT32:
	case PARAM_TYPE_FLOAT:
		print_value(param);
		return 0;

	default:
		return 1;
	}
}

// Decides what stays out of an airframe listing: volatile parameters, a few exact names, and whole
// groups by prefix. Prefixes count only at the start of the name, so RC1_MIN is left out but
// COM_RC_IN_MODE is not.
bool airframe_excluded(param_t param)
{
	const char *name = param_name(param);
	static const char *const names[] = {"SYS_AUTOSTART", "SYS_AUTOCONFIG", "MAV_TYPE", "SENS_DPRES_OFF"};
	static const char *const prefixes[] = {"RC", "TC_", "CAL_", "SENS_BOARD_"};

	if (param_is_volatile(param)) {
		return true;
	}

	for (const char *n : names) {
		if (strcmp(name, n) == 0) {
			return true;
		}
	}

	for (const char *p : prefixes) {
		if (strncmp(name, p, strlen(p)) == 0) {
			return true;
		}
	}

	return false;
}

void show_for_airframe_one(void *arg, param_t param)
{
	if (!airframe_excluded(param)) {
		// The output is itself a list of param commands that can go into an airframe's start-up
		// script; print_value completes the line.
		vyr_printf("param set-default %s ", param_name(param));
		print_value(param);
	}
}

int do_show_for_airframe()
{
	// Only parameters that are both changed and used are walked, so a changed value that nothing
	// has looked up does not appear.
	param_foreach(show_for_airframe_one, nullptr, true, true);
	int32_t autostart = 0;
	param_get(param_find_no_notification("SYS_AUTOSTART"), &autostart);

	// SYS_AUTOSTART is kept out of the listing by name, so its value is read separately for this
	// reminder; 0 prints none.
	if (autostart != 0) {
		vyr_printf("# Make sure to add all params from the current airframe (ID=%ld) as well\n", static_cast<long>(autostart));
	}

	return 0;
}

/* ---- set, set-default, compare, greater ---- */

// An operator's value is held to what the parameter's definition allows; refused, it is named
// with the reason and nothing changes.
bool allowed(param_t param, const void *value)
{
	if (param_check_value(param, value) == 0) {
		return true;
	}

	char text[80];
	// The text carries the parameter's name, the value and the reason, so the callers return 1
	// without adding a message.
	param_refusal_text(param, value, text, sizeof(text));
	VYR_ERR("%s", text);
	return false;
}

// Works in a fixed order: look up, parse, check against the definition, compare with the current
// value, then set. An error before the last step leaves the value untouched. A missing parameter
// is reported in either case, but gives status 1 only when the caller asked for it.
int do_set(const char *name, const char *value, bool fail_if_missing)
{
	const param_t param = param_find(name);

	if (param == PARAM_INVALID) {
		VYR_ERR("Parameter %s not found.", name);
		return fail_if_missing ? 1 : 0;
	}

	switch (param_type(param)) {
	case PARAM_TYPE_INT32: {
			int32_t next;

			if (!parse_int(value, &next)) {
				VYR_ERR("invalid value '%s' for %s", value, name);
				return 1;
			}

			// Checked before the comparison with the current value, so a number that is not
			// allowed is refused even when the parameter already holds it.
			if (!allowed(param, &next)) {
				return 1;
			}

			int32_t current = 0;
			param_get(param, &current);

			// An equal value skips param_set altogether, so repeating a command prints nothing and
			// sends no parameter_update.
			if (next != current) {
				// The mark is read before param_set and so describes the old value: the first
				// change from the default prints ' ', a second one before a save prints '*'.
				vyr_printf("%c %s: curr: %ld", save_mark(param), name, static_cast<long>(current));
				param_set(param, &next);
				vyr_printf(" -> new: %ld\n", static_cast<long>(next));
			}

			return 0;
		}

	case PARAM_TYPE_FLOAT: {
			float next;

			if (!parse_float(value, &next)) {
				VYR_ERR("invalid value '%s' for %s", value, name);
				return 1;
			}

			if (!allowed(param, &next)) {
				return 1;
			}

			float current = 0.f;
			param_get(param, &current);

			// An exact comparison is enough, since the same text parses to the same float: a
			// second 11.5 is seen as unchanged.
			if (next != current) {
				vyr_printf("%c %s: curr: %4.4f", save_mark(param), name, static_cast<double>(current));
				param_set(param, &next);
				vyr_printf(" -> new: %4.4f\n", static_cast<double>(next));
			}

			return 0;
		}

	default:
		vyr_printf("<unknown / unsupported type %d>\n", param_type(param));
		return 1;
	}
}

// Changes the default and not the user's value, so a value the user has set stays in force. The
// status tells the cases of a missing parameter apart: 1 when silent, -1 with a message otherwise.
// A value that is not a number is reported even when silent.
int do_set_default(const char *name, const char *value, bool silent)
{
	const param_t param = param_find_no_notification(name);

	if (param == PARAM_INVALID) {
		if (silent) {
			return 1;
		}

		VYR_ERR("Parameter %s not found.", name);
		return -1;
	}

	switch (param_type(param)) {
	case PARAM_TYPE_INT32: {
			int32_t next;
			int32_t current = 0;

			if (!parse_int(value, &next)) {
				VYR_ERR("invalid value '%s' for %s", value, name);
				return 1;
			}

			// The setter runs only if the current default could be read and differs; an equal
			// default still ends with status 0.
			if (param_get_default_value(param, &current) == 0 && current != next) {
				param_set_default_value(param, &next);
			}

			return 0;
		}

	case PARAM_TYPE_FLOAT: {
			float next;
			float current = 0.f;

			if (!parse_float(value, &next)) {
				VYR_ERR("invalid value '%s' for %s", value, name);
				return 1;
			}

			// FLT_EPSILON is about 1.2e-7 and is used as an absolute distance. Near 12,
			// neighbouring floats lie about 9.5e-7 apart, so there even the smallest possible step
			// counts as a change.
			if (param_get_default_value(param, &current) == 0 && fabsf(current - next) > FLT_EPSILON) {
				param_set_default_value(param, &next);
			}

			return 0;
		}

	default:
		vyr_printf("<unknown / unsupported type %d>\n", param_type(param));
		return 1;
	}
}

enum class Comparison { Equal, Greater };

// 0 when the parameter equals (is greater than) one of the values, else 1.
int do_compare(const char *name, char *const values[], int count, Comparison comparison, bool silent)
{
	// This lookup marks the parameter as used, so a start-up script that merely compares a
	// parameter makes it appear in a plain show.
	const param_t param = param_find(name);

	if (param == PARAM_INVALID) {
		if (!silent) {
			VYR_ERR("Parameter %s not found", name);
		}

		// A missing parameter gives the same status as a failed comparison; silent removes only
		// the message.
		return 1;
	}

	bool matched = false;

	switch (param_type(param)) {
	case PARAM_TYPE_INT32: {
			int32_t current = 0;
			param_get(param, &current);

			// Stops at the first match. With 4001 held, compare 4050 4001 succeeds on the second
			// value, and greater 5000 4000 succeeds because 4001 is above 4000. A text that is not
			// a number is skipped, so it cannot match but does not stop the later ones.
			for (int k = 0; k < count && !matched; k++) {
				int32_t v;

				if (parse_int(values[k], &v)) {
					matched = comparison == Comparison::Equal ? current == v : current > v;
				}
			}

			break;
		}

	case PARAM_TYPE_FLOAT: {
			float current = 0.f;
			param_get(param, &current);

			for (int k = 0; k < count && !matched; k++) {
				float v;

				// Equality within 1e-7, tighter than FLT_EPSILON: scripts compare exact settings.
				if (parse_float(values[k], &v)) {
					// Near 11.5 the next float is about 9.5e-7 away, so at that size only the
					// identical float passes the 1e-7 limit.
					matched = comparison == Comparison::Equal ? fabsf(current - v) < 1e-7f : current > v;
				}
			}

			break;
		}

	default:
		vyr_printf("<unknown / unsupported type %d>\n", param_type(param));
		return 1;
	}

	return matched ? 0 : 1;
}

/* ---- index, find, touch ---- */

int do_index(const char *text, bool used)
{
	char *end = nullptr;
	const long index = strtol(text, &end, 10);
	param_t param = PARAM_INVALID;

	// The sign is tested before the cast to unsigned, which would turn -1 into a huge index. Bad
	// text leaves param at PARAM_INVALID and so shares the error path with an index the library
	// does not know.
	if (end != text && *end == '\0' && index >= 0) {
		param = used ? param_for_used_index(static_cast<unsigned>(index)) : param_for_index(static_cast<unsigned>(index));
	}

	if (param == PARAM_INVALID) {
		VYR_ERR("param not found for index %u", static_cast<unsigned>(index));
		return 1;
	}

	vyr_printf("index %d: ", static_cast<int>(index));
	print_line(param);
	return 0;
}

int do_find(const char *name)
{
	const param_t param = param_find(name);

	if (param == PARAM_INVALID) {
		VYR_ERR("Parameter %s not found", name);
		return 1;
	}

	vyr_printf("Found param %s at index %i\n", name, param_get_index(param));
	return 0;
}

/* ---- files ---- */

int open_read_only(const char *file)
{
	const int fd = vyr_open(file, O_RDONLY);

	if (fd < 0) {
		VYR_ERR("open '%s' failed (%i)", file, fd);
	}

	return fd;
}

// Without a file name the library's default storage is written; with one, the parameters are
// exported to that file and the default storage is not touched. Any library error becomes status
// 1, with its code in the message.
int do_save(const char *file)
{
	if (file == nullptr) {
		const int ret = param_save_default(true);

		if (ret != 0) {
			VYR_ERR("Param save failed (%i)", ret);
			return 1;
		}

		return 0;
	}

	const int ret = param_export(file, nullptr);

	if (ret != 0) {
		VYR_ERR("exporting to '%s' failed (%i)", file, ret);
		return 1;
	}

	return 0;
}

// Load and import share this path and differ in the library call: load replaces everything, so a
// parameter absent from the source returns to its default. With a file, the descriptor is opened
// and closed here; without one, -1 is passed in its place.
int do_load_or_import(const char *file, bool load)
{
	int ret;

	if (file != nullptr) {
		const int fd = open_read_only(file);

		if (fd < 0) {
			return 1;
		}

		if (!load) {
			VYR_INFO("importing from '%s'", file);
		}

		ret = load ? param_load(fd) : param_import(fd);
		// Closed before the result is examined, so the failure return does not leave the
		// descriptor open.
		vyr_close(fd);

		if (ret != 0) {
			VYR_ERR("importing from '%s' failed (%i)", file, ret);
			return 1;
		}

		return 0;
	}

	// Nothing to import is not a failure, but it is not an import either: exit status 2 tells a
	// script apart a board that never saved (defaults apply) from a document that failed.
	if (!load && !flash_param_stored()) {
		VYR_INFO("no parameters stored");
		return 2;
	}

	ret = load ? param_load(-1) : param_import(-1);

	if (ret != 0) {
		VYR_ERR("importing failed (%i)", ret);
		return 1;
	}

	return 0;
}

} // namespace

int param_main(int argc, char *argv[])
{
	if (argc < 2) {
		print_usage();
		return 1;
	}

	const char *verb = argv[1];
	// Null when no word follows the verb; for save, load and import that null is what selects the
	// default storage.
	const char *arg2 = argc >= 3 ? argv[2] : nullptr;

	if (strcmp(verb, "save") == 0) {
		return do_save(arg2);
	}

	if (strcmp(verb, "load") == 0) {
		return do_load_or_import(arg2, true);
	}

	if (strcmp(verb, "import") == 0) {
		return do_load_or_import(arg2, false);
	}

	if (strcmp(verb, "select") == 0) {
		param_set_default_file(arg2);

		// The name is read back from the library instead of echoing the argument, because the
		// library may refuse it, for example when it equals the backup file. The message then
		// shows what is in force, and the status is 0 in either case.
		if (param_get_default_file() != nullptr) {
			VYR_INFO("selected parameter default file %s", param_get_default_file());
		}

		return 0;
	}

	if (strcmp(verb, "select-backup") == 0) {
		param_set_backup_file(arg2);

		if (param_get_backup_file() != nullptr) {
			VYR_INFO("selected parameter backup file %s", param_get_backup_file());
		}

		return 0;
	}

	if (strcmp(verb, "show") == 0) {
		// An option is recognised only directly after show; any other word there is taken as the
		// name filter.
		if (arg2 == nullptr) {
			return do_show(nullptr, false);
		}

		if (strcmp(arg2, "-c") == 0) {
			return do_show(argc >= 4 ? argv[3] : nullptr, true);
		}

		if (strcmp(arg2, "-a") == 0) {
			return do_show_all();
		}

		if (strcmp(arg2, "-q") == 0) {
			if (argc >= 4) {
				return do_show_quiet(argv[3]);
			}

			print_usage();
			return 1;
		}

		return do_show(arg2, false);
	}

	if (strcmp(verb, "show-for-airframe") == 0) {
		return do_show_for_airframe();
	}

	if (strcmp(verb, "status") == 0) {
		param_print_status();
		return 0;
	}

	if (strcmp(verb, "set") == 0) {
		if (argc < 4) {
			VYR_ERR("not enough arguments.\nTry 'param set %s 3 [fail]'", arg2 != nullptr ? arg2 : "PARAM_NAME");
			return 1;
		}

		// Only the exact word fail in this position makes a missing parameter an error.
		return do_set(argv[2], argv[3], argc >= 5 && strcmp(argv[4], "fail") == 0);
	}

	if (strcmp(verb, "set-default") == 0) {
		const bool silent = arg2 != nullptr && strcmp(arg2, "-s") == 0;
		// Position of the parameter name, one further on when -s stands before it. For set-default
		// -s SYS_HITL 1, argc is 5 and first is 3, so the test for first + 2 words just passes.
		const int first = silent ? 3 : 2;

		if (argc < first + 2) {
			VYR_ERR("not enough arguments.\nTry 'param set-default %s 3'", argc > first ? argv[first] : "PARAM_NAME");
			return 1;
		}

		return do_set_default(argv[first], argv[first + 1], silent);
	}

	if (strcmp(verb, "compare") == 0 || strcmp(verb, "greater") == 0) {
		const bool silent = arg2 != nullptr && strcmp(arg2, "-s") == 0;
		const int first = silent ? 3 : 2;

		if (argc < first + 2) {
			VYR_ERR("not enough arguments.\nTry 'param %s %s 3'", verb, argc > first ? argv[first] : "PARAM_NAME");
			return 1;
		}

		// All words after the name are candidate values. For compare -s SYS_AUTOSTART 4050 4001,
		// argc is 6 and first is 3, which leaves a count of 2; the check above guarantees at least
		// 1.
		return do_compare(argv[first], &argv[first + 1], argc - first - 1,
				  strcmp(verb, "compare") == 0 ? Comparison::Equal : Comparison::Greater, silent);
	}

	if (strcmp(verb, "reset") == 0) {
		// A bare reset is an error, so that forgetting the name cannot clear everything; that
		// takes the separate verb reset_all.
		if (argc < 3) {
			VYR_ERR("not enough arguments (use 'param reset_all' to reset all).");
			return 1;
		}

		param_reset_specific(&argv[2], argc - 2);
		return 0;
	}

	if (strcmp(verb, "reset_all") == 0) {
		// Words after reset_all name what to keep, the reverse of their meaning after reset.
		if (argc >= 3) {
			param_reset_excludes(&argv[2], argc - 2);

		} else {
			param_reset_all();
		}

		return 0;
	}

	if (strcmp(verb, "touch") == 0) {
		if (argc < 3) {
			VYR_ERR("not enough arguments.");
			return 1;
		}

		for (int k = 2; k < argc; k++) {
			// The lookup is the whole work, since param_find sets the used mark. An unknown name
			// is reported, but the loop goes on and the status stays 0.
			if (param_find(argv[k]) == PARAM_INVALID) {
				VYR_ERR("param %s not found", argv[k]);
			}
		}

		return 0;
	}

	if (strcmp(verb, "index") == 0 || strcmp(verb, "index_used") == 0) {
		if (arg2 == nullptr) {
			VYR_ERR("no index provided");
			return 1;
		}

		return do_index(arg2, strcmp(verb, "index_used") == 0);
	}

	if (strcmp(verb, "find") == 0) {
		if (arg2 == nullptr) {
			VYR_ERR("not enough arguments.\nTry 'param find %s'", "PARAM_NAME");
			return 1;
		}

		return do_find(arg2);
	}

	// Reached only by a word that matched no verb, since each branch above returns.
	print_usage();
	return 1;
}
