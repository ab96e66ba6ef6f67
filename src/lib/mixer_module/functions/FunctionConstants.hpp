/*
 * Providers without input: a channel held at its minimum or maximum, and the parachute release
 * (closed, -1, until flight termination drives it to its failsafe value, +1).
 */
#pragma once

#include "FunctionProviderBase.hpp"

#include <new>

class FunctionConstantMin : public FunctionProviderBase
{
public:
	static FunctionProviderBase *allocate(const Context &) { return new (std::nothrow) FunctionConstantMin(); }

	void update() override {}
	float value(OutputFunction) override { return -1.f; }
	float defaultFailsafeValue(OutputFunction) const override { return -1.f; }
};

class FunctionConstantMax : public FunctionProviderBase
{
public:
	static FunctionProviderBase *allocate(const Context &) { return new (std::nothrow) FunctionConstantMax(); }

	void update() override {}
	float value(OutputFunction) override { return 1.f; }
	float defaultFailsafeValue(OutputFunction) const override { return 1.f; }
};

class FunctionParachute : public FunctionProviderBase
{
public:
	static FunctionProviderBase *allocate(const Context &) { return new (std::nothrow) FunctionParachute(); }

	void update() override {}
	float value(OutputFunction) override { return -1.f; }
	float defaultFailsafeValue(OutputFunction) const override { return 1.f; }
};
