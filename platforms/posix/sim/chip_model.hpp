/*
 * Base of every chip model of the host world: the chip's name and place on the board, its
 * injected fault, its seeded noise and its mounting.
 *
 * A chip model is a bus device model (vyr/bus_model.h) that answers its driver at register level
 * and reads the world (sim/world.hpp) for what it senses. Each model also derives from ChipModel,
 * which keeps every model of the process in one list in creation order (the board order), so
 * `hostsim` can name a model as "<chip> <index>", the index counting that chip's models from 0.
 *
 * Faults (`hostsim fault`): stop (the chip measures nothing new: its FIFO stays empty, a polled
 * chip keeps its last value), stale (the same sample over and over), garbage (the bytes read on
 * the bus are noise) and nack (the transfer fails on the bus: an I2C address is not acknowledged,
 * an SPI chip drives nothing and reads 0xFF). Garbage and nack act through the bus model, so they
 * reach every register; stop and stale are the model's own business (fault() tells it).
 *
 * Mounting: a chip sits on the board turned by a fixed rotation, the one its driver is told with
 * -R; a model turns the world's body vectors into the chip's frame with to_chip_frame(), so the
 * driver's rotation brings them back.
 *
 * Locking: as the bus models (the bus-model lock); every public method takes it.
 */
#pragma once

#include <lib/conversion/rotation.h>
#include <matrix/math.hpp>
#include <vyr/bus_model.h>

#include <stdint.h>

namespace vyr
{
namespace sim
{

struct WorldState;

enum class ChipFault : uint8_t {
	none,
	stop,
	stale,
	garbage,
	nack,
};

/* Seeded normal-distributed noise, the same sequence for the same seed. */
class NoiseSource
{
public:
	void seed(uint32_t seed);
	/* One value of N(0, 1). */
	float gaussian();

private:
	float uniform(); // (0, 1]

	uint32_t _state{1};
	float _spare{0.f};
	bool _have_spare{false};
};

class ChipModel
{
public:
	/* chip: lower-case chip name ("bmi270"); device: the bus device this model is. */
	ChipModel(const char *chip, BusDeviceModel &device);
	/* A model that is no device of an I2C or SPI bus (a bus of its own): its faults reach it
	 * only through fault_changed(). */
	explicit ChipModel(const char *chip);
	virtual ~ChipModel();

	ChipModel(const ChipModel &) = delete;
	ChipModel &operator=(const ChipModel &) = delete;

	const char *chip() const { return _chip; }
	/* Place of the chip as shown by `hostsim status` ("SPI1", "I2C2 0x76"). */
	virtual void set_place(const char *place);
	const char *place() const { return _place; }
	/* Position among the models of the same chip, in creation order. */
	int index() const;

	/* Sets the fault; false (nothing changed) when the model has no such fault. */
	bool set_fault(ChipFault fault);
	ChipFault fault() const;
	/* "ok", "stopped", "stale", "garbage" or "nack". */
	const char *state_name() const;

	virtual void set_mount(Rotation mount);

	/* Noise of standard deviation sigma while the world's noise is on, else 0; w is the world's
	 * state the caller took for its batch. Called with the bus-model lock held (from a transfer). */
	float sensor_noise(const WorldState &w, float sigma);

	/* The model of that chip at that index, or null. */
	static ChipModel *find(const char *chip, int index);
	/* Walk of every model in creation order (hold BusModelLock while walking). */
	static ChipModel *first();
	ChipModel *next() const { return _next; }

protected:
	/* Whether the model has this fault (all of them by default). */
	virtual bool supports_fault(ChipFault fault) const { (void)fault; return true; }
	/* Called with the lock held once the fault changed, for models that act on it themselves. */
	virtual void fault_changed(ChipFault fault) { (void)fault; }

	/* Brings the model's measurements up to now (called with the lock held, before and after a
	 * fault changes, so the change takes effect at its time and not at the next transfer). */
	virtual void catch_up() {}

	/* A board-frame vector in the frame of the chip's driver before its rotation. */
	matrix::Vector3f to_chip_frame(const matrix::Vector3f &board) const { return _board_to_chip * board; }

private:
	ChipModel(const char *chip, BusDeviceModel *device);

	const char *const _chip;
	BusDeviceModel *const _device;
	char _place[16] {};
	ChipFault _fault{ChipFault::none};
	matrix::Dcmf _board_to_chip;
	NoiseSource _noise;
	uint32_t _noise_generation{0};
	ChipModel *_next{nullptr};
};

} // namespace sim
} // namespace vyr
