from fakes import gpu  # noqa: F401  (the fake GPU engine packages)
