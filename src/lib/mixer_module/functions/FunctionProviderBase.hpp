/*
 * A function provider: the source of the normalised values (-1 .. 1, NaN = no value) of one
 * family of output functions (motors, servos, radio pass-through, ...). A MixingOutput creates one
 * provider per family in use and asks it, every output cycle, for the value of each channel's
 * function. Providers run on the owning output driver's work-queue thread only.
 */
#pragma once

#include "../output_functions.hpp"

#include <drivers/drv_hrt.h>
#include <vEDO/SubscriptionCallback.hpp>
#include <vyr_common/workqueue/WorkItem.hpp>

#include <math.h>

class FunctionProviderBase
{
public:
	/* What a provider gets from its owner: the driver's work item (callback providers schedule
	 * it) and the owner's THR_MDL_FAC value, read through the reference so later changes show. */
	struct Context {
		vyr::WorkItem &work_item;
		const float &thrust_factor;
	};

	FunctionProviderBase() = default;
	virtual ~FunctionProviderBase() = default;

	FunctionProviderBase(const FunctionProviderBase &) = delete;
	FunctionProviderBase &operator=(const FunctionProviderBase &) = delete;

	/* Reads new input; called once per output cycle. */
	virtual void update() = 0;

	/* The value of function func: -1 .. 1, or NaN for none. */
	virtual float value(OutputFunction func) = 0;

	/* The value used in flight termination when the channel's failsafe parameter is -1. */
	virtual float defaultFailsafeValue(OutputFunction func) const { return NAN; }

	/* Whether the function follows its input while the vehicle is only prearmed. */
	virtual bool allowPrearmControl() const { return true; }

	/* The callback subscription whose topic should drive the owner's cycles, or null. */
	virtual vEDO::SubscriptionCallbackWorkItem *subscriptionCallback() { return nullptr; }

	/* The sample time of the latest input, for the owner's control-latency counter. */
	virtual bool getLatestSampleTimestamp(hrt_abstime &t) const { return false; }

	/* Whether the function takes values down to -1 (a reversible motor). */
	virtual bool reversible(OutputFunction func) const { return false; }
};
