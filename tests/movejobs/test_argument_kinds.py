"""What the handlers and loaders take: path lists are lists of texts, the
folder and the cut text are texts; anything else is refused naming it."""
import numpy as np
import pytest

# handler -> how many arguments come before source_path_list (the connection
# and the configurations): a refused call never reaches them.
HANDLERS = {
    "LocalToLocalFileTransferHandler": 0,
    "LocalToNodeFileTransferHandler": 1,
    "NodeToLocalFileTransferHandler": 1,
    "LocalToCloudFileTransferHandler": 2,
    "NodeToSameNodeFileTransferHandler": 2,
    "NodeToCloudFileTransferHandler": 2,
    "CloudToCloudFileTransferHandler": 3,
    "CloudToLocalFileTransferHandler": 3,
}


def make(mj, name, *args, **kwargs):
    lead = [object()] * HANDLERS[name]
    return getattr(mj, name)(*lead, *args, **kwargs)


@pytest.mark.parametrize("name", HANDLERS)
@pytest.mark.parametrize("paths", ["/data/a.csv", b"/data/a.csv", ["/a.csv", 1], ("/a.csv", b"/b.csv"), None,
                                   {"/a.csv": 1}])
def test_a_path_list_is_a_list_of_texts(mj, name, paths):
    # One text used to be walked character by character, "/" among them.
    with pytest.raises(TypeError, match=r"^Argument 'source_path_list'( item \d+)? has incorrect type"):
        make(mj, name, paths, "/out/")


@pytest.mark.parametrize("name", HANDLERS)
def test_no_target_folder_is_refused_naming_it_once_there_is_a_path(mj, name):
    with pytest.raises(TypeError, match="^Argument 'target_dir_path' has incorrect type .*NoneType"):
        make(mj, name, ["/data/a.csv"], None)


@pytest.mark.parametrize("name", HANDLERS)
@pytest.mark.parametrize("arg, value", [("target_dir_path", 5), ("target_dir_path", b"/out"),
                                        ("source_path_to_cut", 5), ("source_path_to_cut", ["/data"])])
def test_folder_and_cut_are_texts(mj, name, arg, value):
    kwargs = {"target_dir_path": "/out/", arg: value}
    with pytest.raises(TypeError, match=f"^Argument '{arg}' has incorrect type"):
        make(mj, name, ["/data/a.csv"], **kwargs)


def test_text_subclasses_in_a_path_list_are_plain_texts(mj):
    handler = mj.LocalToLocalFileTransferHandler((np.str_("/data/a.csv"), "/data/b.csv"), np.str_("/out"),
                                                 source_path_to_cut=np.str_("/data/"))
    assert handler.source_path_list == ["/data/a.csv", "/data/b.csv"]
    assert [type(p) for p in handler.source_path_list] == [str, str]
    assert type(handler.target_dir_path) is str and type(handler.source_path_to_cut) is str
    assert handler.target_path_list == ["/out/a.csv", "/out/b.csv"]


def test_a_plain_path_list_is_kept_as_given(mj):
    paths = ["/data/a.csv"]
    assert mj.LocalToLocalFileTransferHandler(paths, "/out").source_path_list is paths


@pytest.mark.parametrize("loader, given", [("LocalFileStatusLoader", 0), ("NodeFileStatusLoader", 1),
                                           ("CloudFileStatusLoader", 2)])
@pytest.mark.parametrize("paths", ["/", b"/", ["/", None], 3])
def test_loaders_take_a_list_of_path_texts(mj, loader, given, paths):
    instance = getattr(mj, loader)(*[object()] * given)
    with pytest.raises(TypeError, match=r"^Argument 'path_list'( item \d+)? has incorrect type"):
        instance.load(paths)
