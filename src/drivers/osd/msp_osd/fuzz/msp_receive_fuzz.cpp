/*
 * The MspV1::Receive fuzz target and its seeds (msp_receive_fuzz.h).
 */
#include "msp_receive_fuzz.h"

#include "../MspV1.hpp"

#include <errno.h>
#include <string.h>

unsigned msp_receive_fuzz_frames = 0;

namespace
{

void msp_check(bool condition)
{
	if (!condition) {
		__builtin_trap();
	}
}

// The port: the bytes arrived so far (up to `arrived`), read from `read`.
struct Stream {
	std::vector<uint8_t> bytes;
	size_t arrived{0};
	size_t read{0};
};

Stream stream;

int stream_waiting(int)
{
	return static_cast<int>(stream.arrived - stream.read);
}

int stream_read(int, uint8_t *buffer, size_t size)
{
	const size_t n = size < stream.arrived - stream.read ? size : stream.arrived - stream.read;
	memcpy(buffer, stream.bytes.data() + stream.read, n);
	stream.read += n;
	return static_cast<int>(n);
}

int stream_write(int, const uint8_t *, size_t size)
{
	return static_cast<int>(size);
}

const MspIo kStreamIo{stream_waiting, stream_read, stream_write};

void arrive(const uint8_t *data, size_t size)
{
	stream.bytes.insert(stream.bytes.end(), data, data + size);
	stream.arrived = stream.bytes.size();
}

// Receives until no complete frame waits; the payloads of frames with the wanted id.
std::vector<std::vector<uint8_t>> drain(MspV1 &msp, uint8_t wanted_id)
{
	std::vector<std::vector<uint8_t>> frames;
	uint8_t payload[MspV1::kReceiveBuffer];

	// Every call but the last takes at least one byte: the loop cannot outrun the input.
	for (size_t calls = 0; calls <= stream.bytes.size() + 1; calls++) {
		const size_t before = stream.read;
		uint8_t id = 0;
		const int r = msp.Receive(payload, &id);

		if (r == -EAGAIN) {
			return frames;
		}

		msp_check(stream.read > before);
		msp_check(r >= 0 || r == -EINVAL || r == -ENODATA);

		if (r >= 0) {
			// The frame is there in the input, whole, ending where the read stopped.
			const size_t size = static_cast<size_t>(r);
			msp_check(size <= MspV1::kMaxPayload && stream.read >= size + 6);
			const uint8_t *f = stream.bytes.data() + stream.read - size - 6;
			msp_check(f[0] == '$' && f[1] == 'M' && f[2] == '<' && f[3] == size && f[4] == id);
			uint8_t sum = static_cast<uint8_t>(size) ^ id;

			for (size_t i = 0; i < size; i++) {
				msp_check(payload[i] == f[5 + i]);
				sum ^= payload[i];
			}

			msp_check(sum == f[5 + size]);
			msp_receive_fuzz_frames++;

			if (id == wanted_id) {
				frames.emplace_back(payload, payload + size);
			}
		}
	}

	msp_check(false);
	return frames;
}

} // namespace

std::vector<uint8_t> msp_frame(uint8_t message_id, const std::vector<uint8_t> &payload, uint8_t direction)
{
	std::vector<uint8_t> f{'$', 'M', direction, static_cast<uint8_t>(payload.size()), message_id};
	uint8_t sum = static_cast<uint8_t>(payload.size()) ^ message_id;

	for (uint8_t b : payload) {
		f.push_back(b);
		sum ^= b;
	}

	f.push_back(sum);
	return f;
}

int msp_receive_fuzz(const uint8_t *data, size_t size)
{
	stream = Stream{};
	MspV1 msp(3, kStreamIo);
	size_t at = 0;

	while (at < size) {
		const size_t n = data[at] < size - at - 1 ? data[at] : size - at - 1;
		arrive(data + at + 1, n);
		at += 1 + n;
		drain(msp, 0);
	}

	// Whatever the input left (a header waiting for up to 256 bytes of payload, a frame begun),
	// a good frame sent over and over comes through: its bytes hold no '$', so once the leftovers
	// are used up the scan lands on its start.
	const std::vector<uint8_t> good = msp_frame(89, {0x10, 0x20, 0x30, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x05, 0x00});
	bool found = false;

	for (int i = 0; i < 16 && !found; i++) {
		arrive(good.data(), good.size());
		found = !drain(msp, 89).empty();
	}

	msp_check(found);
	return 0;
}

std::vector<std::vector<uint8_t>> msp_receive_fuzz_seeds()
{
	// One piece per element: a length byte and the bytes.
	const auto pieces = [](const std::vector<std::vector<uint8_t>> &parts) {
		std::vector<uint8_t> input;

		for (const std::vector<uint8_t> &p : parts) {
			input.push_back(static_cast<uint8_t>(p.size()));
			input.insert(input.end(), p.begin(), p.end());
		}

		return input;
	};

	const std::vector<uint8_t> config = msp_frame(89, {0x10, 0x20, 0x30, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x05, 0x00});
	const std::vector<uint8_t> band = msp_frame(227, {2, 8, 'R', 'A', 'C', 'E', 'B', 'A', 'N', 'D', 'R', 0, 8,
						       0x62, 0x16, 0x76, 0x16, 0x8a, 0x16, 0x9e, 0x16, 0xb2, 0x16, 0xc6, 0x16, 0xda, 0x16, 0xee, 0x16});
	const std::vector<uint8_t> power = msp_frame(228, {1, 25, 0, 3, '2', '5', ' '});
	std::vector<uint8_t> bad_sum = config;
	bad_sum.back() ^= 0x5A;
	const std::vector<uint8_t> reply = msp_frame(88, {5, 2, 3, 0, 0, 0, 0, 0, 0}, '>');

	std::vector<uint8_t> both = config;
	both.insert(both.end(), band.begin(), band.end());

	return {
		pieces({config}),
		pieces({band, power}),
		pieces({std::vector<uint8_t>(config.begin(), config.begin() + 7), std::vector<uint8_t>(config.begin() + 7, config.end())}),
		pieces({{'$', '$', 'M'}, config}),
		pieces({bad_sum, power}),
		pieces({reply, config}),
		pieces({{0x00, 0x24, 0x4d, 0x3c, 0xff}, both}),
		pieces({{0x01, 0x02, 0x03, 0x04}, both, {0x24}}),
	};
}
