// gamma_chi_square.h - the logarithm of the gamma function, the
// regularized incomplete gamma functions and the chi-square distribution
// function, as Fisher's method of combining word probabilities needs them.
//
//   double lg = antispam::LnGamma(0.5);              // ln sqrt(pi)
//   double p = antispam::IncompleteGammaP(2.0, 1.5);
//   double c = antispam::ChiSquareCDF(-2.0 * log_sum, 2.0 * words);
//
// Policies for the whole file:
// - 64-bit arithmetic; the series and the continued fraction stop at the
//   tolerance of 32-bit floating point (1.192093E-7), so results are good to
//   about seven significant digits.
// - Nothing raises or asserts. Arguments outside a function's domain give
//   its domain answer at once: 0 for LnGamma and IncompleteGammaP, 1 for
//   IncompleteGammaQ; NaN arguments count as outside the domain. An
//   infinite x gives the limit (P(a, +inf) = 1 for a finite a > 0). Every
//   loop is bounded, whatever the arguments.
// - Pure functions: safe from any thread.
#pragma once

#include <span>

namespace antispam {

// c[0] x^n + ... + c[n] by Horner's rule, with n = c.size() - 1 (0 when
// `c` is empty).
double EvalPolynomial(double x, std::span<const double> c);
// x^n + c[0] x^(n-1) + ... + c[n-1], the leading 1 implied, n = c.size().
double EvalPolynomial1(double x, std::span<const double> c);

// ln |Gamma(x)|; 0 for x = 0, a negative whole number, x > 1.0383E36, an
// infinite x or NaN.
double LnGamma(double x);
// The Stirling series used by LnGamma for large arguments.
double StirlingLnGamma(double x);

// The regularized lower incomplete gamma function P(a, x); 0 for x <= 0,
// a <= 0, NaN or an infinite a.
double IncompleteGammaP(double a, double x);
// The regularized upper incomplete gamma function Q(a, x) = 1 - P(a, x); 1
// for x <= 0, a <= 0, NaN or an infinite a.
double IncompleteGammaQ(double a, double x);

// The probability that a chi-square variable with `df` degrees of freedom
// is at most `x`: IncompleteGammaP(df / 2, x / 2).
double ChiSquareCDF(double x, double df);

}  // namespace antispam
