"""C++ function shells around generated expressions: parameters, optional outputs, the header.

A Function has input parameters (each knows its C++ declaration and the symbols it offers) and
outputs (each an optional pointer the caller may pass as null, or the return value). Its body is
one straight-line block from CodeGen: the temporaries shared by all outputs, then one guarded
assignment block per output.
"""

import sym_expr as se

SCALAR = 'Scalar'


def _nondeduced(cpp_type):
    return f'detail::NonDeduced<{cpp_type}>'


def _pointer(cpp_type, name, deduced):
    return f'{cpp_type if deduced else _nondeduced(cpp_type)} *const {name} = nullptr'


class StateParam:
    """The nominal state as one 25-element vector."""

    def __init__(self, name='state', size=25):
        self.name = name
        self.size = size
        self.symbols = [se.symbol(f'{name}({i}, 0)') for i in range(size)]

    def declaration(self, deduced):
        cpp = f'matrix::Matrix<{SCALAR}, {self.size}, 1>'
        return f'const {cpp if deduced else _nondeduced(cpp)} &{self.name}'


class CovarianceParam:
    """The symmetric error-state covariance; only the upper triangle is read."""

    def __init__(self, name='P', size=24):
        self.name = name
        self.size = size
        self.matrix = [[se.symbol(f'{name}({min(i, j)}, {max(i, j)})') for j in range(size)]
                       for i in range(size)]

    def declaration(self, deduced):
        cpp = f'matrix::Matrix<{SCALAR}, {self.size}, {self.size}>'
        return f'const {cpp if deduced else _nondeduced(cpp)} &{self.name}'


class ScalarParam:
    def __init__(self, name):
        self.name = name
        self.symbol = se.symbol(name)

    def declaration(self, deduced):
        return f'const {SCALAR if deduced else _nondeduced(SCALAR)} {self.name}'


class VectorParam:
    def __init__(self, name, size):
        self.name = name
        self.size = size
        self.symbols = [se.symbol(f'{name}({i}, 0)') for i in range(size)]

    def declaration(self, deduced):
        cpp = f'matrix::Matrix<{SCALAR}, {self.size}, 1>'
        return f'const {cpp if deduced else _nondeduced(cpp)} &{self.name}'


class ScalarOut:
    def __init__(self, name, expr):
        self.name = name
        self.exprs = [se.as_expr(expr)]

    def declaration(self, deduced=False):
        return f'{SCALAR if deduced else _nondeduced(SCALAR)} *const {self.name} = nullptr'

    def assignments(self, refs):
        return [f'*{self.name} = {refs[0]};']


class VectorOut:
    def __init__(self, name, exprs):
        self.name = name
        self.exprs = [se.as_expr(e) for e in exprs]

    def declaration(self, deduced=False):
        return _pointer(f'matrix::Matrix<{SCALAR}, {len(self.exprs)}, 1>', self.name, deduced)

    def assignments(self, refs):
        return [f'(*{self.name})({i}, 0) = {r};' for i, r in enumerate(refs)]


class JacobianOut:
    """A Jacobian row over the error states: zeroed, then its structurally non-zero entries."""

    def __init__(self, name, exprs):
        self.name = name
        self.size = len(exprs)
        self.entries = [(i, se.as_expr(e)) for i, e in enumerate(exprs) if not se.as_expr(e).is_const(0.0)]
        self.exprs = [e for _, e in self.entries]

    def nonzero_indexes(self):
        return [i for i, _ in self.entries]

    def declaration(self, deduced=False):
        return _pointer(f'matrix::Matrix<{SCALAR}, {self.size}, 1>', self.name, deduced)

    def assignments(self, refs):
        lines = [f'{self.name}->setZero();']
        lines += [f'(*{self.name})({i}, 0) = {r};' for (i, _), r in zip(self.entries, refs)]
        return lines


class MatrixOut:
    def __init__(self, name, rows):
        self.name = name
        self.rows = [[se.as_expr(e) for e in row] for row in rows]
        self.exprs = [e for row in self.rows for e in row]

    def declaration(self, deduced=False):
        return _pointer(f'matrix::Matrix<{SCALAR}, {len(self.rows)}, {len(self.rows[0])}>', self.name, deduced)

    def assignments(self, refs):
        n = len(self.rows[0])
        return [f'(*{self.name})({k // n}, {k % n}) = {r};' for k, r in enumerate(refs)]


class UpperTriangleReturn:
    """A returned square matrix of which only the upper triangle (j >= i) is written."""

    def __init__(self, name, rows):
        self.name = name
        self.size = len(rows)
        self.cells = [(i, j, se.as_expr(rows[i][j])) for i in range(self.size) for j in range(i, self.size)]
        self.exprs = [e for _, _, e in self.cells]

    def return_type(self):
        return f'matrix::Matrix<{SCALAR}, {self.size}, {self.size}>'

    def assignments(self, refs):
        return [f'{self.name}({i}, {j}) = {r};' for (i, j, _), r in zip(self.cells, refs)]


class Function:
    def __init__(self, name, doc, params, outputs, returns=None):
        self.name = name
        self.doc = doc
        self.params = params
        self.outputs = outputs
        self.returns = returns

    def all_exprs(self):
        exprs = []
        for out in self.outputs:
            exprs.extend(out.exprs)
        if self.returns is not None:
            exprs.extend(self.returns.exprs)
        return exprs

    def body(self):
        """(temporary lines, output blocks)."""
        gen = se.CodeGen(scalar=SCALAR)
        temps, refs = gen.statements(self.all_exprs())
        blocks = []
        k = 0
        for out in self.outputs:
            n = len(out.exprs)
            blocks.append((out, out.assignments(refs[k:k + n])))
            k += n
        returned = None
        if self.returns is not None:
            returned = self.returns.assignments(refs[k:])
        return temps, blocks, returned

    def cpp(self):
        declarations = [p.declaration(deduced=(i == 0)) for i, p in enumerate(self.params)]
        # Without inputs the scalar type comes from the first output.
        declarations += [o.declaration(deduced=(not self.params and i == 0)) for i, o in enumerate(self.outputs)]
        result = self.returns.return_type() if self.returns is not None else 'void'
        lines = ['/*']
        lines += [f' * {line}'.rstrip() for line in self.doc.strip().splitlines()]
        lines += [' */', f'template<typename {SCALAR}>', f'{result} {self.name}(']
        lines += [f'\t{d}{"," if i + 1 < len(declarations) else ")"}' for i, d in enumerate(declarations)]
        lines.append('{')
        temps, blocks, returned = self.body()
        groups = [[f'\t{t}' for t in temps]]
        for out, assignments in blocks:
            groups.append([f'\tif ({out.name} != nullptr) {{'] + [f'\t\t{a}' for a in assignments] + ['\t}'])
        if returned is not None:
            groups.append([f'\t{self.returns.return_type()} {self.returns.name};'] + [f'\t{a}' for a in returned]
                          + [f'\treturn {self.returns.name};'])
        body = []
        for group in groups:
            if group:
                if body:
                    body.append('')
                body.extend(group)
        lines += body
        lines.append('}')
        return '\n'.join(lines)


HEADER_PRELUDE = '''\
#pragma once

#include <cmath>

#include <matrix/math.hpp>

namespace sym
{
namespace detail
{
template<typename T>
struct Identity {
	using type = T;
};

/* Keeps a parameter out of template argument deduction: the scalar type comes from the first
 * parameter, so literals, null outputs and derived vector types can be passed to the others. */
template<typename T>
using NonDeduced = typename Identity<T>::type;

/* -1, 0 or 1: the sign branch of the rules that move a value away from zero. */
template<typename Scalar>
Scalar signOf(const Scalar x)
{
	return Scalar((x > Scalar(0)) - (x < Scalar(0)));
}
} // namespace detail
'''


def header(functions, note):
    parts = [note, '', HEADER_PRELUDE]
    for f in functions:
        parts.append(f.cpp())
        parts.append('')
    parts.append('} // namespace sym')
    parts.append('')
    return '\n'.join(parts)
