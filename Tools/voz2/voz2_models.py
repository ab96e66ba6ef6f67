"""The navigation filter's symbolic models: covariance prediction and observation models.

Nominal state (25 values): quaternion w, x, y, z (body to earth); velocity north, east, down;
position north, east, down; gyro bias; accelerometer bias; earth field; magnetometer bias; wind
north, east; terrain (down position of the ground).

Error state (24 values): a small rotation on the earth side of the attitude, C = (I + [dtheta]x) C,
at 0-2, then the other states in their order with additive errors (error index i >= 3 is nominal
index i + 1).

Every observation is written as a function of the rotation matrix C and the state; its
Jacobian row H is the derivative with respect to the error state at zero error, and its
innovation variance is H P H^T + R over the structurally non-zero entries of H.
"""

import sym_expr as se
from sym_cpp import (CovarianceParam, Function, JacobianOut, MatrixOut, ScalarOut, ScalarParam,
                     StateParam, UpperTriangleReturn, VectorOut, VectorParam)

N_ERROR = 24

# Nominal-state indexes.
QW, QX, QY, QZ = 0, 1, 2, 3
VN, VE, VD = 4, 5, 6
PN, PE, PD = 7, 8, 9
GBX = 10
ABX = 13
MIN_ = 16
MBX = 19
WN, WE = 22, 23
TERRAIN = 24

_dtheta = [se.symbol(f'__dtheta{i}') for i in range(3)]


# Small linear algebra on lists of expressions ------------------------------------------------

def matmul(a, b):
    return [[se.add(*(se.mul(a[i][k], b[k][j]) for k in range(len(b)))) for j in range(len(b[0]))]
            for i in range(len(a))]


def matvec(a, v):
    return [se.add(*(se.mul(a[i][k], v[k]) for k in range(len(v)))) for i in range(len(a))]


def transpose(a):
    return [list(row) for row in zip(*a)]


def skew(v):
    return [[0, -v[2], v[1]], [v[2], 0, -v[0]], [-v[1], v[0], 0]]


def dcm(q):
    """Rotation matrix (body to earth) of the quaternion (w, x, y, z), each entry one atom."""
    a, b, c, d = q
    m = [[1 - 2 * (c * c + d * d), 2 * (b * c - a * d), 2 * (b * d + a * c)],
         [2 * (b * c + a * d), 1 - 2 * (b * b + d * d), 2 * (c * d - a * b)],
         [2 * (b * d - a * c), 2 * (c * d + a * b), 1 - 2 * (b * b + c * c)]]
    return [[se.atom(e) for e in row] for row in m]


def away_from_zero(x, epsilon):
    """x moved away from zero by (sign(x) + 1/2) * epsilon (the sign of 0 being 0)."""
    return x + (se.sign(x) + 0.5) * epsilon


class Model:
    """Symbols of one function's state, and derivatives over the error state."""

    def __init__(self, state):
        self.x = state.symbols
        self.C0 = dcm(self.x[QW:QZ + 1])
        # The rotation with the earth-side error applied.
        perturbation = [[se.add(1 if i == j else 0, skew(_dtheta)[i][j]) for j in range(3)] for i in range(3)]
        self.C = matmul(perturbation, self.C0)

    def at_zero_error(self, e):
        return se.subs(e, {s: 0 for s in _dtheta})

    def jacobian(self, h):
        """H over the 24 error states of an observation h written with self.C; each entry is kept
        whole, so the innovation variance and the Jacobian output share it."""
        row = []
        for i in range(N_ERROR):
            s = _dtheta[i] if i < 3 else self.x[i + 1]
            row.append(se.atom(self.at_zero_error(se.diff(h, s))))
        return row


def innovation_variance(H, P, R):
    """H P H^T + R over the non-zero entries of H, as R + sum_i H_i (P_ii H_i + sum_j>i P_ij 2 H_j):
    each pair of off-diagonal entries once, each entry and its double computed once."""
    H = [se.as_expr(h) for h in H]
    nz = [i for i, h in enumerate(H) if not h.is_const(0.0)]
    doubled = {j: se.atom(2 * H[j]) for j in nz}
    terms = [R]
    for a, i in enumerate(nz):
        row = se.add(se.mul(P[i][i], H[i]), *(se.mul(P[i][j], doubled[j]) for j in nz[a + 1:]))
        terms.append(se.mul(H[i], se.atom(row)))
    return se.add(*terms)


def body_velocity(m):
    """C^T v with the perturbed rotation."""
    return matvec(transpose(m.C), m.x[VN:VD + 1])


def relative_air_velocity_body(m):
    v_rel_earth = [m.x[VN] - m.x[WN], m.x[VE] - m.x[WE], m.x[VD]]
    return matvec(transpose(m.C), v_rel_earth), v_rel_earth


# The functions -----------------------------------------------------------------------------

def predict_covariance():
    state = StateParam()
    P = CovarianceParam()
    accel = VectorParam('accel', 3)
    accel_var = VectorParam('accel_var', 3)
    gyro = VectorParam('gyro', 3)
    gyro_var = ScalarParam('gyro_var')
    dt = ScalarParam('dt')
    x = state.symbols
    d = dt.symbol
    R = dcm(x[QW:QZ + 1])

    corrected_accel = [accel.symbols[i] - x[ABX + i] for i in range(3)]
    Ra = [se.atom(e) for e in matvec(R, corrected_accel)]
    R_dt = [[se.atom(-R[i][k] * d) for k in range(3)] for i in range(3)]
    Ra_dt = [se.atom(Ra[i] * d) for i in range(3)]

    F = [[se.ONE if i == j else se.ZERO for j in range(N_ERROR)] for i in range(N_ERROR)]
    for i in range(3):
        for k in range(3):
            F[i][9 + k] = R_dt[i][k]        # attitude error from the gyro bias error
            F[3 + i][12 + k] = R_dt[i][k]   # velocity error from the accelerometer bias error
        F[6 + i][3 + i] = se.as_expr(d)     # position error from the velocity error
    # velocity error from the attitude error: -[R (a - b_a)]x dtheta dt
    minus_skew = skew([-e for e in Ra_dt])
    for i in range(3):
        for k in range(3):
            F[3 + i][k] = se.as_expr(minus_skew[i][k])

    # F P, row by row, each entry kept whole so the rows are computed once.
    FP = [[None] * N_ERROR for _ in range(N_ERROR)]
    for i in range(N_ERROR):
        for k in range(N_ERROR):
            terms = [se.mul(F[i][j], P.matrix[j][k]) for j in range(N_ERROR) if not F[i][j].is_const(0.0)]
            FP[i][k] = se.atom(se.add(*terms))

    Q = [[se.ZERO] * N_ERROR for _ in range(N_ERROR)]
    dt2 = d * d
    for i in range(3):
        Q[i][i] = gyro_var.symbol * dt2
    # R diag(accel_var) R^T dt^2
    for i in range(3):
        for j in range(3):
            Q[3 + i][3 + j] = se.add(*(R[i][k] * R[j][k] * accel_var.symbols[k] for k in range(3))) * dt2

    result = [[None] * N_ERROR for _ in range(N_ERROR)]
    for i in range(N_ERROR):
        for j in range(i, N_ERROR):
            terms = [se.mul(FP[i][k], F[j][k]) for k in range(N_ERROR) if not F[j][k].is_const(0.0)]
            result[i][j] = se.add(Q[i][j], *terms)

    return Function(
        'PredictCovariance',
        '''Covariance prediction F P F^T + Q of the error-state model over one step dt:
  attitude error (earth frame)  dtheta' = dtheta - R dbg dt
  velocity error                dv' = dv - [R (accel - ba)]x dtheta dt - R dba dt
  position error                dp' = dp + dv dt
  biases, field, wind and terrain unchanged;
Q = gyro_var dt^2 on each attitude axis and R diag(accel_var) R^T dt^2 on velocity.
accel is the measured specific force; gyro is accepted and not used.
Returns the upper triangle (j >= i) of the result; the lower triangle is left zero.''',
        [state, P, accel, accel_var, gyro, gyro_var, dt], [],
        returns=UpperTriangleReturn('P_new', result))


def _drag(axis):
    state, P = StateParam(), CovarianceParam()
    rho, cd, cm, R, eps = (ScalarParam(n) for n in ('rho', 'cd', 'cm', 'R', 'epsilon'))
    m = Model(state)
    v_rel_body, v_rel_earth = relative_air_velocity_body(m)
    # |v_rel| is the same in either frame; written in earth axes it carries no attitude term.
    speed = se.sqrt(se.add(*(se.power(c, 2) for c in v_rel_earth), eps.symbol))
    pred = -v_rel_body[axis] * (0.5 * rho.symbol * cd.symbol * speed + cm.symbol)
    H = m.jacobian(pred)
    name = 'XY'[axis]
    h_name = f'H{name.lower()}'
    return Function(
        f'ComputeDrag{name}InnovVarAndH',
        f'''Body-{name.lower()} specific force from drag:
  a = -v_rel,{name.lower()} (0.5 rho cd s + cm), s = sqrt(|v_rel|^2 + epsilon),
v_rel = C^T (v - w) the relative air velocity in body axes (w = (wind north, east, 0)).
rho is the air density, cd the inverse ballistic coefficient, cm the momentum drag coefficient.''',
        [state, P, rho, cd, cm, R, eps],
        [ScalarOut('innov_var', innovation_variance(H, P.matrix, R.symbol)), JacobianOut(h_name, H)])


def body_velocity_functions():
    state, P = StateParam(), CovarianceParam()
    R3 = VectorParam('R', 3)
    m = Model(state)
    vb = body_velocity(m)
    Hs = [m.jacobian(c) for c in vb]
    xyz = Function(
        'ComputeBodyVelInnovVarH',
        'Velocity in body axes, v_b = C^T v (no wind), one Jacobian row per axis.',
        [state, P, R3],
        [VectorOut('innov_var', [innovation_variance(Hs[i], P.matrix, R3.symbols[i]) for i in range(3)]),
         JacobianOut('Hx', Hs[0]), JacobianOut('Hy', Hs[1]), JacobianOut('Hz', Hs[2])])
    single = []
    for axis, label in ((1, 'Y'), (2, 'Z')):
        state, P, R = StateParam(), CovarianceParam(), ScalarParam('R')
        m = Model(state)
        H = m.jacobian(body_velocity(m)[axis])
        single.append(Function(
            f'ComputeBodyVel{label}InnovVar',
            f'Innovation variance of the body-{label.lower()} velocity (C^T v)_{label.lower()}.',
            [state, P, R], [ScalarOut('innov_var', innovation_variance(H, P.matrix, R.symbol))]))
    return [xyz] + single


def gnss_yaw():
    state, P = StateParam(), CovarianceParam()
    offset, R, eps = ScalarParam('antenna_yaw_offset'), ScalarParam('R'), ScalarParam('epsilon')
    m = Model(state)
    co, so = se.cos(offset.symbol), se.sin(offset.symbol)
    north = m.C[0][0] * co + m.C[0][1] * so
    east = m.C[1][0] * co + m.C[1][1] * so
    pred = se.atan2(east, away_from_zero(north, eps.symbol))
    H = m.jacobian(pred)
    return Function(
        'ComputeGnssYawPredInnovVarAndH',
        '''Heading of a dual-antenna baseline (cos offset, sin offset, 0) in body axes:
  n = C00 cos + C01 sin, e = C10 cos + C11 sin, meas_pred = atan2(e, n + (sign(n) + 0.5) epsilon).''',
        [state, P, offset, R, eps],
        [ScalarOut('meas_pred', m.at_zero_error(pred)),
         ScalarOut('innov_var', innovation_variance(H, P.matrix, R.symbol)), JacobianOut('H', H)])


def _flow_predictions(m, eps):
    hagl = m.x[TERRAIN] - m.x[PD]
    distance = se.sign(hagl) * hagl + eps  # |hagl| + epsilon, epsilon when hagl is 0
    vb = body_velocity(m)
    tilt = m.C[2][2]
    return [vb[1] * tilt / distance, -vb[0] * tilt / distance]


def flow_functions():
    state, P, R, eps = StateParam(), CovarianceParam(), ScalarParam('R'), ScalarParam('epsilon')
    m = Model(state)
    flow = _flow_predictions(m, eps.symbol)
    Hx, Hy = m.jacobian(flow[0]), m.jacobian(flow[1])
    doc = '''Optical flow rates for the distance d = |terrain - pos_down| + epsilon:
  flow x = v_b,y C22 / d, flow y = -v_b,x C22 / d, v_b = C^T v.'''
    xy = Function('ComputeFlowXyInnovVarAndHx', doc, [state, P, R, eps],
                  [VectorOut('innov_var', [innovation_variance(Hx, P.matrix, R.symbol),
                                           innovation_variance(Hy, P.matrix, R.symbol)]),
                   JacobianOut('H', Hx)])
    state, P, R, eps = StateParam(), CovarianceParam(), ScalarParam('R'), ScalarParam('epsilon')
    m = Model(state)
    Hy = m.jacobian(_flow_predictions(m, eps.symbol)[1])
    y = Function('ComputeFlowYInnovVarAndH', doc, [state, P, R, eps],
                 [ScalarOut('innov_var', innovation_variance(Hy, P.matrix, R.symbol)), JacobianOut('H', Hy)])
    return [xy, y]


def _sideslip(m, eps):
    v_rel_body, _ = relative_air_velocity_body(m)
    return se.atan2(v_rel_body[1], away_from_zero(v_rel_body[0], eps))


def sideslip_functions():
    state, P, R, eps = StateParam(), CovarianceParam(), ScalarParam('R'), ScalarParam('epsilon')
    m = Model(state)
    beta = _sideslip(m, eps.symbol)
    H = m.jacobian(beta)
    doc = '''Sideslip angle atan2(v_rel,y, v_rel,x + (sign(v_rel,x) + 0.5) epsilon), v_rel = C^T (v - w).
The synthetic measurement is zero sideslip, so the innovation is the predicted angle.'''
    innov = Function('ComputeSideslipInnovAndInnovVar', doc, [state, P, R, eps],
                     [ScalarOut('innov', m.at_zero_error(beta)),
                      ScalarOut('innov_var', innovation_variance(H, P.matrix, R.symbol))])
    state, eps = StateParam(), ScalarParam('epsilon')
    m = Model(state)
    h = Function('ComputeSideslipH', doc, [state, eps], [JacobianOut('H', m.jacobian(_sideslip(m, eps.symbol)))])
    return [innov, h]


def yaw():
    state, P, R = StateParam(), CovarianceParam(), ScalarParam('R')
    H = [se.ONE if i == 2 else se.ZERO for i in range(N_ERROR)]
    return Function(
        'ComputeYawInnovVarAndH',
        'Heading observation of the yaw error state alone: H = 1 at index 2, innov_var = P(2, 2) + R.',
        [state, P, R],
        [ScalarOut('innov_var', innovation_variance(H, P.matrix, R.symbol)), JacobianOut('H', H)])


def _mag_prediction(m):
    field = matvec(transpose(m.C), m.x[MIN_:MIN_ + 3])
    return [field[i] + m.x[MBX + i] for i in range(3)]


def mag_functions():
    state, P, R, eps = StateParam(), CovarianceParam(), ScalarParam('R'), ScalarParam('epsilon')
    meas = VectorParam('meas', 3)
    m = Model(state)
    pred = _mag_prediction(m)
    Hs = [m.jacobian(c) for c in pred]
    doc = 'Magnetometer field in body axes: C^T mag_I + mag_B (epsilon is accepted and not used).'
    xyz = Function(
        'ComputeMagInnovInnovVarAndHx', doc + '\ninnov = predicted - meas.', [state, P, meas, R, eps],
        [VectorOut('innov', [m.at_zero_error(pred[i]) - meas.symbols[i] for i in range(3)]),
         VectorOut('innov_var', [innovation_variance(Hs[i], P.matrix, R.symbol) for i in range(3)]),
         JacobianOut('Hx', Hs[0])])
    result = [xyz]
    for axis, label in ((1, 'Y'), (2, 'Z')):
        state, P, R, eps = StateParam(), CovarianceParam(), ScalarParam('R'), ScalarParam('epsilon')
        m = Model(state)
        H = m.jacobian(_mag_prediction(m)[axis])
        result.append(Function(
            f'ComputeMag{label}InnovVarAndH', doc, [state, P, R, eps],
            [ScalarOut('innov_var', innovation_variance(H, P.matrix, R.symbol)), JacobianOut('H', H)]))
    return result


def mag_declination():
    state, P, R, eps = StateParam(), CovarianceParam(), ScalarParam('R'), ScalarParam('epsilon')
    m = Model(state)
    north = away_from_zero(m.x[MIN_], eps.symbol)
    pred = se.atan2(m.x[MIN_ + 1], north)
    H = m.jacobian(pred)
    return Function(
        'ComputeMagDeclinationPredInnovVarAndH',
        'Declination of the earth field: atan2(east, north + (sign(north) + 0.5) epsilon).',
        [state, P, R, eps],
        [ScalarOut('pred', pred), ScalarOut('innov_var', innovation_variance(H, P.matrix, R.symbol)),
         JacobianOut('H', H)])


def _airspeed(m, eps):
    v_rel = [m.x[VN] - m.x[WN], m.x[VE] - m.x[WE], m.x[VD]]
    return se.sqrt(se.add(*(se.power(c, 2) for c in v_rel), eps))


def airspeed_functions():
    state, P, R, eps = StateParam(), CovarianceParam(), ScalarParam('R'), ScalarParam('epsilon')
    airspeed = ScalarParam('airspeed')
    m = Model(state)
    pred = _airspeed(m, eps.symbol)
    H = m.jacobian(pred)
    doc = 'True airspeed sqrt((vn - wn)^2 + (ve - we)^2 + vd^2 + epsilon).'
    innov = Function('ComputeAirspeedInnovAndInnovVar', doc + '\ninnov = predicted - airspeed.',
                     [state, P, airspeed, R, eps],
                     [ScalarOut('innov', pred - airspeed.symbol),
                      ScalarOut('innov_var', innovation_variance(H, P.matrix, R.symbol))])
    state, eps = StateParam(), ScalarParam('epsilon')
    m = Model(state)
    h = Function('ComputeAirspeedH', doc, [state, eps], [JacobianOut('H', m.jacobian(_airspeed(m, eps.symbol)))])
    return [innov, h]


def _propagate(outputs, inputs_and_variances, base=None):
    """Covariance J diag(var) J^T (+ base) of outputs for independent inputs."""
    n = len(outputs)
    J = [[se.diff(o, s) for s, _ in inputs_and_variances] for o in outputs]
    rows = []
    for i in range(n):
        row = []
        for j in range(n):
            terms = [J[i][k] * J[j][k] * var for k, (_, var) in enumerate(inputs_and_variances)]
            if base is not None and i == j:
                terms.append(base[i])
            row.append(se.add(*terms))
        rows.append(row)
    return rows


def wind_from_airspeed():
    v_local = VectorParam('v_local', 3)
    heading, airspeed = ScalarParam('heading'), ScalarParam('airspeed')
    v_var = VectorParam('v_var', 3)
    heading_var, sideslip_var, airspeed_var = (ScalarParam(n) for n in ('heading_var', 'sideslip_var', 'airspeed_var'))
    psi, tas = heading.symbol, airspeed.symbol
    wind = [v_local.symbols[0] - tas * se.cos(psi), v_local.symbols[1] - tas * se.sin(psi)]
    # A sideslip error turns the airspeed vector like a heading error does.
    P_wind = _propagate(wind, [(tas, airspeed_var.symbol), (psi, heading_var.symbol + sideslip_var.symbol)],
                        base=v_var.symbols[:2])
    return Function(
        'ComputeWindInitAndCovFromAirspeed',
        '''Wind from the horizontal velocity and the true airspeed along the heading:
  wind = v_local(north, east) - airspeed (cos heading, sin heading),
P_wind = diag(v_var north, east) + J diag(airspeed_var, heading_var + sideslip_var) J^T.''',
        [v_local, heading, airspeed, v_var, heading_var, sideslip_var, airspeed_var],
        [VectorOut('wind', wind), MatrixOut('P_wind', P_wind)])


def wind_from_speed_and_direction():
    speed, direction = ScalarParam('wind_speed'), ScalarParam('wind_direction')
    speed_var, direction_var = ScalarParam('wind_speed_var'), ScalarParam('wind_direction_var')
    s, d = speed.symbol, direction.symbol
    wind = [s * se.cos(d), s * se.sin(d)]
    P_wind = _propagate(wind, [(s, speed_var.symbol), (d, direction_var.symbol)])
    return Function(
        'ComputeWindInitAndCovFromWindSpeedAndDirection',
        '''Wind from speed and direction: wind = speed (cos direction, sin direction),
P_wind = J diag(wind_speed_var, wind_direction_var) J^T.''',
        [speed, direction, speed_var, direction_var],
        [VectorOut('wind', wind), MatrixOut('P_wind', P_wind)])


def _gravity_prediction(m):
    return matvec(transpose(m.C), [0, 0, -1])


def gravity_functions():
    state, P, R = StateParam(), CovarianceParam(), ScalarParam('R')
    m = Model(state)
    Hs = [m.jacobian(c) for c in _gravity_prediction(m)]
    doc = 'Direction of -gravity in body axes, C^T (0, 0, -1).'
    result = [Function('ComputeGravityXyzInnovVarAndHx', doc, [state, P, R],
                       [VectorOut('innov_var', [innovation_variance(H, P.matrix, R.symbol) for H in Hs]),
                        JacobianOut('Hx', Hs[0])])]
    for axis, label in ((1, 'Y'), (2, 'Z')):
        state, P, R = StateParam(), CovarianceParam(), ScalarParam('R')
        m = Model(state)
        H = m.jacobian(_gravity_prediction(m)[axis])
        result.append(Function(f'ComputeGravity{label}InnovVarAndH', doc, [state, P, R],
                               [ScalarOut('innov_var', innovation_variance(H, P.matrix, R.symbol)),
                                JacobianOut('H', H)]))
    return result


def hagl_functions():
    state = StateParam()
    m = Model(state)
    H = m.jacobian(m.x[TERRAIN] - m.x[PD])
    P, R = CovarianceParam(), ScalarParam('R')
    doc = 'Height above ground, terrain - pos_down.'
    return [Function('ComputeHaglInnovVar', doc, [P, R],
                     [ScalarOut('innov_var', innovation_variance(H, P.matrix, R.symbol))]),
            Function('ComputeHaglH', doc, [], [JacobianOut('H', H)])]


def all_functions():
    return ([predict_covariance(), _drag(0), _drag(1)] + body_velocity_functions() + [gnss_yaw()]
            + flow_functions() + sideslip_functions() + [yaw()] + mag_functions() + [mag_declination()]
            + airspeed_functions() + [wind_from_airspeed(), wind_from_speed_and_direction()]
            + gravity_functions() + hagl_functions())
