/*
 * Replacing a platform function in one test program (fault injection, an extra command).
 *
 * The tests link the platform as one shared library whose calls between its own functions go
 * through the dynamic linker, so a function that the test program defines itself, with the same
 * name and signature, stands in for the library's own everywhere, the library's callers included.
 * next_definition() finds the library's own, for a replacement that wraps it.
 */
#pragma once

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

namespace vyr_test
{

/* The next definition of the (mangled) symbol after the program's own: the library's. */
template <typename Function>
Function next_definition(const char *symbol)
{
	void *found = dlsym(RTLD_NEXT, symbol);

	if (found == nullptr) {
		fprintf(stderr, "no library definition of %s\n", symbol);
		abort();
	}

	return reinterpret_cast<Function>(found);
}

} // namespace vyr_test
