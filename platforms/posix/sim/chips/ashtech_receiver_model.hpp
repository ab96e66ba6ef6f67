/*
 * An Ashtech / Trimble receiver on a serial port (`hostsim` name "ashtech"), for fixtures.
 *
 * It answers "$PASHQ,PRT" with its port letter ('A') and rate, "$PASHQ,RID" with its board (an
 * MB-Two dual-antenna board, "MB2", or another), acknowledges "$PASHS" settings (refusing: NAK),
 * and moves to 115200 baud on "$PASHS,SPD,A,9" after its acknowledgement. Before it is set up it
 * sends GGA and ZDA once a second; "$PASHS,NME,ALL,A,OFF" stops every sentence and
 * "$PASHS,NME,<sentence>,A,ON,<period s>" starts one: POS, GGA, ZDA, GST, GSV, HDT (every 50 ms at
 * most).
 */
#pragma once

#include "serial_receiver_model.hpp"

#include <string>
#include <vector>

namespace vyr
{
namespace sim
{

class AshtechReceiverModel : public SerialReceiverModel
{
public:
	explicit AshtechReceiverModel(uint32_t baud = 9600, bool mb_two = false);

	const std::vector<std::string> &commands() const { return _commands; }

protected:
	void on_byte(uint8_t b, uint64_t now_us) override;
	void on_epoch(const GnssSolution &s, const WorldState &w, uint64_t epoch_us) override;

private:
	enum Sentence { POS, GGA, ZDA, GST, GSV, HDT, kSentences };

	void handle_line(const std::string &line);
	void sentence(const char *body, bool to_epoch = true);

	const bool _mb_two;
	std::string _line;
	std::vector<std::string> _commands;
	uint32_t _interval_ms[kSentences] {};
};

} // namespace sim
} // namespace vyr
