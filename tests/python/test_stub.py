"""The type stub src/quorvelin_rs.pyi against the module: the same exported names, classes
with the same bases and members, and parameters with the names, kinds and defaults of the
module's text signatures; mypy's stubtest finds nothing against it; and the install rules
put the stub beside the module and in the stub package."""
import ast
import inspect
import pathlib
import shutil
import os
import subprocess
import sys
import types

import pytest

import quorvelin_rs

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB = ROOT / "src" / "quorvelin_rs.pyi"
# Type flag: the class may be subclassed (its stub then has no @final).
Py_TPFLAGS_BASETYPE = 1 << 10
# Protocol methods whose presence the stub mirrors; other dunders come from object.
PROTOCOL = {"__iter__", "__next__"}


@pytest.fixture(scope="module")
def stub():
    tree = ast.parse(STUB.read_text(), str(STUB))
    defs = {node.name: node for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    exported = next(ast.literal_eval(node.value) for node in tree.body
                    if isinstance(node, ast.Assign) and node.targets[0].id == "__all__")
    return defs, exported


def decorator_names(node):
    return {d.id if isinstance(d, ast.Name) else d.attr for d in node.decorator_list}


def stub_params(fn, drop_self):
    """(name, kind, default) of each parameter; `...` stands for a default the signature
    does not spell out."""
    a = fn.args
    positional = a.posonlyargs + a.args
    defaults = [inspect.Parameter.empty] * (len(positional) - len(a.defaults)) + a.defaults
    out = []
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        kind = inspect.Parameter.POSITIONAL_ONLY if i < len(a.posonlyargs) else inspect.Parameter.POSITIONAL_OR_KEYWORD
        out.append((arg.arg, kind, default))
    if a.vararg:
        out.append((a.vararg.arg, inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.empty))
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        out.append((arg.arg, inspect.Parameter.KEYWORD_ONLY, default if default is not None else inspect.Parameter.empty))
    if a.kwarg:
        out.append((a.kwarg.arg, inspect.Parameter.VAR_KEYWORD, inspect.Parameter.empty))
    out = [(n, k, d if d is inspect.Parameter.empty else ast.literal_eval(d)) for n, k, d in out]
    return out[1:] if drop_self else out


def runtime_params(obj, drop_self):
    out = [(p.name, p.kind, p.default) for p in inspect.signature(obj).parameters.values()]
    return out[1:] if drop_self else out


def test_exported_names_match(stub):
    defs, exported = stub
    assert exported == quorvelin_rs.__all__
    assert set(defs) == set(quorvelin_rs.__all__)
    public = {name for name in dir(quorvelin_rs) if not name.startswith("_")}
    assert public <= set(defs), "public names missing from the stub"


def test_functions_match_text_signatures(stub):
    defs, _ = stub
    functions = [n for n in quorvelin_rs.__all__ if isinstance(getattr(quorvelin_rs, n), types.BuiltinFunctionType)]
    assert functions
    for name in functions:
        assert isinstance(defs[name], ast.FunctionDef), name
        assert stub_params(defs[name], False) == runtime_params(getattr(quorvelin_rs, name), False), name


def stub_members(cls_node):
    """name -> (what, node): what is "property", "staticmethod" or "method"."""
    members = {}
    for node in cls_node.body:
        if isinstance(node, ast.FunctionDef):
            decorators = decorator_names(node)
            what = "property" if "property" in decorators else "staticmethod" if "staticmethod" in decorators else "method"
            members[node.name] = (what, node)
    return members


def runtime_members(cls):
    members = {}
    for name, value in vars(cls).items():
        if name.startswith("__") and name not in PROTOCOL:
            continue
        if isinstance(value, types.GetSetDescriptorType):
            members[name] = "property"
        elif isinstance(value, staticmethod):
            members[name] = "staticmethod"
        elif callable(value):
            members[name] = "method"
    return members


@pytest.mark.parametrize("name", [n for n in quorvelin_rs.__all__ if isinstance(getattr(quorvelin_rs, n), type)])
def test_class_matches(stub, name):
    defs, _ = stub
    cls = getattr(quorvelin_rs, name)
    node = defs[name]
    assert isinstance(node, ast.ClassDef)
    assert [b.id for b in node.bases] == [b.__name__ for b in cls.__bases__ if b is not object]
    assert ("final" in decorator_names(node)) == (not cls.__flags__ & Py_TPFLAGS_BASETYPE)

    members = stub_members(node)
    # The classes take their arguments in __new__ (tp_new), and so does the stub.
    assert "__init__" not in members
    new = members.pop("__new__", None)
    if cls.__text_signature__ is None or issubclass(cls, BaseException):
        assert new is None, "the stub declares a constructor the class has no signature for"
    else:
        assert new is not None, "the class's constructor is missing from the stub"
        assert stub_params(new[1], True) == runtime_params(cls, False)

    want = runtime_members(cls)
    assert {n: what for n, (what, _) in members.items()} == want
    for member, (what, fn) in members.items():
        if what == "property" or member in PROTOCOL:
            continue
        assert stub_params(fn, what == "method") == runtime_params(getattr(cls, member), what == "method"), member


def test_stubtest_finds_nothing(tmp_path):
    # stubtest also checks what the hand-written comparisons above do not: annotations
    # against the runtime's defaults, disjoint bases, dunder methods, names of the module
    # that the stub lacks.
    pytest.importorskip("mypy.stubtest", reason="mypy is not installed (tools/setup.sh installs it)")
    # The stub of this tree, not one installed beside a module elsewhere: MYPYPATH comes
    # first in mypy's search; the module itself is the one this suite imports.
    shutil.copy(STUB, tmp_path / "quorvelin_rs.pyi")
    module_dir = str(pathlib.Path(quorvelin_rs.__file__).parent)
    env = dict(os.environ, MYPYPATH=str(tmp_path),
               PYTHONPATH=os.pathsep.join(filter(None, [module_dir, os.environ.get("PYTHONPATH")])))
    run = subprocess.run([sys.executable, "-m", "mypy.stubtest", "quorvelin_rs", "--mypy-config-file", os.devnull],
                         env=env, cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr


def test_install_puts_types_beside_module(tmp_path):
    # The in-tree module's build directory holds the install rules a wheel is made from.
    build = pathlib.Path(quorvelin_rs.__file__).parent
    cmake = shutil.which("cmake")
    if cmake is None or not (build / "cmake_install.cmake").is_file():
        pytest.skip("quorvelin_rs is not imported from a CMake build directory")
    subprocess.run([cmake, "--install", str(build), "--prefix", str(tmp_path), "--component", "python"],
                   check=True, capture_output=True)
    installed = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file())
    assert installed == sorted([pathlib.Path(quorvelin_rs.__file__).name, "quorvelin_rs.pyi",
                                "quorvelin_rs-stubs/__init__.pyi", "quorvelin_rs-stubs/py.typed"])
    assert (tmp_path / "quorvelin_rs.pyi").read_bytes() == STUB.read_bytes()
    assert (tmp_path / "quorvelin_rs-stubs" / "__init__.pyi").read_bytes() == STUB.read_bytes()
