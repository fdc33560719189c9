"""tesko: on-disk k-mer -> cell indexes for barcoded single-cell and spatial sequencing reads."""

__version__ = "0.1.0"

__all__ = ["__version__", "quantify_to_anndata"]


def __getattr__(name: str):
    # Loaded on first use, so `import tesko` stays light (no anndata or SciPy until needed).
    if name == "quantify_to_anndata":
        from tesko.quantification import quantify_to_anndata

        return quantify_to_anndata
    raise AttributeError(f"module 'tesko' has no attribute {name!r}")
