/*
 * Cost of one parameter-update round of a module: updateParams() on a holder with 20 typed
 * parameter members (10 float, 6 integer, 4 boolean), each refreshed with one param_get, with
 * the values taken from the compiled defaults and, in the second case, from user values (one
 * layer further up). Members may share a parameter; the cost is per member.
 */
#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <lib/parameters/vyr_parameters.hpp>
#include <vEDO/vEDO.h>
#include <vyr_platform_common/module_params.h>

#include "support/bench_main.h"

#include <benchmark/benchmark.h>

namespace
{

class TwentyParams : public ModuleParams
{
public:
	TwentyParams() : ModuleParams(nullptr) {}

	float sum() const
	{
		return _f0.get() + _f1.get() + _f2.get() + _f3.get() + _f4.get() + _f5.get() + _f6.get() + _f7.get() +
		       _f8.get() + _f9.get() + _i0.get() + _i1.get() + _i2.get() + _i3.get() + _i4.get() + _i5.get() +
		       _b0.get() + _b1.get() + _b2.get() + _b3.get();
	}

private:
	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::SYS_RGB_MAXBRT>) _f0,
		(ParamFloat<vyr::params::SENS_DPRES_OFF>) _f1,
		(ParamFloat<vyr::params::SYS_RGB_MAXBRT>) _f2,
		(ParamFloat<vyr::params::SENS_DPRES_OFF>) _f3,
		(ParamFloat<vyr::params::SYS_RGB_MAXBRT>) _f4,
		(ParamFloat<vyr::params::SENS_DPRES_OFF>) _f5,
		(ParamFloat<vyr::params::SYS_RGB_MAXBRT>) _f6,
		(ParamFloat<vyr::params::SENS_DPRES_OFF>) _f7,
		(ParamFloat<vyr::params::SYS_RGB_MAXBRT>) _f8,
		(ParamFloat<vyr::params::SENS_DPRES_OFF>) _f9,
		(ParamInt<vyr::params::SYS_AUTOSTART>) _i0,
		(ParamInt<vyr::params::SYS_HITL>) _i1,
		(ParamInt<vyr::params::SYS_PARAM_VER>) _i2,
		(ParamInt<vyr::params::CBRK_BUZZER>) _i3,
		(ParamInt<vyr::params::CBRK_IO_SAFETY>) _i4,
		(ParamInt<vyr::params::SYS_AUTOCONFIG>) _i5,
		(ParamBool<vyr::params::SYS_STCK_EN>) _b0,
		(ParamBool<vyr::params::CBRK_USB_CHK>) _b1,
		(ParamBool<vyr::params::CBRK_VTOLARMING>) _b2,
		(ParamBool<vyr::params::CBRK_SUPPLY_CHK>) _b3
	)
};

void BM_update_params_20_members_compiled_defaults(benchmark::State &state)
{
	param_reset_all();
	TwentyParams holder;

	for (auto _ : state) {
		holder.updateParams();
		benchmark::DoNotOptimize(holder.sum());
	}
}
BENCHMARK(BM_update_params_20_members_compiled_defaults);

void BM_update_params_20_members_user_values(benchmark::State &state)
{
	const float f = 0.5f;
	const int32_t i = 1;
	param_set_no_notification(vyr::param_handle(vyr::params::SYS_RGB_MAXBRT), &f);
	param_set_no_notification(vyr::param_handle(vyr::params::SENS_DPRES_OFF), &f);
	param_set_no_notification(vyr::param_handle(vyr::params::SYS_AUTOSTART), &i);
	param_set_no_notification(vyr::param_handle(vyr::params::SYS_STCK_EN), &i);
	TwentyParams holder;

	for (auto _ : state) {
		holder.updateParams();
		benchmark::DoNotOptimize(holder.sum());
	}

	param_reset_all();
}
BENCHMARK(BM_update_params_20_members_user_values);

} // namespace

int main(int argc, char **argv)
{
	hrt_init();
	vedo_start();
	param_init();

	return vyr_bench::run_benchmarks(argc, argv);
}
