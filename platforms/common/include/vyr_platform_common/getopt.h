/*
 * Re-entrant option parser of shell commands.
 *
 * The caller keeps the parser state: start with myoptind = 1 and myoptarg = nullptr, then call
 * until -1. options is a list of option letters; a letter followed by ':' takes a value.
 *
 * The first call (myoptind == 1) reorders argv[1..argc-1] in place (up to a null entry): every
 * option argument ("-x" with x in options), with its value when it takes one, moves to the
 * front, the other arguments follow in their order. So options may stand anywhere among the
 * positional arguments, and once -1 is returned the positional ones start at argv[myoptind].
 *
 * Each call returns the next option letter (its value in *myoptarg), '?' for a letter not in the
 * list or a value missing at the end (myoptind then points past the bad argument), or -1 at the
 * first argument that is not an option.
 */
#pragma once

int vyr_getopt(int argc, char *argv[], const char *options, int *myoptind, const char **myoptarg);
