/*
 * Logger: sends text messages to the bus as uavcan.protocol.debug.LogMessage broadcasts (level,
 * source of at most 31 characters, text of at most 90; longer ones are cut).
 */
#pragma once

#include "publisher.hpp"

#include <uavcan/protocol/debug/LogMessage.hpp>

namespace uavcan
{

class Logger
{
public:
	explicit Logger(NodeCore &node) : _pub(node) {}

	/* 0 or -ErrUnknownDataType. */
	int init(TransferPriority priority = TransferPriority::Lowest) { return _pub.init(priority); }

	/* level: protocol::debug::LogLevel::DEBUG..ERROR. 0 or a publisher error. */
	int log(uint8_t level, const char *source, const char *text)
	{
		protocol::debug::LogMessage msg;
		msg.level.value = level;
		msg.source.assign(source != nullptr ? source : "");
		msg.text.assign(text != nullptr ? text : "");
		return _pub.broadcast(msg);
	}

private:
	Publisher<protocol::debug::LogMessage> _pub;
};

} // namespace uavcan
