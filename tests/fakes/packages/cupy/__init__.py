"""Test-only stand-in for the GPU array package."""
FAKE = True


class ndarray:
    def __init__(self, values):
        self.values = list(values)
        self.dtype = "float64"
