/*
 * Parameter holders of modules: a tree of ModuleParams whose typed parameter members are
 * refreshed together.
 *
 * A module (or one of its parts) derives from ModuleParams, names its parent holder (null for
 * the top) and declares its parameter members with DEFINE_PARAMETERS:
 *
 *   class RateControl : public ModuleParams {
 *   public:
 *       explicit RateControl(ModuleParams *parent) : ModuleParams(parent) {}
 *   private:
 *       DEFINE_PARAMETERS(
 *           (ParamFloat<vyr::params::MC_ROLLRATE_P>) _param_mc_rollrate_p,
 *           (ParamInt<vyr::params::MC_AIRMODE>) _param_mc_airmode
 *       )
 *   };
 *
 * Each member is bound to a compiled parameter index, marks its parameter used and reads its
 * value when constructed. updateParams() (on parameter_update, and in constructors) refreshes the
 * children first, in the order they were created, then the holder's own members. A module that
 * derives values from its members overrides updateParams(), calling ModuleParams::updateParams()
 * first; a holder without DEFINE_PARAMETERS may override updateParamsImpl() instead.
 *
 * Cost of a refresh: one param_get per member, no allocation. Holders are not locked: the owner
 * refreshes them from its own thread.
 */
#pragma once

#include <containers/List.hpp>
#include <lib/parameters/param.h>
#include <lib/parameters/vyr_parameters.hpp>

#include <float.h>
#include <math.h>
#include <stdint.h>
#include <type_traits>

class ModuleParams : public ListNode<ModuleParams *>
{
public:
	/* Joins the parent's children (at the end) when parent is not null. */
	explicit ModuleParams(ModuleParams *parent) : _parent(parent)
	{
		if (_parent != nullptr) {
			_parent->_children.add(this);
		}
	}

	/* Leaves the parent's children; children still linked lose their parent. */
	virtual ~ModuleParams()
	{
		if (_parent != nullptr) {
			_parent->_children.remove(this);
		}

		while (!_children.empty()) {
			ModuleParams *child = _children.getHead();
			_children.remove(child);
			child->_parent = nullptr;
		}
	}

	ModuleParams(const ModuleParams &) = delete;
	ModuleParams &operator=(const ModuleParams &) = delete;

	/* Refreshes every child (in list order), then this holder's own members. */
	virtual void updateParams()
	{
		for (ModuleParams *child : _children) {
			child->updateParams();
		}

		updateParamsImpl();
	}

protected:
	/* Refreshes this holder's own parameter members (DEFINE_PARAMETERS provides it). */
	virtual void updateParamsImpl() {}

private:
	List<ModuleParams *> _children;
	ModuleParams *_parent{nullptr};
};

namespace do_not_explicitly_use_this_namespace
{

/* A typed parameter member bound to compiled parameter index p; holds the last value read. */
template<typename T, vyr::params p>
class Param;

template<vyr::params p>
class Param<float, p>
{
public:
	static_assert(vyr::parameters_type[static_cast<uint16_t>(p)] == PARAM_TYPE_FLOAT,
		      "a ParamFloat must be bound to a FLOAT parameter");

	Param()
	{
		param_set_used(handle());
		update();
	}

	float get() const { return _val; }

	/* Reads the parameter; the param_get result (0, or -1 leaving the value as it was). */
	int update() { return param_get(handle(), &_val); }

	/* Stores val in the member and in the parameter, without announcing the change, when it
	 * differs from the member by more than FLT_EPSILON; whether it was stored. */
	bool commit_no_notification(float val)
	{
		if (fabsf(val - _val) > FLT_EPSILON) {
			_val = val;
			param_set_no_notification(handle(), &_val);
			return true;
		}

		return false;
	}

	static constexpr param_t handle() { return static_cast<param_t>(p); }

private:
	float _val{0.f};
};

template<vyr::params p>
class Param<int32_t, p>
{
public:
	static_assert(vyr::parameters_type[static_cast<uint16_t>(p)] == PARAM_TYPE_INT32,
		      "a ParamInt must be bound to an INT32 parameter");

	Param()
	{
		param_set_used(handle());
		update();
	}

	int32_t get() const { return _val; }

	int update() { return param_get(handle(), &_val); }

	static constexpr param_t handle() { return static_cast<param_t>(p); }

private:
	int32_t _val{0};
};

/* A boolean is an INT32 parameter: any value but 0 is true. */
template<vyr::params p>
class Param<bool, p>
{
public:
	static_assert(vyr::parameters_type[static_cast<uint16_t>(p)] == PARAM_TYPE_INT32,
		      "a ParamBool must be bound to an INT32 parameter");

	Param()
	{
		param_set_used(handle());
		update();
	}

	bool get() const { return _val; }

	int update()
	{
		int32_t value = 0;
		const int ret = param_get(handle(), &value);

		if (ret == 0) {
			_val = (value != 0);
		}

		return ret;
	}

	static constexpr param_t handle() { return static_cast<param_t>(p); }

private:
	bool _val{false};
};

/*
 * A parameter member that keeps its value in a variable of the owner's (a field of a settings
 * record that a library reads), bound at construction: every update() writes the parameter's
 * value there.
 */
template<typename T, vyr::params p>
class ParamExt
{
public:
	static_assert(vyr::parameters_type[static_cast<uint16_t>(p)] ==
		      (std::is_same<T, float>::value ? PARAM_TYPE_FLOAT : PARAM_TYPE_INT32),
		      "an external parameter member must match the parameter's type");

	explicit ParamExt(T &external) : _val(external)
	{
		param_set_used(handle());
		update();
	}

	ParamExt(const ParamExt &) = delete;
	ParamExt &operator=(const ParamExt &) = delete;

	T get() const { return _val; }

	int update() { return param_get(handle(), &_val); }

	/* Stores val in the variable and in the parameter, without announcing the change, when it
	 * differs from the variable; whether it was stored. */
	bool commit_no_notification(T val)
	{
		if (val != _val) {
			_val = val;
			param_set_no_notification(handle(), &_val);
			return true;
		}

		return false;
	}

	static constexpr param_t handle() { return static_cast<param_t>(p); }

private:
	T &_val;
};

} // namespace do_not_explicitly_use_this_namespace

/* External members are constructed with the variable they write: _param_x(record.x). */
template<vyr::params p>
using ParamExtFloat = do_not_explicitly_use_this_namespace::ParamExt<float, p>;

template<vyr::params p>
using ParamExtInt = do_not_explicitly_use_this_namespace::ParamExt<int32_t, p>;

template<vyr::params p>
using ParamFloat = do_not_explicitly_use_this_namespace::Param<float, p>;

template<vyr::params p>
using ParamInt = do_not_explicitly_use_this_namespace::Param<int32_t, p>;

template<vyr::params p>
using ParamBool = do_not_explicitly_use_this_namespace::Param<bool, p>;

/*
 * Applies a macro to each argument (up to 256 arguments): every pass of the expansion below
 * rescans once more, and each rescan unrolls one argument.
 */
#define VYR_PP_PARENS ()
#define VYR_PP_EXPAND(...) VYR_PP_EXPAND4(VYR_PP_EXPAND4(VYR_PP_EXPAND4(VYR_PP_EXPAND4(__VA_ARGS__))))
#define VYR_PP_EXPAND4(...) VYR_PP_EXPAND3(VYR_PP_EXPAND3(VYR_PP_EXPAND3(VYR_PP_EXPAND3(__VA_ARGS__))))
#define VYR_PP_EXPAND3(...) VYR_PP_EXPAND2(VYR_PP_EXPAND2(VYR_PP_EXPAND2(VYR_PP_EXPAND2(__VA_ARGS__))))
#define VYR_PP_EXPAND2(...) VYR_PP_EXPAND1(VYR_PP_EXPAND1(VYR_PP_EXPAND1(VYR_PP_EXPAND1(__VA_ARGS__))))
#define VYR_PP_EXPAND1(...) __VA_ARGS__
#define VYR_PP_FOR_EACH(macro, ...) __VA_OPT__(VYR_PP_EXPAND(VYR_PP_FOR_EACH_HELPER(macro, __VA_ARGS__)))
#define VYR_PP_FOR_EACH_HELPER(macro, a1, ...) macro(a1) __VA_OPT__(VYR_PP_FOR_EACH_AGAIN VYR_PP_PARENS (macro, __VA_ARGS__))
#define VYR_PP_FOR_EACH_AGAIN() VYR_PP_FOR_EACH_HELPER

/* "(Type) name" -> "Type name" and -> "name". */
#define VYR_PP_STRIP_PARENS(...) __VA_ARGS__
#define VYR_PP_DROP_PARENS(...)
#define VYR_PARAM_DECLARE(entry) VYR_PP_STRIP_PARENS entry;
#define VYR_PARAM_UPDATE(entry) VYR_PP_DROP_PARENS entry .update();

/*
 * Declares the holder's parameter members, each written "(ParamType<vyr::params::NAME>) name",
 * and the updateParamsImpl() that refreshes them in this order. Members are declared with the
 * access in force where the macro stands; the class continues in private access after it.
 */
#define DEFINE_PARAMETERS(...) \
	VYR_PP_FOR_EACH(VYR_PARAM_DECLARE, __VA_ARGS__) \
protected: \
	void updateParamsImpl() override \
	{ \
		VYR_PP_FOR_EACH(VYR_PARAM_UPDATE, __VA_ARGS__) \
	} \
private:

/*
 * DEFINE_PARAMETERS for a holder derived from another holder with parameters of its own: the
 * generated updateParamsImpl() refreshes the base class's members first (parent_class is the
 * direct base), then this class's.
 */
#define DEFINE_PARAMETERS_CUSTOM_PARENT(parent_class, ...) \
	VYR_PP_FOR_EACH(VYR_PARAM_DECLARE, __VA_ARGS__) \
protected: \
	void updateParamsImpl() override \
	{ \
		parent_class::updateParamsImpl(); \
		VYR_PP_FOR_EACH(VYR_PARAM_UPDATE, __VA_ARGS__) \
	} \
private:
