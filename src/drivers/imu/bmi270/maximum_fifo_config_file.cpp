/*
 * The configuration image the BMI270's internal processor needs before its sensors run.
 *
 * The 328 data bytes are the chip maker's image for the FIFO-optimised configuration. This tree
 * does not carry them: the slots below are zero, which the host's chip model accepts (it checks
 * the upload's length and sequence, not its content). A real chip reports an initialisation
 * error with this image and the driver keeps resetting it: put the maker's 328 bytes here before
 * flying the firmware on a board.
 */
#include "Bosch_BMI270_registers.hpp"

namespace Bosch_BMI270
{

const uint8_t maximum_fifo_config_file[CONFIG_IMAGE_SIZE + 1] = {
	static_cast<uint8_t>(Register::CONFIG2),
	// CONFIG_IMAGE_SIZE image bytes follow (zero here, see above).
};

} // namespace Bosch_BMI270
