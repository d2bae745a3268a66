#!/usr/bin/env python3
"""Input files for the benchmark scenarios that are not shipped with the project.

  gendata.py grid ROWS COLS OUTDIR [hex]  planar grid, rook adjacency (hex: plus one
                                         diagonal, six neighbours), Poisson expected counts
  gendata.py scaled FACTOR NCDIR OUTDIR  the NC map with about FACTOR times the cases (Poisson)
  gendata.py planar AREAS CASES OUTDIR   irregular planar map: AREAS random sites, denser
                                         towards two towns, adjacent where their Delaunay
                                         triangles meet (long hull edges dropped), tract-like
                                         populations, Poisson cases with CASES expected in all
                                         and a few patches of raised rate
  gendata.py queen ROWS COLS OUTDIR [nomatrix]
                                         planar grid on integer points, queen adjacency (up to
                                         eight neighbours), Poisson expected counts; writes the
                                         neighbour file neighbours.gal and, unless nomatrix,
                                         the matrix file (about 4 N^2 bytes)
  gendata.py layer DATADIR OUTDIR        a planar polygon layer (layer.geojson: a square of
                                         side 0.8 around each area's point, with the fields
                                         name, cases and expected) and its neighbours
                                         (neighbours.gal, from DATADIR's matrix) for qorvex-scan
  gendata.py squares ROWS COLS OUTDIR    a polygon layer of ROWS x COLS squares of 0.01 degree
                                         (squares.geojson, WGS 84, fields id, cases, population)
                                         with Poisson counts and a planted cluster: the 3 x 3
                                         squares around row ROWS/3, column COLS/3 at three times
                                         the rate (their ids in planted.txt)
  gendata.py squaresrun ROWS COLS OUTDIR the run files of such a layer for qorvex-map
                                         (lambda.txt, node.txt: the planted squares as the one
                                         cluster, p = 0.001), for maps beyond the scan's limit

Every file comes from a fixed seed, so the benchmark always scans the same data.
"""
import math
import os
import random
import sys


def poisson(rng, mean):
    if mean <= 0:
        return 0
    if mean > 60:
        return max(0, int(round(rng.gauss(mean, math.sqrt(mean)))))
    limit = math.exp(-mean)
    k, p = 0, rng.random()
    while p > limit:
        k += 1
        p *= rng.random()
    return k


def writecases(out, names, observed, expected):
    """cases.txt: name, observed and expected count per area."""
    with open(os.path.join(out, "cases.txt"), "w") as f:
        for name, o, e in zip(names, observed, expected):
            f.write("%s %d %.6f\n" % (name, o, e))


def writematrix(out, names, neighbours):
    """matrix.txt: per area its name and a 0/1 flag for every area (neighbours: sets of positions)."""
    with open(os.path.join(out, "matrix.txt"), "w") as f:
        for i, name in enumerate(names):
            f.write(name + " " + " ".join("1" if j in neighbours[i] else "0" for j in range(len(names))) + "\n")


def grid(rows, cols, out, hexagonal=False):
    rng = random.Random(20240601)
    os.makedirs(out, exist_ok=True)
    n = rows * cols
    names = ["G%05d" % i for i in range(n)]
    expected = []
    observed = []
    for r in range(rows):
        for c in range(cols):
            e = rng.uniform(0.5, 4.0)
            # A raised rate in a block near one corner.
            rate = 1.8 if (2 <= r < 6 and 3 <= c < 7) else 1.0
            expected.append(e)
            observed.append(poisson(rng, e * rate))
    writecases(out, names, observed, expected)
    with open(os.path.join(out, "coords.txt"), "w") as f:
        for r in range(rows):
            for c in range(cols):
                # A little jitter keeps the distance orders free of ties.
                f.write("%s %.6f %.6f\n" % (names[r * cols + c], r + rng.uniform(-0.1, 0.1), c + rng.uniform(-0.1, 0.1)))
    steps = [(-1, 0), (1, 0), (0, -1), (0, 1)] + ([(-1, -1), (1, 1)] if hexagonal else [])
    nb = [{(r + dr) * cols + c + dc for dr, dc in steps if 0 <= r + dr < rows and 0 <= c + dc < cols}
          for r in range(rows) for c in range(cols)]
    writematrix(out, names, nb)


def scaled(factor, ncdir, out):
    rng = random.Random(7)
    os.makedirs(out, exist_ok=True)
    lines = [l.split() for l in open(os.path.join(ncdir, "expected.txt")) if l.strip()]
    with open(os.path.join(out, "cases.txt"), "w") as f:
        for i, (name, obs, exp) in enumerate(lines):
            e = float(exp) * factor
            # The observed excess of the NC data, kept in proportion.
            rate = (int(obs) + 0.5) / (float(exp) + 0.5)
            f.write("%s %d %.6f\n" % (name, poisson(rng, e * (0.8 + 0.2 * rate)), e))
    for name in ("coords.txt", "matrix.txt"):
        with open(os.path.join(ncdir, name)) as src, open(os.path.join(out, name), "w") as dst:
            dst.write(src.read())


def delaunay(points):
    """Edges of the Delaunay triangulation (Bowyer-Watson; fine for a few hundred sites)."""
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    span = max(max(xs) - min(xs), max(ys) - min(ys))
    cx, cy = (max(xs) + min(xs)) / 2, (max(ys) + min(ys)) / 2
    pts = list(points) + [(cx - 20 * span, cy - span), (cx + 20 * span, cy - span), (cx, cy + 20 * span)]
    n = len(points)

    def circle(a, b, c):
        (ax, ay), (bx, by), (qx, qy) = pts[a], pts[b], pts[c]
        d = 2 * (ax * (by - qy) + bx * (qy - ay) + qx * (ay - by))
        ux = ((ax * ax + ay * ay) * (by - qy) + (bx * bx + by * by) * (qy - ay) + (qx * qx + qy * qy) * (ay - by)) / d
        uy = ((ax * ax + ay * ay) * (qx - bx) + (bx * bx + by * by) * (ax - qx) + (qx * qx + qy * qy) * (bx - ax)) / d
        return ux, uy, (ax - ux) ** 2 + (ay - uy) ** 2

    tris = {(n, n + 1, n + 2): circle(n, n + 1, n + 2)}
    for i in range(n):
        px, py = pts[i]
        bad = [t for t, (ux, uy, r2) in tris.items() if (px - ux) ** 2 + (py - uy) ** 2 < r2]
        count = {}
        for t in bad:
            for e in ((t[0], t[1]), (t[1], t[2]), (t[0], t[2])):
                e = tuple(sorted(e))
                count[e] = count.get(e, 0) + 1
            del tris[t]
        for (a, b), k in count.items():
            if k == 1:
                t = tuple(sorted((a, b, i)))
                tris[t] = circle(*t)
    edges = set()
    for t in tris:
        if max(t) >= n:
            continue
        for e in ((t[0], t[1]), (t[1], t[2]), (t[0], t[2])):
            edges.add(tuple(sorted(e)))
    return edges


def planar(areas, cases, out):
    rng = random.Random(20240701)
    os.makedirs(out, exist_ok=True)
    towns = [(0.3, 0.35, 0.08), (0.7, 0.65, 0.05)]
    points = []
    while len(points) < areas:
        if rng.random() < 0.55:
            tx, ty, sd = towns[0] if rng.random() < 0.6 else towns[1]
            x, y = rng.gauss(tx, sd), rng.gauss(ty, sd)
        else:
            x, y = rng.random(), rng.random()
        if 0 <= x <= 1 and 0 <= y <= 1 and all((x - a) ** 2 + (y - b) ** 2 > 1e-5 for a, b in points):
            points.append((x, y))
    edges = delaunay(points)
    lengths = sorted(math.dist(points[a], points[b]) for a, b in edges)
    cap = 3 * lengths[len(lengths) // 2]
    edges = {(a, b) for a, b in edges if math.dist(points[a], points[b]) <= cap}
    names = ["T%04d" % i for i in range(areas)]
    population = [math.exp(rng.gauss(8.0, 0.5)) for _ in range(areas)]
    total = sum(population)
    expected = [cases * p / total for p in population]
    # Raised rates around three sites, one in a town.
    hot = [(0.33, 0.37, 0.05, 2.0), (0.8, 0.2, 0.08, 1.6), (0.15, 0.8, 0.07, 1.5)]
    observed = []
    for (x, y), e in zip(points, expected):
        rate = 1.0
        for hx, hy, r, h in hot:
            if math.dist((x, y), (hx, hy)) < r:
                rate = h
        observed.append(poisson(rng, e * rate))
    writecases(out, names, observed, expected)
    with open(os.path.join(out, "coords.txt"), "w") as f:
        for i in range(areas):
            f.write("%s %.6f %.6f\n" % (names[i], 100 * points[i][0], 100 * points[i][1]))
    nb = [set() for _ in range(areas)]
    for a, b in edges:
        nb[a].add(b)
        nb[b].add(a)
    writematrix(out, names, nb)


def queen(rows, cols, out, withmatrix=True):
    rng = random.Random(20240615)
    os.makedirs(out, exist_ok=True)
    n = rows * cols
    names = ["Q%05d" % i for i in range(n)]
    with open(os.path.join(out, "cases.txt"), "w") as f:
        for r in range(rows):
            for c in range(cols):
                e = rng.uniform(0.5, 4.0)
                rate = 1.8 if (2 <= r < 6 and 3 <= c < 7) else 1.0
                f.write("%s %d %.6f\n" % (names[r * cols + c], poisson(rng, e * rate), e))
    # Integer points: every centre has many areas at equal distances.
    with open(os.path.join(out, "coords.txt"), "w") as f:
        for r in range(rows):
            for c in range(cols):
                f.write("%s %d %d\n" % (names[r * cols + c], r, c))

    def neighbours(r, c):
        for dr in (-1, 0, 1):
            for dc in (-1, 0, 1):
                rr, cc = r + dr, c + dc
                if (dr or dc) and 0 <= rr < rows and 0 <= cc < cols:
                    yield rr * cols + cc

    with open(os.path.join(out, "neighbours.gal"), "w") as f:
        f.write("0 %d queen id\n" % n)
        for r in range(rows):
            for c in range(cols):
                nb = list(neighbours(r, c))
                f.write("%s %d\n%s\n" % (names[r * cols + c], len(nb), " ".join(names[j] for j in nb)))
    if not withmatrix:
        return
    with open(os.path.join(out, "matrix.txt"), "wb") as f:
        zeros = b" 0" * n
        for r in range(rows):
            for c in range(cols):
                row = bytearray(zeros)
                for j in neighbours(r, c):
                    row[2 * j + 1] = ord("1")
                f.write(names[r * cols + c].encode() + bytes(row) + b"\n")


def layer(data, out):
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(data, "cases.txt")) as f:
        counts = [line.split() for line in f if line.strip()]
    with open(os.path.join(data, "coords.txt")) as f:
        points = {w[0]: (float(w[1]), float(w[2])) for w in (line.split() for line in f if line.strip())}
    features = []
    for name, cases, expected in counts:
        y, x = points[name]
        h = 0.4
        ring = [[x - h, y - h], [x + h, y - h], [x + h, y + h], [x - h, y + h], [x - h, y - h]]
        features.append('{"type":"Feature","properties":{"name":"%s","cases":%s,"expected":%s},'
                        '"geometry":{"type":"Polygon","coordinates":[%s]}}'
                        % (name, cases, expected, "[" + ",".join("[%.6f,%.6f]" % tuple(p) for p in ring) + "]"))
    with open(os.path.join(out, "layer.geojson"), "w") as f:
        f.write('{"type":"FeatureCollection","features":[\n' + ",\n".join(features) + "\n]}\n")
    names = [c[0] for c in counts]
    with open(os.path.join(data, "matrix.txt")) as f, open(os.path.join(out, "neighbours.gal"), "w") as g:
        g.write("%d\n" % len(names))
        for line in f:
            w = line.split()
            if not w:
                continue
            nb = [names[j] for j, v in enumerate(w[1:]) if v == "1" and names[j] != w[0]]
            g.write("%s %d\n%s\n" % (w[0], len(nb), " ".join(nb)))


def squares(rows, cols, out):
    rng = random.Random(20250301)
    os.makedirs(out, exist_ok=True)
    rate = 0.001
    pr, pc = rows // 3, cols // 3
    planted = []
    lon0, lat0, side = 10.0, 48.0, 0.01

    def corner(r, c):  # the same text for every square that shares the corner
        return "[%.6f,%.6f]" % (lon0 + c * side, lat0 + r * side)

    with open(os.path.join(out, "squares.geojson"), "w") as f:
        f.write('{"type":"FeatureCollection","features":[\n')
        for r in range(rows):
            for c in range(cols):
                name = "S%06d" % (r * cols + c)
                population = rng.randint(500, 5000)
                hot = abs(r - pr) <= 1 and abs(c - pc) <= 1
                if hot:
                    planted.append(name)
                cases = poisson(rng, population * rate * (3.0 if hot else 1.0))
                ring = ",".join(corner(*p) for p in ((r, c), (r, c + 1), (r + 1, c + 1), (r + 1, c), (r, c)))
                f.write('%s{"type":"Feature","properties":{"id":"%s","cases":%d,"population":%d},'
                        '"geometry":{"type":"Polygon","coordinates":[[%s]]}}\n'
                        % ("," if r or c else "", name, cases, population, ring))
        f.write("]}\n")
    with open(os.path.join(out, "planted.txt"), "w") as f:
        f.write(" ".join(planted) + "\n")


def squaresrun(rows, cols, out):
    os.makedirs(out, exist_ok=True)
    pr, pc = rows // 3, cols // 3
    lon0, lat0, side = 10.0, 48.0, 0.01
    rng = random.Random(5)
    with open(os.path.join(out, "lambda.txt"), "w", newline="\r\n") as f:
        f.write("1000\n30.5\n")
        for _ in range(999):
            f.write("%.6f\n" % rng.uniform(8, 14))
        f.write("%.6f %.6f %.6f %.6f\n" % (lat0 + side / 2, lon0 + side / 2, lat0 + (rows - 0.5) * side,
                                            lon0 + (cols - 0.5) * side))
        f.write("-\n")
        for r in range(rows):
            for c in range(cols):
                hot = abs(r - pr) <= 1 and abs(c - pc) <= 1
                f.write("%d S%06d %d %.6f %.6f\n" % (r * cols + c, r * cols + c, 1 if hot else 0,
                                                     lat0 + (r + 0.5) * side, lon0 + (c + 0.5) * side))
    with open(os.path.join(out, "node.txt"), "w", newline="\r\n") as f:
        for r in range(pr - 1, pr + 2):
            for c in range(pc - 1, pc + 2):
                f.write("%d\t1\t%.6f\t%.6f\n" % (r * cols + c, lat0 + (r + 0.5) * side, lon0 + (c + 0.5) * side))
        f.write("***0.001\n")


if __name__ == "__main__":
    if len(sys.argv) in (5, 6) and sys.argv[1] == "grid":
        grid(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], len(sys.argv) == 6 and sys.argv[5] == "hex")
    elif len(sys.argv) == 5 and sys.argv[1] == "planar":
        planar(int(sys.argv[2]), float(sys.argv[3]), sys.argv[4])
    elif len(sys.argv) in (5, 6) and sys.argv[1] == "queen":
        queen(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], not (len(sys.argv) == 6 and sys.argv[5] == "nomatrix"))
    elif len(sys.argv) == 5 and sys.argv[1] == "squares":
        squares(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    elif len(sys.argv) == 5 and sys.argv[1] == "squaresrun":
        squaresrun(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    elif len(sys.argv) == 4 and sys.argv[1] == "layer":
        layer(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 5 and sys.argv[1] == "scaled":
        scaled(float(sys.argv[2]), sys.argv[3], sys.argv[4])
    else:
        sys.stderr.write(__doc__)
        sys.exit(2)
