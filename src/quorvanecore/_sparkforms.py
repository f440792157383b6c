"""Whole-column forms on columns of the pandas API on Spark, where Spark's
own functions would give other values or types than the pandas engine.

The integer rule: Spark holds 64-bit signed integers at most, so a column
is computed in Spark's 64-bit integers, each operation checked (Spark's
`try_` arithmetic gives null past 64 bits, and divisors are never 0,
whatever the session's ANSI setting), and one pass over the result at the
step gives its range, its missing rows and its overflows: values past 64
bits (which the pandas engine holds as uint64 or Python integers) are
refused at the step in words, and the column gets the pandas engine's type,
the first of the column's own type and int64 that holds every value,
nullable where a row is missing.

CEILING2 and FLOOR2 of floats give floats, as on pandas (Spark's own give
64-bit integers, and the largest integer for infinity)."""
import numpy as np
import pandas as pd

# Spark's integer types, as pandas names them.
_SPARK_INTEGERS = {"ByteType": "int8", "ShortType": "int16", "IntegerType": "int32", "LongType": "int64"}
_FLOATS = ("FloatType", "DoubleType")
# Members whose column forms return plain arrays, which Spark's columns do
# not give: left to the caller's path.
_NOT_HERE = ("INT", "INT2")
# Euclid's steps for 64-bit values: Fibonacci's 93rd number passes 2**63.
_EUCLID_STEPS = 94
# Above this, a float is a whole number already.
_WHOLE_FLOATS = 2.0 ** 52


def is_spark(value):
    return type(value).__module__.startswith("pyspark.pandas") and type(value).__name__ == "Series"


def _spark_type(series):
    return type(series.spark.data_type).__name__


def _integer_type(series):
    """The numpy type of a Spark integer column, None for any other."""
    own = _SPARK_INTEGERS.get(_spark_type(series))
    return np.dtype(own) if own else None


def _scalar(value):
    """A plain integer (Python's or numpy's), None for anything else."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        return None
    return int(value)


def column(op, name, x, *rest):
    """The form `op` ("square", "abs", ...: the rule's members, "int2" for
    the members that keep an integer as it is: INT2, FLOOR2, CEILING2, FIX
    and AROUND) named `name` (SQUARE) over Spark
    columns; None where the caller's own path applies."""
    if name in _NOT_HERE:
        return None
    if op == "int2" and name in ("CEILING2", "FLOOR2") and is_spark(x) and _spark_type(x) in _FLOATS:
        return _whole_floats(x, name == "CEILING2")
    operands = [x, *rest]
    columns = [v for v in operands if is_spark(v)]
    if not columns or any(_integer_type(c) is None for c in columns):
        return None
    if any(not is_spark(v) and _scalar(v) is None for v in operands):
        return None
    if op not in ("power", "round"):
        past = next((n for n in map(_scalar, operands) if n is not None and not -2 ** 63 <= n < 2 ** 63), None)
        if past is not None:
            raise OverflowError(f"{name} with the number {past}, past 64-bit integers, is not computed on Spark, "
                                f"whose integers hold 64 bits at most: compute it with the pandas engine, or use a "
                                f"number between {-2 ** 63} and {2 ** 63 - 1}")
    if op == "power" and (is_spark(rest[0]) or not is_spark(x)):
        raise ValueError(f"{name} with a column as its exponent is not computed on Spark: its integers may pass "
                         f"64 bits, which a Spark column cannot hold; compute it with pandas, or in floats "
                         f"(POWER(1.0*col, col2))")
    if op == "power" and _scalar(rest[0]) < 0:
        return None  # floats, as per row
    if op == "round" and is_spark(rest[0]):
        return None
    types = [_integer_type(c) for c in columns]
    own = np.dtype("int64") if op in ("gcd", "lcm") else np.result_type(*types)
    if own.kind not in "iu":
        own = np.dtype("int64")
    nullable = any(isinstance(c.dtype, pd.api.extensions.ExtensionDtype) for c in columns)
    return _checked(op, name, operands, own, nullable)


def _checked(op, name, operands, own, nullable):
    """The column of `op`, read once at the step for its range, its missing
    rows and the rows past 64 bits, and given the pandas engine's type."""
    from pyspark.pandas.base import column_op
    import pyspark.sql.functions as F

    first = next(i for i, v in enumerate(operands) if is_spark(v))

    def over(make):
        def on_columns(*given):
            # column_op hands the first column first: put the operands back.
            values = list(given[1:])
            values.insert(first, given[0])
            return make(*[v.cast("long") if not isinstance(v, int) else v for v in values])
        others = operands[:first] + operands[first + 1:]
        return column_op(on_columns)(operands[first], *[_scalar(v) if not is_spark(v) else v for v in others])

    def value(*values):
        return _expression(op, F, *values)[0]

    def report(*values):
        result, deliberate = _expression(op, F, *values)
        given = F.lit(True)
        for v in values:
            if not isinstance(v, int):
                given = given & v.isNotNull()
        past = given & result.isNull() & ~deliberate
        return F.struct(result.alias("v"), past.alias("past"))

    checks = over(report).rename("r").to_frame().spark.frame()
    low, high, past, missing = checks.agg(
        F.min("r.v"), F.max("r.v"), F.sum(F.col("r.past").cast("long")),
        F.sum(F.col("r.v").isNull().cast("long"))).first()
    if past:
        raise OverflowError(
            f"{name} of this Spark column gives values past 64-bit integers ({past} rows), which a Spark column "
            f"cannot hold (the pandas engine gives uint64 or Python integers there): compute it with pandas, or "
            f"turn the column to float first")
    kind = next((t for t in (own, np.dtype("int64"))
                 if low is None or np.iinfo(t).min <= low and high <= np.iinfo(t).max), np.dtype("int64"))
    if nullable or missing:
        kind = kind.name.capitalize().replace("Ui", "UI")
    return over(value).astype(kind)


def _lit(v, F):
    return F.lit(v).cast("long")


def _safe(b, F):
    """A divisor that is never 0 or -1 (those rows are given apart)."""
    return F.when((b == 0) | (b == -1), _lit(1, F)).otherwise(b)


def _floor_div(a, b, F):
    """a // b rounded down, b neither 0 nor -1."""
    safe = _safe(b, F)
    q, r = F.call_function("div", a, safe), a % safe
    return F.when((r != 0) & ((r < 0) != (safe < 0)), q - 1).otherwise(q)


def _neg(c, F):
    return F.try_subtract(_lit(0, F), c)


def _expression(op, F, a, b=None):
    """`op` over Spark long columns (or Python ints) `a` and `b`: (value,
    deliberate): `value` null where a row is missing or past 64 bits,
    `deliberate` true where the rule itself gives a missing row (a zero
    divisor)."""
    value, deliberate = _values(op, F, a, b)
    # A missing operand gives a missing row, whatever the member gives.
    given = [c for c in (a, b) if c is not None and not isinstance(c, int)]
    missing = F.lit(False)
    for c in given:
        missing = missing | c.isNull()
    return F.when(missing, _lit(None, F)).otherwise(value), deliberate


def _values(op, F, a, b):
    a = _lit(a, F) if isinstance(a, int) else a
    b = _lit(b, F) if isinstance(b, int) and op not in ("power", "round") else b
    no = F.lit(False)
    if op == "square":
        return F.try_multiply(a, a), no
    if op == "abs":
        return F.when(a < 0, _neg(a, F)).otherwise(a), no
    if op == "negative":
        return _neg(a, F), no
    if op == "sign":
        return F.signum(a).cast("long"), no
    if op == "int2":
        return a, no
    if op == "power":
        return _power(a, b, F), no
    if op in ("mod", "quotient"):
        safe = _safe(b, F)
        r = a % safe
        if op == "mod":
            value = F.when(b == -1, _lit(0, F)).otherwise(F.when((r != 0) & ((r < 0) != (b < 0)), r + b).otherwise(r))
        else:
            value = F.when(b == -1, _neg(a, F)).otherwise(_floor_div(a, b, F))
        return F.when(b == 0, _lit(None, F)).otherwise(value), b == 0
    if op == "gcd":
        return _gcd(a, b, F), no
    if op == "lcm":
        g = _gcd(a, b, F)
        lcm = F.try_multiply(F.call_function("div", a, F.when(g == 0, _lit(1, F)).otherwise(g)), b)
        value = F.when(lcm < 0, _neg(lcm, F)).otherwise(lcm)
        return F.when((a == 0) | (b == 0), _lit(0, F)).otherwise(value), no
    if op == "round":
        return _round(a, b, F), no
    raise ValueError(f"no Spark form for {op}")


def _gcd(a, b, F):
    """Euclid's steps on the values made negative or 0 (-2**63 has no
    positive counterpart in 64 bits); the gcd of -2**63 and 0 or -2**63 is
    past 64 bits."""
    down = lambda c: F.when(c > 0, -c).otherwise(c)  # noqa: E731

    def step(acc, _):
        x, y = acc["x"], acc["y"]
        return F.when(y == 0, acc).otherwise(
            F.struct(y.alias("x"), (x % F.when(y == 0, _lit(-1, F)).otherwise(y)).alias("y")))

    start = F.struct(down(a).alias("x"), down(b).alias("y"))
    return F.aggregate(F.sequence(F.lit(1), F.lit(_EUCLID_STEPS)), start, step, lambda acc: _neg(acc["x"], F))


def _power(a, p, F):
    """a ** p for a plain integer p >= 0, squaring and multiplying: a base
    of 2 or more is past 64 bits from the 64th power, so larger powers take
    64 or 65 for their parity."""
    if p >= 128:
        p = 64 + p % 2
    result, base = _lit(1, F), a
    while p:
        if p & 1:
            result = F.try_multiply(result, base)
        p >>= 1
        if p:
            base = F.try_multiply(base, base)
    return result


def _round(a, digits, F):
    """round(a, digits): whole numbers stay; to tens, hundreds, ... the
    nearest multiple, halves to the even one."""
    if digits >= 0:
        return a
    if digits <= -20:
        return _lit(0, F)
    if digits == -19:
        # Rounded to 10**19, which 64 bits cannot hold, unless it is 0.
        small = (a >= -5 * 10 ** 18) & (a <= 5 * 10 ** 18)
        return F.when(small, _lit(0, F)).otherwise(_lit(None, F))
    unit = _lit(10 ** -digits, F)
    q, r = _floor_div(a, unit, F), a % unit
    r = F.when(r < 0, r + unit).otherwise(r)
    up = (2 * r > unit) | ((2 * r == unit) & (q % 2 != 0))
    return F.try_multiply(F.when(up, q + 1).otherwise(q), unit)


def _whole_floats(x, ceiling):
    """CEILING2 or FLOOR2 of a float column in its own float type: missing
    values, NaN, infinities, zeros (-0.0 kept) and floats past 2**52 as they
    are; -0.0 for a ceiling between -1 and 0, as numpy gives."""
    import pyspark.sql.functions as F

    def whole(c):
        d = c.cast("double")
        whole_already = F.isnan(d) | (F.abs(d) >= _WHOLE_FLOATS) | (d == 0)
        done = (F.ceil(d) if ceiling else F.floor(d)).cast("double")
        if ceiling:
            done = F.when((d < 0) & (d > -1), F.lit(-0.0)).otherwise(done)
        return F.when(whole_already, d).otherwise(done).cast(x.spark.data_type)

    return x.spark.transform(whole)
