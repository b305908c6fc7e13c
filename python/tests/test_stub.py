"""The type stubs describe the extension modules as they are, and everything public carries a
docstring."""

import ast
import inspect
import os

import pytest

import ravik
import ravik._ravik
import ravik._sim

PKG = os.path.dirname(ravik.__file__)


def stub_names(module_file):
    tree = ast.parse(open(os.path.join(PKG, module_file)).read())
    top, members = set(), {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            top.add(node.name)
        if isinstance(node, ast.ClassDef):
            members[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
        if isinstance(node, ast.AnnAssign):
            top.add(node.target.id)
        if isinstance(node, ast.ImportFrom):
            top.update(a.asname or a.name for a in node.names)
    return top, members


def public(obj):
    return {n for n in dir(obj) if not n.startswith("__")}


@pytest.mark.parametrize("module,stub", [(ravik._ravik, "_ravik.pyi"), (ravik._sim, "_sim.pyi")])
def test_stub_matches_the_module(module, stub):
    top, members = stub_names(stub)
    assert public(module) - top == set()
    for cls, names in members.items():
        assert public(getattr(module, cls)) - names - {"_pybind11_conduit_v1_"} == set(), cls


def test_public_names_have_docstrings():
    missing = []
    for mod in (ravik._ravik, ravik._sim):
        for name in public(mod):
            obj = getattr(mod, name)
            if name.startswith("_") or not callable(obj):
                continue
            if not inspect.getdoc(obj):
                missing.append(name)
    assert missing == []
