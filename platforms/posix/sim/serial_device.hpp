/*
 * Devices on the board's serial ports (GNSS receivers): a model that hears and sends bytes at
 * its own baud rate, and its attachment to a port.
 *
 * A SerialDeviceModel is driven with the time given to it, so a test can run it in its own
 * thread on the test clock: receive() hands it what the port sent (at the device's rate),
 * transmit() takes what it has sent up to now, next_transmit_us() says when it will have more.
 * baud() is the rate it sends and listens at; a model that changes its rate after a reply ends a
 * transmit() at that point, so each transmit() is at one rate (ask baud() before the call).
 *
 * serial_device_attach() plugs a model into a port of the board (/dev/ttyS0), inside the process:
 * the model hears what the port writes at the time of the write, and what it sends enters the
 * port at the time next_transmit_us() gave, fired by a model pump (vyr/model_pump.h): on the
 * lockstep clock by its advances, so the bytes arrive at the same times in every run whatever
 * the host does; on the host's clock by the pump's thread. The port is wired to the device's rate:
 * what the port writes at another rate is lost, and while the port's receive rate differs from
 * the device's, what the device sends arrives as noise. Calls into the model hold the bus-model
 * lock (vyr/bus_model.h), which tests also take to look at a model or change it.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vyr
{
namespace sim
{

class SerialDeviceModel
{
public:
	virtual ~SerialDeviceModel() = default;

	/* The rate the device sends and listens at now. */
	virtual uint32_t baud() const = 0;
	/* Bytes the port sent to the device, which arrived at the device's rate by now_us. */
	virtual void receive(const uint8_t *data, size_t len, uint64_t now_us) = 0;
	/* At most size bytes the device has sent by now_us (0 when nothing is due). */
	virtual size_t transmit(uint8_t *out, size_t size, uint64_t now_us) = 0;
	/* When the device will next have bytes to send (UINT64_MAX: not by itself). */
	virtual uint64_t next_transmit_us() const = 0;
};

/* Plugs model into the serial port at port (a board path such as "/dev/ttyS0"); the model stays
 * the caller's and must outlive the attachment. 0, -ENOENT (no such port), -EEXIST (a device is
 * attached there), -ENOSPC, -ENOMEM, or the host's error opening the far end. */
int serial_device_attach(const char *port, SerialDeviceModel *model);

/* Unplugs the device from port (the thread ends first). 0 or -ENOENT. */
int serial_device_detach(const char *port);

/* Unplugs the device whatever its port (used when a model is deleted). */
void serial_device_detach_model(SerialDeviceModel *model);

/* A model plugged into a port for the attachment's lifetime: declared after the model, it unplugs
 * the model before the model is destroyed (the port's thread must not call into a model that
 * is going). result() is serial_device_attach()'s. */
class SerialAttachment
{
public:
	SerialAttachment(const char *port, SerialDeviceModel *model) : _model(model), _result(serial_device_attach(port, model)) {}
	~SerialAttachment()
	{
		if (_result == 0) {
			serial_device_detach_model(_model);
		}
	}
	SerialAttachment(const SerialAttachment &) = delete;
	SerialAttachment &operator=(const SerialAttachment &) = delete;

	int result() const { return _result; }

private:
	SerialDeviceModel *_model;
	int _result;
};

} // namespace sim
} // namespace vyr
