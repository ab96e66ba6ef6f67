/*
 * The RC decoders' side of the serial port: line set-up for each protocol (which also restarts
 * its decoder), the DSM port that the scanning driver opens, and the telemetry senders.
 */
#include "crsf.h"
#include "dsm.h"
#include "ghst.h"
#include "sbus.h"

#include <drivers/drv_hrt.h>
#include <vyr/fs.h>
#include <vyr/serial.h>

#include <fcntl.h>

namespace
{

// The port held by dsm_init(), or -1 while none is open; dsm_deinit() closes it.
int dsm_fd = -1;

// Raw 8-bit line at baud with the given framing.
int configure(int fd, uint32_t baud, bool even_parity, bool two_stop_bits)
{
	if (fd < 0) {
		return -1;
	}

	// Starts from the port's present settings, so whatever is not changed below stays as it was.
	termios t{};

	if (vyr_tcgetattr(fd, &t) != 0) {
		return -1;
	}

	// Binary frames must arrive unaltered: left on, these flags would translate carriage returns,
	// strip the eighth bit or swallow XON and XOFF bytes.
	t.c_iflag &= ~(IGNBRK | BRKINT | ICRNL | INLCR | PARMRK | INPCK | ISTRIP | IXON);
	t.c_oflag &= ~OPOST;
	t.c_lflag &= ~(ECHO | ECHONL | ICANON | IEXTEN | ISIG);
	// The size, parity, stop bit and flow control bits are cleared first, because the port may
	// still carry another protocol's framing; setting CS8 or PARENB alone would not undo it.
	t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
	t.c_cflag |= CS8 | CREAD | CLOCAL;

	// PARODD was cleared above, so PARENB alone means even parity.
	if (even_parity) {
		t.c_cflag |= PARENB;
	}

	if (two_stop_bits) {
		t.c_cflag |= CSTOPB;
	}

	// The settings reach the port only in the last call, so a refused speed leaves the line as it
	// was.
	if (vyr_cfsetispeed(&t, baud) != 0 || vyr_cfsetospeed(&t, baud) != 0 || vyr_tcsetattr(fd, TCSANOW, &t) != 0) {
		return -1;
	}

	return 0;
}

// A short write counts as a failure just like an error, and the rest of the frame is not retried,
// so a caller sees false for anything but a whole frame.
bool write_frame(int fd, const uint8_t *frame, size_t length)
{
	return vyr_write(fd, frame, length) == static_cast<ssize_t>(length);
}

} // namespace

int sbus_config(int fd, bool singlewire)
{
	if (configure(fd, 100000, true, true) != 0) {
		return -1;
	}

	// Single wire is a driver setting outside termios, hence the separate ioctl. If it fails, the
	// new framing is already in force but the decoder has not been restarted.
	if (singlewire && vyr_ioctl(fd, TIOCSSINGLEWIRE, SER_SINGLEWIRE_ENABLED) != 0) {
		return -1;
	}

	// Bytes collected under the old settings must not be joined to new ones, so the decoder
	// restarts, but only once the line is ready.
	sbus_decoder().reset(hrt_absolute_time());
	return 0;
}

int dsm_config(int fd)
{
	if (configure(fd, 115200, false, false) != 0) {
		return -1;
	}

	dsm_decoder().restart(hrt_absolute_time());
	return 0;
}

// Opens the port on the first call and reuses it afterwards: while it is open, device is not
// looked at, and the same descriptor is returned after the protocol state and line have been set
// up again. Returns -1 if opening or configuring fails.
int dsm_init(const char *device)
{
	if (dsm_fd < 0) {
		const int fd = vyr_open(device, O_RDWR | O_NONBLOCK);

		if (fd < 0) {
			return -1;
		}

		dsm_fd = fd;
	}

	dsm_proto_init();

	// On failure the port is closed and forgotten, so the next call opens it afresh.
	if (dsm_config(dsm_fd) != 0) {
		dsm_deinit();
		return -1;
	}

	return dsm_fd;
}

// May be called with no port open, as after a failed dsm_init(). Any copy of the descriptor that
// dsm_init() returned is invalid afterwards.
void dsm_deinit()
{
	if (dsm_fd >= 0) {
		vyr_close(dsm_fd);
	}

	dsm_fd = -1;
}

int crsf_config(int fd)
{
	if (configure(fd, 420000, false, false) != 0) {
		return -1;
	}

	crsf_decoder().reset();
	return 0;
}

int ghst_config(int fd)
{
	if (configure(fd, 420000, false, false) != 0) {
		return -1;
	}

	ghst_decoder().reset();
	return 0;
}

bool crsf_send_telemetry_battery(int fd, uint16_t voltage, uint16_t current, uint32_t fuel, uint8_t remaining)
{
	uint8_t frame[CRSF_FRAME_SIZE_MAX];
	// The frame builder runs while the arguments are evaluated, so the buffer is filled and its
	// length known before write_frame() starts. The other senders work the same way.
	return write_frame(fd, frame, crsf_frame_battery(frame, voltage, current, fuel, remaining));
}

bool crsf_send_telemetry_gps(int fd, int32_t latitude, int32_t longitude, uint16_t groundspeed, uint16_t gps_heading,
			     uint16_t altitude, uint8_t num_satellites)
{
	uint8_t frame[CRSF_FRAME_SIZE_MAX];
	return write_frame(fd, frame, crsf_frame_gps(frame, latitude, longitude, groundspeed, gps_heading, altitude,
			   num_satellites));
}

bool crsf_send_telemetry_attitude(int fd, int16_t pitch, int16_t roll, int16_t yaw)
{
	uint8_t frame[CRSF_FRAME_SIZE_MAX];
	return write_frame(fd, frame, crsf_frame_attitude(frame, pitch, roll, yaw));
}

bool crsf_send_telemetry_flight_mode(int fd, const char *flight_mode)
{
	uint8_t frame[CRSF_FRAME_SIZE_MAX];
	return write_frame(fd, frame, crsf_frame_flight_mode(frame, flight_mode));
}

bool ghst_send_telemetry_battery_status(int fd, uint16_t voltage_in_10mV, uint16_t current_in_10mA,
					uint16_t fuel_in_10mAh)
{
	uint8_t frame[GHST_TELEMETRY_FRAME_SIZE];
	return write_frame(fd, frame, ghst_frame_battery_status(frame, voltage_in_10mV, current_in_10mA, fuel_in_10mAh));
}

bool ghst_send_telemetry_gps1_status(int fd, int32_t latitude, int32_t longitude, uint16_t altitude)
{
	uint8_t frame[GHST_TELEMETRY_FRAME_SIZE];
	return write_frame(fd, frame, ghst_frame_gps1_status(frame, latitude, longitude, altitude));
}

bool ghst_send_telemetry_gps2_status(int fd, uint16_t ground_speed, uint16_t ground_course, uint8_t numSats,
				     uint16_t home_dist, uint16_t home_dir, uint8_t flags)
{
	uint8_t frame[GHST_TELEMETRY_FRAME_SIZE];
	return write_frame(fd, frame, ghst_frame_gps2_status(frame, ground_speed, ground_course, numSats, home_dist,
			   home_dir, flags));
}
