/*
 * The math library in one include: numeric helpers and stick shaping, filters (second-order
 * low-pass, notch, first-order low-pass, median), second-order reference model, slew-rate limiter,
 * running mean and (co)variance, trajectory speed limits.
 */
#pragma once

#include "math/Functions.hpp"
#include "math/SlewRate.hpp"
#include "math/TrajMath.hpp"
#include "math/WelfordMean.hpp"
#include "math/WelfordMeanVector.hpp"
#include "math/filter/AlphaFilter.hpp"
#include "math/filter/LowPassFilter2p.hpp"
#include "math/filter/MedianFilter.hpp"
#include "math/filter/NotchFilter.hpp"
#include "math/filter/SecondOrderReferenceModel.hpp"
