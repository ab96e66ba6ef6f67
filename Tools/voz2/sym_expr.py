"""Expression graph for writing symbolic models out as straight-line C++.

Every expression is a node of one shared graph. Nodes are built in a canonical form and interned,
so two equal expressions are one node: that is the common-subexpression elimination. While
building, constants fold and 0 and 1 disappear (x * 0 = 0, x * 1 = x, x + 0 = x), like terms
collect (x - x = 0, x * x = x^2) and products keep integer powers (a division is a power -1).

Node kinds:
  const   a number
  sym     an input, named by the C++ expression that reads it ("state(4, 0)", "dt")
  add     constant + sum of coefficient * term
  mul     coefficient * product of factor^exponent (integer exponents)
  sqrt, sin, cos, atan2, sign   functions; sign(x) is -1, 0 or 1 and is emitted as a comparison
  atom    an expression kept whole: the algebra treats it as one opaque factor or term, so a
          shared intermediate (a rotation entry times dt, one row of F P) is computed once and
          not dissolved into every expression that uses it

diff() differentiates (the derivative of sign is 0, which is what the epsilon rules that move a
value away from zero by sign(x) * eps rely on), subs() substitutes, evaluate() computes a value,
and CodeGen turns a set of outputs into C++ statements: one temporary per node used more than
once, everything else inline, a shared reciprocal for a divisor used by several products.
"""

import math

CONST, SYM, ADD, MUL, SQRT, SIN, COS, ATAN2, SIGN, ATOM = (
    'const', 'sym', 'add', 'mul', 'sqrt', 'sin', 'cos', 'atan2', 'sign', 'atom')
FUNCTIONS = (SQRT, SIN, COS, ATAN2, SIGN)

_interned = {}
_next_id = [0]


class Expr:
    """A node of the graph; build them with the functions of this module or the operators."""

    __slots__ = ('kind', 'args', 'value', 'name', 'coef', 'terms', 'factors', 'id')

    def __init__(self, kind):
        self.kind = kind
        self.args = ()
        self.value = None
        self.name = None
        self.coef = None
        self.terms = ()
        self.factors = ()
        self.id = _next_id[0]
        _next_id[0] += 1

    # Operators, so that models read like the formulas they implement.
    def __add__(self, other):
        return add(self, other)

    def __radd__(self, other):
        return add(other, self)

    def __sub__(self, other):
        return add(self, mul(-1, other))

    def __rsub__(self, other):
        return add(other, mul(-1, self))

    def __mul__(self, other):
        return mul(self, other)

    def __rmul__(self, other):
        return mul(other, self)

    def __truediv__(self, other):
        return mul(self, power(other, -1))

    def __rtruediv__(self, other):
        return mul(other, power(self, -1))

    def __neg__(self):
        return mul(-1, self)

    def __pow__(self, exponent):
        return power(self, exponent)

    def is_const(self, value=None):
        return self.kind == CONST and (value is None or self.value == value)

    def __repr__(self):
        return f'Expr({self.kind}#{self.id})'


def as_expr(x):
    if isinstance(x, Expr):
        return x
    if isinstance(x, (int, float)):
        return const(x)
    raise TypeError(f'not an expression: {x!r}')


def _intern(key, build):
    node = _interned.get(key)
    if node is None:
        node = build()
        _interned[key] = node
    return node


def const(value):
    value = float(value)
    if not math.isfinite(value):
        raise ValueError(f'constant is not finite: {value}')
    if value == 0.0:
        value = 0.0  # one zero, not two

    def build():
        node = Expr(CONST)
        node.value = value
        return node

    return _intern((CONST, value), build)


def symbol(name):
    def build():
        node = Expr(SYM)
        node.name = name
        return node

    return _intern((SYM, name), build)


ZERO = const(0)
ONE = const(1)


def _split_coefficient(x):
    """(c, x') with x = c * x' and x' carrying no numeric factor."""
    if x.kind == MUL and x.coef != 1.0:
        return x.coef, _make_mul(1.0, x.factors)
    return 1.0, x


def add(*xs):
    constant = 0.0
    collected = {}

    def accumulate(x, scale):
        nonlocal constant
        if x.kind == CONST:
            constant += scale * x.value
        elif x.kind == ADD:
            constant += scale * x.value
            for c, term in x.terms:
                accumulate(term, scale * c)
        else:
            c, term = _split_coefficient(x)
            entry = collected.get(term.id)
            if entry is None:
                collected[term.id] = [scale * c, term]
            else:
                entry[0] += scale * c

    for x in xs:
        accumulate(as_expr(x), 1.0)

    terms = tuple((c, t) for _, (c, t) in sorted(collected.items()) if c != 0.0)
    if not terms:
        return const(constant)
    if len(terms) == 1 and constant == 0.0:
        c, t = terms[0]
        return mul(c, t)

    constant = constant + 0.0

    def build():
        node = Expr(ADD)
        node.value = constant
        node.terms = terms
        node.args = tuple(t for _, t in terms)
        return node

    return _intern((ADD, constant, tuple((c, t.id) for c, t in terms)), build)


def _make_mul(coef, factors):
    """The canonical product of sorted, non-constant, non-product factors."""
    if coef == 0.0:
        return ZERO
    if not factors:
        return const(coef)
    if coef == 1.0 and len(factors) == 1 and factors[0][1] == 1:
        return factors[0][0]
    coef = coef + 0.0

    def build():
        node = Expr(MUL)
        node.coef = coef
        node.factors = factors
        node.args = tuple(f for f, _ in factors)
        return node

    return _intern((MUL, coef, tuple((f.id, e) for f, e in factors)), build)


def mul(*xs):
    coef = 1.0
    collected = {}

    def accumulate(x, exponent):
        nonlocal coef
        if x.kind == CONST:
            coef *= x.value ** exponent
        elif x.kind == MUL:
            coef *= x.coef ** exponent
            for f, e in x.factors:
                accumulate(f, e * exponent)
        else:
            entry = collected.get(x.id)
            if entry is None:
                collected[x.id] = [x, exponent]
            else:
                entry[1] += exponent

    for x in xs:
        x = as_expr(x)
        if x.is_const(0.0):
            return ZERO
        accumulate(x, 1)

    factors = tuple((f, e) for _, (f, e) in sorted(collected.items()) if e != 0)
    return _make_mul(coef, factors)


def power(x, exponent):
    if not isinstance(exponent, int):
        raise TypeError('only integer powers are kept in products; use sqrt() for square roots')
    x = as_expr(x)
    if exponent == 0:
        return ONE
    if x.kind == CONST:
        if x.value == 0.0 and exponent < 0:
            raise ZeroDivisionError('division by the constant 0')
        return const(x.value ** exponent)
    if x.kind == MUL:
        return _make_mul(x.coef ** exponent,
                         tuple((f, e * exponent) for f, e in x.factors))
    return _make_mul(1.0, ((x, exponent),))


def _function(kind, *args, fold):
    args = tuple(as_expr(a) for a in args)
    if all(a.kind == CONST for a in args):
        return const(fold(*(a.value for a in args)))

    def build():
        node = Expr(kind)
        node.args = args
        return node

    return _intern((kind,) + tuple(a.id for a in args), build)


def sqrt(x):
    return _function(SQRT, x, fold=math.sqrt)


def sin(x):
    return _function(SIN, x, fold=math.sin)


def cos(x):
    return _function(COS, x, fold=math.cos)


def atan2(y, x):
    return _function(ATAN2, y, x, fold=math.atan2)


def sign(x):
    return _function(SIGN, x, fold=lambda v: float((v > 0) - (v < 0)))


def atom(x):
    x = as_expr(x)
    if x.kind in (CONST, SYM, ATOM):
        return x

    def build():
        node = Expr(ATOM)
        node.args = (x,)
        return node

    return _intern((ATOM, x.id), build)


def unwrap(x):
    while x.kind == ATOM:
        x = x.args[0]
    return x


# Differentiation ----------------------------------------------------------------------------

_diff_cache = {}


def diff(x, s):
    """d x / d s for a symbol s."""
    x = as_expr(x)
    if s.kind != SYM:
        raise TypeError('differentiate with respect to a symbol')
    key = (x.id, s.id)
    cached = _diff_cache.get(key)
    if cached is None:
        cached = _diff(x, s)
        _diff_cache[key] = cached
    return cached


def _diff(x, s):
    kind = x.kind
    if kind == CONST:
        return ZERO
    if kind == SYM:
        return ONE if x is s else ZERO
    if kind == ATOM:
        return diff(x.args[0], s)
    if kind == ADD:
        return add(*(mul(c, diff(t, s)) for c, t in x.terms))
    if kind == MUL:
        parts = []
        for i, (f, e) in enumerate(x.factors):
            df = diff(f, s)
            if df.is_const(0.0):
                continue
            others = [power(g, k) for j, (g, k) in enumerate(x.factors) if j != i]
            parts.append(mul(x.coef * e, power(f, e - 1), df, *others))
        return add(*parts)
    if kind == SQRT:
        u = x.args[0]
        return mul(0.5, diff(u, s), power(x, -1))
    if kind == SIN:
        u = x.args[0]
        return mul(cos(u), diff(u, s))
    if kind == COS:
        u = x.args[0]
        return mul(-1, sin(u), diff(u, s))
    if kind == ATAN2:
        y, xx = x.args
        dy = diff(y, s)
        dx = diff(xx, s)
        if dy.is_const(0.0) and dx.is_const(0.0):
            return ZERO
        return mul(add(mul(xx, dy), mul(-1, y, dx)), power(add(power(xx, 2), power(y, 2)), -1))
    if kind == SIGN:
        return ZERO
    raise AssertionError(kind)


def subs(x, mapping):
    """x with the symbols of `mapping` (symbol -> expression or number) replaced."""
    mapping = {k.id: as_expr(v) for k, v in mapping.items()}
    memo = {}

    def walk(n):
        done = memo.get(n.id)
        if done is not None:
            return done
        if n.kind == SYM:
            r = mapping.get(n.id, n)
        elif n.kind == CONST:
            r = n
        elif n.kind == ADD:
            r = add(n.value, *(mul(c, walk(t)) for c, t in n.terms))
        elif n.kind == MUL:
            r = mul(n.coef, *(power(walk(f), e) for f, e in n.factors))
        elif n.kind == ATOM:
            r = atom(walk(n.args[0]))
        else:
            r = _REBUILD[n.kind](*(walk(a) for a in n.args))
        memo[n.id] = r
        return r

    return walk(as_expr(x))


_REBUILD = {SQRT: sqrt, SIN: sin, COS: cos, ATAN2: atan2, SIGN: sign}

_EVAL = {
    SQRT: math.sqrt, SIN: math.sin, COS: math.cos, ATAN2: math.atan2,
    SIGN: lambda v: float((v > 0) - (v < 0)),
}


def evaluate(x, env):
    """The value of x with env mapping symbol names to numbers (double precision)."""
    memo = {}

    def walk(n):
        done = memo.get(n.id)
        if done is not None:
            return done
        if n.kind == CONST:
            r = n.value
        elif n.kind == SYM:
            r = float(env[n.name])
        elif n.kind == ADD:
            r = n.value + sum(c * walk(t) for c, t in n.terms)
        elif n.kind == MUL:
            r = n.coef
            for f, e in n.factors:
                r *= walk(f) ** e
        elif n.kind == ATOM:
            r = walk(n.args[0])
        else:
            r = _EVAL[n.kind](*(walk(a) for a in n.args))
        memo[n.id] = r
        return r

    return walk(as_expr(x))


def symbols_of(x):
    """Names of the symbols that x reads."""
    seen = set()
    names = set()
    stack = [as_expr(x)]
    while stack:
        n = stack.pop()
        if n.id in seen:
            continue
        seen.add(n.id)
        if n.kind == SYM:
            names.add(n.name)
        stack.extend(n.args)
    return names


# C++ output ---------------------------------------------------------------------------------

def number_literal(value, scalar):
    if value == int(value) and abs(value) < 1e15:
        return f'{scalar}({int(value)})'
    return f'{scalar}({value!r})'


class CodeGen:
    """Straight-line C++ for a set of expressions.

    statements(outputs) takes a list of expressions and returns (lines, names): the temporaries
    the outputs share, and for each output the C++ expression that gives it (an inline
    expression, a temporary, a symbol or a number). Temporaries are declared
    `const <scalar> _tmpN = ...;` in an order where each uses only earlier ones.
    """

    def __init__(self, scalar='Scalar', sign_function='detail::signOf', prefix='_tmp'):
        self.scalar = scalar
        self.sign_function = sign_function
        self.prefix = prefix

    def statements(self, outputs):
        outputs = [as_expr(o) for o in outputs]
        uses = {}
        divisor_uses = {}
        order = []
        seen = set()

        # Post-order walk: children before parents, each node once. Uses count the references
        # from distinct parents (a power of two or more counts as two, so the base is computed
        # once and multiplied by itself).
        for root in outputs:
            stack = [(root, False)]
            while stack:
                n, expanded = stack.pop()
                if expanded:
                    order.append(n)
                    continue
                if n.id in seen:
                    continue
                seen.add(n.id)
                stack.append((n, True))
                if n.kind == MUL:
                    for f, e in n.factors:
                        uses[f.id] = uses.get(f.id, 0) + (2 if abs(e) >= 2 else 1)
                        if e < 0:
                            divisor_uses[f.id] = divisor_uses.get(f.id, 0) + 1
                        stack.append((f, False))
                else:
                    for a in n.args:
                        uses[a.id] = uses.get(a.id, 0) + 1
                        stack.append((a, False))
            uses[root.id] = uses.get(root.id, 0) + 1

        self._names = {}
        self._reciprocal = {}
        lines = []
        counter = 0

        def new_temp():
            nonlocal counter
            name = f'{self.prefix}{counter}'
            counter += 1
            return name

        for n in order:
            if n.kind in (CONST, SYM):
                continue
            if uses.get(n.id, 0) >= 2:
                name = new_temp()
                lines.append(f'const {self.scalar} {name} = {self._expr(n)};')
                self._names[n.id] = name
            if divisor_uses.get(n.id, 0) >= 2:
                name = new_temp()
                lines.append(f'const {self.scalar} {name} = {self.scalar}(1) / {self._factor(n)};')
                self._reciprocal[n.id] = name

        return lines, [self._ref(o) for o in outputs]

    def _ref(self, n):
        if n.kind == CONST:
            return number_literal(n.value, self.scalar)
        if n.kind == SYM:
            return n.name
        name = self._names.get(n.id)
        if name is not None:
            return name
        return self._expr(n)

    def _factor(self, n):
        """n as an operand of * or /: a name, a number or a call stands as it is, anything else
        is put in parentheses."""
        text = self._ref(n)
        if n.id in self._names or n.kind in (SYM, CONST) or unwrap(n).kind in FUNCTIONS:
            return text
        return f'({text})'

    def _expr(self, n):
        kind = n.kind
        if kind == ATOM:
            return self._ref(n.args[0])
        if kind == ADD:
            return self._add(n)
        if kind == MUL:
            return self._mul(n)
        args = [self._ref(a) for a in n.args]
        if kind == SQRT:
            return f'std::sqrt({args[0]})'
        if kind == SIN:
            return f'std::sin({args[0]})'
        if kind == COS:
            return f'std::cos({args[0]})'
        if kind == ATAN2:
            return f'std::atan2({args[0]}, {args[1]})'
        if kind == SIGN:
            return f'{self.sign_function}({args[0]})'
        raise AssertionError(kind)

    def _add(self, n):
        text = ''
        for c, t in n.terms:
            operand = self._product_operand(t)
            if c == 1.0:
                piece, negative = operand, False
            elif c == -1.0:
                piece, negative = operand, True
            else:
                piece = f'{number_literal(abs(c), self.scalar)} * {operand}'
                negative = c < 0
            if not text:
                text = f'-{piece}' if negative else piece
            else:
                text += f' - {piece}' if negative else f' + {piece}'
        if n.value != 0.0:
            literal = number_literal(abs(n.value), self.scalar)
            text += f' - {literal}' if n.value < 0 else f' + {literal}'
        return text

    def _product_operand(self, t):
        """A term of a sum: only a sum kept whole (an atom) needs parentheses."""
        text = self._ref(t)
        if t.id not in self._names and unwrap(t).kind == ADD:
            return f'({text})'
        return text

    def _mul(self, n):
        numerator = []
        denominator = []
        for f, e in n.factors:
            if e > 0:
                numerator.extend([self._factor(f)] * e)
            else:
                reciprocal = self._reciprocal.get(f.id)
                if reciprocal is not None:
                    numerator.extend([reciprocal] * (-e))
                else:
                    denominator.extend([self._factor(f)] * (-e))
        coef = n.coef
        if coef not in (1.0, -1.0) or not numerator:
            numerator.insert(0, number_literal(abs(coef), self.scalar))
        text = ' * '.join(numerator)
        if denominator:
            if len(denominator) == 1:
                text += f' / {denominator[0]}'
            else:
                text += ' / (' + ' * '.join(denominator) + ')'
        if coef < 0:
            text = f'-{text}'
        return text


def count_operations(lines):
    """Rough count of arithmetic operators and calls in generated statements (for tests)."""
    total = 0
    for line in lines:
        body = line.split('=', 1)[1] if '=' in line else line
        total += sum(body.count(op) for op in (' + ', ' - ', ' * ', ' / ', 'std::'))
    return total
