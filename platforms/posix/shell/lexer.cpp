// Line input, tokens and word expansion of the shell.

#include "shell_internal.h"

#include <vyr/fs.h>
#include <vyr/print.h>

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace vyr
{
namespace shell_detail
{

// The descriptor is only stored here; Shell::source, which opens it, also closes it once the run
// is over.
LineSource LineSource::from_fd(int fd)
{
	LineSource s(Kind::fd);
	s._fd = fd;
	return s;
}

LineSource LineSource::from_stdin()
{
	return LineSource(Kind::stdin_stream);
}

// A null text reads as an empty one, so the first next() returns 0.
LineSource LineSource::from_text(const char *text)
{
	LineSource s(Kind::text);
	s._text = text ? text : "";
	return s;
}

// Returns 1 with a byte in *c, 0 at the end of the input, or the negative result of the read call,
// which next() passes on.
int LineSource::read_byte(char *c)
{
	switch (_kind) {
	case Kind::text:
		if (_text[_pos] == '\0') {
			return 0;
		}

		*c = _text[_pos++];
		return 1;

	// Asks for one byte at a time, so nothing past the current line is taken from the stream and a
	// command started by that line still finds the input that follows.
	case Kind::stdin_stream: {
			const ssize_t n = vyr_read_stdin(c, 1);
			return n > 0 ? 1 : static_cast<int>(n);
		}

	case Kind::fd:
		// The buffer is refilled only once it is used up. After a failed or empty read _pos and
		// _len stay equal, so a later call tries to read again.
		if (_pos == _len) {
			const ssize_t n = vyr_read(_fd, _buf, sizeof(_buf));

			if (n <= 0) {
				return static_cast<int>(n);
			}

			_pos = 0;
			_len = static_cast<size_t>(n);
		}

		*c = _buf[_pos++];
		return 1;
	}

	return 0;
}

// Returns 1 for a line, 0 at the end, -E2BIG for a line over the limit, or the negative read
// result. The buffer needs VYR_SHELL_LINE_MAX + 1 bytes, and its content counts only when 1 is
// returned.
int LineSource::next(char *line)
{
	size_t n = 0;
	bool any = false;
	bool too_long = false;

	for (;;) {
		char c;
		const int r = read_byte(&c);

		if (r < 0) {
			return r;
		}

		if (r == 0) {
			if (!any) {
				return 0;
			}

			break; // a last line without its newline
		}

		// A carriage return ends its line at once, because waiting for a possible newline would
		// hang a terminal that sends none. The newline is dropped here, on the following call,
		// which is why the flag is a member.
		if (_skip_lf) {
			_skip_lf = false;

			if (c == '\n') {
				continue;
			}
		}

		// Set after the skip above, so "a\r\n" gives one line and then the end, not an extra empty
		// line.
		any = true;

		if (c == '\r') {
			_skip_lf = true;
			break;
		}

		if (c == '\n') {
			break;
		}

		if (c == '\0') {
			continue;
		}

		if (n < VYR_SHELL_LINE_MAX) {
			line[n++] = c;

		} else {
			// The rest of a long line is still read up to its end, so the next call starts on a
			// fresh line.
			too_long = true;
		}
	}

	line[n] = '\0';
	_line++;
	return too_long ? -E2BIG : 1;
}

namespace
{

bool is_blank(char c)
{
	return c == ' ' || c == '\t';
}

// '#' and the quotes are missing on purpose of the grammar: a#b is one word, and so is a"b c"d.
bool ends_word(char c)
{
	return c == '\0' || is_blank(c) || c == ';' || c == '&' || c == '|' || c == '<' || c == '>';
}

bool is_name_start(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_name_char(char c)
{
	return is_name_start(c) || (c >= '0' && c <= '9');
}

// Checks a "${...}" starting at line[i] == '$'; returns the index after it, or -1.
int check_braced(const char *line, int i)
{
	// Past the "${". For "${ab}" at 0, j starts at 2, stops at 4 on the brace and 5 is returned;
	// "${}" and "${1}" give -1.
	int j = i + 2;

	if (!is_name_start(line[j])) {
		return -1;
	}

	while (is_name_char(line[j])) {
		j++;
	}

	return line[j] == '}' ? j + 1 : -1;
}

// Positions and lengths are narrowed to 16 bits, so a line must stay short enough for them.
bool push(Token *toks, int max, int &n, Tok kind, int start, int len)
{
	if (n >= max) {
		return false;
	}

	toks[n++] = Token{kind, static_cast<uint16_t>(start), static_cast<uint16_t>(len)};
	return true;
}

} // namespace

// Tokens point into the line by position and length with quotes still in place, so the line must
// outlive them; expand_word removes the quotes later. The text echo "a b">f gives the words (0,4)
// and (5,5), out (10,1) and the word (11,1). Returns the number of tokens, or -1 with *error set.
int lex(const char *line, Token *toks, int max, const char **error)
{
	static const char kTooMany[] = "too many words";
	int n = 0;
	int i = 0;

	for (;;) {
		while (is_blank(line[i])) {
			i++;
		}

		const char c = line[i];

		if (c == '\0' || c == '#') {
			return n;
		}

		bool ok = true;

		if (c == ';') {
			ok = push(toks, max, n, Tok::semi, i, 1);
			i++;

		} else if (c == '&') {
			if (line[i + 1] == '&') {
				*error = "'&&' is not supported";
				return -1;
			}

			ok = push(toks, max, n, Tok::amp, i, 1);
			i++;

		} else if (c == '|') {
			*error = "pipes and '||' are not supported";
			return -1;

		} else if (c == '<') {
			*error = "input redirection is not supported";
			return -1;

		} else if (c == '>') {
			if (line[i + 1] == '>') {
				ok = push(toks, max, n, Tok::append, i, 2);
				i += 2;

			} else {
				ok = push(toks, max, n, Tok::out, i, 1);
				i++;
			}

		} else {
			const int start = i;
			bool digits_only = true;

			while (!ends_word(line[i])) {
				const char w = line[i];

				if (w < '0' || w > '9') {
					digits_only = false;
				}

				if (w == '\'') {
					// Nothing is special inside single quotes, so the next quote character is the
					// end.
					const char *close = strchr(line + i + 1, '\'');

					if (!close) {
						*error = "unterminated quote (')";
						return -1;
					}

					i = static_cast<int>(close - line) + 1;

				} else if (w == '"') {
					i++;

					while (line[i] != '\0' && line[i] != '"') {
						// Steps over the escaped character too, so \" does not close the quote.
						if (line[i] == '\\' && line[i + 1] != '\0') {
							i += 2;

						} else if (line[i] == '$' && line[i + 1] == '{') {
							i = check_braced(line, i);

							if (i < 0) {
								*error = "bad substitution";
								return -1;
							}

						} else {
							i++;
						}
					}

					if (line[i] != '"') {
						*error = "unterminated quote (\")";
						return -1;
					}

					i++;

				} else if (w == '\\') {
					// A backslash that ends the line counts alone; a step of two would pass the
					// terminating zero.
					i += line[i + 1] != '\0' ? 2 : 1;

				} else if (w == '$' && line[i + 1] == '{') {
					i = check_braced(line, i);

					if (i < 0) {
						*error = "bad substitution";
						return -1;
					}

				} else {
					i++;
				}
			}

			// Refuses 2>f, which would otherwise run with 2 as an argument; "2 >f" and "x2>f" are
			// accepted.
			if (line[i] == '>' && digits_only) {
				*error = "only standard output can be redirected";
				return -1;
			}

			ok = push(toks, max, n, Tok::word, start, i - start);
		}

		if (!ok) {
			*error = kTooMany;
			return -1;
		}
	}
}

// Compares the raw text, so a quoted "if" is an ordinary word and not a keyword.
bool is_literal(const char *line, const Token &t, const char *text)
{
	const size_t len = strlen(text);
	return t.kind == Tok::word && t.len == len && strncmp(line + t.start, text, len) == 0;
}

void args_reset(Args &a)
{
	a.argc = 0;
	a.used = 0;
	a.in_word = false;
	a.argv[0] = nullptr;
}

namespace
{

// Starts a word if none is open; false when no further word fits.
bool begin_word(Args &a)
{
	if (a.in_word) {
		return true;
	}

	// The extra byte is for the terminating zero, so that even an empty word from '' can be closed
	// by end_word.
	if (a.argc >= VYR_SHELL_ARGS_MAX || a.used + 1 > sizeof(a.buf)) {
		return false;
	}

	a.argv[a.argc++] = a.buf + a.used;
	// Keeps the list null-terminated after each new word, which takes one slot beyond
	// VYR_SHELL_ARGS_MAX.
	a.argv[a.argc] = nullptr;
	a.in_word = true;
	return true;
}

bool put(Args &a, char c)
{
	// Room for the character and the word's terminating zero.
	if (!begin_word(a) || a.used + 2 > sizeof(a.buf)) {
		return false;
	}

	a.buf[a.used++] = c;
	return true;
}

void end_word(Args &a)
{
	if (a.in_word) {
		a.buf[a.used++] = '\0'; // always reserved by put/begin_word
		a.in_word = false;
	}
}

// Reads a variable reference at raw[i] == '$'. Returns the index after it and sets *value
// (null for a lone '$', which stays literal).
size_t variable(const Shell &sh, const char *raw, size_t len, size_t i, const char **value, char *status_buf,
		size_t status_size)
{
	*value = nullptr;
	char name[VYR_SHELL_VAR_NAME_MAX + 1];
	size_t start;
	size_t end;
	size_t next;

	if (i + 1 < len && raw[i + 1] == '?') {
		snprintf(status_buf, status_size, "%d", sh.last_status());
		*value = status_buf;
		return i + 2;
	}

	if (i + 1 < len && raw[i + 1] == '{') {
		start = i + 2;
		end = start;

		while (end < len && raw[end] != '}') {
			end++;
		}

		next = end + 1; // the lexer checked the closing brace

	} else if (i + 1 < len && is_name_start(raw[i + 1])) {
		start = i + 1;
		end = start;

		while (end < len && is_name_char(raw[end])) {
			end++;
		}

		next = end;

	} else {
		return i; // not a reference
	}

	// set_var refuses longer names, so such a reference can only be unset and expands to nothing.
	if (end - start <= VYR_SHELL_VAR_NAME_MAX) {
		memcpy(name, raw + start, end - start);
		name[end - start] = '\0';
		*value = sh.get_var(name);
	}

	if (!*value) {
		*value = "";
	}

	return next;
}

} // namespace

// Appends the words of one token to a. With X set to "a b", p$X gives pa and b, while "p$X" stays
// one word. An unset variable outside quotes gives no word, but "" gives an empty one. On -E2BIG
// the content of a is incomplete.
int expand_word(const Shell &sh, const char *raw, size_t len, Args &a)
{
	char status_buf[16];
	size_t i = 0;

	while (i < len) {
		const char c = raw[i];
		bool ok = true;

		if (c == '\'') {
			ok = begin_word(a);
			i++;

			// Runs without checking len, relying on lex having found the closing quote.
			while (ok && raw[i] != '\'') {
				ok = put(a, raw[i++]);
			}

			i++;

		} else if (c == '"') {
			ok = begin_word(a);
			i++;

			while (ok && raw[i] != '"') {
				// Before other characters the backslash stays in the text.
				if (raw[i] == '\\' && (raw[i + 1] == '"' || raw[i + 1] == '\\' || raw[i + 1] == '$')) {
					ok = put(a, raw[i + 1]);
					i += 2;

				} else if (raw[i] == '$') {
					const char *value;
					const size_t after = variable(sh, raw, len, i, &value, status_buf, sizeof(status_buf));

					if (!value) {
						ok = put(a, '$');
						i++;

					} else {
						for (const char *v = value; ok && *v; v++) {
							ok = put(a, *v);
						}

						i = after;
					}

				} else {
					ok = put(a, raw[i++]);
				}
			}

			i++;

		} else if (c == '\\') {
			if (i + 1 < len) {
				ok = put(a, raw[i + 1]);
				i += 2;

			} else {
				ok = put(a, c);
				i++;
			}

		} else if (c == '$') {
			const char *value;
			const size_t after = variable(sh, raw, len, i, &value, status_buf, sizeof(status_buf));

			if (!value) {
				ok = put(a, '$');
				i++;

			} else {
				// Unquoted: split at blanks.
				for (const char *v = value; ok && *v; v++) {
					if (is_blank(*v)) {
						end_word(a);

					} else {
						ok = put(a, *v);
					}
				}

				i = after;
			}

		} else {
			ok = put(a, c);
			i++;
		}

		if (!ok) {
			return -E2BIG;
		}
	}

	end_word(a);
	return 0;
}

// Formats the message first so it goes out in one print call; text beyond the buffer is cut off.
void shell_error(const char *fmt, ...)
{
	char text[VYR_SHELL_LINE_MAX + 128];
	va_list args;
	va_start(args, fmt);
	vsnprintf(text, sizeof(text), fmt, args);
	va_end(args);
	vyr_eprintf("nsh: %s\n", text);
}

} // namespace shell_detail
} // namespace vyr
