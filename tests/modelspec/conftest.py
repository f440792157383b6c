import pytest


@pytest.fixture
def model_dir(tmp_path):
    """A model folder: the model file, its requirements and one data file."""
    root = tmp_path / "model"
    (root / "data").mkdir(parents=True)
    (root / "model.pkl").write_bytes(b"\x80")
    (root / "requirements.txt").write_text("pandas\n")
    (root / "data" / "part.csv").write_text("a\n")
    return root
