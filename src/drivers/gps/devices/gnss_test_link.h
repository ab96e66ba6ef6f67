/*
 * Test helper: a GNSS protocol driver's serial port, connected straight to a receiver model of
 * the host world (or to bytes a test scripts), in the test's own thread on the test clock.
 *
 * Reading waits by moving the test clock on to the model's next output (at most to the read's
 * time-out, which is at most 50 ms as in the module), so a driver's time-outs and a model's timing play out exactly and at once. Bytes
 * written at a rate other than the model's are lost; bytes the model sends while the port's rate
 * differs arrive as noise. Pauses of the drivers move the clock too.
 */
#pragma once

#include "gps_helper.h"

#include <sim/serial_device.hpp>
#include <vyr/bus_model.h>
#include <vyr/clock.h>

#include <string.h>

#include <deque>
#include <string>
#include <vector>

namespace gnss_test
{

/* Console lines of the protocol drivers since the last clear. */
inline std::vector<std::string> &log_lines()
{
	static std::vector<std::string> lines;
	return lines;
}

/* The platform of the protocol drivers in a test: the test clock, pauses that move it, and the
 * console lines kept for the test. */
inline void install_test_platform()
{
	GPSPlatform p{};
	p.now_us = [] { return vyr_clock_us(); };
	p.sleep_us = [](uint32_t us) { vyr_test_clock_advance(us); };
	p.log = [](int level, const char *text) { log_lines().push_back(text); };
	gps_platform_install(p);
}

inline bool logged(const std::string &text)
{
	for (const std::string &line : log_lines()) {
		if (line == text) {
			return true;
		}
	}

	return false;
}

class Link
{
public:
	explicit Link(vyr::sim::SerialDeviceModel *model = nullptr) : _model(model) {}

	static int callback(GPSCallbackType type, void *data1, int data2, void *user)
	{
		return static_cast<Link *>(user)->handle(type, data1, data2);
	}

	void *user() { return this; }

	// What the driver did.
	uint32_t port_baud{0};
	std::vector<uint32_t> baud_history;
	std::vector<uint8_t> written;
	std::vector<std::vector<uint8_t>> rtcm_messages;
	std::vector<sensor_gnss_relative_s> relative;
	std::vector<timespec> clock_offers;

	/* From now on only scripted bytes arrive (the model is unplugged); a run of zeros first ends
	 * whatever frame the model's last bytes had begun. */
	void unplug_model()
	{
		_model = nullptr;
		script(std::vector<uint8_t>(2048, 0));
	}

	/* Bytes the next reads return before anything of the model. */
	void script(const std::vector<uint8_t> &bytes) { _script.insert(_script.end(), bytes.begin(), bytes.end()); }
	bool script_empty() const { return _script.empty(); }

	/* Bytes a read returns at most (to split a stream over reads). */
	size_t chunk{150};

private:
	int handle(GPSCallbackType type, void *data1, int data2)
	{
		switch (type) {
		case GPSCallbackType::readDeviceData: {
				int timeout_ms;
				memcpy(&timeout_ms, data1, sizeof(timeout_ms));
				return read(static_cast<uint8_t *>(data1), static_cast<size_t>(data2), timeout_ms);
			}

		case GPSCallbackType::writeDeviceData: {
				const uint8_t *p = static_cast<const uint8_t *>(data1);
				written.insert(written.end(), p, p + data2);

				if (_model != nullptr) {
					vyr::BusModelLock lock;

					if (_model->baud() == port_baud) {
						_model->receive(p, static_cast<size_t>(data2), vyr_clock_us());
					}
				}

				return data2;
			}

		case GPSCallbackType::setBaudrate:
			port_baud = static_cast<uint32_t>(data2);
			baud_history.push_back(port_baud);
			return 0;

		case GPSCallbackType::gotRTCMMessage: {
				const uint8_t *p = static_cast<const uint8_t *>(data1);
				rtcm_messages.emplace_back(p, p + data2);
				return 0;
			}

		case GPSCallbackType::gotRelativePositionMessage:
			if (data2 == static_cast<int>(sizeof(sensor_gnss_relative_s))) {
				relative.push_back(*static_cast<const sensor_gnss_relative_s *>(data1));
			}

			return 0;

		case GPSCallbackType::setClock:
			clock_offers.push_back(*static_cast<const timespec *>(data1));
			return 0;

		default:
			return 0;
		}
	}

	int read(uint8_t *buf, size_t size, int timeout_ms)
	{
		// The module's reads wait at most 50 ms (it serves correction data between them).
		timeout_ms = timeout_ms < 50 ? timeout_ms : 50;
		const uint64_t deadline = vyr_clock_us() + static_cast<uint64_t>(timeout_ms > 0 ? timeout_ms : 0) * 1000;
		size = size < chunk ? size : chunk;

		for (;;) {
			if (!_script.empty()) {
				size_t n = 0;

				while (n < size && !_script.empty()) {
					buf[n++] = _script.front();
					_script.pop_front();
				}

				return static_cast<int>(n);
			}

			uint64_t next = UINT64_MAX;

			if (_model != nullptr) {
				vyr::BusModelLock lock;
				const uint32_t baud = _model->baud();
				const size_t n = _model->transmit(buf, size, vyr_clock_us());

				if (n > 0) {
					if (baud != port_baud) {
						garble(buf, n);
					}

					return static_cast<int>(n);
				}

				next = _model->next_transmit_us();
			}

			const uint64_t now = vyr_clock_us();

			if (next >= deadline) {
				if (deadline > now) {
					vyr_test_clock_advance(deadline - now);
				}

				return 0;
			}

			vyr_test_clock_advance(next > now ? next - now : 1);
		}
	}

	void garble(uint8_t *buf, size_t n)
	{
		for (size_t i = 0; i < n; i++) {
			_noise ^= _noise << 13;
			_noise ^= _noise >> 17;
			_noise ^= _noise << 5;
			buf[i] = static_cast<uint8_t>(_noise >> 24);
		}
	}

	vyr::sim::SerialDeviceModel *_model;
	std::deque<uint8_t> _script;
	uint32_t _noise{0xC0FFEEu};
};

/* A UBX frame: sync, class, id, length, payload, checksum. */
inline std::vector<uint8_t> ubx_frame(uint8_t cls, uint8_t id, const std::vector<uint8_t> &payload)
{
	std::vector<uint8_t> f{0xB5, 0x62, cls, id, static_cast<uint8_t>(payload.size() & 0xFF),
			       static_cast<uint8_t>(payload.size() >> 8)};
	f.insert(f.end(), payload.begin(), payload.end());
	uint8_t a = 0;
	uint8_t b = 0;

	for (size_t i = 2; i < f.size(); i++) {
		a = static_cast<uint8_t>(a + f[i]);
		b = static_cast<uint8_t>(b + a);
	}

	f.push_back(a);
	f.push_back(b);
	return f;
}

/* The receiver set to GPS only, with its defaults and no other system: the configuration most
 * protocol tests start their driver with. */
constexpr GPSHelper::GPSConfig kGpsOnly{GPSHelper::OutputMode::GPS, GPSHelper::RECEIVER_DEFAULTS,
					GPSHelper::ALL_DISABLED, false};

} // namespace gnss_test
