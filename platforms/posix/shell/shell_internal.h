// Pieces of the shell shared by its source files: line input, the lexer, word expansion and the
// shell's own built-in commands.
#pragma once

#include <vyr/shell.h>

#include <stddef.h>
#include <stdint.h>

namespace vyr
{
namespace shell_detail
{

// Lines of a script file, of a text in memory, or of the calling task's stdin.
class LineSource
{
public:
	static LineSource from_fd(int fd);
	static LineSource from_stdin();
	static LineSource from_text(const char *text);

	// Reads the next line into line (VYR_SHELL_LINE_MAX + 1 bytes) without its end ("\n",
	// "\r" or "\r\n"; NUL bytes are dropped). Returns 1 for a line, 0 at end of input,
	// -E2BIG for a line that was too long (the whole line is consumed, line holds its start),
	// or the negated errno of a failed read.
	int next(char *line);

	// Number of the line last returned (from 1).
	int line_number() const { return _line; }

private:
	enum class Kind : uint8_t { fd, stdin_stream, text };

	explicit LineSource(Kind kind) : _kind(kind) {}

	// 1 with a byte, 0 at end of input, or a negated errno.
	int read_byte(char *c);

	Kind _kind;
	int _fd{-1};
	const char *_text{nullptr};
	// Files are read in blocks; stdin one byte at a time, so that a command started from the
	// console finds the input after its command line still waiting for it.
	char _buf[256];
	size_t _pos{0};
	size_t _len{0};
	int _line{0};
	bool _skip_lf{false};
};

enum class Tok : uint8_t { word, semi, amp, out, append };

struct Token {
	Tok kind;
	uint16_t start;   // offset of a word in the line
	uint16_t len;
};

// Every token takes at least one character of the line.
constexpr int kMaxTokens = VYR_SHELL_LINE_MAX + 1;

// Splits a line into tokens. Comments are dropped. Returns the number of tokens, or -1 with
// *error set to a description of the fault (unterminated quote, unsupported operator, bad
// ${...}).
int lex(const char *line, Token *toks, int max, const char **error);

// True when the token is the unquoted word text (keywords, "!").
bool is_literal(const char *line, const Token &t, const char *text);

// Words of one command after expansion.
struct Args {
	char buf[VYR_SHELL_ARGS_SIZE];
	char *argv[VYR_SHELL_ARGS_MAX + 1];
	int argc;
	size_t used;
	bool in_word;
};

void args_reset(Args &a);

// Expands one word token (quotes, escapes, $NAME, ${NAME}, $?) and appends the resulting words
// to a. Returns 0, or -E2BIG when the words or their bytes do not fit.
int expand_word(const Shell &sh, const char *raw, size_t len, Args &a);

// Error message of the shell on stderr: "nsh: " text "\n".
void shell_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The shell's own commands, run inside the shell's task.
using ShellFn = int (*)(Shell &sh, int argc, char *argv[]);

struct ShellBuiltin {
	const char *name;
	ShellFn fn;
};

const ShellBuiltin *find_shell_builtin(const char *name);
// All of them, in name order.
const ShellBuiltin *shell_builtins(size_t *count);

// Entry of the task that runs a shell built-in started with &.
int shell_builtin_task_main(int argc, char *argv[]);

int cmd_echo(Shell &sh, int argc, char *argv[]);
int cmd_test(Shell &sh, int argc, char *argv[]);
int cmd_mount(Shell &sh, int argc, char *argv[]);
int cmd_mkdir(Shell &sh, int argc, char *argv[]);
int cmd_rm(Shell &sh, int argc, char *argv[]);
int cmd_cp(Shell &sh, int argc, char *argv[]);
int cmd_cat(Shell &sh, int argc, char *argv[]);
int cmd_ls(Shell &sh, int argc, char *argv[]);
int cmd_usleep(Shell &sh, int argc, char *argv[]);
int cmd_help(Shell &sh, int argc, char *argv[]);
int cmd_free(Shell &sh, int argc, char *argv[]);

} // namespace shell_detail
} // namespace vyr
