/*
 * Computes the chi-square distribution function through the regularised incomplete gamma functions
 * P and Q, where P + Q = 1. ChiSquareCDF halves its arguments and calls IncompleteGammaP, which
 * sums a series or takes 1 - Q, while IncompleteGammaQ evaluates a continued fraction or takes 1 -
 * P. Both scale their sum by a prefactor built from LnGamma, in logarithms so that large powers do
 * not overflow. The functions share only constants and keep no state.
 */
#include "antispam/bayes/gamma_chi_square.h"

#include <cmath>

namespace antispam {

namespace {

// The series and the fraction stop at this relative change, so results are good to about seven
// digits, not to full double precision.
constexpr double kTolerance = 1.192093E-7;
constexpr double kUnderflowLimit = -87.33655;
constexpr double kLnGammaLimit = 1.0383E36;
constexpr double kScale = 9.223372036854775808E18;  // 2^63
constexpr double kLnSqrt2Pi = 0.91893853320467274;
constexpr double kLnPi = 1.1447298858494002;
constexpr double kStirlingCut = 1E10;
constexpr double kSmallArgument = 0.03125;
// Far more than any argument the classifier passes needs (a few hundred
// steps at most); only hostile arguments get near it.
constexpr int kMaxIterations = 100000;

// The coefficient sets of the extended-precision log-gamma routine of the
// Cephes library, highest power first.
constexpr double kA[] = {4.885026142432271E-3,  -1.880801938119377E-3, 8.412723297322498E-4, -5.952345851765688E-4,
                         7.936507795855071E-4,  -2.7777777777503497E-3, 8.333333333333331E-2};
// kB over kC gives ln Gamma(2 + u) / u for u from 0 to 1; kC omits its leading 1, so it needs
// EvalPolynomial1.
constexpr double kB[] = {-2163.690827643813,  -87238.71522843512,  -1104326.8146914642, -6111225.012005215,
                         -16255680.625437006, -20039374.181038152, -8875666.783650704};
constexpr double kC[] = {-513.948148443537,  -34035.708405343044, -622744.116406622, -4814940.379411882,
                         -17854332.87045078, -31386464.076561827, -20993367.17757896};
constexpr double kS[] = {-1.19394505138151E-3, 7.22059947803691E-3, -9.622023360406271E-3,
                         -4.2197733607059154E-2, 0.1665386113720805, -4.200263503403344E-2,
                         -0.655878071520254,   0.5772156649015329, 1.0};
constexpr double kSN[] = {1.1333741672438944E-3, 7.22083726189317E-3, 9.621911155035977E-3,
                          -4.219773343731192E-2, -0.16653861139444134, -4.200263503402113E-2,
                          0.6558780715202537,    0.5772156649015329,   -1.0};

// Near zero 1/Gamma(u) is u times a polynomial, so z / (u * polynomial) is z * Gamma(u), where z
// is the factor LnGamma has collected so far.
double LnGammaSmall(double z, double u) {
  if (u == 0) return 0;
  if (u < 0) {
    const double t = -u;
    return z / (t * EvalPolynomial(t, kSN));
  }
  return z / (u * EvalPolynomial(u, kS));
}

// ln of x^a e^-x / Gamma(a); nullopt-like NaN is never produced for the
// finite positive arguments the callers pass.
double LogPrefactor(double a, double x) { return a * std::log(x) - x - LnGamma(a); }

// A probability from arithmetic that lost its precision (huge arguments)
// is kept inside [0, 1]; NaN becomes `otherwise`.
double Probability(double r, double otherwise) {
  if (std::isnan(r)) return otherwise;
  return r < 0 ? 0 : r > 1 ? 1 : r;
}

// True when (a, x) lies outside the domain of P and Q (answers 0 and 1).
bool OutsideDomain(double a, double x) {
  // An infinite x is left to the callers, which answer it with the limits P = 1 and Q = 0.
  return std::isnan(a) || std::isnan(x) || std::isinf(a) || x <= 0 || a <= 0;
}

}  // namespace

double EvalPolynomial(double x, std::span<const double> c) {
  double r = 0;
  // Horner's rule: {2, 3} at x = 4 gives 2, then 2 * 4 + 3 = 11.
  for (double k : c) r = r * x + k;
  return r;
}

// Starts from 1 as an unwritten leading coefficient: {2, 3} at x = 4 gives 6, then 27, which is 16
// + 8 + 3.
double EvalPolynomial1(double x, std::span<const double> c) {
  double r = 1;
  for (double k : c) r = r * x + k;
  return r;
}

double StirlingLnGamma(double x) {
  const double q = (x - 0.5) * std::log(x) - x + kLnSqrt2Pi;
  if (x > kStirlingCut) return q;
  return q + EvalPolynomial(1 / (x * x), kA) / x;
}

double LnGamma(double x) {
  // Zero also stands for arguments without a usable result, though it is the true value at 1 and 2
  // as well.
  if (!std::isfinite(x) || x == 0 || x > kLnGammaLimit) return 0;
  if (x < 0 && x == std::floor(x)) return 0;
  if (x < -34) {
    // Reflection: Gamma(x) Gamma(1 - x) = pi / sin(pi x).
    const double q = -x;
    const double p = std::floor(q);
    double z = q - p;
    // Takes the distance to the nearest integer, which leaves the sine unchanged: q = 40.7 gives
    // 0.3 instead of 0.7.
    if (z > 0.5) z = p + 1 - q;
    z = q * std::sin(M_PI * z);
    if (z == 0) return 0;
    return kLnPi - std::log(std::fabs(z)) - StirlingLnGamma(q);
  }
  if (x >= 13) return StirlingLnGamma(x);
  double u = x;
  double z = 1;
  // Gamma(u + 1) = u * Gamma(u) moves the argument into [2, 3), with the factors gathered in z:
  // 4.5 ends as u = 2.5 and z = 3.5 * 2.5 = 8.75.
  while (u >= 3) {
    u -= 1;
    z *= u;
  }
  while (u < 2) {
    // Dividing by a u this close to zero would magnify its rounding error, so the polynomial takes
    // over.
    if (std::fabs(u) <= kSmallArgument) return std::log(std::fabs(LnGammaSmall(z, u)));
    z /= u;
    u += 1;
  }
  if (u == 2) return std::log(std::fabs(z));
  u -= 2;
  return std::log(std::fabs(z)) + u * EvalPolynomial(u, kB) / EvalPolynomial1(u, kC);
}

double IncompleteGammaP(double a, double x) {
  if (OutsideDomain(a, x)) return 0;
  if (std::isinf(x)) return 1;
  // Q computes directly for just these arguments and P for those Q sends back, so the two never
  // call each other in a circle; change both conditions together.
  if (x > 1 && x > a) return Probability(1 - IncompleteGammaQ(a, x), 0);
  double g = LogPrefactor(a, x);
  // Written as a negation so that a NaN prefactor also ends here.
  if (!(g >= kUnderflowLimit)) return 0;
  g = std::exp(g);
  double r = a, c = 1, s = 1;
  // Each term is the last times x / (a + i): a = 1, x = 1 sums 1 + 1/2 + 1/6 + ... = 1.718, and
  // times e^-1 that is 0.632.
  for (int i = 0; i < kMaxIterations; ++i) {
    r += 1;
    c *= x / r;
    s += c;
    if (c / s <= kTolerance) break;
  }
  return Probability(s * g / a, 0);
}

double IncompleteGammaQ(double a, double x) {
  if (OutsideDomain(a, x)) return 1;
  if (std::isinf(x)) return 0;
  if (x < 1 || x < a) return Probability(1 - IncompleteGammaP(a, x), 1);
  double g = LogPrefactor(a, x);
  if (!(g >= kUnderflowLimit)) return 0;
  g = std::exp(g);
  double y = 1 - a;
  double z = x + y + 1;
  double c = 0;
  // p1 / q1 and p2 / q2 are the last two convergents. For a = 1, x = 2 they start at 3/6, the
  // first step gives 14/28, and the loop stops at 0.5.
  double p2 = 1, q2 = x, p1 = x + 1, q1 = z * x;
  double ans = p1 / q1;
  for (int i = 0; i < kMaxIterations; ++i) {
    c += 1;
    y += 1;
    z += 2;
    const double w = y * c;
    const double p = p1 * z - p2 * w;
    const double q = q1 * z - q2 * w;
    double t = 1;
    if (q != 0) {
      const double r = p / q;
      t = std::fabs((ans - r) / r);
      ans = r;
    }
    p2 = p1;
    p1 = p;
    q2 = q1;
    q1 = q;
    // Dividing all four by the same number keeps their ratios and stops them from overflowing.
    if (std::fabs(p) > kScale) {
      p2 /= kScale;
      p1 /= kScale;
      q2 /= kScale;
      q1 /= kScale;
    }
    if (t <= kTolerance) break;
  }
  return Probability(ans * g, 1);
}

double ChiSquareCDF(double x, double df) { return IncompleteGammaP(df / 2, x / 2); }

}  // namespace antispam
