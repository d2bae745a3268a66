"""The bundled NC study as the engine's input files hold it, for the tests."""
import pathlib

import pandas as pd

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "nc-sids"


def nc_study():
    """The NC study (examples/nc-sids: coords.txt, expected.txt, matrix.txt) as a
    DataFrame indexed by county, and its neighbours as a dict of lists."""
    coords = [line.split() for line in (EXAMPLE / "coords.txt").read_text().splitlines() if line.strip()]
    counts = [line.split() for line in (EXAMPLE / "expected.txt").read_text().splitlines() if line.strip()]
    rows = [line.split() for line in (EXAMPLE / "matrix.txt").read_text().splitlines() if line.strip()]
    names = [c[0] for c in coords]
    frame = pd.DataFrame({"lon": [float(c[2]) for c in coords], "lat": [float(c[1]) for c in coords],
                          "cases": [int(c[1]) for c in counts], "expected": [float(c[2]) for c in counts]},
                         index=names)
    neighbours = {r[0]: [names[j] for j, v in enumerate(r[1:]) if v != "0" and names[j] != r[0]] for r in rows}
    return frame, neighbours
