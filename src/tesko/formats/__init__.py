"""The files tesko reads and writes around the index: cell tables, run records, the index header,
matrix outputs (h5ad, 10x mtx), barcode dictionaries, target FASTA and FASTQ lane names."""
