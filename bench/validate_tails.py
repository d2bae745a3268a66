"""Statistical validation of the low-rate and two-sided scans on the NC map
(not a test; not part of CI). Driven by bench/validate_tails.sh, which sets the
counts; see bench/README.md, "Statistical validation".

1. Null calibration: data sets drawn under the null hypothesis (multinomial
   over the expected counts with the observed total) are scanned with the low
   and two-sided tails, flexible and circular windows, with and without the
   restriction; the share of most likely clusters with p <= 0.05 and p <= 0.01
   is given with its 95% binomial (Clopper-Pearson) interval.
2. Gumbel against Monte Carlo: the observed data and a few null data sets
   scanned with many replicates; each cluster's p_gumbel beside its p_value.
3. Power: a planted cluster of 8 connected counties along the northern border
   at relative risks 1.5, 2 and 3, flexible, circular and restricted flexible
   windows (high rates).
"""

import math
import os
import sys
import time

import numpy as np

import quorvane

NC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "nc-sids")
# Eight counties in a chain along the state's northern border, west to east:
# about 250 km long and one county deep.
PLANTED = ["37009", "37005", "37171", "37169", "37157", "37033", "37145", "37077"]


def count(name, default):
    value = os.environ.get(name, "")
    return int(value) if value else default


def read_study():
    names, observed, expected = [], [], []
    with open(os.path.join(NC, "expected.txt")) as f:
        for line in f:
            a = line.split()
            names.append(a[0])
            observed.append(int(a[1]))
            expected.append(float(a[2]))
    lat, lon = {}, {}
    with open(os.path.join(NC, "coords.txt")) as f:
        for line in f:
            a = line.split()
            lat[a[0]], lon[a[0]] = float(a[1]), float(a[2])
    lists = []
    with open(os.path.join(NC, "matrix.txt")) as f:
        for line in f:
            a = line.split()
            lists.append([j for j, v in enumerate(a[1:]) if v == "1"])
    offsets = np.zeros(len(lists) + 1, dtype=np.int64)
    offsets[1:] = np.cumsum([len(x) for x in lists])
    flat = np.array([j for x in lists for j in x], dtype=np.int32)
    return dict(names=names, observed=np.array(observed), expected=np.array(expected),
                lat=np.array([lat[n] for n in names]), lon=np.array([lon[n] for n in names]),
                offsets=offsets, flat=flat, lists=lists)


def clopper_pearson(k, n, level=0.95):
    """The exact binomial interval, by bisection on the binomial tails."""
    a = (1 - level) / 2

    def cdf(x, p):  # P(X <= x)
        if x < 0:
            return 0.0
        return sum(math.comb(n, i) * p**i * (1 - p) ** (n - i) for i in range(x + 1))

    def solve(f):
        lo, hi = 0.0, 1.0
        for _ in range(60):
            mid = (lo + hi) / 2
            if f(mid):
                lo = mid
            else:
                hi = mid
        return (lo + hi) / 2

    lower = 0.0 if k == 0 else solve(lambda p: 1 - cdf(k - 1, p) < a)
    upper = 1.0 if k == n else solve(lambda p: cdf(k, p) > a)
    return lower, upper


def study_scan(s, observed):
    return quorvane.Scan(s["names"], observed, s["expected"], s["lat"], s["lon"], s["offsets"], s["flat"])


SETTINGS = [("flexible", False), ("flexible", True), ("circular", False), ("circular", True)]


def calibration(s, sets, replicates, seed):
    rng = np.random.default_rng(seed)
    total = int(s["observed"].sum())
    share = s["expected"] / s["expected"].sum()
    data = [rng.multinomial(total, share) for _ in range(sets)]
    print(f"## Null calibration: {sets} null data sets x {replicates} replicates "
          f"(multinomial over the expected counts, {total} cases; seed {seed})\n")
    if replicates + 1 < 100:
        print(f"(with {replicates} replicates the smallest p-value is {1 / (replicates + 1):.3g})\n")
    print("| tail | window | restricted | p <= 0.05 | 95% interval | p <= 0.01 | 95% interval |")
    print("|---|---|---|---|---|---|---|")
    for tail in ("low", "both"):
        for window, restricted in SETTINGS:
            p = np.empty(sets)
            for i, observed in enumerate(data):
                raw = study_scan(s, observed).run(window=window, restricted=restricted, tail=tail,
                                                  replicates=replicates, seed=seed + 1 + i)
                found = [c for c in raw["clusters"] if c["statistic"] > 0]
                p[i] = found[0]["p_value"] if found else 1.0
            row = [tail, window, "yes" if restricted else "no"]
            for level in (0.05, 0.01):
                k = int(np.sum(p <= level + 1e-12))
                lo, hi = clopper_pearson(k, sets)
                row += [f"{k / sets:.3f}", f"{lo:.3f} - {hi:.3f}"]
            print("| " + " | ".join(row) + " |", flush=True)
    print()


def gumbel(s, nullsets, replicates, seed):
    rng = np.random.default_rng(seed + 7)
    total = int(s["observed"].sum())
    share = s["expected"] / s["expected"].sum()
    data = [("observed", s["observed"])] + [(f"null {i + 1}", rng.multinomial(total, share))
                                           for i in range(nullsets)]
    print(f"## Gumbel against Monte Carlo p-values: {replicates} replicates, the observed data and "
          f"{nullsets} null data sets, every cluster with a positive statistic\n")
    print("| tail | window | clusters | with p_MC > 0.01 | median p_G / p_MC there | range of p_G / p_MC there "
          "| largest abs(p_G - p_MC) there | clusters with p_MC <= 0.01: p_G range |")
    print("|---|---|---|---|---|---|---|---|")
    detail = []
    for tail in ("low", "both"):
        for window in ("flexible", "circular"):
            pairs = []
            for name, observed in data:
                raw = study_scan(s, observed).run(window=window, tail=tail, replicates=replicates, seed=seed)
                for c in raw["clusters"]:
                    if c["statistic"] > 0 and not math.isnan(c["p_gumbel"]):
                        pairs.append((name, c["number"], c["p_value"], c["p_gumbel"]))
                        if name == "observed" and c["number"] <= 3:
                            detail.append((tail, window, c["number"], c["obs_exp"], c["p_value"], c["p_gumbel"]))
            mid = [(pm, pg) for _, _, pm, pg in pairs if pm > 0.01]
            small = [pg for _, _, pm, pg in pairs if pm <= 0.01]
            ratio = [pg / pm for pm, pg in mid]
            diff = max((abs(pg - pm) for pm, pg in mid), default=float("nan"))
            row = [tail, window, str(len(pairs)), str(len(mid)),
                   f"{np.median(ratio):.3f}" if ratio else "-",
                   f"{min(ratio):.3f} - {max(ratio):.3f}" if ratio else "-", f"{diff:.4f}",
                   f"{min(small):.2g} - {max(small):.2g}" if small else "-"]
            print("| " + " | ".join(row) + " |", flush=True)
    print("\nThe observed data's first clusters:\n")
    print("| tail | window | cluster | O/E | p_MC | p_G |")
    print("|---|---|---|---|---|---|")
    for tail, window, number, oe, pm, pg in detail:
        print(f"| {tail} | {window} | {number} | {oe:.2f} | {pm:.4f} | {pg:.3g} |")
    print()


def power(s, sets, replicates, seed):
    import pandas as pd

    frame = pd.DataFrame({"cases": s["observed"], "expected": s["expected"], "lon": s["lon"], "lat": s["lat"]},
                         index=s["names"])
    neighbours = {s["names"][i]: [s["names"][j] for j in x] for i, x in enumerate(s["lists"])}
    planted = np.isin(s["names"], PLANTED)
    for a, b in zip(PLANTED, PLANTED[1:]):
        assert s["names"].index(b) in s["lists"][s["names"].index(a)], (a, b)
    e = s["expected"][planted].sum()
    print(f"## Power: {len(PLANTED)} counties along the northern border ({e:.1f} of "
          f"{s['expected'].sum():.0f} expected cases), {sets} data sets per row, {replicates} replicates "
          f"for the critical values, high rates, at most 15 areas\n")
    print("| relative risk | window | power 0.05 | power 0.01 | sensitivity | PPV |")
    print("|---|---|---|---|---|---|")
    for rr in (1.5, 2.0, 3.0):
        risk = np.where(planted, rr, 1.0)
        for window, restricted, shown in (("flexible", False, "flexible"), ("circular", False, "circular"),
                                          ("flexible", True, "flexible, restricted")):
            p = quorvane.power(frame, cases="cases", expected="expected", coords=("lon", "lat"),
                               neighbours=neighbours, relative_risk=risk, sets=sets, replicates=replicates,
                               seed=seed, window=window, restricted=restricted)
            cells = [f"{p[k]:.3f} ({p[k + '_se']:.3f})" for k in ("power_0.05", "power_0.01", "sensitivity", "ppv")]
            print(f"| {rr:g} | {shown} | " + " | ".join(cells) + " |", flush=True)
    print("\n(standard errors in brackets)\n")


def main():
    s = read_study()
    seed = count("VALID_SEED", 20260)
    start = time.time()
    parts = os.environ.get("VALID_PARTS", "calibration gumbel power").split()
    if "calibration" in parts:
        calibration(s, count("VALID_NULL_SETS", 1000), count("VALID_REPLICATES", 999), seed)
    if "gumbel" in parts:
        gumbel(s, count("VALID_GUMBEL_SETS", 4), count("VALID_GUMBEL_REPLICATES", 9999), seed)
    if "power" in parts:
        power(s, count("VALID_POWER_SETS", 1000), count("VALID_POWER_REPLICATES", 999), seed)
    print(f"({time.time() - start:.0f} s in all)", file=sys.stderr)


if __name__ == "__main__":
    main()
