"""The type stub describes the module editors see."""
import ast
import inspect
from pathlib import Path

import quorvanta as qv

STUB = Path(__file__).resolve().parents[1] / "quorvanta.pyi"


def stub_names():
    tree = ast.parse(STUB.read_text())
    names = {}
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            members = set()
            if isinstance(node, ast.ClassDef):
                for item in node.body:
                    if isinstance(item, ast.FunctionDef):
                        members.add(item.name)
                    elif isinstance(item, ast.AnnAssign):
                        members.add(item.target.id)
            names[node.name] = members
        elif isinstance(node, (ast.Assign, ast.AnnAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            names.update({t.id: set() for t in targets})
    return names


def test_every_public_name_and_member_is_in_the_stub():
    stub = stub_names()
    public = {n for n in dir(qv) if not n.startswith("_")}
    assert sorted(public - stub.keys()) == []
    assert sorted(n for n in stub.keys() - public
                  if n not in ("Json", "JsonObject", "Number", "Signer", "SignerLike",
                               "BackendLike")) == []
    missing = {}
    for name in public:
        obj = getattr(qv, name)
        if not inspect.isclass(obj) or issubclass(obj, BaseException):
            continue
        own = {m for m in vars(obj) if not m.startswith("_")}
        inherited = set().union(*(stub.get(b.__name__, set()) for b in obj.__mro__[1:]))
        gap = own - stub[name] - inherited
        if gap:
            missing[name] = sorted(gap)
    assert missing == {}
