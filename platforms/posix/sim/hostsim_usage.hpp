/*
 * The hostsim command's usage: its forms, each with what it does. The command prints them with
 * the OS interface alone, in the layout of the firmware's command usage, so that they read as the
 * other commands' usage does on the same console.
 */
#pragma once

#include <stddef.h>

namespace vyr::sim
{

struct UsageEntry {
	const char *command;
	const char *description; // null: the form alone
};

extern const UsageEntry hostsim_usage[];
extern const size_t hostsim_usage_size;

} // namespace vyr::sim
