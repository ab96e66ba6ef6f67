/*
 * ControlAllocationPseudoInverse: allocation through the normalised generalised (Moore-Penrose)
 * inverse of the effectiveness matrix: output = trim + mix x (control - control trim), unclipped
 * (the owner clips afterwards).
 *
 * The mix is recomputed lazily on the first allocate() after a new matrix. Its columns are
 * normalised so that a unit control means a comparable actuator deflection on every airframe:
 * roll and pitch share one scale (when normalisation is on), yaw is scaled to its largest entry,
 * thrust to the mean magnitude of its entries. The scales change only with a parameter-driven
 * matrix and never while an actuator failure is flagged, so removing a motor does not change the
 * gain of the others.
 */
#pragma once

#include "control_allocation.hpp"

class ControlAllocationPseudoInverse : public ControlAllocation
{
public:
	using MixMatrix = matrix::Matrix<float, NUM_ACTUATORS, NUM_AXES>;

	ControlAllocationPseudoInverse() = default;

	void allocate() override;

	void setEffectivenessMatrix(const EffectivenessMatrix &effectiveness, const ActuatorVector &actuator_trim,
				    const ActuatorVector &linearization_point, int num_actuators,
				    bool update_normalization_scale) override;

	/* The normalised mix (after updatePseudoInverse()). */
	const MixMatrix &getMix() const { return _mix; }

protected:
	/* Recomputes the mix when a new matrix was installed. */
	void updatePseudoInverse();

	MixMatrix _mix;
	bool _mix_update_needed{false};

private:
	void updateControlAllocationMatrixScale();
	void normalizeControlAllocationMatrix();

	bool _normalization_needs_update{false};
};
