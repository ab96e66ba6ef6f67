/*
 * Receivers with binary solution messages on a serial port, for fixtures:
 *
 * ErbReceiverModel (`hostsim` name "erb"): an Emlid Reach sending ERB at a fixed rate (57600 by
 * default): per epoch (200 ms) STAT, DOP, POS and VEL of the same receiver time, VER once a
 * second. The world's fix types 5 and 6 appear as a floating and a fixed solution.
 *
 * FemtomesReceiverModel ("femtomes"): text commands at 115200 answered "<UNLOGALL OK",
 * "<VERSION OK", "<LOG OK" (the 20 Hz solution log only when licensed, else "<LOG ERROR"); the
 * solution log UAVGPSB and the status log UAVSTATUSB as asked for.
 *
 * MtkReceiverModel ("mtk"): at 38400, it keeps the set-up sentences it gets and sends the binary
 * solution packet (protocol revision 19, or 16) every second, every 200 ms once asked with
 * "$PMTK220,200".
 */
#pragma once

#include "serial_receiver_model.hpp"

#include <string>
#include <vector>

namespace vyr
{
namespace sim
{

class ErbReceiverModel : public SerialReceiverModel
{
public:
	explicit ErbReceiverModel(uint32_t baud = 57600);

protected:
	void on_byte(uint8_t b, uint64_t now_us) override {}
	void on_epoch(const GnssSolution &s, const WorldState &w, uint64_t epoch_us) override;

private:
	void frame(uint8_t id, const uint8_t *payload, uint16_t len);
};

class FemtomesReceiverModel : public SerialReceiverModel
{
public:
	explicit FemtomesReceiverModel(bool licensed_20hz = true);

	const std::vector<std::string> &commands() const { return _commands; }
	/* Period of the solution log (0: not logged) and of the status log. */
	uint32_t solution_period_ms() const { return _solution_ms; }
	uint32_t status_period_ms() const { return _status_ms; }

protected:
	void on_byte(uint8_t b, uint64_t now_us) override;
	void on_epoch(const GnssSolution &s, const WorldState &w, uint64_t epoch_us) override;

private:
	void handle_line(const std::string &line);
	void frame(uint16_t id, const uint8_t *payload, uint16_t len, const GnssSolution &s);

	const bool _licensed_20hz;
	std::string _line;
	std::vector<std::string> _commands;
	uint32_t _solution_ms{0};
	uint32_t _status_ms{0};
	uint16_t _sequence{0};
};

class MtkReceiverModel : public SerialReceiverModel
{
public:
	explicit MtkReceiverModel(uint8_t revision = 19);

	const std::vector<std::string> &commands() const { return _commands; }

protected:
	void on_byte(uint8_t b, uint64_t now_us) override;
	void on_epoch(const GnssSolution &s, const WorldState &w, uint64_t epoch_us) override;

private:
	const uint8_t _revision;
	std::string _line;
	std::vector<std::string> _commands;
};

} // namespace sim
} // namespace vyr
