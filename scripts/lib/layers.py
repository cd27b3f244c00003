"""The product layers, lowest first, as cmake/layers.cmake writes them (the one place)."""
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent


def read_layers():
    text = (ROOT / "cmake" / "layers.cmake").read_text(encoding="utf-8")
    return re.search(r"^set\(ORVANTIS_LAYERS ([a-z_ ]+)\)", text, re.MULTILINE).group(1).split()
