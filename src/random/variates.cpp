// Binomial, multinomial, Poisson, exponential and normal variates.
//
// Every named quantity is a float; right-hand sides and comparisons are
// evaluated in long double through explicit casts and each assignment rounds
// to float. Square roots, logarithms, exponentials and powers take their
// argument rounded to double and return a long double that enters the
// surrounding expression unrounded. Constants are single precision unless
// written as D(...), a double constant entering exactly.
#include <cmath>
#include <cstdint>

#include "random/ranlib.h"

namespace qv {

namespace {

using LD = long double;

inline LD X(float v) { return static_cast<LD>(v); }
inline LD X(int32_t v) { return static_cast<LD>(v); }
inline LD D(double v) { return static_cast<LD>(v); }
inline float F(LD v) { return static_cast<float>(v); }

inline LD xsqrt(LD v) { return sqrtl(static_cast<LD>(static_cast<double>(v))); }
inline LD xlog(LD v) { return logl(static_cast<LD>(static_cast<double>(v))); }
inline LD xexp(LD v) { return expl(static_cast<LD>(static_cast<double>(v))); }
inline LD xpow(LD b, LD e) {
  return powl(static_cast<LD>(static_cast<double>(b)), static_cast<LD>(static_cast<double>(e)));
}

// Extended-precision factors that replace the divisions by 3 and by 166320.
constexpr LD kThird = 1.0L / 3.0L;
constexpr LD kInv166320 = 1.0L / 166320.0L;

inline int32_t trunc32(LD v) { return static_cast<int32_t>(v); }

// Stirling correction term of the final BTPE test.
inline LD stirling(float y, float y2) {
  const LD Y = X(y), Y2 = X(y2);
  return (13860.0L - (462.0L - (132.0L - (99.0L - 140.0L / Y2) / Y2) / Y2) / Y2) / Y * kInv166320;
}

}  // namespace

float nosuccess(float q, int32_t n) {
  // The double power is within a unit in its last place of q^n, and powl
  // within one of its own, far less than 2^-40 of q^n: unless q^n lies that
  // close to a point halfway between two floats, both round to the same
  // float, and the double power costs a twentieth of powl.
  const double d = std::pow(static_cast<double>(q), static_cast<double>(n));
  if (d >= 1e-30 && d <= 1.0) {
    const float f = static_cast<float>(d);
    const double below = 0.5 * (static_cast<double>(f) + static_cast<double>(std::nextafter(f, 0.0f)));
    const double above = 0.5 * (static_cast<double>(f) + static_cast<double>(std::nextafter(f, 2.0f)));
    const double margin = d * 0x1p-40;
    if (d - below > margin && above - d > margin) return f;
  }
  return F(xpow(X(q), X(n)));
}

int32_t binvar(Rng& rng, int32_t n, float pr) {
  BinvarCache& c = rng.bin;
  if (n < 0) n = 0;  // a negative number of trials behaves as none
  bool setup = true;
  if (pr != c.psave) {
    c.psave = pr;
    if ((1.0L - X(pr)) < X(pr))
      c.p = F(1.0L - X(pr));
    else
      c.p = pr;
    c.q = F(1.0L - X(c.p));
  } else if (n == c.nsave) {
    setup = false;
  }
  const float p = c.p, q = c.q;
  if (setup) {
    // No trials give n*p = 0 whatever p is. An infinite share (the case total
    // over a subnormal population total) would otherwise make 0*inf a NaN that
    // sends the draw into BTPE, which never accepts a NaN.
    c.xnp = n == 0 ? 0.0f : F(X(n) * X(p));
    c.nsave = n;
    if (X(c.xnp) < 30.0L) {
      c.qn = nosuccess(q, n);
      c.r = F(X(p) / X(q));
      c.g = F(X(n + 1) * X(c.r));
    } else {
      c.ffm = F(X(c.xnp) + X(p));
      c.m = trunc32(X(c.ffm));
      c.fm = F(X(c.m));
      c.npq = F(X(c.xnp) * X(q));
      c.p1 = F(X(trunc32(D(2.195) * xsqrt(X(c.npq)) - D(4.6) * X(q))) + 0.5L);
      c.xm = F(X(c.fm) + 0.5L);
      c.xl = F(X(c.xm) - X(c.p1));
      c.xr = F(X(c.xm) + X(c.p1));
      c.c = F(D(0.134) + X(20.5f) / (D(15.3) + X(c.fm)));
      float al = F((X(c.ffm) - X(c.xl)) / (X(c.ffm) - X(c.xl) * X(p)));
      c.xll = F((0.5L * X(al) + 1.0L) * X(al));
      al = F((X(c.xr) - X(c.ffm)) / (X(c.xr) * X(q)));
      c.xlr = F((0.5L * X(al) + 1.0L) * X(al));
      c.p2 = F(((1.0L + X(c.c)) + X(c.c)) * X(c.p1));
      c.p3 = F(X(c.c) / X(c.xll) + X(c.p2));
      c.p4 = F(X(c.c) / X(c.xlr) + X(c.p3));
    }
  }

  int32_t ix = 0;
  if (X(c.xnp) < 30.0L) {
    // Inversion: one uniform per attempt, at most 111 before reflection.
    for (;;) {
      ix = 0;
      float f = c.qn;
      float u = unifrn(rng);
      bool done = false;
      for (;;) {
        if (X(u) < X(f)) {
          done = true;
          break;
        }
        if (ix > 110) break;
        u = F(X(u) - X(f));
        ix = ix + 1;
        f = F((X(c.g) / X(ix) - X(c.r)) * X(f));
      }
      if (done) break;
    }
  } else {
    // BTPE: two uniforms per attempt.
    const int32_t M = c.m;
    for (;;) {
      float u = F(X(unifrn(rng)) * X(c.p4));
      float v = unifrn(rng);
      if (X(u) <= X(c.p1)) {  // triangle
        ix = trunc32(X(c.xm) - X(c.p1) * X(v) + X(u));
        break;
      }
      if (X(u) <= X(c.p2)) {  // parallelogram
        const float x = F((X(u) - X(c.p1)) / X(c.c) + X(c.xl));
        v = F(X(v) * X(c.c) + 1.0L - fabsl(X(c.xm) - X(x)) / X(c.p1));
        if (X(v) > 1.0L || X(v) <= 0.0L) continue;
        ix = trunc32(X(x));
      } else if (X(u) <= X(c.p3)) {  // left tail
        ix = trunc32(xlog(X(v)) / X(c.xll) + X(c.xl));
        if (ix < 0) continue;
        v = F((X(u) - X(c.p2)) * X(c.xll) * X(v));
      } else {  // right tail
        ix = trunc32(X(c.xr) - xlog(X(v)) / X(c.xlr));
        if (ix > n) continue;
        v = F((X(u) - X(c.p3)) * X(c.xlr) * X(v));
      }
      const int32_t k = ix > M ? ix - M : M - ix;
      if (k <= 20 || X(c.npq) * 0.5L - 1.0L <= X(k)) {
        // explicit evaluation of f(ix)/f(M)
        float f = 1.0f;
        const float r = F(X(p) / X(q));
        const float g = F(X(n + 1) * X(r));
        if (M < ix) {
          for (int32_t i = M + 1; i <= ix; ++i) f = F((X(g) / X(i) - X(r)) * X(f));
        } else if (M > ix) {
          for (int32_t i = ix + 1; i <= M; ++i) f = F(X(f) / (X(g) / X(i) - X(r)));
        }
        if (X(v) <= X(f)) break;
        continue;
      }
      // squeeze using upper and lower bounds on log f(ix)
      const LD K = X(k);
      const float amaxp =
          F((K / X(c.npq)) * ((K * (K * kThird + 0.625L) + D(0.1666666666666)) / X(c.npq) + 0.5L));
      const float ynorm = F(-(K * K / (2.0L * X(c.npq))));
      const float alv = F(xlog(X(v)));
      if (X(alv) < X(ynorm) - X(amaxp)) break;
      if (X(alv) > X(ynorm) + X(amaxp)) continue;
      // final acceptance test by Stirling's formula
      const float x1 = F(X(ix) + 1.0L);
      const float f1 = F(X(c.fm) + 1.0L);
      const float z = F(X(n + 1) - X(c.fm));
      const float w = F(X(n - ix) + 1.0L);
      const float z2 = F(X(z) * X(z));
      const float x2 = F(X(x1) * X(x1));
      const float f2 = F(X(f1) * X(f1));
      const float w2 = F(X(w) * X(w));
      const LD bound = X(c.xm) * xlog(X(f1) / X(x1)) + (X(n - M) + 0.5L) * xlog(X(z) / X(w)) +
                       X(ix - M) * xlog(X(w) * X(p) / (X(x1) * X(q))) + stirling(f1, f2) + stirling(z, z2) +
                       stirling(x1, x2) + stirling(w, w2);
      if (X(alv) <= bound) break;
    }
  }
  if (X(pr) > 0.5L) ix = n - ix;
  return ix;
}

void genmul(Rng& rng, int32_t n, const double* p, int32_t ncat, int32_t* counts) {
  if (n < 0) stopmsg("N < 0 in GENMUL");
  if (ncat <= 1) stopmsg("NCAT <= 1 in GENMUL");
  for (int32_t i = 0; i < ncat - 1; ++i) {
    if (p[i] < 0.0) stopmsg("Some P(i) < 0 in GENMUL");
    if (p[i] > 1.0) stopmsg("Some P(i) > 1 in GENMUL");
  }
  // The shares are not checked against a sum of 1: rounding of the running
  // remainder is absorbed below, where a conditional probability above 1 gives
  // the category every remaining trial and one below 0 gives it none.
  int32_t ntot = n;
  for (int32_t i = 0; i < ncat; ++i) counts[i] = 0;
  if (ncat > kFloatRemainderCategories) {
    // The same draws with the running remainder in double precision: in
    // single precision its rounding, summed over tens of thousands of shares,
    // outgrows the last shares (with 40000 equal shares it ends near twenty
    // times the last one), so that the last area takes the cases that the
    // shares before it failed to draw.
    double rest = 1.0;
    for (int32_t icat = 0; icat < ncat - 1; ++icat) {
      const float prob = (rest == 0.0 && p[icat] == 0.0) ? 0.0f : F(D(p[icat]) / D(rest));
      counts[icat] = binvar(rng, ntot, prob);
      ntot = ntot - counts[icat];
      if (ntot <= 0) return;
      rest = rest - p[icat];
    }
    counts[ncat - 1] = ntot;
    return;
  }
  float ptot = 1.0f;
  for (int32_t icat = 0; icat < ncat - 1; ++icat) {
    // Rounding can exhaust ptot exactly while a share of 0 remains: 0/0 is 0.
    const float prob = (ptot == 0.0f && p[icat] == 0.0) ? 0.0f : F(D(p[icat]) / X(ptot));
    counts[icat] = binvar(rng, ntot, prob);
    ntot = ntot - counts[icat];
    if (ntot <= 0) return;
    ptot = F(X(ptot) - D(p[icat]));
  }
  counts[ncat - 1] = ntot;
}

float sgntrn(float num, float sign) {
  if ((sign > 0.0f && num < 0.0f) || (sign < 0.0f && num > 0.0f)) return -num;
  return num;
}

float expvar(Rng& rng) {
  // q[k] = sum of ln(2)^j / j! for j = 1..k
  static const float q[9] = {0.0f,       0.6931472f, 0.9333737f, 0.9888778f, 0.9984959f,
                             0.9998293f, 0.9999833f, 0.9999986f, 1.0f};
  float a = 0.0f;
  float u = unifrn(rng);
  for (;;) {
    u = F(X(u) + X(u));
    if (X(u) <= 1.0L) {
      a = F(X(a) + X(q[1]));
      continue;
    }
    break;
  }
  u = F(X(u) - 1.0L);
  if (X(u) <= X(q[1])) return F(X(a) + X(u));
  int32_t i = 1;
  float ustar = unifrn(rng);
  float umin = ustar;
  do {
    ustar = unifrn(rng);
    if (X(ustar) < X(umin)) umin = ustar;
    i = i + 1;
  } while (X(u) > X(q[i]));
  return F(X(umin) * X(q[1]) + X(a));
}

float norvar(Rng& rng) {
  // a[i]: standard normal quantile of (32 + i)/64
  static const float a[32] = {
      0.0f,       0.03917609f, 0.07841241f, 0.11777f,   0.1573107f, 0.1970991f, 0.2372021f, 0.2776904f,
      0.3186394f, 0.36013f,    0.4022501f,  0.4450965f, 0.4887764f, 0.5334097f, 0.5791322f, 0.626099f,
      0.6744898f, 0.7245144f,  0.7764218f,  0.8305109f, 0.8871466f, 0.9467818f, 1.00999f,   1.077516f,
      1.150349f,  1.229859f,   1.318011f,   1.417797f,  1.534121f,  1.67594f,   1.862732f,  2.153875f};
  // tail increments (entries 0..4 unused)
  static const float d[31] = {
      0.0f,       0.0f,       0.0f,       0.0f,       0.0f,       0.2636843f, 0.2425085f, 0.2255674f,
      0.2116342f, 0.1999243f, 0.1899108f, 0.1812252f, 0.1736014f, 0.1668419f, 0.1607967f, 0.1553497f,
      0.1504094f, 0.1459026f, 0.14177f,   0.1379632f, 0.1344418f, 0.1311722f, 0.128126f,  0.1252791f,
      0.1226109f, 0.1201036f, 0.1177417f, 0.1155119f, 0.1134023f, 0.1114027f, 0.1095039f};
  // centre thresholds
  static const float t[31] = {
      0.0007673828f, 0.00230687f, 0.003860618f, 0.005438454f, 0.0070507f,  0.008708396f, 0.01042357f,
      0.01220953f,   0.01408125f, 0.01605579f,  0.0181529f,   0.02039573f, 0.02281177f,  0.02543407f,
      0.02830296f,   0.03146822f, 0.03499233f,  0.03895483f,  0.04345878f, 0.04864035f,  0.05468334f,
      0.06184222f,   0.07047983f, 0.08113195f,  0.09462444f,  0.1123001f,  0.136498f,    0.1716886f,
      0.2276241f,    0.330498f,   0.5847031f};
  // centre slopes
  static const float h[31] = {
      0.03920617f, 0.03932705f, 0.03951f,    0.03975703f, 0.04007093f, 0.04045533f, 0.04091481f, 0.04145507f,
      0.04208311f, 0.04280748f, 0.04363863f, 0.04458932f, 0.04567523f, 0.04691571f, 0.04833487f, 0.04996298f,
      0.05183859f, 0.05401138f, 0.05654656f, 0.0595313f,  0.06308489f, 0.06737503f, 0.07264544f, 0.07926471f,
      0.08781922f, 0.09930398f, 0.11556f,    0.1404344f,  0.1836142f,  0.2790016f,  0.7010474f};

  float u = unifrn(rng);
  float s = 0.0f;
  if (X(u) > 0.5L) s = 1.0f;
  u = F((X(u) - X(s)) + X(u));
  u = F(32.0L * X(u));
  int32_t i = trunc32(X(u));
  if (i == 32) i = 31;
  float aa, w, tt, ustar;
  if (i != 0) {
    // centre
    ustar = F(X(u) - X(i));
    aa = a[i - 1];
    for (;;) {
      if (X(ustar) > X(t[i - 1])) {
        w = F((X(ustar) - X(t[i - 1])) * X(h[i - 1]));
        break;
      }
      u = unifrn(rng);
      w = F((X(a[i]) - X(aa)) * X(u));
      tt = F((0.5L * X(w) + X(aa)) * X(w));
      bool accept = false;
      for (;;) {
        if (X(ustar) > X(tt)) {
          accept = true;
          break;
        }
        u = unifrn(rng);
        if (X(ustar) >= X(u)) {
          tt = u;
          ustar = unifrn(rng);
          continue;
        }
        ustar = unifrn(rng);
        break;
      }
      if (accept) break;
    }
  } else {
    // tail
    i = 6;
    aa = a[31];
    for (;;) {
      u = F(X(u) + X(u));
      if (X(u) >= 1.0L) break;
      aa = F(X(aa) + X(d[i - 1]));
      i = i + 1;
    }
    u = F(X(u) - 1.0L);
    for (;;) {
      w = F(X(u) * X(d[i - 1]));
      tt = F((0.5L * X(w) + X(aa)) * X(w));
      bool accept = false;
      for (;;) {
        ustar = unifrn(rng);
        if (X(ustar) > X(tt)) {
          accept = true;
          break;
        }
        u = unifrn(rng);
        if (X(ustar) >= X(u)) {
          tt = u;
          continue;
        }
        u = unifrn(rng);
        break;
      }
      if (accept) break;
    }
  }
  const float y = F(X(aa) + X(w));
  return s == 1.0f ? -y : y;
}

int32_t poivar(Rng& rng, float mu) {
  static const float a0 = -0.5f, a1 = 0.3333333f, a2 = -0.2500068f, a3 = 0.2000118f, a4 = -0.1661269f,
                     a5 = 0.1421878f, a6 = -0.1384794f, a7 = 0.1250060f;
  static const float fact[10] = {1.0f, 1.0f, 2.0f, 6.0f, 24.0f, 120.0f, 720.0f, 5040.0f, 40320.0f, 362880.0f};
  if (mu <= 0.0f) return 0;  // nothing to draw
  PoivarCache& c = rng.poi;

  if (X(mu) < 10.0L && mu != c.muprev) {
    // Table inversion for small means.
    c.muprev = 0.0f;
    if (mu != c.muold) {
      c.muold = mu;
      c.m = trunc32(X(mu));
      if (c.m < 1) c.m = 1;
      c.l = 0;
      c.p = F(xexp(-X(mu)));
      c.q = c.p;
      c.p0 = c.p;
    }
    for (;;) {
      const float u = unifrn(rng);
      if (X(u) <= X(c.p0)) return 0;
      if (c.l > 0) {
        int32_t j = 1;
        if (X(u) > D(0.458)) j = c.l < c.m ? c.l : c.m;
        for (int32_t k = j; k <= c.l; ++k)
          if (X(u) <= X(c.pp[k])) return k;
        if (c.l == 35) continue;
      }
      for (int32_t k = c.l + 1; k <= 35; ++k) {
        c.p = F((X(c.p) * X(mu)) / X(k));
        c.q = F(X(c.p) + X(c.q));
        c.pp[k] = c.q;
        if (X(u) <= X(c.q)) {
          c.l = k;
          return k;
        }
      }
      c.l = 35;
    }
  }

  // PD for means of 10 or more.
  if (mu != c.muprev) {
    c.muprev = mu;
    c.s = F(xsqrt(X(mu)));
    c.d = F((X(6.0f) * X(mu)) * X(mu));
    c.L = trunc32(X(mu) - D(1.1484));
  }
  const float s = c.s;
  int32_t K = 0;
  float fk = 0, difmuk = 0, u = 0;
  float px = 0, py = 0, fx = 0, fy = 0;

  // Step F: px, py, fx and fy for the current K, fk and difmuk.
  auto stepf = [&]() {
    if (K < 10) {
      px = -mu;
      py = F(xpow(X(mu), X(K)) / X(fact[K]));
    } else {
      float del = F(D(0.08333333) / X(fk));
      del = F(X(del) - ((D(4.8) * X(del)) * X(del)) * X(del));
      const float v = F(X(difmuk) / X(fk));
      if (fabsl(X(v)) <= 0.25L) {
        const LD V = X(v);
        const LD poly =
            (((((((X(a7) * V + X(a6)) * V + X(a5)) * V + X(a4)) * V + X(a3)) * V + X(a2)) * V + X(a1)) * V +
             X(a0));
        px = F(X(fk) * V * V * poly - X(del));
      } else {
        px = F(xlog(1.0L + X(v)) * X(fk) - X(difmuk) - X(del));
      }
      py = F(D(0.3989423) / xsqrt(X(fk)));
    }
    const float x = F((0.5L - X(difmuk)) / X(s));
    const float xx = F(X(x) * X(x));
    fx = F(-0.5L * X(xx));
    fy = F(X(c.omega) * (((X(c.c3) * X(xx) + X(c.c2)) * X(xx) + X(c.c1)) * X(xx) + X(c.c0)));
  };

  const float g = F(X(norvar(rng)) * X(s) + X(mu));
  if (X(g) >= 0.0L) {
    K = trunc32(X(g));
    if (K >= c.L) return K;
    fk = F(X(K));
    difmuk = F(X(mu) - X(fk));
    u = unifrn(rng);
    if (X(c.d) * X(u) >= X(difmuk) * X(difmuk) * X(difmuk)) return K;
  }
  if (mu != c.muold) {
    c.muold = mu;
    c.omega = F(D(0.3989423) / X(s));
    c.b1 = F(D(0.04166667) / X(mu));
    c.b2 = F(D(0.3) * X(c.b1) * X(c.b1));
    c.c3 = F(D(0.1428571) * X(c.b1) * X(c.b2));
    c.c2 = F(X(c.b2) - 15.0L * X(c.c3));
    c.c1 = F(X(c.b1) - 6.0L * X(c.b2) + 45.0L * X(c.c3));
    c.c0 = F(1.0L - X(c.b1) + 3.0L * X(c.b2) - 15.0L * X(c.c3));
    c.c = F(D(0.1069) / X(mu));
  }
  if (X(g) >= 0.0L) {
    stepf();
    if (X(fy) - X(u) * X(fy) <= X(py) * xexp(X(px) - X(fx))) return K;
  }
  for (;;) {
    const float e = expvar(rng);
    u = unifrn(rng);
    u = F((X(u) - 1.0L) + X(u));
    const float t = F(D(1.8) + X(sgntrn(e, u)));
    if (X(t) <= D(-0.6744)) continue;
    K = trunc32(X(s) * X(t) + X(mu));
    fk = F(X(K));
    difmuk = F(X(mu) - X(fk));
    stepf();
    if (X(c.c) * fabsl(X(u)) > X(py) * xexp(X(px) + X(e)) - X(fy) * xexp(X(fx) + X(e))) continue;
    return K;
  }
}

}  // namespace qv
