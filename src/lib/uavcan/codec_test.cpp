/*
 * Encoding and decoding of the generated DroneCAN data types: bit packing, cast modes, half
 * precision, arrays, unions, the tail array optimisation, malformed payloads, and a round trip of
 * every type with random and with the largest values.
 */
#include <lib/uavcan/codec/codec.hpp>

#include "test/random_source.hpp"

#include <dronecan_test_support.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace uavcan;

namespace
{

template<typename T>
std::vector<uint8_t> encode(const T &value)
{
	std::vector<uint8_t> out(T::MaxByteLen + 8);
	const int n = encodePayload(value, out.data(), out.size());
	EXPECT_GE(n, 0);
	out.resize(n < 0 ? 0 : size_t(n));
	return out;
}

std::vector<uint8_t> bytes(std::initializer_list<int> list)
{
	std::vector<uint8_t> out;

	for (int b : list) {
		out.push_back(uint8_t(b));
	}

	return out;
}

TEST(DroneCanCodec, PacksFieldsMostSignificantBitFirstWithLittleEndianBytes)
{
	equipment::esc::RawCommand cmd;
	cmd.cmd.push_back(100);
	cmd.cmd.push_back(-200);
	cmd.cmd.push_back(8191);
	EXPECT_EQ(encode(cmd), bytes({0x64, 0x00, 0xE3, 0xFF, 0xF7, 0xC0}));

	protocol::NodeStatus status;
	status.uptime_sec = 5;
	status.mode = protocol::NodeStatus::MODE_INITIALIZATION;
	EXPECT_EQ(encode(status), bytes({0x05, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00}));

	equipment::ahrs::MagneticFieldStrength2 mag;
	mag.magnetic_field_ga = {0.21F, 0.F, 0.43F};
	EXPECT_EQ(encode(mag), bytes({0x00, 0xB8, 0x32, 0x00, 0x00, 0xE1, 0x36}));
}

TEST(DroneCanCodec, CastModesOfIntegers)
{
	struct Row {
		const char *name;
		int value;
		int expected;
	};

	// esc.RawCommand elements are saturated int14.
	const Row rows[] = {
		{"in range", 1234, 1234},
		{"largest", 8191, 8191},
		{"above the largest", 9000, 8191},
		{"smallest", -8192, -8192},
		{"below the smallest", -9000, -8192},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		equipment::esc::RawCommand in;
		in.cmd.push_back(int16_t(row.value));
		equipment::esc::RawCommand out;
		const std::vector<uint8_t> payload = encode(in);
		ASSERT_EQ(decodePayload(out, payload.data(), payload.size()), 0);
		ASSERT_EQ(out.cmd.size(), 1U);
		EXPECT_EQ(out.cmd[0], row.expected);
	}

	// A saturated uint2 (health) clamps; a truncated uint56 (time stamp) keeps its low bits.
	protocol::NodeStatus status;
	status.health = 7;
	protocol::NodeStatus status_out;
	std::vector<uint8_t> payload = encode(status);
	ASSERT_EQ(decodePayload(status_out, payload.data(), payload.size()), 0);
	EXPECT_EQ(status_out.health, 3);

	Timestamp stamp;
	stamp.usec = (uint64_t(1) << 56) + 5;
	Timestamp stamp_out;
	payload = encode(stamp);
	ASSERT_EQ(decodePayload(stamp_out, payload.data(), payload.size()), 0);
	EXPECT_EQ(stamp_out.usec, 5U);
}

TEST(DroneCanCodec, HalfPrecisionLimitsAndRounding)
{
	const float inf = std::numeric_limits<float>::infinity();

	struct Row {
		const char *name;
		float value;
		uint16_t saturated;
		uint16_t truncated;
	};

	const Row rows[] = {
		{"one", 1.F, 0x3C00, 0x3C00},
		{"0.21 rounds to nearest", 0.21F, 0x32B8, 0x32B8},
		{"largest finite", 65504.F, 0x7BFF, 0x7BFF},
		{"just below the rounding edge", 65519.F, 0x7BFF, 0x7BFF},
		{"rounding edge", 65520.F, 0x7BFF, 0x7C00},
		{"far too large", 1e9F, 0x7BFF, 0x7C00},
		{"far too small", -1e9F, 0xFBFF, 0xFC00},
		{"positive infinity", inf, 0x7C00, 0x7C00},
		{"negative infinity", -inf, 0xFC00, 0xFC00},
		{"negative zero", -0.F, 0x8000, 0x8000},
		{"smallest subnormal", 5.9604645e-8F, 0x0001, 0x0001},
		{"half the smallest subnormal ties to even (zero)", 2.9802322e-8F, 0x0000, 0x0000},
		{"three halves of it round up", 8.940697e-8F, 0x0002, 0x0002},
		{"largest subnormal", 6.0975552e-5F, 0x03FF, 0x03FF},
		{"tie between 1 and the next value goes to even", 1.00048828125F, 0x3C00, 0x3C00},
		{"tie above an odd mantissa goes up", 1.00146484375F, 0x3C02, 0x3C02},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		EXPECT_EQ(floatToHalf(row.value, true), row.saturated);
		EXPECT_EQ(floatToHalf(row.value, false), row.truncated);
	}

	EXPECT_EQ(floatToHalf(std::nanf(""), true) & 0x7C00U, 0x7C00U);
	EXPECT_NE(floatToHalf(std::nanf(""), true) & 0x03FFU, 0U);
	EXPECT_TRUE(std::isnan(halfToFloat(0x7E00)));
	EXPECT_EQ(halfToFloat(0x7C00), inf);
	EXPECT_EQ(halfToFloat(0xFBFF), -65504.F);
	EXPECT_EQ(halfToFloat(0x0001), 5.9604645e-8F);

	// Every finite half comes back from float unchanged.
	for (uint32_t h = 0; h <= 0xFFFF; h++) {
		if ((h & 0x7C00U) != 0x7C00U) {
			ASSERT_EQ(floatToHalf(halfToFloat(uint16_t(h)), true), h) << std::hex << h;
		}
	}

	// Through a saturated float16 field.
	equipment::air_data::StaticPressure p;
	p.static_pressure_variance = 1e6F;
	equipment::air_data::StaticPressure out;
	const std::vector<uint8_t> payload = encode(p);
	ASSERT_EQ(decodePayload(out, payload.data(), payload.size()), 0);
	EXPECT_EQ(out.static_pressure_variance, 65504.F);
}

TEST(DroneCanCodec, DynamicArraysEmptyAndFullWithAndWithoutTheTailOptimisation)
{
	// Tail array: no length prefix at the top level.
	equipment::esc::RawCommand empty;
	EXPECT_EQ(encode(empty).size(), 0U);

	equipment::esc::RawCommand full;

	for (int i = 0; i < 20; i++) {
		full.cmd.push_back(int16_t(i * 100 - 1000));
	}

	EXPECT_FALSE(full.cmd.push_back(1)); // the 21st does not fit
	std::vector<uint8_t> payload = encode(full);
	EXPECT_EQ(payload.size(), size_t((20 * 14 + 7) / 8));
	equipment::esc::RawCommand back;
	ASSERT_EQ(decodePayload(back, payload.data(), payload.size()), 0);
	EXPECT_EQ(back, full);

	// Nested (not last) dynamic arrays keep their prefix: GetSet's request name is the tail, the
	// string inside the Value union is not.
	protocol::param::GetSet::Request req;
	req.index = 3;
	req.value.union_tag = protocol::param::Value::Tag::string_value;
	req.value.string_value.assign("abc");
	req.name.assign("NAME");
	payload = encode(req);
	// 13 bits index + 3 bits tag + 8 bits length + 3 bytes + 4 bytes name (no prefix)
	EXPECT_EQ(payload.size(), size_t(2 + 1 + 3 + 4));
	protocol::param::GetSet::Request req_back;
	ASSERT_EQ(decodePayload(req_back, payload.data(), payload.size()), 0);
	EXPECT_EQ(req_back, req);

	// A tail array of structures: actuator commands.
	equipment::actuator::ArrayCommand cmds;
	EXPECT_EQ(encode(cmds).size(), 0U);

	for (int i = 0; i < 15; i++) {
		equipment::actuator::Command c;
		c.actuator_id = uint8_t(i);
		c.command_value = float(i) * 0.5F;
		cmds.commands.push_back(c);
	}

	payload = encode(cmds);
	EXPECT_EQ(payload.size(), 60U);
	equipment::actuator::ArrayCommand cmds_back;
	ASSERT_EQ(decodePayload(cmds_back, payload.data(), payload.size()), 0);
	EXPECT_EQ(cmds_back, cmds);
}

TEST(DroneCanCodec, UnionOfEachTag)
{
	using protocol::param::Value;

	struct Row {
		Value::Tag tag;
		std::vector<uint8_t> payload; // as a nested structure (with prefixes), 3 tag bits first
	};

	Value v;
	v.integer_value = -2;
	v.real_value = 1.F;
	v.boolean_value = 1;
	v.string_value.assign("hi");

	const Row rows[] = {
		{Value::Tag::empty, bytes({0x00})},
		{Value::Tag::integer_value, bytes({0x3F, 0xDF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xE0})},
		{Value::Tag::real_value, bytes({0x40, 0x00, 0x10, 0x07, 0xE0})},
		{Value::Tag::boolean_value, bytes({0x60, 0x20})},
		{Value::Tag::string_value, bytes({0x80, 0x4D, 0x0D, 0x20})},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(int(row.tag));
		v.union_tag = row.tag;
		uint8_t buf[Value::MaxByteLen] {};
		BitWriter w(buf, sizeof(buf));
		v.encode(w, false);
		ASSERT_FALSE(w.failed());
		EXPECT_EQ(std::vector<uint8_t>(buf, buf + w.byteLength()), row.payload);

		Value back;
		BitReader r(buf, w.byteLength());
		back.decode(r, false);
		ASSERT_FALSE(r.failed());
		EXPECT_TRUE(back.is(row.tag));
		EXPECT_EQ(back, v);
	}

	Value bad;
	bad.union_tag = Value::Tag(5);
	uint8_t buf[Value::MaxByteLen] {};
	EXPECT_EQ(encodePayload(bad, buf, sizeof(buf)), -ErrInvalidParam);
}

TEST(DroneCanCodec, MalformedPayloadsAreRefused)
{
	struct Row {
		const char *name;
		std::vector<uint8_t> payload;
	};

	// param.GetSet request: uint13 index, Value (3-bit tag), uint8[<=92] name as the tail.
	std::vector<uint8_t> too_long_name = bytes({0x00, 0x00});

	for (int i = 0; i < 93; i++) {
		too_long_name.push_back('a');
	}

	const Row getset_rows[] = {
		{"too short for the index", bytes({0x00})},
		{"union tag 5 of 5 members", bytes({0x00, 0x05})},
		{"string length above 128", bytes({0x00, 0x04, 0x81})},
		{"string shorter than its length", bytes({0x00, 0x04, 0x03, 'a'})},
		{"tail name longer than 92", too_long_name},
	};

	for (const Row &row : getset_rows) {
		SCOPED_TRACE(row.name);
		protocol::param::GetSet::Request req;
		EXPECT_EQ(decodePayload(req, row.payload.data(), row.payload.size()), -ErrBadPayload);
	}

	// A whole byte left over after a fixed-size structure.
	protocol::NodeStatus status;
	const std::vector<uint8_t> long_status = bytes({5, 0, 0, 0, 0, 0, 0, 0});
	EXPECT_EQ(decodePayload(status, long_status.data(), long_status.size()), -ErrBadPayload);

	// A tail array of 16-bit values cannot end on an odd byte.
	equipment::ahrs::MagneticFieldStrength2 mag;
	const std::vector<uint8_t> odd = bytes({0, 0, 0, 0, 0, 0, 0, 0x12});
	EXPECT_EQ(decodePayload(mag, odd.data(), odd.size()), -ErrBadPayload);

	// An encoder given too little room fails instead of writing past it.
	protocol::NodeStatus s;
	uint8_t small[6];
	EXPECT_EQ(encodePayload(s, small, sizeof(small)), -ErrInvalidParam);
}

// Every structure: random values survive a round trip, at the top level (tail optimisation) and
// nested; the largest value takes exactly the maximum bit length when nested.
struct RoundTripVisitor {
	dronecan_test::RandomSource rng{12345};
	unsigned visited{0};

	template<typename T>
	void visit()
	{
		SCOPED_TRACE(__PRETTY_FUNCTION__);
		visited++;
		uint8_t buf[T::MaxByteLen + 8];

		for (int i = 0; i < 30; i++) {
			T a;
			dronecan_test::fill(a, rng, i == 0);

			const int n = encodePayload(a, buf, sizeof(buf));
			ASSERT_GE(n, 0);
			ASSERT_LE(size_t(n), size_t(T::MaxByteLen));
			T b;
			ASSERT_EQ(decodePayload(b, buf, size_t(n)), 0);
			ASSERT_TRUE(a == b);

			BitWriter w(buf, sizeof(buf));
			a.encode(w, false);
			ASSERT_FALSE(w.failed());

			if (i == 0) {
				EXPECT_EQ(w.bitLength(), size_t(T::MaxBitLen));
			}

			T c;
			BitReader r(buf, w.byteLength());
			c.decode(r, false);
			ASSERT_FALSE(r.failed());
			ASSERT_TRUE(a == c);
		}
	}
};

TEST(DroneCanCodec, EveryTypeSurvivesARoundTrip)
{
	RoundTripVisitor visitor;
	dronecan_test::forEachStructure(visitor);
	EXPECT_EQ(visitor.visited, 59U + 2 * 9U); // 59 messages, 9 services with two halves each
}

} // namespace
