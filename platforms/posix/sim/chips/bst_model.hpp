/*
 * Model of a BST telemetry device on I2C (address 0x76): it records every packet written to it
 * and answers a device-information request (type 0x0A) with its reply (type 0x05: hardware id,
 * firmware id, name, CRC-8/DVB-S2), read in the same or a later transaction. Until a request came
 * it reads zeros.
 *
 * Test handles: the packets received, and two faults of the reply: a length byte set by the test
 * (the CRC stays that of the true reply) and a wrong CRC.
 */
#pragma once

#include <vyr/bus_model.h>

#include <stdint.h>

#include <vector>

namespace vyr
{
namespace sim
{

class BstModel : public I2CDeviceModel
{
public:
	static constexpr uint8_t kAddress = 0x76;

	BstModel();

	/* Every packet written so far, oldest first (takes the lock). */
	std::vector<std::vector<uint8_t>> packets() const;
	void clear_packets();

	/* The reply's length byte (0: the true length). */
	void set_reply_length(uint8_t length);
	/* Whether the reply's CRC is wrong. */
	void set_bad_crc(bool bad);

	int i2c_write(const uint8_t *data, size_t len) override;
	int i2c_read(uint8_t *data, size_t len) override;

private:
	std::vector<std::vector<uint8_t>> _packets;
	uint8_t _reply[42] {};
	bool _requested{false};
	uint8_t _reply_length{0};
	bool _bad_crc{false};
};

} // namespace sim
} // namespace vyr
