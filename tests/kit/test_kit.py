"""The Python-semantics kit, through the test-only module `_kitprobe`."""
import abc
import enum
import inspect
import threading
import traceback

import pytest

from quorvanecore._kitprobe import AbstractProbe, Color, Probe
from patience import patient


def test_class_is_plain_python_class():
    p = Probe(5)
    assert type(Probe) is type
    assert Probe.__module__ == "quorvanecore._kitprobe"
    assert vars(p) == {"a": 5, "b": None}
    assert list(Probe.__dict__)[:3] == ["__module__", "__init__", "add"]

    class Sub(Probe):
        def add(self, x, y=0):
            return "overridden"

    assert Sub().add(1) == "overridden"
    Probe.extra = lambda self: "patched"
    try:
        assert p.extra() == "patched"
    finally:
        del Probe.extra


def test_method_metadata_and_signature():
    f = Probe.add
    assert (f.__name__, f.__qualname__, f.__module__) == ("add", "Probe.add", "quorvanecore._kitprobe")
    assert f.__defaults__ == (0,)
    assert list(f.__annotations__) == ["x", "y", "return"]
    assert str(inspect.signature(f)) == "(self, x: int, y: int = 0) -> int"
    assert str(inspect.signature(Probe(1).add)) == "(x: int, y: int = 0) -> int"
    sig = inspect.signature(Probe.spread)
    assert [p.kind.name for p in sig.parameters.values()] == [
        "POSITIONAL_OR_KEYWORD", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "KEYWORD_ONLY", "VAR_KEYWORD"]
    assert Probe.spread.__kwdefaults__ == {"flag": False}


def test_function_type_module_is_text_and_each_function_keeps_its_own():
    # Dask's dispatch reads __module__ off an argument's type to find how to
    # tokenize it: on 2025.4 a descriptor there failed every map_partitions
    # whose function is a native one.
    f = Probe.add
    assert type(type(f).__module__) is str
    assert type(f).__dict__["__module__"] == type(f).__module__
    assert getattr(f, "__module__") == "quorvanecore._kitprobe"
    f.__module__ = "elsewhere"
    try:
        assert f.__module__ == "elsewhere" and Probe.twice.__module__ == "quorvanecore._kitprobe"
    finally:
        del f.__module__
    assert f.__module__ == "quorvanecore._kitprobe"


def test_binding_and_calls():
    p = Probe(5)
    assert p.add(2) == 7
    assert p.add(x=2, y=3) == 10
    assert Probe.add(p, 1) == 6
    assert p.spread(1, 2, 3, flag=True, z=4) == (1, (2, 3), True, {"z": 4})
    assert Probe.twice("ab") == "abab"
    assert Probe.make().a == 1
    assert p.double_a == 10
    p.double_a = 7
    assert p.a == 7


def _py_twin():
    class Probe:
        def add(self, x, y=0):
            pass
    return Probe()


@pytest.mark.parametrize("call", [
    lambda p: p.add(),
    lambda p: p.add(1, 2, 3),
    lambda p: p.add(1, x=2),
    lambda p: p.add(z=1),
    lambda p: p.add(1, **{"y": 2, "q": 3}),
])
def test_argument_errors_match_interpreter(call):
    with pytest.raises(TypeError) as native:
        call(Probe(1))
    with pytest.raises(TypeError) as python:
        call(_py_twin())
    assert str(native.value) == str(python.value).replace("_py_twin.<locals>.", "")


@pytest.mark.parametrize("value, ok", [("x", True), (None, True), (Color.RED, False), (b"x", False), (3, False)])
def test_exact_text_check(value, ok):
    if ok:
        Probe.twice(value) if value is not None else None
        return
    with pytest.raises(TypeError) as err:
        Probe.twice(value)
    assert str(err.value) == (
        f"Argument 's' has incorrect type (expected str, got {type(value).__name__})")


def test_exact_dict_check():
    assert Probe.takes_dict({}) is True
    with pytest.raises(TypeError, match=r"Argument 'd' has incorrect type \(expected dict, got collections.OrderedDict\)"):
        import collections
        Probe.takes_dict(collections.OrderedDict())


@pytest.mark.parametrize("kind, good, bad, bad_type", [
    ("dict", {"a": 1}, [("a", 1)], "list"),
    ("list", [1], (1,), "tuple"),
    ("str", "x", b"x", "bytes"),
    ("int", 2 ** 70, 5.0, "float"),
    ("bool", False, 0, "int"),
])
def test_outside_values_are_taken_only_as_their_own_type(kind, good, bad, bad_type):
    import collections

    assert Probe.as_type(kind, good) is good
    # Subclasses are what they extend (bool has none).
    if kind != "bool":
        sub = {"dict": collections.OrderedDict, "list": type("L", (list,), {}), "str": type("S", (str,), {}),
               "int": type("I", (int,), {})}[kind](good)
        assert Probe.as_type(kind, sub) is sub
    article = "an" if kind == "int" else "a"
    wrong = ((bad, bad_type), (None, "NoneType"), ("5", "str") if kind in ("int", "bool") else (5, "int"))
    for value, type_name in wrong:
        with pytest.raises(TypeError, match=f"^The value must be {article} {kind}, not {type_name}$"):
            Probe.as_type(kind, value)


def test_a_json_boolean_is_no_int():
    for value in (True, False):
        with pytest.raises(TypeError, match="^The value must be an int, not bool$"):
            Probe.as_type("int", value)


def test_assertion_enabled_by_default():
    with pytest.raises(AssertionError, match="probe assertion"):
        Probe.check(0)
    assert Probe.check(1) == "passed"


def test_assertion_skipped_under_optimize(run_py):
    out = run_py("from quorvanecore._kitprobe import Probe; print(Probe.check(0))", "-O")
    assert out.stdout.strip() == "passed"


def test_abstract_marking():
    assert isinstance(AbstractProbe, abc.ABCMeta)
    assert AbstractProbe.run.__isabstractmethod__

    class Half(AbstractProbe):
        pass

    with pytest.raises(TypeError, match="abstract"):
        Half()

    class Whole(AbstractProbe):
        def run(self):
            return 1

    assert Whole().run() == 1


def test_str_enum():
    assert issubclass(Color, str) and issubclass(Color, enum.Enum)
    assert f"{Color.RED}" == "RED"
    assert str(Color.RED) == "Color.RED"
    assert Color.RED == "RED"
    assert {"RED": 1}[Color.RED] == 1
    assert list(Color) == [Color.RED, Color.GREEN]
    assert Color.from_value("GREEN") is Color.GREEN


def test_caught_error_becomes_handled_exception():
    text = Probe.format_handled(ValueError("bad value"))
    assert text.strip().endswith("ValueError: bad value")
    # The caller's own handled exception is restored afterwards.
    try:
        raise KeyError("outer")
    except KeyError:
        Probe.format_handled(ValueError("inner"))
        assert "KeyError: 'outer'" in traceback.format_exc()


def test_lock_timeout_is_bare_timeout_error():
    lock = threading.Lock()
    assert Probe.locked(lock) == "held"
    assert not lock.locked()
    lock.acquire()
    holder_done = threading.Event()
    try:
        with pytest.raises(TimeoutError) as err:
            Probe.locked(lock, 0.2)
        assert err.value.args == ()
    finally:
        lock.release()
        holder_done.set()


def test_thread_is_threading_thread():
    seen = []
    t = Probe.spawn(lambda: seen.append(threading.current_thread().name))
    assert isinstance(t, threading.Thread)
    t.join(patient(5))
    assert seen == [t.name]


def test_failing_module_body_raises_own_error_and_can_retry(run_py):
    out = run_py("""
        import os, sys
        os.environ["QV_PROBE_FAIL_INIT"] = "1"
        try:
            import quorvanecore._kitprobe
        except ValueError as e:
            print("first:", type(e).__name__, e)
        assert "quorvanecore._kitprobe" not in sys.modules
        del os.environ["QV_PROBE_FAIL_INIT"]
        import quorvanecore._kitprobe as kp
        print("second:", kp.Probe.__name__)
    """)
    assert out.stdout.splitlines() == ["first: ValueError probe start-up failed", "second: Probe"]


from quorvanecore._kitprobe import Compiled  # noqa: E402


@pytest.mark.parametrize("call, message", [
    (lambda: Compiled.one(), "one() takes exactly one argument (0 given)"),
    (lambda: Compiled.one(1, 2), "one() takes exactly one argument (2 given)"),
    (lambda: Compiled.one(t=1), "one() takes no keyword arguments"),
    (lambda: Compiled.none(1), "none() takes no arguments (1 given)"),
    (lambda: Compiled.two(1), "two() takes exactly 2 positional arguments (1 given)"),
    (lambda: Compiled.two(1, 2, 3), "two() takes exactly 2 positional arguments (3 given)"),
    (lambda: Compiled.two(b=2), "two() takes exactly 2 positional arguments (0 given)"),
    (lambda: Compiled.two(1, a=2), "two() got multiple values for keyword argument 'a'"),
    (lambda: Compiled.two(1, c=2), "two() got an unexpected keyword argument 'c'"),
    (lambda: Compiled.opt(), "opt() takes at least 1 positional argument (0 given)"),
    (lambda: Compiled.opt(1, 2, 3), "opt() takes at most 2 positional arguments (3 given)"),
    (lambda: Compiled.star(), "star() takes at least 1 positional argument (0 given)"),
    (lambda: Compiled.star(1, k=2), "star() got an unexpected keyword argument 'k'"),
])
def test_compiled_style_argument_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_compiled_style_accepts_valid_calls():
    assert Compiled.one(5) == [5]
    assert Compiled.none() == []
    assert Compiled.two(1, b=2) == [1, 2]
    assert Compiled.opt(1) == [1, 1]
    assert Compiled.star(1, 2, 3) == [1, (2, 3)]


def test_keyword_names_without_utf8_form():
    odd = "\ud800"
    assert Probe(1).spread(1, **{odd: 2}) == (1, (), False, {odd: 2})
    with pytest.raises(TypeError) as err:
        Probe(1).add(1, **{odd: 2})
    assert str(err.value) == f"Probe.add() got an unexpected keyword argument '{odd}'"
    with pytest.raises(TypeError) as err:
        Compiled.two(1, **{odd: 2})
    assert str(err.value) == f"two() got an unexpected keyword argument '{odd}'"


def test_member_docstrings_read_as_those_of_a_python_class():
    from quorvanecore._kitprobe import Documented

    class Plain:
        def run(self):
            """Runs."""

        @staticmethod
        def fixed():
            """Fixed."""

        @classmethod
        def make(cls):
            """Makes."""

        @property
        def size(self):
            """Size."""

        def bare(self):
            pass

    for name in ("run", "fixed", "make", "size", "bare"):
        for cls in (Plain, Documented):
            assert inspect.getdoc(getattr(cls, name)) == inspect.getdoc(getattr(Plain, name)), (cls, name)
            assert vars(cls)[name].__doc__ == vars(Plain)[name].__doc__, (cls, name)
    assert inspect.getdoc(Documented().make) == "Makes."
    assert Documented.__doc__ is None


GOOD_KINDS = dict(t="a", l=[1], d={}, i=2, n=1.5, nullable=None)


@pytest.mark.parametrize("name,value,expected,got", [
    ("t", b"a", "str", "bytes"), ("t", None, "str", "NoneType"), ("l", "ab", "list", "str"),
    ("l", {1: 2}, "list", "dict"), ("d", [("a", 1)], "dict", "list"), ("i", 2.5, "a whole number", "float"),
    ("i", "2", "int", "str"), ("n", "1.5", "float", "str"), ("n", [1.5], "float", "list"), ("maybe", 5, "str", "int"), ("nullable", "x", "dict", "str"),
])
def test_declared_kinds_refuse_other_values_naming_the_argument(name, value, expected, got):
    from quorvanecore._kitprobe import Kinds

    with pytest.raises(TypeError) as e:
        Kinds.take(**dict(GOOD_KINDS, **{name: value}))
    assert str(e.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


def test_declared_kinds_take_their_own_and_plain_the_subclasses():
    import collections

    import numpy as np

    from quorvanecore._kitprobe import Kinds

    class Text(str):
        def upper(self):
            return 5

    got = Kinds.take(Text("a"), (1, 2), collections.OrderedDict(a=1), np.int64(3), np.float32(0.5), np.str_("m"), None)
    assert [type(v) for v in got] == [str, tuple, collections.OrderedDict, int, np.float32, str, type(None)]
    assert got[0] == "a" and got[3] == 3 and got[5] == "m"
    probe = Kinds()
    probe.names = ["a"]
    with pytest.raises(TypeError, match=r"^Argument 'value' has incorrect type \(expected list, got str\)$"):
        probe.names = "a"
