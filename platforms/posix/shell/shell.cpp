// The shell instance: variables, if blocks, scripts, the console loop and running commands.

#include "shell_internal.h"

#include <vyr/fs.h>
#include <vyr/print.h>
#include <vyr/tasks.h>

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

using namespace vyr::shell_detail;

namespace vyr
{

namespace
{

// An empty name fails the first test, so the loop never starts beyond its terminating zero.
bool valid_name(const char *name)
{
	if (!name || !((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z') || name[0] == '_')) {
		return false;
	}

	for (const char *p = name + 1; *p; p++) {
		const char c = *p;

		if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
			return false;
		}
	}

	return true;
}

// Replaces the calling thread's stdout for a built-in run with > or >>, and puts it back.
class StdoutSwap
{
public:
	// The caller keeps ownership of fd; this object owns just the copy of the old stdout, which it
	// needs to put the stream back.
	explicit StdoutSwap(int fd)
	{
		_saved = dup(vyr_stdio_fd(VYR_STDOUT));
		const int fds[3] = {-1, fd, -1};

		// Without a saved copy stdout is left alone, since there would be no way to restore it.
		if (_saved < 0 || vyr_set_stdio(fds) != 0) {
			_failed = true;
		}
	}

	~StdoutSwap()
	{
		if (_saved >= 0) {
			if (!_failed) {
				const int fds[3] = {-1, _saved, -1};
				vyr_set_stdio(fds);
			}

			close(_saved);
		}
	}

	bool failed() const { return _failed; }

private:
	int _saved{-1};
	bool _failed{false};
};

} // namespace

// Runs the statements of lines against one instance; also checks scripts before they run.
class ShellRunner
{
public:
	// name: the script's name for messages (null on the console). execute false: only check.
	ShellRunner(Shell &sh, Shell::Blocks &blocks, const char *name, bool execute) :
		_sh(sh), _blocks(blocks), _name(name), _execute(execute) {}

	// Processes one line. Returns 0, or -1 after reporting a syntax error.
	int line(const char *text, int line_number)
	{
		// Kept because the tokens hold positions only; keyword() and simple() read the characters
		// from here.
		_text = text;
		_line = line_number;
		const char *error = nullptr;
		const int n = lex(text, _toks, kMaxTokens, &error);

		if (n < 0) {
			return syntax("%s", error);
		}

		int start = 0;

		// Cuts the line at ';' and '&': "a; b & c" gives three statements, the second in the
		// background. A separator at the end adds no empty statement, since start then equals n.
		while (start < n) {
			int end = start;

			while (end < n && _toks[end].kind != Tok::semi && _toks[end].kind != Tok::amp) {
				end++;
			}

			const bool background = end < n && _toks[end].kind == Tok::amp;

			if (statement(_toks + start, end - start, background) != 0) {
				return -1;
			}

			// An exit drops the rest of the line as well.
			if (_execute && _sh._exit_requested) {
				return 0;
			}

			start = end + 1;
		}

		return 0;
	}

	// A script ended: reports blocks left open since base.
	int finish(int base)
	{
		// A sourced script shares the block stack of its caller, so only blocks above base are its
		// own. With base 1, an unclosed 'if' leaves n at 2 and the line of the innermost one is
		// reported.
		if (_blocks.n > base) {
			_line = _blocks.b[_blocks.n - 1].line;
			return syntax("'if' without 'fi'");
		}

		return 0;
	}

	// Reads every line of src and processes it. interactive: the console (prompt, a faulty
	// line is reported and skipped). Otherwise the first fault stops the script (-1).
	// Returns 0, -1, or the negated errno of a failed read.
	int run(LineSource &src, bool interactive)
	{
		char text[VYR_SHELL_LINE_MAX + 1];

		for (;;) {
			if (interactive) {
				vyr_printf("nsh> ");
			}

			const int r = src.next(text);

			if (r == 0) {
				return 0;
			}

			int result;

			// Tested before the other negative results because it concerns one line only: the
			// reader already stands after it, and a console can go on.
			if (r == -E2BIG) {
				// line() is not called for this line, so the number for the message is set here.
				_line = src.line_number();
				result = syntax("line too long (limit %d characters)", VYR_SHELL_LINE_MAX);

			} else if (r < 0) {
				return r;

			} else {
				result = line(text, src.line_number());
			}

			if (result != 0) {
				if (!interactive) {
					return -1;
				}

				// Start over with a clean slate rather than guess which block was meant.
				_blocks.n = 0;
			}

			if (_execute && _sh._exit_requested) {
				return 0;
			}
		}
	}

private:
	enum class Keyword { none, if_, then_, else_, fi_ };

	// Returns -1 so that callers can report and fail in one statement. The status changes only
	// when executing; a check leaves it alone. The attribute counts the hidden this pointer as the
	// first parameter.
	int syntax(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
	{
		char text[160];
		va_list args;
		va_start(args, fmt);
		vsnprintf(text, sizeof(text), fmt, args);
		va_end(args);

		if (_name) {
			shell_error("%s: line %d: %s", _name, _line, text);

		} else {
			shell_error("%s", text);
		}

		if (_execute) {
			_sh._status = 1;
		}

		return -1;
	}

	// Asked only about the first word of a statement or condition, so "echo if" is a plain
	// command.
	Keyword keyword(const Token &t) const
	{
		if (is_literal(_text, t, "if")) { return Keyword::if_; }

		if (is_literal(_text, t, "then")) { return Keyword::then_; }

		if (is_literal(_text, t, "else")) { return Keyword::else_; }

		if (is_literal(_text, t, "fi")) { return Keyword::fi_; }

		return Keyword::none;
	}

	// Looking at the innermost block is enough, because outer_active holds the answer for
	// everything around it. Inside a skipped branch a nested 'if' gets outer_active false, so
	// neither its 'then' nor its 'else' part runs.
	bool active() const
	{
		if (_blocks.n == 0) {
			return true;
		}

		const Shell::Block &top = _blocks.b[_blocks.n - 1];
		return top.outer_active && ((top.state == Shell::BlockState::in_then && top.cond)
					    || (top.state == Shell::BlockState::in_else && !top.cond));
	}

	Shell::Block *top()
	{
		return _blocks.n > 0 ? &_blocks.b[_blocks.n - 1] : nullptr;
	}

	// Splits a simple command into word tokens and its redirection. Returns 0 or -1 (reported).
	int parse_simple(const Token *t, int n, const Token **redirect, bool *append)
	{
		*redirect = nullptr;

		for (int i = 0; i < n; i++) {
			if (t[i].kind == Tok::out || t[i].kind == Tok::append) {
				if (i + 1 >= n || t[i + 1].kind != Tok::word) {
					return syntax("'%s' without a file name", t[i].kind == Tok::out ? ">" : ">>");
				}

				if (*redirect) {
					return syntax("more than one redirection");
				}

				*append = t[i].kind == Tok::append;
				*redirect = &t[i + 1];
				i++;
			}
		}

		return 0;
	}

	// Handles one statement. 'then' and 'else' change the state of the top block and pass the
	// words after them back to this method, so "then echo a" opens the branch and runs echo. When
	// only checking, the block states change in the same way but no command runs.
	int statement(const Token *t, int n, bool background)
	{
		if (n == 0) {
			return background ? syntax("'&' without a command") : 0;
		}

		switch (keyword(t[0])) {
		case Keyword::if_: {
				// Keeps the push below inside the fixed array.
				if (_blocks.n >= VYR_SHELL_NEST_MAX) {
					return syntax("if blocks nested too deep (limit %d)", VYR_SHELL_NEST_MAX);
				}

				const Token *cond = t + 1;
				int cond_n = n - 1;
				const bool negate = cond_n > 0 && is_literal(_text, cond[0], "!");

				if (negate) {
					cond++;
					cond_n--;
				}

				if (cond_n == 0 || keyword(cond[0]) != Keyword::none) {
					return syntax("'if' without a command");
				}

				const Token *redirect;
				bool append;

				// Only the syntax matters here; simple() finds the redirection again when the
				// command runs.
				if (parse_simple(cond, cond_n, &redirect, &append) != 0) {
					return -1;
				}

				// When checking, or in a skipped branch, the condition is not run, but the block
				// is still pushed so that its 'then', 'else' and 'fi' can be matched.
				const bool outer = _execute && active();
				bool result = false;

				if (outer) {
					// A status of 0 means true, and '!' turns that round: status 1 with '!' is
					// false != true, so the block's condition holds.
					result = (simple(cond, cond_n, background) == 0) != negate;
				}

				// Pushed only after the condition has run. A block waiting for 'then' is not
				// active, so with an earlier push a script sourced as the condition would have its
				// commands skipped.
				_blocks.b[_blocks.n++] = Shell::Block{Shell::BlockState::want_then, result, outer, _line};
				return 0;
			}

		case Keyword::then_: {
				Shell::Block *b = top();

				if (!b || b->state != Shell::BlockState::want_then) {
					return syntax("'then' without 'if'");
				}

				b->state = Shell::BlockState::in_then;
				// A 'then' alone on its line reaches the empty statement case and returns 0.
				return statement(t + 1, n - 1, background);
			}

		case Keyword::else_: {
				Shell::Block *b = top();

				if (!b) {
					return syntax("'else' without 'if'");
				}

				if (b->state == Shell::BlockState::want_then) {
					return syntax("'else' before 'then'");
				}

				if (b->state == Shell::BlockState::in_else) {
					return syntax("second 'else' in one 'if'");
				}

				b->state = Shell::BlockState::in_else;
				return statement(t + 1, n - 1, background);
			}

		case Keyword::fi_: {
				Shell::Block *b = top();

				if (!b) {
					return syntax("'fi' without 'if'");
				}

				if (b->state == Shell::BlockState::want_then) {
					return syntax("'fi' before 'then'");
				}

				// A redirection or '&' on a whole block is refused here too.
				if (n > 1 || background) {
					return syntax("unexpected text after 'fi'");
				}

				_blocks.n--;
				return 0;
			}

		case Keyword::none:
			break;
		}

		const Shell::Block *b = top();

		if (b && b->state == Shell::BlockState::want_then) {
			return syntax("'then' expected");
		}

		const Token *redirect;
		bool append;

		// Done before asking whether the branch is active, so mistakes in a skipped branch are
		// reported as well.
		if (parse_simple(t, n, &redirect, &append) != 0) {
			return -1;
		}

		if (_execute && active()) {
			simple(t, n, background);
		}

		return 0;
	}

	// Expands and runs a simple command (syntax already checked). Returns its status.
	int simple(const Token *t, int n, bool background)
	{
		Args args;
		args_reset(args);
		const Token *redirect = nullptr;
		bool append = false;

		for (int i = 0; i < n; i++) {
			if (t[i].kind != Tok::word) {
				// The operator and its file name are taken out wherever they stand: "echo a > f b"
				// passes a and b to echo. The step to the next token is valid because parse_simple
				// found a word there.
				append = t[i].kind == Tok::append;
				redirect = &t[++i];
				continue;
			}

			if (expand_word(_sh, _text + t[i].start, t[i].len, args) != 0) {
				shell_error("command too long after expansion (limit %d words, %d bytes)",
					    VYR_SHELL_ARGS_MAX, VYR_SHELL_ARGS_SIZE);
				return done(1);
			}
		}

		int out_fd = -1;

		if (redirect) {
			Args target;
			args_reset(target);

			// The name must expand to exactly one word: an unset variable gives none, and an
			// unquoted value with a blank inside gives two.
			if (expand_word(_sh, _text + redirect->start, redirect->len, target) != 0 || target.argc != 1) {
				shell_error("%.*s: ambiguous redirection", redirect->len, _text + redirect->start);
				return done(1);
			}

			// Opened before the command is looked up, so the file is created or truncated even if
			// the command turns out not to exist.
			out_fd = vyr_open(target.argv[0], O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0666);

			if (out_fd < 0) {
				shell_error("%s: %s", target.argv[0], strerror(-out_fd));
				return done(1);
			}

			if (out_fd >= VYR_FS_VFD_BASE) {
				// A task's streams are host descriptors; a registered device has none.
				vyr_close(out_fd);
				shell_error("%s: output cannot be redirected to a device on this host", target.argv[0]);
				return done(1);
			}
		}

		const int status = command(args.argc, args.argv, out_fd, background);

		if (out_fd >= 0) {
			vyr_close(out_fd);
		}

		return done(status);
	}

	// Every path out of simple() goes through here. The counter lets source() and run_text() tell
	// a script that ran nothing from one whose last command left _status as it was.
	int done(int status)
	{
		_sh._status = status;
		_sh._commands_run++;
		return status;
	}

	int command(int argc, char *argv[], int out_fd, bool background)
	{
		if (argc == 0) {
			return 0; // only a redirection: the file was created or truncated
		}

		// Built-ins are looked up first, so they hide a table command of the same name.
		const ShellBuiltin *own = find_shell_builtin(argv[0]);

		// In the foreground a built-in runs on the calling thread with this shell, so it can
		// change its variables. In the background it becomes a task, which is not handed this
		// shell.
		if (own && !background) {
			if (out_fd < 0) {
				return own->fn(_sh, argc, argv);
			}

			// Lives until the return below, so stdout is put back after the built-in has finished.
			StdoutSwap swap(out_fd);

			if (swap.failed()) {
				shell_error("%s: cannot redirect output", argv[0]);
				return 1;
			}

			return own->fn(_sh, argc, argv);
		}

		// Stays null for a built-in in the background, which is why the code below tests own
		// before using entry.
		const vyr_builtin *entry = own ? nullptr : vyr_builtin_find(_sh._commands, argv[0]);

		if (!own && !entry) {
			shell_error("%s: command not found", argv[0]);
			return 127;
		}

		const int fds[3] = {-1, out_fd, -1};
		vyr_task_t id;

		if (own) {
			id = vyr_task_spawn_stdio(argv[0], SCHED_DEFAULT, SCHED_PRIORITY_DEFAULT, VYR_SHELL_BG_STACK,
						  shell_builtin_task_main, argv + 1, fds);

		} else {
			id = vyr_task_spawn_stdio(entry->name, SCHED_DEFAULT, entry->priority, entry->stack_size, entry->main,
						  argv + 1, fds);
		}

		if (id < 0) {
			shell_error("%s: cannot start task: %s", argv[0], strerror(-id));
			return 1;
		}

		// The status 0 says only that the task was started; its own exit status is not collected.
		if (background) {
			return 0;
		}

		int exit_status = 0;
		const int ret = vyr_task_wait(id, &exit_status, UINT64_MAX);

		if (ret != 0) {
			shell_error("%s: lost track of task %d: %s", argv[0], id, strerror(-ret));
			return 1;
		}

		return exit_status;
	}

	Shell &_sh;
	Shell::Blocks &_blocks;
	const char *_name;
	bool _execute;
	const char *_text{""};
	int _line{0};
	// Belongs to the runner, so a script sourced in the middle of a line, which gets a runner of
	// its own, leaves the remaining tokens intact.
	Token _toks[kMaxTokens];
};

Shell::Shell(const vyr_builtin_table *commands) :
	_commands(commands ? commands : vyr_builtin_commands())
{
}

// The result points into the variable's slot, and a later set_var of that name overwrites it. Null
// means unset, which differs from an empty value.
const char *Shell::get_var(const char *name) const
{
	if (!name) {
		return nullptr;
	}

	for (const Var &v : _vars) {
		if (v.name[0] != '\0' && strcmp(v.name, name) == 0) {
			return v.value;
		}
	}

	return nullptr;
}

// Returns 0, -EINVAL for a bad name or null value, -ENAMETOOLONG, or -ENOSPC when no slot is left.
int Shell::set_var(const char *name, const char *value)
{
	if (!valid_name(name) || !value) {
		return -EINVAL;
	}

	if (strlen(name) > VYR_SHELL_VAR_NAME_MAX || strlen(value) > VYR_SHELL_VAR_VALUE_MAX) {
		return -ENAMETOOLONG;
	}

	Var *slot = nullptr;

	for (Var &v : _vars) {
		if (v.name[0] != '\0' && strcmp(v.name, name) == 0) {
			slot = &v;
			break;
		}

		// Remembers the first free slot but keeps searching, as the name may stand further on. If
		// A in slot 0 was unset and B is in slot 1, setting B must reuse slot 1, or there would be
		// two of it.
		if (!slot && v.name[0] == '\0') {
			slot = &v;
		}
	}

	if (!slot) {
		return -ENOSPC;
	}

	strcpy(slot->name, name);
	strcpy(slot->value, value);
	return 0;
}

// An empty name marks a slot as free. An unknown or null name is not an error.
int Shell::unset_var(const char *name)
{
	for (Var &v : _vars) {
		if (name && v.name[0] != '\0' && strcmp(v.name, name) == 0) {
			v.name[0] = '\0';
		}
	}

	return 0;
}

void Shell::print_vars() const
{
	for (const Var &v : _vars) {
		if (v.name[0] != '\0') {
			vyr_printf("%s=%s\n", v.name, v.value);
		}
	}
}

// Only sets the flags: the run loops notice them after the current statement, and finish_top
// clears them.
void Shell::request_exit(int status)
{
	_exit_requested = true;
	_exit_status = status;
}

namespace
{

// Checks a whole script before any of it runs.
int check_script(Shell &sh, LineSource &src, const char *name)
{
	// A stack of its own, so the check leaves the shell's open blocks alone and the script has to
	// close each 'if' it opens.
	Shell::Blocks blocks{};
	ShellRunner checker(sh, blocks, name, false);
	const int r = checker.run(src, false);

	// A result of -1 was already reported by syntax(); lower values are failed reads, reported
	// here.
	if (r < -1) {
		shell_error("%s: %s", name, strerror(-r));
		return -1;
	}

	return r == 0 ? checker.finish(0) : -1;
}

} // namespace

// Runs a script in this shell, so its variables stay set afterwards. The file is read twice, first
// to check it all and then to run it, so a syntax error on the last line stops the script before
// its first command.
int Shell::source(const char *path)
{
	if (!path) {
		return 1;
	}

	// Ends a script that sources itself, directly or through others.
	if (_depth >= VYR_SHELL_DEPTH_MAX) {
		shell_error("%s: scripts nested too deep (limit %d)", path, VYR_SHELL_DEPTH_MAX);
		return 1;
	}

	int fd = vyr_open(path, O_RDONLY);

	if (fd < 0) {
		shell_error("%s: %s", path, strerror(-fd));
		return 1;
	}

	LineSource check = LineSource::from_fd(fd);
	const int checked = check_script(*this, check, path);
	vyr_close(fd);

	if (checked != 0) {
		return 1;
	}

	fd = vyr_open(path, O_RDONLY);

	if (fd < 0) {
		shell_error("%s: %s", path, strerror(-fd));
		return 1;
	}

	LineSource src = LineSource::from_fd(fd);
	const int base = _blocks.n;
	const unsigned ran_before = _commands_run;
	_depth++;
	ShellRunner runner(*this, _blocks, path, true);
	int r = runner.run(src, false);

	// After an exit, blocks left open are no mistake.
	if (r == 0 && !_exit_requested) {
		r = runner.finish(base);
	}

	_depth--;
	vyr_close(fd);

	if (r < -1) {
		shell_error("%s: %s", path, strerror(-r));
	}

	if (_exit_requested) {
		return _exit_status;
	}

	if (r != 0) {
		// Removes the blocks the failed script left open but keeps those of its caller.
		_blocks.n = base;
		return 1;
	}

	// A script without any command gives 0, not the status left over from before it.
	return _commands_run != ran_before ? _status : 0;
}

// Runs the script in a new shell with a copy of the variables, so changes made there do not come
// back. The depth is copied too, so the nesting limit also holds for scripts that start each other
// this way.
int Shell::run_child(const char *path)
{
	Shell child(_commands);
	memcpy(child._vars, _vars, sizeof(_vars));
	child._status = _status;
	child._depth = _depth;
	return child.run_script(path);
}

namespace
{

// The end of a top-level call: an exit request ends here.
int finish_top(Shell &sh, bool *exit_requested, int *exit_status, Shell::Blocks *blocks, int status)
{
	// Clearing the request and the blocks lets the same shell be used for another call.
	if (*exit_requested) {
		*exit_requested = false;
		blocks->n = 0;
		return *exit_status;
	}

	return status;
}

} // namespace

int Shell::run_script(const char *path)
{
	const int status = source(path);
	return finish_top(*this, &_exit_requested, &_exit_status, &_blocks, status);
}

int Shell::run_text(const char *text, const char *name)
{
	if (!name) {
		name = "script";
	}

	LineSource check = LineSource::from_text(text);

	if (check_script(*this, check, name) != 0) {
		// A check does not touch the status, so it is set here.
		_status = 1;
		return 1;
	}

	LineSource src = LineSource::from_text(text);
	const unsigned ran_before = _commands_run;
	ShellRunner runner(*this, _blocks, name, true);
	_depth++;
	// No finish() follows, because the check above already refused a text with an open 'if'.
	const int r = runner.run(src, false);
	_depth--;

	if (r != 0 && !_exit_requested) {
		_blocks.n = 0;
		return 1;
	}

	const int status = _commands_run != ran_before ? _status : 0;
	return finish_top(*this, &_exit_requested, &_exit_status, &_blocks, status);
}

// Blocks stay open between calls, so an 'if' from one call can be closed by a later one. A null
// line returns the last status.
int Shell::run_line(const char *line)
{
	ShellRunner runner(*this, _blocks, nullptr, true);

	if (!line) {
		return _status;
	}

	// The lexer treats a line break as an ordinary character, so it has to be refused here.
	if (strlen(line) > VYR_SHELL_LINE_MAX || strchr(line, '\n') || strchr(line, '\r')) {
		shell_error("one line of at most %d characters expected", VYR_SHELL_LINE_MAX);
		_status = 1;
		return 1;
	}

	if (runner.line(line, 1) != 0) {
		_blocks.n = 0;
	}

	return finish_top(*this, &_exit_requested, &_exit_status, &_blocks, _status);
}

// Returns 0 after the end of input or an exit, whose status is dropped, or the negative result of
// a failed read.
int Shell::console()
{
	LineSource src = LineSource::from_stdin();
	ShellRunner runner(*this, _blocks, nullptr, true);
	const int r = runner.run(src, true);
	finish_top(*this, &_exit_requested, &_exit_status, &_blocks, 0);
	_blocks.n = 0;
	return r < 0 ? r : 0;
}

} // namespace vyr

int vyr_shell_run_script(const char *path)
{
	vyr::Shell sh;
	return sh.run_script(path);
}

// Each call gets a new shell, so neither variables nor open blocks carry over to the next.
int vyr_shell_run_line(const char *line)
{
	vyr::Shell sh;
	return sh.run_line(line);
}

int vyr_shell_console(const int stdio_fds[3])
{
	int saved[3] = {-1, -1, -1};

	if (stdio_fds) {
		for (int i = 0; i < 3; i++) {
			if (stdio_fds[i] >= 0) {
				saved[i] = dup(vyr_stdio_fd(i));

				if (saved[i] < 0) {
					// Taken before the close calls below, which may change errno.
					const int err = -errno;

					for (int j = 0; j < i; j++) {
						if (saved[j] >= 0) { close(saved[j]); }
					}

					return err;
				}
			}
		}

		const int r = vyr_set_stdio(stdio_fds);

		if (r != 0) {
			for (int fd : saved) {
				if (fd >= 0) { close(fd); }
			}

			return r;
		}
	}

	int r;
	{
		vyr::Shell sh;
		r = sh.console();
	}

	if (stdio_fds) {
		// Streams that were not replaced still have -1 here, just as in stdio_fds.
		vyr_set_stdio(saved);

		for (int fd : saved) {
			if (fd >= 0) { close(fd); }
		}
	}

	return r;
}
