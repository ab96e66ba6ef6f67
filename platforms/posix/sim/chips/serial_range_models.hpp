/*
 * Range finders and a flow sensor on serial ports, looking down at the world's ground
 * (World::range_down, World::flow_rate). They reuse the serial receivers' base for its timing,
 * answers and faults (stop: silent; stale: the same frame again; garbage: noise), ignoring its
 * satellite solution.
 *
 * - TfminiModel: 9-byte frames at 100 Hz, 115200 baud; distance in cm (0xFFFF without a return
 *   or beyond 12 m), strength 300 (0 without a return).
 * - LightwareSerialModel: answers each 'd' with the distance: a text line "\r\n<m>.<cm>\r\n", or
 *   in simple serial two bytes (0x80 | cm / 128, cm % 128); at 9600 or 115200 baud as built.
 * - UlandingModel: 6-byte frames at 50 Hz, 115200 baud, distance in cm (0 without a return).
 * - ThoneflowModel: 9-byte frames at 95 Hz, 19200 baud: the flow over the frame time in counts of
 *   0.00176 rad (each axis held to 16 bits), the world's surface quality.
 * Distances carry 1 cm of noise while the world's noise is on.
 */
#pragma once

#include "serial_receiver_model.hpp"

#include <string>

namespace vyr
{
namespace sim
{

class TfminiModel : public SerialReceiverModel
{
public:
	TfminiModel();

protected:
	void on_byte(uint8_t b, uint64_t now_us) override { (void)b; (void)now_us; }
	void on_epoch(const GnssSolution &s, const WorldState &w, uint64_t epoch_us) override;
};

class LightwareSerialModel : public SerialReceiverModel
{
public:
	LightwareSerialModel(bool simple_serial, uint32_t baud);

	/* 'd' requests heard. */
	uint32_t requests() const;
	/* The first 64 bytes heard. */
	std::string heard() const;

protected:
	void on_byte(uint8_t b, uint64_t now_us) override;
	void on_epoch(const GnssSolution &s, const WorldState &w, uint64_t epoch_us) override
	{
		(void)s; (void)w; (void)epoch_us;
	}

private:
	const bool _simple;
	uint32_t _requests{0};
	std::string _heard;
};

class UlandingModel : public SerialReceiverModel
{
public:
	UlandingModel();

protected:
	void on_byte(uint8_t b, uint64_t now_us) override { (void)b; (void)now_us; }
	void on_epoch(const GnssSolution &s, const WorldState &w, uint64_t epoch_us) override;
};

class ThoneflowModel : public SerialReceiverModel
{
public:
	static constexpr uint64_t kFrameUs = 10526;
	static constexpr float kRadPerCount = 0.00176f;

	ThoneflowModel();

protected:
	void on_byte(uint8_t b, uint64_t now_us) override { (void)b; (void)now_us; }
	void on_epoch(const GnssSolution &s, const WorldState &w, uint64_t epoch_us) override;
};

} // namespace sim
} // namespace vyr
