/*
 * Seeds of the console's command-line target: start-up script forms and console lines;
 * `shell_fuzz_seeds DIR` writes them.
 */
#include "shell_fuzz.h"

#include <lib/fuzz/fuzz_support.h>

#include <string.h>

namespace shell_fuzz
{

std::vector<std::vector<uint8_t>> seeds()
{
	static const char *const kScripts[] = {
		// A script: variables, quoting, conditions, options among the arguments, sourcing.
		"\0set A 1\nset B \"two words\"\nif [ $A = 1 ]\nthen\n\tparam start -b ${A} -c '3 4'\nelse\n\tstatus 2\nfi\n"
		"args \"$B\" $B 'q$A' \\$A $? ; unset A\nif ! status 1; then echo not; fi\n. /fs/microsd/config.txt\n"
		"echo -n x >> /fs/microsd/out.txt\ncat /fs/microsd/out.txt\nsh /etc/init.d/rcS\nexit 0\n",
		// Console lines, with an if block across lines and the file built-ins.
		"\1if status 0\nthen args yes\nelse args no\nfi\nmkdir /fs/microsd/d\necho \"param -a start\" > /fs/microsd/d/s\n"
		"source /fs/microsd/d/s\nls /fs/microsd\ncp /fs/microsd/d/s /fs/microsd/d/t\nrm /fs/microsd/d/t\n"
		"test -f /fs/microsd/d/s && echo\n[ -z \"\" ]\nusleep 1000\nhelp\nfree\nmount\nargs a b c &\n",
		// Faults: unterminated quote, a bad substitution, unsupported operators, deep nesting.
		"\0if status 0\nthen\nif status 1\nthen\nif status 0\nthen\nargs \"open\nfi\nfi\nfi\n",
		"\1args ${1A}\nargs a | b\nargs < x\nargs 2> x\nparam -b\nparam -x start\nif\nthen\nfi\nelse\n",
	};
	std::vector<std::vector<uint8_t>> out;

	for (const char *s : kScripts) {
		// The first character is the mode byte (a "\0" or "\1"), the text follows.
		const size_t len = 1 + strlen(s + 1);
		out.emplace_back(s, s + len);
	}

	return out;
}

} // namespace shell_fuzz

int main(int argc, char *argv[])
{
	return fuzz_support::write_seeds(argc, argv, shell_fuzz::seeds());
}
