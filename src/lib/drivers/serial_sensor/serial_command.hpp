/*
 * The shell command of a driver that runs one sensor on a serial port (the serial range finders
 * and the serial flow sensor): options, then start, stop, status (or info) of the one driver
 * object the command keeps.
 *
 * Options: -d <path> the port, and, for commands that take one, -R <0..25> the sensor's
 * orientation (default downward facing). An unknown option or a rotation out of range logs
 * "Unknown option!" and returns -1; no verb or an unknown one logs "unrecognized command", prints
 * the usage and returns -1. The commands differ only where their users have come to rely on it:
 * the text for a missing port, how loudly a second start is refused and what it returns, what
 * status says without a driver, and whether status shows the object's address.
 *
 * Called from the command's own task; the driver object is touched only to create, initialise,
 * stop, print or delete it.
 */
#pragma once

#include <new>
#include <stdint.h>

namespace serial_driver
{

/* What the command needs of its driver object. */
class Driver
{
public:
	virtual ~Driver() = default;
	/* 0 once the driver runs; otherwise the object is deleted. */
	virtual int init() = 0;
	/* Asks the running item to close its port and stop; true once it did (then it is deleted). */
	virtual bool stop() = 0;
	virtual void print_info() = 0;
};

enum class Loudness : uint8_t { warning, error };

struct CommandConfig {
	const char *name;           // module name of the log lines and the usage
	const char *subcategory;    // of the usage
	bool rotation_option;       // -R accepted
	const char *default_port;   // port without -d; null for none
	const char *no_port_text;   // start without a port
	Loudness no_port;
	Loudness already;           // a second start
	int already_status;         // what a second start returns
	bool status_ok_when_idle;   // status without a driver returns 0 (else -1)
	bool status_shows_address;  // status prints "state @ <address>" first
	const char *status_verb;    // the usage's name for status ("status" or "info"; both work)
	const char *status_text;
	Driver *(*create)(const char *port, uint8_t rotation);
};

/* create of CommandConfig for a driver constructed from (port, rotation). */
template<class T>
Driver *create(const char *port, uint8_t rotation)
{
	return new (std::nothrow) T(port, rotation);
}

class SerialCommand
{
public:
	explicit SerialCommand(const CommandConfig &config) : _config(config) {}

	SerialCommand(const SerialCommand &) = delete;
	SerialCommand &operator=(const SerialCommand &) = delete;

	/* The whole command line (argv[0] is the command's name). */
	int main(int argc, char *argv[]);

	bool running() const { return _driver != nullptr; }

private:
	int start(const char *port, uint8_t rotation);
	int stop();
	int status();
	void usage() const;
	void log(Loudness loudness, const char *text) const;
	void log(int level, const char *text) const;

	const CommandConfig &_config;
	Driver *_driver{nullptr};
};

} // namespace serial_driver
