/*
 * The host board's chips and the factory that makes their models.
 */
#include "population.hpp"

#include "can_bus_chip.hpp"
#include "chip_model.hpp"
#include "world.hpp"
#include "world_motion.hpp"
#include "chips/adc_inputs_model.hpp"
#include "chips/bmi270_model.hpp"
#include "chips/bmp388_model.hpp"
#include "chips/bmp581_model.hpp"
#include "chips/icm20948_model.hpp"
#include "chips/ist8310_model.hpp"
#include "chips/lw20_model.hpp"
#include "chips/ublox_model.hpp"
#include "serial_device.hpp"
#include "vehicle_choice.hpp"
#include "chips/ms4525do_model.hpp"
#include "chips/ms5525dso_model.hpp"
#include "chips/sdp3x_model.hpp"
#include "chips/serial_range_models.hpp"

#include <vyr/gpio.h>
#include <vyr/tim_model.h>

#include <errno.h>
#include <new>
#include <stdio.h>
#include <string.h>

namespace vyr
{
namespace sim
{
namespace
{

constexpr uint32_t kPinE2 = VYR_GPIO_PORTE | VYR_GPIO_PIN(2);
constexpr uint32_t kPinE11 = VYR_GPIO_PORTE | VYR_GPIO_PIN(11);
// The USB supply sense input (VBUS), high while a computer's cable is in.
constexpr uint32_t kPinVbus = VYR_GPIO_PORTA | VYR_GPIO_PIN(9);
constexpr uint32_t kPinC13 = VYR_GPIO_PORTC | VYR_GPIO_PIN(13);
// The power module's lines, active low: power present (A) and brick valid.
constexpr uint32_t kPinPowerInA = VYR_GPIO_PORTC | VYR_GPIO_PIN(5);
constexpr uint32_t kPinBrickValid = VYR_GPIO_PORTB | VYR_GPIO_PIN(10);
constexpr float kBrickMinimum_v = 6.f;

// One model made for a row: the chip model, the bus device it is, and a second device that
// answers at another address of the same I2C bus (a chip's auxiliary bus passed through).
struct Made {
	ChipModel *chip;
	SPIDeviceModel *spi;
	I2CDeviceModel *i2c;
	I2CDeviceModel *extra{nullptr};
	uint8_t extra_address{0};
	SerialDeviceModel *serial{nullptr};
	AdcInputsModel *analog{nullptr};
};

template<class M>
Made make_spi()
{
	M *m = new (std::nothrow) M();
	return Made{m, m, nullptr};
}

template<class M>
Made make_i2c()
{
	M *m = new (std::nothrow) M();
	return Made{m, nullptr, m};
}

template<class M>
Made make_serial()
{
	M *m = new (std::nothrow) M();
	return Made{m, nullptr, nullptr, nullptr, 0, m};
}

Made make_analog()
{
	AdcInputsModel *m = new (std::nothrow) AdcInputsModel();
	return Made{m, nullptr, nullptr, nullptr, 0, nullptr, m};
}

Made make_icm20948_i2c()
{
	Icm20948I2CModel *m = new (std::nothrow) Icm20948I2CModel();
	return m == nullptr ? Made{nullptr, nullptr, nullptr} : Made{m, nullptr, m, &m->bypass(), Ak09916Model::kAddress};
}

struct Factory {
	const char *chip;
	BusKind bus_kind;
	Made (*make)();
};

const Factory factories[] = {
	{"bmi270", BusKind::spi, make_spi<Bmi270Model>},
	{"icm20948", BusKind::spi, make_spi<Icm20948Model>},
	{"icm20948", BusKind::i2c, make_icm20948_i2c},
	{"ist8310", BusKind::i2c, make_i2c<Ist8310Model>},
	{"ublox", BusKind::serial, make_serial<UbloxModel>},
	{"lw20", BusKind::i2c, make_i2c<Lw20Model>},
	{"bmp388", BusKind::i2c, make_i2c<Bmp388I2CModel>},
	{"bmp388", BusKind::spi, make_spi<Bmp388SPIModel>},
	{"bmp581", BusKind::spi, make_spi<Bmp581SPIModel>},
	{"bmp581", BusKind::i2c, make_i2c<Bmp581I2CModel>},
	{"ms4525do", BusKind::i2c, make_i2c<Ms4525doModel>},
	{"ms5525dso", BusKind::i2c, make_i2c<Ms5525dsoModel>},
	{"sdp3x", BusKind::i2c, make_i2c<Sdp3xModel>},
	{"adc", BusKind::analog, make_analog},
	// Not fitted on the host board; plugged into a spare serial port by hostsim plug.
	{"thoneflow", BusKind::serial, make_serial<ThoneflowModel>},
	{"tfmini", BusKind::serial, make_serial<TfminiModel>},
	{"ulanding", BusKind::serial, make_serial<UlandingModel>},
};

constexpr size_t kMaxModels = 32;
ChipModel *g_models[kMaxModels] {};
size_t g_model_count = 0;

} // namespace

// Both IMU chip selects carry a BMI270; the board's script starts them with -R 10 and -R 8.
// The compass of an external GPS module sits on the external bus 1, aligned with the board; its
// ZED-F9P receiver is on GPS 1. A LightWare LW20/c looks down from the external bus 1 too.
// Two barometers on the board; a pitot sensor on the GPS/compass connector (external bus 1); the
// battery inputs on ADC1 and the processor's temperature sensor on ADC3.
const ChipPlacement board_population[] = {
	{"bmi270", BusKind::spi, 1, kPinE2, 0, ROTATION_ROLL_180_YAW_90},
	{"bmi270", BusKind::spi, 4, kPinE11, 0, ROTATION_ROLL_180},
	{"ist8310", BusKind::i2c, 1, 0, 0x0E, ROTATION_NONE},
	{"ublox", BusKind::serial, 0, 0, 0, ROTATION_NONE},
	{"lw20", BusKind::i2c, 1, 0, 0x66, ROTATION_NONE},
	{"bmp581", BusKind::spi, 1, kPinC13, 0, ROTATION_NONE},
	{"bmp388", BusKind::i2c, 2, 0, 0x76, ROTATION_NONE},
	{"ms4525do", BusKind::i2c, 1, 0, 0x28, ROTATION_NONE},
	{"adc", BusKind::analog, 1, 0, 0, ROTATION_NONE},
	{"adc", BusKind::analog, 3, 0, 0, ROTATION_NONE},
};
const size_t board_population_size = sizeof(board_population) / sizeof(board_population[0]);

int sim_populate(const ChipPlacement *rows, size_t count)
{
	for (size_t r = 0; r < count; r++) {
		const ChipPlacement &row = rows[r];
		const Factory *factory = nullptr;

		for (const Factory &f : factories) {
			if (strcmp(f.chip, row.chip) == 0 && f.bus_kind == row.bus_kind) {
				factory = &f;
			}
		}

		if (factory == nullptr) {
			return -ENOENT;
		}

		if (g_model_count == kMaxModels) {
			return -ENOSPC;
		}

		const Made made = factory->make();

		if (made.chip == nullptr) {
			return -ENOMEM;
		}

		char place[16];
		int ret;

		if (row.bus_kind == BusKind::spi) {
			snprintf(place, sizeof(place), "SPI%d", row.bus);
			ret = vyr_spi_model_attach(row.bus, row.cs_pin, made.spi);

		} else if (row.bus_kind == BusKind::serial) {
			char port[24];
			snprintf(port, sizeof(port), "/dev/ttyS%d", row.bus);
			snprintf(place, sizeof(place), "ttyS%d", row.bus);
			ret = serial_device_attach(port, made.serial);

		} else if (row.bus_kind == BusKind::analog) {
			snprintf(place, sizeof(place), "ADC%d", row.bus);
			ret = made.analog->attach(row.bus);

		} else {
			snprintf(place, sizeof(place), "I2C%d 0x%02x", row.bus, row.address);
			ret = vyr_i2c_model_attach(row.bus, row.address, made.i2c);

			if (ret == 0 && made.extra != nullptr) {
				ret = vyr_i2c_model_attach(row.bus, made.extra_address, made.extra);

				if (ret != 0) {
					vyr_i2c_model_detach(row.bus, row.address);
				}
			}
		}

		if (ret != 0) {
			delete made.chip;
			return ret;
		}

		made.chip->set_place(place);
		made.chip->set_mount(row.mount);
		g_models[g_model_count++] = made.chip;
	}

	return 0;
}

void sim_depopulate()
{
	// Deleting a model detaches it from its bus.
	while (g_model_count > 0) {
		delete g_models[--g_model_count];
		g_models[g_model_count] = nullptr;
	}
}

int sim_plug_serial(const char *chip, int port)
{
	if (chip == nullptr || port < 0) {
		return -EINVAL;
	}

	const ChipPlacement row{chip, BusKind::serial, port, 0, 0, ROTATION_NONE};
	return sim_populate(&row, 1);
}

int sim_unplug(const char *place)
{
	for (size_t i = 0; i < g_model_count; i++) {
		if (place != nullptr && strcmp(g_models[i]->place(), place) == 0) {
			// Deleting a model detaches it from its bus; the others keep their order.
			delete g_models[i];

			for (size_t j = i + 1; j < g_model_count; j++) {
				g_models[j - 1] = g_models[j];
			}

			g_models[--g_model_count] = nullptr;
			return 0;
		}
	}

	return -ENOENT;
}

} // namespace sim
} // namespace vyr

void vyr_sim_usb_plug(bool plugged)
{
	vyr_gpio_model_set_input(vyr::sim::kPinVbus, plugged);
}

void vyr_sim_power_module_update(void)
{
	const bool powered = vyr::sim::world().state().battery_v > vyr::sim::kBrickMinimum_v;
	vyr_gpio_model_set_input(vyr::sim::kPinPowerInA, !powered);
	vyr_gpio_model_set_input(vyr::sim::kPinBrickValid, !powered);
}

int vyr_sim_start(void)
{
	vyr::sim::world().reset();
	vyr::sim::world_motion().reset();
	vyr::sim::load_kept_vehicle();
	vyr::sim::world_motion().start();
	// The host board is powered from the computer it runs on: its USB cable is in from power-on.
	vyr_sim_usb_plug(true);
	vyr_sim_power_module_update();
	const int ret = vyr::sim::sim_populate(vyr::sim::board_population, vyr::sim::board_population_size);
	return ret != 0 ? ret : vyr::sim::can_bus_start();
}
