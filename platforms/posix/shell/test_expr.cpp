// test and [ ]: file tests, string and integer comparison. Status 0 true, 1 false, 2 a malformed
// expression.

#include "shell_internal.h"

#include <vyr/fs.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

namespace vyr
{
namespace shell_detail
{

namespace
{

// Evaluates the arguments of test and [ as one expression and returns the result as an exit
// status, so true is 0. cmd_test strips the brackets, then evaluate picks a form by argument count
// and hands it to unary or binary. Errors are printed where they are found and travel up as
// kError.
constexpr int kTrue = 0;
constexpr int kFalse = 1;
constexpr int kError = 2;

int verdict(bool b)
{
	return b ? kTrue : kFalse;
}

bool is_binary(const char *op)
{
	static const char *const ops[] = {"=", "==", "!=", "-eq", "-ne", "-gt", "-ge", "-lt", "-le"};

	for (const char *o : ops) {
		if (strcmp(op, o) == 0) {
			return true;
		}
	}

	return false;
}

bool integer(const char *cmd, const char *text, long long *value)
{
	char *end;
	// strtoll sets errno on overflow but does not clear it on success, so a stale value would
	// reject a good number.
	errno = 0;
	*value = strtoll(text, &end, 10);

	// Empty text leaves end at the terminator, just like a full parse, so it needs its own check;
	// "12x" stops at the x.
	if (text[0] == '\0' || *end != '\0' || errno != 0) {
		shell_error("%s: %s: integer expected", cmd, text);
		return false;
	}

	return true;
}

int binary(const char *cmd, const char *a, const char *op, const char *b)
{
	if (strcmp(op, "=") == 0 || strcmp(op, "==") == 0) {
		return verdict(strcmp(a, b) == 0);
	}

	if (strcmp(op, "!=") == 0) {
		return verdict(strcmp(a, b) != 0);
	}

	long long x;
	long long y;

	if (!integer(cmd, a, &x) || !integer(cmd, b, &y)) {
		return kError;
	}

	if (strcmp(op, "-eq") == 0) { return verdict(x == y); }

	if (strcmp(op, "-ne") == 0) { return verdict(x != y); }

	if (strcmp(op, "-gt") == 0) { return verdict(x > y); }

	if (strcmp(op, "-ge") == 0) { return verdict(x >= y); }

	if (strcmp(op, "-lt") == 0) { return verdict(x < y); }

	// Only -le is left, because evaluate passes on just the operators is_binary accepts; one added
	// there needs a branch here.
	return verdict(x <= y);
}

int unary(const char *cmd, const char *op, const char *arg)
{
	if (strcmp(op, "-n") == 0) {
		return verdict(arg[0] != '\0');
	}

	if (strcmp(op, "-z") == 0) {
		return verdict(arg[0] == '\0');
	}

	// The check for a lone "-" must come before strchr, which would find the terminator and accept
	// it.
	if (op[0] != '-' || op[1] == '\0' || op[2] != '\0' || !strchr("efdcsrw", op[1])) {
		shell_error("%s: %s: unknown operator", cmd, op);
		return kError;
	}

	struct stat st;

	if (vyr_stat(arg, &st) != 0) {
		return kFalse; // missing, or a path that cannot name a file
	}

	switch (op[1]) {
	case 'e': return kTrue;

	case 'f': return verdict(S_ISREG(st.st_mode));

	case 'd': return verdict(S_ISDIR(st.st_mode));

	case 'c': return verdict(S_ISCHR(st.st_mode));

	case 's': return verdict(st.st_size > 0);

	case 'r': return verdict((st.st_mode & S_IRUSR) != 0);

	default: return verdict((st.st_mode & S_IWUSR) != 0);
	}
}

int evaluate(const char *cmd, char *const *args, int n)
{
	if (n == 0) {
		return kFalse;
	}

	if (n == 1) {
		return verdict(args[0][0] != '\0');
	}

	// Tested before "!", so that "! = x" compares the string "!" with "x" instead of negating.
	if (n == 3 && is_binary(args[1])) {
		return binary(cmd, args[0], args[1], args[2]);
	}

	if (strcmp(args[0], "!") == 0) {
		const int r = evaluate(cmd, args + 1, n - 1);
		// An error is not negated: "! -q x" still gives 2.
		return r == kError ? kError : verdict(r == kFalse);
	}

	if (n == 2) {
		return unary(cmd, args[0], args[1]);
	}

	shell_error("%s: expression not understood", cmd);
	return kError;
}

} // namespace

int cmd_test(Shell &sh, int argc, char *argv[])
{
	if (strcmp(argv[0], "[") == 0) {
		if (argc < 2 || strcmp(argv[argc - 1], "]") != 0) {
			shell_error("[: missing ']'");
			return kError;
		}

		argc--;
	}

	return evaluate(argv[0], argv + 1, argc - 1);
}

} // namespace shell_detail
} // namespace vyr
