"""The product layers, lowest first, as cmake/layers.cmake writes them (the one place),
and the --root option the check scripts share (their fixtures run them on a scratch tree)."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent


def read_layers(root=ROOT):
    text = (root / "cmake" / "layers.cmake").read_text(encoding="utf-8")
    return re.search(r"^set\(ORVANTIS_LAYERS ([a-z_ ]+)\)", text, re.MULTILINE).group(1).split()


def root_from_args(argv=None):
    """The tree a check reads: the clone, or the folder after --root."""
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) == 2 and argv[0] == "--root":
        return pathlib.Path(argv[1]).resolve()
    if argv:
        sys.exit(f"usage: {pathlib.Path(sys.argv[0]).name} [--root DIR]")
    return ROOT
