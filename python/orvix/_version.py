"""The package's version; its major.minor must be the loaded library's."""
PACKAGE_VERSION = "1.2.0"
