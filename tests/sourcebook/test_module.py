"""The classes as callers see them."""
import inspect

import pytest

OPERATIONS = ["get_conn_list", "create", "update", "get_conn", "delete_conn"]
SIGNATURES = {
    "get_conn_list": "(self)",
    "create": "(self, name, conn_conf, tree_path=None, can_write=True)",
    "update": "(self, conn_uuid, name, conn_conf, tree_path=None, can_write=True)",
    "get_conn": "(self, conn_uuid)",
    "delete_conn": "(self, conn_uuid)",
}


def plain(sig):
    return str(sig.replace(parameters=[p.replace(annotation=p.empty) for p in sig.parameters.values()],
                           return_annotation=sig.empty))


def test_base_is_abstract_in_order(sb, aws_region):
    base = sb.DefinedConnectionProvider
    assert [n for n in vars(base) if n in OPERATIONS] == OPERATIONS
    assert base.__abstractmethods__ == frozenset(OPERATIONS)
    with pytest.raises(TypeError):
        base(aws_region)


@pytest.mark.parametrize("cls", ["DefinedConnectionProvider", "K8sDefinedConnectionProvider",
                                 "LocalSavedDefinedConnectionProvider"])
def test_same_signatures_everywhere(sb, cls):
    kind = getattr(sb, cls)
    assert {op: plain(inspect.signature(getattr(kind, op))) for op in OPERATIONS} == SIGNATURES
    assert issubclass(kind, sb.DefinedConnectionProvider)
    assert "__init__" not in vars(sb.LocalSavedDefinedConnectionProvider)


def test_reader_writer_and_factory_shapes(sb):
    rw = sb.DefinedConnectionLocalReaderWriter
    assert {n: plain(inspect.signature(getattr(rw, n)))
            for n in ("get_connections", "add_connection", "update_connection", "delete_connection")} == {
        "get_connections": "(self, region)", "add_connection": "(self, sourcebook)",
        "update_connection": "(self, sourcebook)", "delete_connection": "(self, conn_uuid)"}
    factory = sb.DefinedConnectionProviderFactory
    assert isinstance(vars(factory)["get_sourcebook_provider"], staticmethod)
    assert plain(inspect.signature(factory.get_sourcebook_provider)) == "(region)"


def test_classes_in_order(run_py, fresh_home):
    out = run_py("""
        import quorvanecore.sourcebook as sb
        print([n for n in vars(sb) if n.endswith("Provider") or n.endswith("Factory") or n.endswith("Writer")])
    """).stdout.splitlines()
    assert out == ["['DefinedConnectionLocalReaderWriter', 'DefinedConnectionProvider', "
                   "'K8sDefinedConnectionProvider', 'LocalSavedDefinedConnectionProvider', "
                   "'DefinedConnectionProviderFactory']"]
