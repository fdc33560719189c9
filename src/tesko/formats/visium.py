"""Space Ranger ``spatial/`` folders: spot positions, scale factors and tissue images of a Visium run.

``tesko index --spatial FOLDER`` reads the spot positions as its barcode dictionary and copies the
scale factors and both tissue images into the index folder under their Space Ranger names. Copies,
not recorded paths: an index is moved, shared and archived on its own, and a Space Ranger output
folder is often deleted once its counts are made; the files are small (a few MB) beside an index.

``tesko quantify`` then gives the AnnData what scanpy's Visium reader gives: ``obs`` ``in_tissue``,
``array_row``, ``array_col`` (from the cell table), ``obsm["spatial"]`` in full-resolution pixels
and ``uns["spatial"][library_id]`` with ``images`` and ``scalefactors``, so that
``scanpy.pl.spatial`` and squidpy need no extra argument.
"""

from __future__ import annotations

import json
import os
import shutil
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from tesko.errors import TeskoError

__all__ = ["POSITION_FILES", "SCALEFACTORS_FILE", "IMAGE_FILES", "VISIUM_FILES", "SpaceRangerFolder",
           "find_spaceranger_folder", "copy_into_index", "read_uns_spatial"]

# Newer Space Ranger versions write tissue_positions.csv (with a header), older ones
# tissue_positions_list.csv (without); either may be compressed by whoever moved the folder.
POSITION_FILES = ("tissue_positions.csv", "tissue_positions_list.csv")
SCALEFACTORS_FILE = "scalefactors_json.json"
IMAGE_FILES = {"hires": "tissue_hires_image.png", "lowres": "tissue_lowres_image.png"}
VISIUM_FILES = (SCALEFACTORS_FILE, *IMAGE_FILES.values())
_PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


@dataclass
class SpaceRangerFolder:
    """The files found in a Space Ranger ``spatial/`` folder."""

    path: str
    positions: str
    scalefactors: str | None = None
    images: dict[str, str] = field(default_factory=dict)  # "hires" / "lowres" -> path

    @property
    def library_id(self) -> str:
        """The sample's name as scanpy keys it: the folder above ``spatial/`` (and above ``outs/``)."""
        parts = [p for p in os.path.abspath(self.path).split(os.sep) if p]
        while parts and parts[-1] in ("spatial", "outs"):
            parts.pop()
        return parts[-1] if parts else "library"


def _existing(directory: str, name: str) -> str | None:
    for candidate in (name, name + ".gz"):
        path = os.path.join(directory, candidate)
        if os.path.isfile(path):
            return path
    return None


def find_spaceranger_folder(path: str) -> SpaceRangerFolder:
    """The positions, scale factors and images of a Space Ranger ``spatial/`` folder (or of the
    ``outs/`` folder above it); a folder without spot positions is an error naming it."""
    directory = path
    if not _any_positions(directory) and os.path.isdir(os.path.join(path, "spatial")):
        directory = os.path.join(path, "spatial")
    positions = next((p for p in (_existing(directory, n) for n in POSITION_FILES) if p), None)
    if positions is None:
        raise TeskoError(f"holds no {' or '.join(POSITION_FILES)}: not a Space Ranger spatial folder", path)
    images = {res: p for res, name in IMAGE_FILES.items() if (p := _existing(directory, name)) and not p.endswith(".gz")}
    return SpaceRangerFolder(directory, positions, _existing(directory, SCALEFACTORS_FILE), images)


def _any_positions(directory: str) -> bool:
    return any(_existing(directory, n) for n in POSITION_FILES)


def _read_scalefactors(path: str) -> dict[str, Any]:
    from tesko.formats.barcode_files import read_input_bytes

    try:
        value = json.loads(read_input_bytes(path))
    except (json.JSONDecodeError, UnicodeDecodeError) as e:
        raise TeskoError(f"not a scale factor file ({e})", path) from None
    if not isinstance(value, dict) or not all(isinstance(v, (int, float)) for v in value.values()):
        raise TeskoError("not a scale factor file (expected a JSON object of numbers)", path)
    return value


def copy_into_index(folder: SpaceRangerFolder, out_dir: str) -> list[str]:
    """Copies the scale factors and tissue images into ``out_dir`` (checked first, so that a damaged
    file fails the build rather than a later plot); returns the names copied."""
    copied = []
    if folder.scalefactors is not None:
        factors = _read_scalefactors(folder.scalefactors)
        with open(os.path.join(out_dir, SCALEFACTORS_FILE), "w") as f:
            json.dump(factors, f, indent=2)
            f.write("\n")
        copied.append(SCALEFACTORS_FILE)
    for res, path in sorted(folder.images.items()):
        with open(path, "rb") as f:
            if f.read(len(_PNG_SIGNATURE)) != _PNG_SIGNATURE:
                raise TeskoError("not a PNG image", path)
        shutil.copyfile(path, os.path.join(out_dir, IMAGE_FILES[res]))
        copied.append(IMAGE_FILES[res])
    return copied


def _read_png(path: str) -> np.ndarray:
    from PIL import Image

    try:
        with Image.open(path) as im:
            if im.mode not in ("RGB", "RGBA", "L"):
                im = im.convert("RGB")
            return np.asarray(im)
    except (OSError, ValueError) as e:
        raise TeskoError(f"cannot read the tissue image ({e})", path) from None


def read_uns_spatial(index_dir: str, library_id: str) -> dict[str, Any] | None:
    """``uns["spatial"]`` as scanpy's Visium reader builds it, from the files the index holds; None
    when it holds no scale factors (a plain barcode/x/y table, or positions given without their folder).
    Images are kept as read (8-bit), which matplotlib and squidpy show as they are."""
    factors_path = os.path.join(index_dir, SCALEFACTORS_FILE)
    if not os.path.exists(factors_path):
        return None
    images = {res: _read_png(os.path.join(index_dir, name)) for res, name in IMAGE_FILES.items()
              if os.path.exists(os.path.join(index_dir, name))}
    return {library_id: {"images": images, "scalefactors": _read_scalefactors(factors_path),
                         "metadata": {"source": "tesko"}}}


def add_visium(adata, cells, index_dir: str, in_tissue_only: bool = False):
    """Gives the AnnData of an index its Space Ranger columns (``obs`` in_tissue, array_row,
    array_col) and ``uns["spatial"]``, and with ``in_tissue_only`` keeps only the spots under tissue.
    Returns the AnnData (a new one when spots were dropped)."""
    from tesko.errors import ParameterError
    from tesko.formats.run_info import read_run_info

    for column, values in (cells.spots or {}).items():
        adata.obs[column] = np.asarray(values, dtype=np.int64)
    info = read_run_info(index_dir) or {}
    recorded = info.get("visium")
    visium: dict[str, Any] = recorded if isinstance(recorded, dict) else {}
    library_id = str(visium.get("library_id") or os.path.basename(os.path.normpath(os.path.abspath(index_dir))))
    uns = read_uns_spatial(index_dir, library_id)
    if uns is not None:
        adata.uns["spatial"] = uns
    if in_tissue_only:
        if "in_tissue" not in adata.obs:
            raise ParameterError("{in_tissue_only:name} needs an index of Space Ranger positions (they say which "
                                 "spots are under tissue)", in_tissue_only=True)
        adata = adata[adata.obs["in_tissue"].to_numpy() == 1].copy()
    return adata
