#!/usr/bin/env python3
"""Writes seed inputs for the load and whole-run fuzz targets from the test
fixtures and the bundled example: parameter file, case, coordinates and matrix
file joined by "##" lines, with the file names fixed and SIMCOUNT at most 9.
Studies of more than 8 areas are cut to blocks of consecutive areas."""
import hashlib
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SEP = "\n##\n"
NAMES = {"CASE": "cases.txt", "COORDINATES": "coords.txt", "MATRIX": "matrix.txt"}


def params_of(text):
    keys = {}
    lines = []
    for line in text.splitlines():
        key, eq, value = line.partition("=")
        if eq and key.upper() in NAMES:
            keys[key.upper()] = value
            lines.append(f"{key.upper()}={NAMES[key.upper()]}")
        elif eq and key.upper() == "SIMCOUNT":
            lines.append(f"SIMCOUNT={min(int(value), 9)}")
        else:
            lines.append(line)
    return keys, "\n".join(lines) + "\n"


def cut(cases, coords, matrix, start, count):
    """Areas start..start+count-1 of the study, with their block of the matrix."""
    case_lines = [l for l in cases.splitlines() if l.strip()]
    coord_lines = [l for l in coords.splitlines() if l.strip()]
    tokens = matrix.split()
    n = len(coord_lines)
    rows = [tokens[i * (n + 1):(i + 1) * (n + 1)] for i in range(n)]
    pick = range(start, min(start + count, n))
    m = "".join(rows[i][0] + " " + " ".join(rows[i][1 + j] for j in pick) + "\n" for i in pick)
    return ("\n".join(case_lines[i] for i in pick) + "\n",
            "\n".join(coord_lines[i] for i in pick) + "\n", m)


def write(folder, data):
    folder.mkdir(parents=True, exist_ok=True)
    name = hashlib.sha1(data.encode()).hexdigest()
    (folder / name).write_text(data)


def scenariofile(folder, name):
    """A golden scenario's file: its own, or the bundled example's its example-inputs names."""
    if (folder / name).exists() or not (folder / "example-inputs").exists():
        return folder / name
    for path in (folder / "example-inputs").read_text().split():
        if pathlib.Path(path).name == name:
            return ROOT / path
    return folder / name


def main():
    corpus = ROOT / "fuzz" / "corpus"
    studies = []
    for params in sorted((ROOT / "tests" / "e2e").glob("*/params.txt")) + sorted(
            (ROOT / "examples" / "nc-sids").glob("params-*.txt")):
        keys, ptext = params_of(params.read_text())
        files = [scenariofile(params.parent, keys[k]).read_text() for k in ("CASE", "COORDINATES", "MATRIX")]
        studies.append((ptext, files))
    for ptext, (cases, coords, matrix) in studies:
        n = len([l for l in coords.splitlines() if l.strip()])
        blocks = [(0, n)] if n <= 8 else [(s, 8) for s in sorted({0, (n - 8) // 2, n - 8})]
        for start, count in blocks:
            c, xy, m = cut(cases, coords, matrix, start, count)
            data = ptext + SEP + c + SEP + xy + SEP + m
            write(corpus / "fuzz_run", data)
            write(corpus / "fuzz_load", data)
        if n > 8:
            c, xy, m = cut(cases, coords, matrix, max(0, n - 24) // 2, 24)
            write(corpus / "fuzz_load", ptext + SEP + c + SEP + xy + SEP + m)
    # The parameter files alone for the parser.
    for ptext, _ in studies:
        write(corpus / "fuzz_params", ptext)


if __name__ == "__main__":
    sys.exit(main())
