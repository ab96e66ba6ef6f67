/*
 * The console's command-line fuzzing target: the input is what an operator types at the console
 * or a script on the card holds, run by the shell (lexer, expansion, if/then/else, redirection,
 * sourcing, its built-ins) on a root folder of a few files, with a command table of three
 * commands that parse their arguments as the modules do (the option parser of the module
 * framework). Commands run inside the shell's thread (shell_stand_ins.cpp), each with the
 * streams the shell gives it.
 *
 * Input: byte 0 bit 0 clear: the rest is a script, checked and run in one instance; set: the rest
 * is console lines, each run as typed (an if block left open carries over to the next line).
 * Traps when a command gets an argument vector that is not terminated or longer than a task may
 * have, or when the option parser hands out an index or value outside the vector; stops when an
 * input leaves a descriptor open.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace shell_fuzz
{

int run(const uint8_t *data, size_t size);

std::vector<std::vector<uint8_t>> seeds();

} // namespace shell_fuzz
