/*
 * The three returns along the stored mission:
 * - RtlDirectMissionLand flies straight to the mission's landing sequence (climbing to the
 *   return altitude first when lower) and lands through it; it estimates the time it takes;
 * - RtlMissionFast follows the mission forwards from where it was left, or from the closest item,
 *   to its landing, flying only the position items;
 * - RtlMissionFastReverse follows the mission backwards to its first position item and lands at
 *   home (with precision landing as RTL_PLD_MD says).
 * Navigator task only.
 */
#pragma once

#include "rtl_base.h"
#include "rtl_time_estimator.h"

class RtlDirectMissionLand : public RtlBase
{
public:
	RtlDirectMissionLand(Navigator *navigator, const mission_s &mission);
	~RtlDirectMissionLand() override = default;

	void on_activation() override;
	void on_inactive() override;

	rtl_time_estimate_s calc_rtl_time_estimate() override;
	void setReturnAltMin(bool min) override { _enforce_rtl_alt = min; }
	void setRtlAlt(float alt) override { _rtl_alt = alt; }

private:
	static constexpr int32_t kReadAhead = 5;

	bool setNextMissionItem() override { return goToNextPositionItem(true) == 0; }
	void setActiveMissionItems() override;
	void updateDatamanCache() override;

	bool hasLanding() const;
	bool checkNeedsToClimb() const;

	bool _needs_climbing{false};
	bool _enforce_rtl_alt{false};
	float _rtl_alt{0.f};
	int32_t _read_ahead_start{-1};
	RtlTimeEstimator _rtl_time_estimator;
};

class RtlMissionFast : public RtlBase
{
public:
	RtlMissionFast(Navigator *navigator, const mission_s &mission);
	~RtlMissionFast() override = default;

	void on_activation() override;
	void on_inactive() override;

	rtl_time_estimate_s calc_rtl_time_estimate() override { return no_estimate(); }

private:
	bool setNextMissionItem() override { return goToNextPositionItem(true) == 0; }
	void setActiveMissionItems() override;

	int32_t _mission_index_prior_rtl{-1};
};

class RtlMissionFastReverse : public RtlBase
{
public:
	RtlMissionFastReverse(Navigator *navigator, const mission_s &mission);
	~RtlMissionFastReverse() override = default;

	void on_activation() override;
	void on_inactive() override;
	void on_active() override;
	void on_inactivation() override;

	bool isLanding() override { return _in_landing_phase; }
	rtl_time_estimate_s calc_rtl_time_estimate() override { return no_estimate(); }

private:
	bool setNextMissionItem() override { return goToPreviousPositionItem(true) == 0; }
	void setActiveMissionItems() override;

	/* The landing at home once the first position item is reached. */
	void handleLanding(WorkItemType &new_work_item_type);

	int32_t _mission_index_prior_rtl{-1};
	bool _in_landing_phase{false};

	DEFINE_PARAMETERS_CUSTOM_PARENT(RtlBase,
		(ParamInt<vyr::params::RTL_PLD_MD>) _param_rtl_pld_md
	)
};
