/*
 * A receiver speaking NMEA 0183 on a serial port (`hostsim` name "nmea"), for fixtures: at a fixed
 * baud rate it sends GGA, GSA, GST, RMC and a GSV series every period (200 ms by default).
 *
 * As a Unicore dual-antenna receiver (unicore set) it also sends AGRICA (velocity) every period,
 * and UNIHEADINGA once asked with "UNIHEADINGA COM1 0.2": the world's heading as its second antenna
 * sees it, turned by 180 degrees. It keeps the text commands it was sent; refusing (nack), it
 * ignores them.
 */
#pragma once

#include "serial_receiver_model.hpp"

#include <string>
#include <vector>

namespace vyr
{
namespace sim
{

class NmeaReceiverModel : public SerialReceiverModel
{
public:
	explicit NmeaReceiverModel(uint32_t baud = 9600, bool unicore = false, uint32_t period_ms = 200);

	/* Command lines received (without their line ends). */
	const std::vector<std::string> &commands() const { return _commands; }
	bool sends_heading() const { return _heading_on; }

protected:
	void on_byte(uint8_t b, uint64_t now_us) override;
	void on_epoch(const GnssSolution &s, const WorldState &w, uint64_t epoch_us) override;

private:
	void sentence(const char *body);
	void unicore_sentence(const char *body);

	const bool _unicore;
	bool _heading_on{false};
	std::string _line;
	std::vector<std::string> _commands;
};

} // namespace sim
} // namespace vyr
