/*
 * The quantities the host board's converters measure (see the header).
 */
#include "adc_inputs_model.hpp"

#include <sim/world.hpp>
#include <vyr/adc.h>
#include <vyr/adc_model.h>

#include <errno.h>
#include <math.h>

namespace vyr
{
namespace sim
{
namespace
{

constexpr unsigned kBatteryVoltageChannel = 10;
constexpr unsigned kBatteryCurrentChannel = 11;
constexpr float kTemperatureSensorAt30_v = 0.62f;
constexpr float kTemperatureSensorSlope_v_per_degc = 0.002f;

} // namespace

AdcInputsModel::AdcInputsModel() : ChipModel("adc")
{
}

AdcInputsModel::~AdcInputsModel()
{
	// The converter keeps this object as its callback context, so the source has to go before the
	// object does.
	detach();
}

int AdcInputsModel::attach(int converter)
{
	static constexpr uint32_t bases[] = {VYR_ADC1_BASE, VYR_ADC2_BASE, VYR_ADC3_BASE};

	if (converter < 1 || converter > 3) {
		return -ENODEV;
	}

	if (_base != 0) {
		return -EBUSY;
	}

	const int ret = vyr_adc_model_set_source(bases[converter - 1], &AdcInputsModel::conversion, this);

	// _base is recorded only on success, so a refused attach() leaves detach() with nothing to
	// remove and the other source stays in place.
	if (ret == 0) {
		_base = bases[converter - 1];
	}

	return ret;
}

void AdcInputsModel::detach()
{
	if (_base != 0) {
		vyr_adc_model_set_source(_base, nullptr, nullptr);
		_base = 0;
	}
}

uint16_t AdcInputsModel::raw_of(float volts)
{
	// The negated comparison also catches NaN, which would otherwise reach the integer cast below.
	if (!(volts > 0.f)) {
		return 0;
	}

	// A 25.2 V battery gives 3.0 V at the pin: 3.0 / 3.3 x 65536 rounds to 59578. Exactly 3.3 V
	// gives 65536, which no longer fits 16 bits and is cut to 65535.
	const float raw = roundf(volts / kReference_v * 65536.f);
	return raw >= 65535.f ? 65535 : static_cast<uint16_t>(raw);
}

int32_t AdcInputsModel::conversion(void *context, unsigned channel)
{
	return static_cast<AdcInputsModel *>(context)->convert(channel);
}

float AdcInputsModel::volts(unsigned channel) const
{
	const WorldState w = world().state();

	if (_base == VYR_ADC1_BASE && channel == kBatteryVoltageChannel) {
		return w.battery_v / kBatteryDivider;
	}

	if (_base == VYR_ADC1_BASE && channel == kBatteryCurrentChannel) {
		return w.battery_a / kCurrentAmpsPerVolt;
	}

	if (_base == VYR_ADC3_BASE && channel == VYR_ADC3_TEMPERATURE_CHANNEL) {
		// At 50 degC this is 0.62 + 0.002 x 20 = 0.66 V, read as 13107 counts.
		return kTemperatureSensorAt30_v + kTemperatureSensorSlope_v_per_degc * (w.temperature_degc - 30.f);
	}

	return 0.f;
}

int32_t AdcInputsModel::convert(unsigned channel)
{
	if (channel >= sizeof(_last) / sizeof(_last[0])) {
		return 0;
	}

	switch (fault()) {
	case ChipFault::stop:
	case ChipFault::nack:
		return -1;

	case ChipFault::stale:
		return _last[channel];

	case ChipFault::garbage:
		_garbage_state = _garbage_state * 1664525u + 1013904223u;
		// The upper half of the state lies in 0-65535, so noise is never negative and cannot pass
		// for the -1 of a stopped converter. _last is left alone, so a later stale fault still
		// repeats a real measurement.
		return static_cast<int32_t>(_garbage_state >> 16);

	default:
		break;
	}

	_last[channel] = raw_of(volts(channel));
	return _last[channel];
}

} // namespace sim
} // namespace vyr
