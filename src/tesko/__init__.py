"""tesko: on-disk k-mer -> cell indexes for barcoded single-cell and spatial sequencing reads."""

__version__ = "0.1.0"
