"""Arrow scalars of a kind of our own, whose as_py() does what a test needs."""
import pyarrow as pa


def extension_scalar(scalar_class, name):
    """An item of an Arrow extension array of text (type name `name`), made
    an instance of `scalar_class` (a pa.ExtensionScalar subclass)."""
    class Kind(pa.ExtensionType):
        def __init__(self):
            super().__init__(pa.string(), name)

        def __arrow_ext_serialize__(self):
            return b""

        @classmethod
        def __arrow_ext_deserialize__(cls, storage_type, serialized):
            return cls()

        def __arrow_ext_scalar_class__(self):
            return scalar_class

    return pa.ExtensionArray.from_storage(Kind(), pa.array(["t"]))[0]
