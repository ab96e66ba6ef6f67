"""The expression graph, its C++ output and the filter models' structure (run from ctest as
voz2_sym_generator_test). The generated functions' values are checked in C++ against finite
differences and dense matrix products (src/modules/voz2/ekf)."""

import math
import random
import re
import unittest

import sym_expr as se
import voz2_models

x, y, z = se.symbol('x'), se.symbol('y'), se.symbol('z')


def run_generated(lines, refs, env):
    """Executes CodeGen's C++ statements as Python: a check of precedence and parentheses."""
    def to_python(text):
        text = re.sub(r'Scalar\(([^()]*)\)', r'float(\1)', text)
        return (text.replace('std::sqrt', 'math.sqrt').replace('std::atan2', 'math.atan2')
                .replace('std::sin', 'math.sin').replace('std::cos', 'math.cos')
                .replace('detail::signOf', 'sign'))

    scope = dict(env, math=math, sign=lambda v: float((v > 0) - (v < 0)))
    for line in lines:
        m = re.fullmatch(r'const Scalar (\w+) = (.*);', line)
        assert m, line
        scope[m.group(1)] = eval(to_python(m.group(2)), scope)
    return [eval(to_python(r), scope) for r in refs]


class FoldingAndSharingTest(unittest.TestCase):
    def test_zero_and_one_fold_away(self):
        cases = [
            ('x * 0', x * 0, se.ZERO),
            ('x * 1', x * 1, x),
            ('x + 0', x + 0, x),
            ('x - x', x - x, se.ZERO),
            ('(2 x) / 2', (2 * x) / 2, x),
            ('x / x', x / x, se.ONE),
            ('constants', se.const(2) + 3 * se.const(4), se.const(14)),
            ('sqrt(4)', se.sqrt(4), se.const(2)),
            ('sign(0)', se.sign(0), se.ZERO),
            ('sign(-3)', se.sign(-3), se.const(-1)),
        ]
        for name, built, expected in cases:
            with self.subTest(name):
                self.assertIs(built, expected)

    def test_like_terms_and_powers_collect(self):
        self.assertIs(x * y + y * x, 2 * (x * y))
        self.assertIs(x * x * x, se.power(x, 3))
        self.assertIs(se.power(x * y, 2) / y, x * x * y)

    def test_equal_expressions_are_one_node(self):
        a = se.sqrt(x * y + z) * se.atan2(y, x + 1)
        b = se.atan2(y, 1 + x) * se.sqrt(z + y * x)
        self.assertIs(a, b)

    def test_atom_stays_whole_in_products_and_sums(self):
        a = se.atom(x + y)
        self.assertEqual((2 * a).kind, se.MUL)
        self.assertEqual((a + z).kind, se.ADD)
        self.assertEqual(len((a + z).terms), 2)  # x + y not spread into the sum
        self.assertAlmostEqual(se.evaluate(se.diff(a * a, x), {'x': 1.5, 'y': 2.0}), 2 * 3.5)


class DifferentiationTest(unittest.TestCase):
    def test_derivatives_match_central_differences(self):
        eps = se.symbol('eps')
        cases = {
            'product': x * y * z,
            'quotient': (x + 2 * y) / (z * z + 1),
            'power': se.power(x - y, 3),
            'sqrt': se.sqrt(x * x + y * y + 0.5),
            'atan2': se.atan2(y * z, x - 0.3),
            'trig': se.sin(x * y) * se.cos(z),
            'away from zero': se.atan2(y, voz2_models.away_from_zero(x, eps)),
            'abs by sign': se.sign(x - z) * (x - z) + eps,
        }
        rng = random.Random(3)
        for name, e in cases.items():
            for _ in range(5):
                env = {'x': rng.uniform(-2, 2), 'y': rng.uniform(-2, 2), 'z': rng.uniform(-2, 2), 'eps': 1e-3}
                for s in (x, y, z):
                    with self.subTest(name, symbol=s.name, env=env):
                        h = 1e-6
                        up, down = dict(env), dict(env)
                        up[s.name] += h
                        down[s.name] -= h
                        numeric = (se.evaluate(e, up) - se.evaluate(e, down)) / (2 * h)
                        analytic = se.evaluate(se.diff(e, s), env)
                        self.assertAlmostEqual(analytic, numeric, delta=1e-5 * max(1.0, abs(numeric)))

    def test_sign_has_no_derivative_and_subs_evaluates(self):
        self.assertIs(se.diff(se.sign(x * y), x), se.ZERO)
        e = se.subs(x * y + z, {x: 2, z: y})
        self.assertIs(e, 3 * y)


class CodeGenTest(unittest.TestCase):
    def test_generated_statements_compute_the_expressions(self):
        shared = se.sqrt(x * x + y * y + 1)
        outputs = [
            shared / (x + 3) - y / (x + 3),
            -x * shared / (z * z + 2),
            se.atan2(y, voz2_models.away_from_zero(x, z)) + se.power(x - z, 2) / (y * y + 1),
            (x + y) * (y - z) - 2.5,
            se.atom(x * y) / se.atom(y + z),
            se.const(-0.25),
            z,
        ]
        lines, refs = se.CodeGen().statements(outputs)
        rng = random.Random(11)
        for _ in range(20):
            env = {'x': rng.uniform(-2, 2), 'y': rng.uniform(0.5, 2), 'z': rng.uniform(0.5, 2)}
            got = run_generated(lines, refs, env)
            for g, e in zip(got, outputs):
                self.assertAlmostEqual(g, se.evaluate(e, env), places=12)

    def test_a_shared_node_is_computed_once(self):
        shared = se.sqrt(x * x + y)
        lines, refs = se.CodeGen().statements([shared * x, shared * y, shared + z])
        self.assertEqual(sum('std::sqrt' in line for line in lines + refs), 1)

    def test_a_divisor_used_twice_becomes_one_reciprocal(self):
        d = x * x + y
        lines, refs = se.CodeGen().statements([x / d, y / d])
        divisions = sum(line.count(' / ') for line in lines + refs)
        self.assertEqual(divisions, 1)

    def test_sign_branch_is_a_comparison_call(self):
        lines, refs = se.CodeGen().statements([voz2_models.away_from_zero(x, y)])
        self.assertIn('detail::signOf(x)', ' '.join(lines + refs))


class ModelStructureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.functions = {f.name: f for f in voz2_models.all_functions()}

    def test_every_function_of_the_family_exists(self):
        expected = {
            'PredictCovariance', 'ComputeDragXInnovVarAndH', 'ComputeDragYInnovVarAndH',
            'ComputeBodyVelInnovVarH', 'ComputeBodyVelYInnovVar', 'ComputeBodyVelZInnovVar',
            'ComputeGnssYawPredInnovVarAndH', 'ComputeFlowXyInnovVarAndHx', 'ComputeFlowYInnovVarAndH',
            'ComputeSideslipInnovAndInnovVar', 'ComputeSideslipH', 'ComputeYawInnovVarAndH',
            'ComputeMagInnovInnovVarAndHx', 'ComputeMagYInnovVarAndH', 'ComputeMagZInnovVarAndH',
            'ComputeMagDeclinationPredInnovVarAndH', 'ComputeAirspeedInnovAndInnovVar', 'ComputeAirspeedH',
            'ComputeWindInitAndCovFromAirspeed', 'ComputeWindInitAndCovFromWindSpeedAndDirection',
            'ComputeGravityXyzInnovVarAndHx', 'ComputeGravityYInnovVarAndH', 'ComputeGravityZInnovVarAndH',
            'ComputeHaglInnovVar', 'ComputeHaglH',
        }
        self.assertEqual(set(self.functions), expected)

    def test_jacobians_touch_only_the_states_the_observation_depends_on(self):
        attitude_velocity = list(range(6))
        cases = [
            ('ComputeDragXInnovVarAndH', 'Hx', attitude_velocity + [21, 22]),
            ('ComputeDragYInnovVarAndH', 'Hy', attitude_velocity + [21, 22]),
            ('ComputeBodyVelInnovVarH', 'Hx', attitude_velocity),
            ('ComputeBodyVelInnovVarH', 'Hz', attitude_velocity),
            ('ComputeGnssYawPredInnovVarAndH', 'H', [0, 1, 2]),
            ('ComputeFlowXyInnovVarAndHx', 'H', attitude_velocity + [8, 23]),
            ('ComputeFlowYInnovVarAndH', 'H', attitude_velocity + [8, 23]),
            ('ComputeSideslipH', 'H', attitude_velocity + [21, 22]),
            ('ComputeYawInnovVarAndH', 'H', [2]),
            ('ComputeMagInnovInnovVarAndHx', 'Hx', [0, 1, 2, 15, 16, 17, 18]),
            ('ComputeMagDeclinationPredInnovVarAndH', 'H', [15, 16]),
            ('ComputeAirspeedH', 'H', [3, 4, 5, 21, 22]),
            ('ComputeGravityXyzInnovVarAndHx', 'Hx', [0, 1]),  # gravity does not see heading
            ('ComputeHaglH', 'H', [8, 23]),
        ]
        for function, output, indexes in cases:
            with self.subTest(function, output=output):
                out = next(o for o in self.functions[function].outputs if o.name == output)
                self.assertEqual(out.nonzero_indexes(), indexes)

    def test_innovation_variances_read_only_the_covariance_their_jacobian_touches(self):
        f = self.functions['ComputeGnssYawPredInnovVarAndH']
        innov_var = next(o for o in f.outputs if o.name == 'innov_var')
        read = {n for n in se.symbols_of(innov_var.exprs[0]) if n.startswith('P(')}
        self.assertEqual(read, {f'P({i}, {j})' for i in range(3) for j in range(i, 3)})

    def test_covariance_prediction_writes_the_upper_triangle_in_straight_lines(self):
        f = self.functions['PredictCovariance']
        cells = {(i, j) for i, j, _ in f.returns.cells}
        self.assertEqual(cells, {(i, j) for i in range(24) for j in range(i, 24)})
        text = f.cpp()
        self.assertNotRegex(text, r'\b(for|while)\b')
        self.assertNotIn('gyro(', text.split('{', 1)[1])  # the measured rate is not used

    def test_every_function_is_straight_line_code(self):
        for name, f in self.functions.items():
            with self.subTest(name):
                body = f.cpp().split('\n{', 1)[1]
                self.assertNotRegex(body, r'\b(for|while|switch)\b')
                # The only branches: the optional outputs.
                self.assertEqual(len(re.findall(r'\bif \(', body)), len(f.outputs))


if __name__ == '__main__':
    unittest.main()
