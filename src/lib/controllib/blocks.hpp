/*
 * The control blocks: first-order low-pass and high-pass filters, a vector low-pass, running
 * statistics and a fixed-length delay line. Include this one header.
 *
 * Each filter's cut-off frequency (Hz) is the parameter of the block's own full name (the block
 * "X_LP" under the root "LPE" reads LPE_X_LP); dt is the time step the tree was given with
 * setDt() (seconds).
 */
#pragma once

#include <math.h>
#include <stddef.h>

#include <matrix/math.hpp>

#include "Block.hpp"
#include "BlockParam.hpp"
#include <matrix/constants.hpp>

namespace control
{

/* First-order low-pass. Starts from NaN so that the first sample passes through unchanged. */
class BlockLowPass : public Block
{
public:
	BlockLowPass(SuperBlock *parent, const char *name) :
		Block(parent, name),
		_fCut(this, "")
	{}

	/* state = a u + (1 - a) state with b = 2 pi fc dt, a = b / (1 + b); a non-finite state
	 * is first replaced by u. Returns the new state. */
	float update(float input);

	float getState() const { return _state; }
	float getFCut() const { return _fCut.get(); }
	void setState(float state) { _state = state; }

protected:
	float _state{NAN};
	BlockParamFloat _fCut;
};

/* First-order high-pass: a constant input decays by 1 / (1 + 2 pi fc dt) per step. */
class BlockHighPass : public Block
{
public:
	BlockHighPass(SuperBlock *parent, const char *name) :
		Block(parent, name),
		_fCut(this, "")
	{}

	/* y = (y_prev + u - u_prev) / (1 + 2 pi fc dt); returns y. */
	float update(float input);

	float getU() const { return _u; }
	float getY() const { return _y; }
	float getFCut() const { return _fCut.get(); }
	void setU(float u) { _u = u; }
	void setY(float y) { _y = y; }

protected:
	float _u{0.0f};
	float _y{0.0f};
	BlockParamFloat _fCut;
};

/* The low-pass on every element of a vector; any non-finite element restarts all of them. */
template<class Type, size_t M>
class BlockLowPassVector : public Block
{
public:
	BlockLowPassVector(SuperBlock *parent, const char *name) :
		Block(parent, name),
		_fCut(this, "")
	{
		_state.setNaN();
	}

	matrix::Vector<Type, M> update(const matrix::Matrix<Type, M, 1> &input)
	{
		if (!_state.isAllFinite()) {
			_state = input;
		}

		const Type b = Type(2) * Type(matrix::kPi) * Type(getFCut()) * Type(getDt());
		const Type a = b / (Type(1) + b);
		_state = input * a + _state * (Type(1) - a);
		return _state;
	}

	matrix::Vector<Type, M> getState() const { return _state; }
	float getFCut() const { return _fCut.get(); }
	void setState(const matrix::Vector<Type, M> &state) { _state = state; }

protected:
	matrix::Vector<Type, M> _state;
	BlockParamFloat _fCut;
};

/*
 * Running sums for the mean, variance and standard deviation of a vector signal. With no
 * samples the results are not finite, so callers check getCount() first.
 */
template<class Type, size_t M>
class BlockStats : public Block
{
public:
	BlockStats(SuperBlock *parent, const char *name) : Block(parent, name) {}

	void update(const matrix::Vector<Type, M> &u)
	{
		_sum += u;
		_sumSq += u.emult(u);
		_count += 1;
	}

	void reset()
	{
		_sum.setZero();
		_sumSq.setZero();
		_count = 0;
	}

	size_t getCount() const { return _count; }

	matrix::Vector<Type, M> getMean() const { return _sum / Type(_count); }

	/* (sum of squares - sum * sum / count) / count, element by element. */
	matrix::Vector<Type, M> getVar() const
	{
		return (_sumSq - _sum.emult(_sum) / Type(_count)) / Type(_count);
	}

	matrix::Vector<Type, M> getStdDev() const
	{
		const matrix::Vector<Type, M> var = getVar();
		matrix::Vector<Type, M> std_dev;

		for (size_t i = 0; i < M; i++) {
			std_dev(i) = sqrt(var(i));
		}

		return std_dev;
	}

protected:
	matrix::Vector<Type, M> _sum;
	matrix::Vector<Type, M> _sumSq;
	size_t _count{0};
};

/*
 * Delay line of LEN matrices. update() stores the new value and returns the one stored _delay
 * updates ago, where _delay grows by one per update up to LEN - 1: the first update returns
 * the value just stored.
 */
template<class Type, size_t M, size_t N, size_t LEN>
class BlockDelay : public Block
{
public:
	BlockDelay(SuperBlock *parent, const char *name) : Block(parent, name) {}

	matrix::Matrix<Type, M, N> update(const matrix::Matrix<Type, M, N> &u)
	{
		_h[_index] = u;
		_delay = (_delay + 1 < int(LEN) - 1) ? _delay + 1 : int(LEN) - 1;

		int j = int(_index) - _delay;

		if (j < 0) {
			j += int(LEN);
		}

		_index = (_index + 1) % LEN;
		return _h[j];
	}

	/* Element k back from the next write: k = 1 is the latest value stored, k = LEN the oldest. */
	matrix::Matrix<Type, M, N> get(size_t k) const
	{
		return _h[(_index + LEN - (k % LEN)) % LEN];
	}

protected:
	matrix::Matrix<Type, M, N> _h[LEN] {};
	size_t _index{0};
	int _delay{-1};
};

} // namespace control
