/*
 * What a test subscription has seen since its last look: every record of a topic's instance (a
 * topic keeps only its latest record, so look after each publication to see each), or the
 * console log lines.
 */
#pragma once

#include <vEDO/Subscription.hpp>
#include <vEDO/topics/log_message.h>

#include <string>
#include <vector>

namespace vyr_test
{

template<class T>
std::vector<T> take_all(vEDO::Subscription &sub)
{
	std::vector<T> out;
	T r{};

	while (sub.update(&r)) {
		out.push_back(r);
	}

	return out;
}

/* The log lines ("[module] text" each, newline-terminated) a log_message subscription saw. */
inline std::string take_log_lines(vEDO::Subscription &log_sub)
{
	std::string lines;
	log_message_s msg{};

	while (log_sub.update(&msg)) {
		lines += msg.text;
		lines += '\n';
	}

	return lines;
}

} // namespace vyr_test
