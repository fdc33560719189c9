"""FASTQ fixtures shared by the reader, parser and ingestion tests."""
import gzip


def fastq_bytes(seqs, line_end="\n", final_newline=True):
    """Four-line records with a header comment and a quality line as long as the sequence."""
    text = "".join(f"@read{i} extra{line_end}{s}{line_end}+{line_end}{'I' * len(s)}{line_end}"
                   for i, s in enumerate(seqs))
    if not final_newline:
        text = text[: -len(line_end)]
    return text.encode()


def write_fastq(path, seqs, compress=None):
    """Writes the records to path (a pathlib.Path), gzip-compressed when compress is true or, by default,
    when the name ends in ".gz"; returns the path as str."""
    data = fastq_bytes(seqs)
    if compress is None:
        compress = str(path).endswith(".gz")
    path.write_bytes(gzip.compress(data) if compress else data)
    return str(path)
