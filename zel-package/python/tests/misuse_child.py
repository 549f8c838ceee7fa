"""Runs uses of one class of zel_package._core, for test_misuse.py.

    misuse_child.py CLASS CASE...

Each case is one use (a protocol, a method, a module function) of an object
of CLASS made by CLASS.__new__ alone, or of a real object of the module's
classes used against CLASS. After each, one line goes to standard output:
"<case> ok", "<case> raised <exception class>" or "<case> bad <reason>", so
that the parent knows which case a crash of the interpreter stopped in.
"""

from __future__ import annotations

import copy
import os
import pickle
import sys
import tempfile

import zel_package as zp
import zel_package._core as core
from conftest import sample_in_python


def module_classes() -> dict[str, type]:
    return {name: value for name, value in vars(core).items()
            if isinstance(value, type) and not issubclass(value, BaseException)}


def real_objects(app: zp.Application) -> dict[type, object]:
    """One object of each class reachable from `app`: records, lists, their iterators, a payload view."""
    found: dict[type, object] = {}

    def visit(value: object) -> None:
        if isinstance(value, memoryview):
            value = value.obj
        if type(value).__module__ != core.__name__:
            return
        if type(value) not in found or hasattr(value, "append") and len(value) > len(found[type(value)]):
            found[type(value)] = value  # a list with elements, where there is one
        if hasattr(type(value), "_fields"):
            for name in type(value)._fields:
                visit(getattr(value, name))
        elif hasattr(value, "append"):
            found.setdefault(type(iter(value)), iter(value))
            for element in value:
                visit(element)

    visit(app)
    return found


def methods_of(cls: type) -> list[str]:
    return sorted(name for name, value in vars(cls).items()
                  if callable(value) and name not in ("__new__", "__init__") and not name.startswith("_")
                  or name in ("__copy__", "__deepcopy__", "__reduce__", "__setstate__"))


def cases_of(cls: type) -> list[str]:
    """Every use tried on an object of `cls`."""
    cases = ["new", "object_new", "init_foreign", "repr", "str", "copy", "deepcopy", "pickle", "eq_self",
             "eq_real", "real_eq", "ne_real", "hash", "bool", "len", "iter", "next", "list", "getitem",
             "getslice", "setitem", "delitem", "contains", "memoryview", "bytes", "dir", "get_fields",
             "set_fields", "as_field", "append_to_real_list", "real_list_eq", "write", "write_bytes", "read",
             "make_blob", "from_json", "escaped", "class_assign"]
    cases += [f"method:{name}" for name in methods_of(cls)]
    cases += [f"foreign:{name}" for name in methods_of(cls)]
    return cases


def main() -> int:
    cls = module_classes()[sys.argv[1]]
    app = sample_in_python()
    real = real_objects(app)
    made = None
    try:
        made = cls.__new__(cls)
    except TypeError:
        pass
    real_same = real.get(cls)
    others = [value for key, value in real.items() if key is not cls] + [5, None, "x", b"x"]
    element = None
    if real_same is not None and hasattr(real_same, "append") and len(real_same) > 0:
        element = real_same[0]
    directory = tempfile.mkdtemp()

    def arguments_for(method: str) -> list[tuple]:
        return [(), (0,), (None,), (element,), (0, element), (made,), (made, made), ("segments",), ("x",),
                ({},), ({"address": 1, 5: 1},)]

    def needs_made(body):
        def run():
            if made is None:
                return
            body()
        return run

    def call_method(name: str) -> None:
        for arguments in arguments_for(name):
            target = made if made is not None else real_same
            if target is None:
                return
            try:
                getattr(target, name)(*arguments)
            except Exception as error:  # each shape may be refused; none may crash
                check_exception(error)

    def call_foreign(name: str) -> None:
        function = vars(cls)[name]
        for other in others:
            for arguments in ((), (0,), (element,)):
                try:
                    function(other, *arguments)
                except Exception as error:
                    check_exception(error)
                else:
                    raise AssertionError(f"{name} accepted a {type(other).__name__} as self")

    def set_fields() -> None:
        source = real_same if real_same is not None else made
        for name in getattr(cls, "_fields", ()):
            setattr(made, name, getattr(source, name))

    def as_field() -> None:
        for record in real.values():
            for name, annotation in zip(getattr(type(record), "_fields", ()), getattr(type(record), "_field_types", ())):
                if annotation == cls.__name__:
                    setattr(record, name, made)
                    assert getattr(record, name) == made

    def append_to_real_list() -> None:
        for value in real.values():
            if hasattr(value, "append") and not hasattr(type(value), "_fields"):
                try:
                    value.append(made)
                except TypeError:
                    pass

    def real_list_eq() -> None:
        for value in real.values():
            if hasattr(value, "append") and not hasattr(type(value), "_fields"):
                value == [made]
                [made] == value
                value == made

    def class_assign() -> None:
        for other in module_classes().values():
            if other is not cls:
                try:
                    made.__class__ = other
                except TypeError:
                    continue
                raise AssertionError(f"__class__ became {other.__name__}")

    uses = {
        "new": lambda: cls.__new__(cls),
        "object_new": lambda: object.__new__(cls),
        "init_foreign": lambda: cls.__init__(others[0]),
        "repr": needs_made(lambda: repr(made)),
        "str": needs_made(lambda: str(made)),
        "copy": needs_made(lambda: copy.copy(made)),
        "deepcopy": needs_made(lambda: copy.deepcopy(made)),
        "pickle": needs_made(lambda: pickle.loads(pickle.dumps(made))),
        "eq_self": needs_made(lambda: made == made),
        "eq_real": needs_made(lambda: made == real_same),
        "real_eq": needs_made(lambda: real_same == made),
        "ne_real": needs_made(lambda: made != real_same),
        "hash": needs_made(lambda: hash(made)),
        "bool": needs_made(lambda: bool(made)),
        "len": needs_made(lambda: len(made)),
        "iter": needs_made(lambda: iter(made)),
        "next": needs_made(lambda: next(made)),
        "list": needs_made(lambda: list(made)),
        "getitem": needs_made(lambda: made[0]),
        "getslice": needs_made(lambda: made[0:1]),
        "setitem": needs_made(lambda: made.__setitem__(0, element)),
        "delitem": needs_made(lambda: made.__delitem__(0)),
        "contains": needs_made(lambda: element in made),
        "memoryview": needs_made(lambda: bytes(memoryview(made))),
        "bytes": needs_made(lambda: bytes(made)),
        "dir": needs_made(lambda: dir(made)),
        "get_fields": needs_made(lambda: [getattr(made, name) for name in getattr(cls, "_fields", ())]),
        "set_fields": needs_made(set_fields),
        "as_field": needs_made(as_field),
        "append_to_real_list": needs_made(append_to_real_list),
        "real_list_eq": needs_made(real_list_eq),
        "write": needs_made(lambda: zp.write(made, os.path.join(directory, "out.zel"), validate=False)),
        "write_bytes": needs_made(lambda: zp.write_bytes(made, validate=False)),
        "read": needs_made(lambda: zp.read(made)),
        "make_blob": needs_made(lambda: zp.make_blob(made)),
        "from_json": needs_made(lambda: zp.from_json(made)),
        "escaped": needs_made(lambda: core.escaped(made)),
        "class_assign": needs_made(class_assign),
    }
    for case in sys.argv[2:]:
        kind, _, name = case.partition(":")
        body = {"method": lambda: call_method(name), "foreign": lambda: call_foreign(name)}.get(kind, uses.get(case))
        try:
            body()
        except AssertionError as error:
            print(f"{case} bad {error}", flush=True)
        except Exception as error:
            try:
                check_exception(error)
            except AssertionError as bad:
                print(f"{case} bad {bad}", flush=True)
                continue
            print(f"{case} raised {type(error).__name__}", flush=True)
        else:
            print(f"{case} ok", flush=True)
    return 0


def check_exception(error: Exception) -> None:
    """An error of the module is an ordinary exception, never one that reports a fault of C code."""
    if isinstance(error, SystemError):
        raise AssertionError(f"SystemError: {error}")


if __name__ == "__main__":
    sys.exit(main())
