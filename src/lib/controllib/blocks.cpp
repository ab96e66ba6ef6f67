#include "blocks.hpp"

#include <math.h>
#include <matrix/constants.hpp>

namespace control
{

float BlockLowPass::update(float input)
{
	if (!isfinite(getState())) {
		setState(input);
	}

	const float b = 2.0f * float(matrix::kPi) * getFCut() * getDt();
	const float a = b / (1.0f + b);
	setState(a * input + (1.0f - a) * getState());
	return getState();
}

float BlockHighPass::update(float input)
{
	const float b = 2.0f * float(matrix::kPi) * getFCut() * getDt();
	// The input difference first: for a slowly changing input it is exact, and the small output
	// is not absorbed into the input's magnitude.
	setY((getY() + (input - getU())) / (1.0f + b));
	setU(input);
	return getY();
}

} // namespace control
