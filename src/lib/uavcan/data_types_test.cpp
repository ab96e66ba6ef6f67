/*
 * The generated data types carry the protocol's identity of every type: kind, default id, data
 * type signature and maximum payload length. The expected values are the protocol's published
 * ones, written here independently of the definitions the generator reads.
 */
#include <lib/uavcan/data_type_registry.hpp>

#include <dronecan_test_support.hpp>

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace uavcan;

namespace
{

// Names for the service column, so that a table row reads as a message or a service instead of a
// bare false or true.
constexpr bool Msg = false;
constexpr bool Srv = true;

// One row of the table below. A service has one id and one signature for the whole type, but a
// maximum length for each of its two halves.
struct Expected {
	const char *name;
	bool service;
	int id; // -1: no default id (nested only)
	uint64_t signature;
	// Counts the length prefix of a tail array, although a top-level payload omits it:
	// ArrayCommand holds 15 commands of 4 bytes, which encode to 60 bytes, yet its row says 61.
	unsigned max_bytes;          // message, or service request
	// Written as 0 for messages, where it is not compared.
	unsigned max_response_bytes; // services
};

// The order of the rows does not matter, but names must be unique, since they become map keys. Ids
// need to be unique only within a kind: message 1 is Allocation and service 1 is GetNodeInfo.
const Expected expected_types[] = {
	{"ardupilot.equipment.power.BatteryInfoAux", Msg, 20004, 0x7d7f49fc75484882ULL, 528, 0},
	{"ardupilot.gnss.MovingBaselineData", Msg, 20005, 0x09f323748c32133aULL, 302, 0},
	{"ardupilot.gnss.RelPosHeading", Msg, 20006, 0xa1727af295f94478ULL, 20, 0},
	{"ardupilot.indication.Button", Msg, 20001, 0x0645a46efba7466eULL, 2, 0},
	{"ardupilot.indication.SafetyState", Msg, 20000, 0xe965701a95a1a6a1ULL, 1, 0},
	{"com.hex.equipment.flow.Measurement", Msg, 20200, 0x6a908866bcb49c18ULL, 21, 0},
	{"cuav.equipment.power.CBAT", Msg, 20300, 0xb4dace3a38e09a74ULL, 124, 0},
	{"dronecan.remoteid.ArmStatus", Msg, 20035, 0xfedf72ccf06f3bddULL, 52, 0},
	{"dronecan.remoteid.BasicID", Msg, 20030, 0x5b1c624a8e4fc533ULL, 44, 0},
	{"dronecan.remoteid.Location", Msg, 20031, 0xeaa3a2c5bcb14caaULL, 58, 0},
	{"dronecan.remoteid.OperatorID", Msg, 20034, 0x581e7fc7f03af935ULL, 43, 0},
	{"dronecan.remoteid.SelfID", Msg, 20032, 0x59be81dc4c06a185ULL, 46, 0},
	{"dronecan.remoteid.System", Msg, 20033, 0x9ac872f49bf32437ULL, 53, 0},
	{"dronecan.sensors.hygrometer.Hygrometer", Msg, 1032, 0xceb308892bf163e8ULL, 5, 0},
	{"uavcan.CoarseOrientation", Msg, -1, 0x271ba10b0dac9e52ULL, 2, 0},
	{"uavcan.Timestamp", Msg, -1, 0x05bd0b5c81087e0dULL, 7, 0},
	{"uavcan.equipment.actuator.ArrayCommand", Msg, 1010, 0xd8a7486238ec3af3ULL, 61, 0},
	{"uavcan.equipment.actuator.Command", Msg, -1, 0x8d9a6a920c1d616cULL, 4, 0},
	{"uavcan.equipment.ahrs.MagneticFieldStrength", Msg, 1001, 0xe2a7d4a9460bc2f2ULL, 25, 0},
	{"uavcan.equipment.ahrs.MagneticFieldStrength2", Msg, 1002, 0xb6ac0c442430297eULL, 26, 0},
	{"uavcan.equipment.ahrs.RawIMU", Msg, 1003, 0x8280632c40e574b5ULL, 120, 0},
	{"uavcan.equipment.air_data.IndicatedAirspeed", Msg, 1021, 0x0a1892d72ab8945fULL, 4, 0},
	{"uavcan.equipment.air_data.RawAirData", Msg, 1027, 0xc77df38ba122f5daULL, 50, 0},
	{"uavcan.equipment.air_data.StaticPressure", Msg, 1028, 0xcdc7c43412bdc89aULL, 6, 0},
	{"uavcan.equipment.air_data.StaticTemperature", Msg, 1029, 0x49272a6477d96271ULL, 4, 0},
	{"uavcan.equipment.air_data.TrueAirspeed", Msg, 1020, 0x306f69e0a591afaaULL, 4, 0},
	{"uavcan.equipment.esc.RawCommand", Msg, 1030, 0x217f5c87d7ec951dULL, 36, 0},
	{"uavcan.equipment.esc.Status", Msg, 1034, 0xa9af28aea2fbb254ULL, 14, 0},
	{"uavcan.equipment.gnss.Auxiliary", Msg, 1061, 0x9be8bdc4c3dbbfd2ULL, 16, 0},
	{"uavcan.equipment.gnss.ECEFPositionVelocity", Msg, -1, 0x24a5da4abee3a248ULL, 99, 0},
	{"uavcan.equipment.gnss.Fix", Msg, 1060, 0x54c1572b9e07f297ULL, 79, 0},
	{"uavcan.equipment.gnss.Fix2", Msg, 1063, 0xca41e7000f37435fULL, 222, 0},
	{"uavcan.equipment.gnss.RTCMStream", Msg, 1062, 0x1f56030ecb171501ULL, 130, 0},
	{"uavcan.equipment.hardpoint.Command", Msg, 1070, 0xa1a036268b0c3455ULL, 3, 0},
	{"uavcan.equipment.ice.FuelTankStatus", Msg, 1129, 0x286b4a387ba84bc4ULL, 13, 0},
	{"uavcan.equipment.ice.reciprocating.CylinderStatus", Msg, -1, 0xd68ac83a89d5b36bULL, 10, 0},
	{"uavcan.equipment.ice.reciprocating.Status", Msg, 1120, 0xd38aa3ee75537ec6ULL, 196, 0},
	{"uavcan.equipment.indication.BeepCommand", Msg, 1080, 0xbe9ea9fec2b15d52ULL, 4, 0},
	{"uavcan.equipment.indication.LightsCommand", Msg, 1081, 0x2031d93c8bdd1ec4ULL, 61, 0},
	{"uavcan.equipment.indication.RGB565", Msg, -1, 0x58a7cef41951ec34ULL, 2, 0},
	{"uavcan.equipment.indication.SingleLightCommand", Msg, -1, 0xe894b8b589807007ULL, 3, 0},
	{"uavcan.equipment.power.BatteryInfo", Msg, 1092, 0x249c26548a711966ULL, 55, 0},
	{"uavcan.equipment.range_sensor.Measurement", Msg, 1050, 0x68fffe70fc771952ULL, 15, 0},
	{"uavcan.equipment.safety.ArmingStatus", Msg, 1100, 0x8700f375556a8003ULL, 1, 0},
	{"uavcan.protocol.CANIfaceStats", Msg, -1, 0x13b106f0c44ca350ULL, 18, 0},
	{"uavcan.protocol.DataTypeKind", Msg, -1, 0x9420a73e008e5930ULL, 1, 0},
	{"uavcan.protocol.GetDataTypeInfo", Srv, 2, 0x1b283338a7bed2d8ULL, 84, 93},
	{"uavcan.protocol.GetNodeInfo", Srv, 1, 0xee468a8121c46a9eULL, 0, 377},
	{"uavcan.protocol.GetTransportStats", Srv, 4, 0xbe6f76a7ec312b04ULL, 0, 73},
	{"uavcan.protocol.GlobalTimeSync", Msg, 4, 0x20271116a793c2dbULL, 7, 0},
	{"uavcan.protocol.HardwareVersion", Msg, -1, 0x0ad5c4c933f4a0c4ULL, 274, 0},
	{"uavcan.protocol.NodeStatus", Msg, 341, 0x0f0868d0c1a7c6f1ULL, 7, 0},
	{"uavcan.protocol.RestartNode", Srv, 5, 0x569e05394a3017f0ULL, 5, 1},
	{"uavcan.protocol.SoftwareVersion", Msg, -1, 0xdd46fd376527fea1ULL, 15, 0},
	{"uavcan.protocol.debug.LogLevel", Msg, -1, 0x711bf141af572346ULL, 1, 0},
	{"uavcan.protocol.debug.LogMessage", Msg, 16383, 0xd654a48e0c049d75ULL, 123, 0},
	{"uavcan.protocol.dynamic_node_id.Allocation", Msg, 1, 0x0b2a812620a11d40ULL, 18, 0},
	{"uavcan.protocol.file.BeginFirmwareUpdate", Srv, 40, 0xb7d725df72724126ULL, 202, 129},
	{"uavcan.protocol.file.EntryType", Msg, -1, 0x6924572fbb2086e5ULL, 1, 0},
	{"uavcan.protocol.file.Error", Msg, -1, 0xa83071ffea4fae15ULL, 2, 0},
	{"uavcan.protocol.file.GetInfo", Srv, 45, 0x5004891ee8a27531ULL, 201, 8},
	{"uavcan.protocol.file.Path", Msg, -1, 0x12aefc50878a43e2ULL, 201, 0},
	{"uavcan.protocol.file.Read", Srv, 48, 0x8dcdca939f33f678ULL, 206, 260},
	{"uavcan.protocol.param.Empty", Msg, -1, 0x6c4d0e8ef37361dfULL, 0, 0},
	{"uavcan.protocol.param.ExecuteOpcode", Srv, 10, 0x3b131ac5eb69d2cdULL, 7, 7},
	{"uavcan.protocol.param.GetSet", Srv, 11, 0xa7b622f939d1a4d5ULL, 224, 371},
	{"uavcan.protocol.param.NumericValue", Msg, -1, 0x0da6d6fea22e3587ULL, 9, 0},
	{"uavcan.protocol.param.Value", Msg, -1, 0x29f14bf484727267ULL, 130, 0},
};

// Checks each visited type against its row and then removes the row. What is left in the map
// afterwards has no generated type, and a type visited twice fails on its second lookup.
struct IdentityVisitor {
	std::map<std::string, const Expected *> rows;
	unsigned visited{0};

	template<typename T>
	void visit()
	{
		SCOPED_TRACE(T::FullName);
		// Counted before the lookup, so a type without a row still shows in the total.
		visited++;
		const auto it = rows.find(T::FullName);
		// Has to be an ASSERT, because the iterator is dereferenced next. It ends this call of
		// visit() only.
		ASSERT_NE(it, rows.end());
		const Expected &e = *it->second;
		EXPECT_EQ(T::DataTypeSignature, e.signature);
		EXPECT_EQ(T::HasDefaultDataTypeID, e.id >= 0);
		// A type without a default id must report 0 here. HasDefaultDataTypeID is what tells this
		// apart from a real id 0.
		EXPECT_EQ(int(T::DefaultDataTypeID), e.id >= 0 ? e.id : 0);

		// The branch that does not apply is discarded at compile time, so a message type need not
		// have the Request and Response members that the other branch names.
		if constexpr (T::Kind == DataTypeKind::Message) {
			EXPECT_FALSE(e.service);
			EXPECT_EQ(T::MaxByteLen, e.max_bytes);

		} else {
			EXPECT_TRUE(e.service);
			EXPECT_EQ(T::Request::MaxByteLen, e.max_bytes);
			EXPECT_EQ(T::Response::MaxByteLen, e.max_response_bytes);
		}

		rows.erase(it);
	}
};

TEST(DroneCanDataTypes, EveryTypeHasTheProtocolsIdSignatureAndMaximumLength)
{
	IdentityVisitor visitor;

	for (const Expected &e : expected_types) {
		// The map holds pointers into the static table, so erasing a row during the visit leaves
		// the table intact for the other tests.
		visitor.rows[e.name] = &e;
	}

	dronecan_test::forEachDataType(visitor);
	// Also catches a name listed twice in the table: the second row would replace the first in the
	// map, leaving fewer types to match than there are rows.
	EXPECT_EQ(visitor.visited, sizeof(expected_types) / sizeof(expected_types[0]));

	// ADD_FAILURE does not stop the loop, so one run names all the missing types.
	for (const auto &left : visitor.rows) {
		ADD_FAILURE() << "no generated type " << left.first;
	}
}

TEST(DroneCanDataTypes, RegistrationAddsEveryTypeWithADefaultIdOnce)
{
	// A local registry instead of instance(): the freeze() below cannot be undone and would carry
	// over to other users of the shared one.
	DataTypeRegistry registry;
	ASSERT_EQ(registerGeneratedDataTypes(registry), 0);
	unsigned with_id = 0;

	for (const Expected &e : expected_types) {
		if (e.id < 0) {
			// Types that exist only nested must stay out of the registry; registerType() rejects
			// them at compile time.
			EXPECT_EQ(registry.find(e.name), nullptr) << e.name;
			continue;
		}

		with_id++;
		const DataTypeDescriptor *d = registry.find(e.name);
		ASSERT_NE(d, nullptr) << e.name;
		EXPECT_EQ(d->id, e.id);
		EXPECT_EQ(d->signature, e.signature);
		EXPECT_EQ(d->kind, e.service ? DataTypeKind::Service : DataTypeKind::Message);
		// Compares addresses, not contents: both searches must reach the same entry, which is also
		// how add() recognises a repeat.
		EXPECT_EQ(registry.find(d->kind, d->id), d);
	}

	// The loop proves that no expected entry is missing; the equal count proves that there are no
	// additional ones.
	EXPECT_EQ(registry.count(), with_id);

	// Registering again is harmless, also once frozen.
	registry.freeze();
	// Succeeds only while each repeated descriptor matches its entry in name, kind, id and
	// signature; a difference in one of them would give -ErrRegistryFrozen.
	EXPECT_EQ(registerGeneratedDataTypes(registry), 0);
	EXPECT_EQ(registry.count(), with_id);
}

// Goes through the refusals of add() in turn: conflicts and invalid descriptors on an open
// registry, then a late addition to a frozen one, then one entry too many.
TEST(DroneCanDataTypes, RegistryRefusesConflictsAndLateRegistrations)
{
	DataTypeRegistry registry;
	const DataTypeDescriptor status{"uavcan.protocol.NodeStatus", DataTypeKind::Message, 341, 0x0f0868d0c1a7c6f1ULL};
	ASSERT_EQ(registry.add(status), 0);

	struct Row {
		const char *name;
		DataTypeDescriptor d;
		int result;
	};

	// The rows share one registry and run in order. A refused row leaves no trace, so the name
	// x.Service, refused with id 256, is still free for the last row, the only one that adds an
	// entry.
	const Row rows[] = {
		{"same name, other id", {"uavcan.protocol.NodeStatus", DataTypeKind::Message, 342, 0x0f0868d0c1a7c6f1ULL}, -ErrConflict},
		{"same id, other name", {"x.Other", DataTypeKind::Message, 341, 1}, -ErrConflict},
		{"same name, other signature", {"uavcan.protocol.NodeStatus", DataTypeKind::Message, 341, 2}, -ErrConflict},
		{"service id above 255", {"x.Service", DataTypeKind::Service, 256, 1}, -ErrInvalidParam},
		{"no name", {nullptr, DataTypeKind::Message, 5, 1}, -ErrInvalidParam},
		{"same id as a message but a service", {"x.Service", DataTypeKind::Service, 341 & 0xFF, 1}, 0},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		EXPECT_EQ(registry.add(row.d), row.result);
	}

	registry.freeze();
	// Name and id are both new and valid, so the frozen flag alone can cause the refusal.
	EXPECT_EQ(registry.add({"x.Late", DataTypeKind::Message, 9, 1}), -ErrRegistryFrozen);
	// The exact repeat is still accepted after the freeze.
	EXPECT_EQ(registry.add(status), 0);

	// Needs a registry of its own, since the first one is frozen and would report that before its
	// capacity is looked at.
	DataTypeRegistry full;
	// The registry keeps pointers to these names, so each entry needs its own buffer. With one
	// reused buffer, all entries would show the latest name and the second add() would end in
	// -ErrConflict. The longest name, x.T128, takes 7 of the 16 bytes with its terminator.
	static char names[DataTypeRegistry::Capacity + 1][16];

	// Runs to Capacity inclusive: i = 0 to 127 fill the 128 entries, and i = 128 is the one that
	// must be refused.
	for (unsigned i = 0; i <= DataTypeRegistry::Capacity; i++) {
		snprintf(names[i], sizeof(names[i]), "x.T%u", i);
		// Using i for the name and the id keeps both unique, so no conflict is reported ahead of
		// the capacity check.
		EXPECT_EQ(full.add({names[i], DataTypeKind::Message, uint16_t(i), i}), i < DataTypeRegistry::Capacity ? 0 : -ErrRegistryFull);
	}
}

} // namespace
