/*
 * Checks the gamma and chi-square functions against closed forms, at the edges of their domains,
 * and against scipy. The first two tests walk tables whose results are computed while the table is
 * built. The third writes argument pairs into a small Python script, runs it in a child process
 * and compares the printed numbers with the C++ results by position, so both sides must keep one
 * order. Without scipy that test skips, or fails when the environment variable CI is "true".
 */
#include "antispam/bayes/gamma_chi_square.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace antispam {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The values the classifier's combination rests on, as the functions are
// defined (closed forms), not as the code computes them.
TEST(GammaChiSquareTest, KnownValues) {
  struct Case {
    const char* what;
    double got;
    double want;
  };
  // Wanted values come from identities. Gamma(-2.5) = Gamma(0.5) / (-2.5 * -1.5 * -0.5) =
  // -sqrt(pi) / 1.875, whose magnitude is 4 sqrt(pi) / 7.5. ChiSquareCDF(2, 2) halves both
  // arguments to P(1, 1) = 1 - e^-1.
  const Case cases[] = {
      {"LnGamma(1)", LnGamma(1), 0},
      {"LnGamma(2)", LnGamma(2), 0},
      {"LnGamma(0.5) = ln sqrt(pi)", LnGamma(0.5), 0.5 * std::log(M_PI)},
      {"LnGamma(-2.5) = ln |Gamma(-2.5)|", LnGamma(-2.5), std::log(4.0 * std::sqrt(M_PI) / 7.5)},
      {"LnGamma(0): pole", LnGamma(0), 0},
      {"LnGamma(-3): pole", LnGamma(-3), 0},
      {"LnGamma(-40): pole on the reflection side", LnGamma(-40), 0},
      {"LnGamma above its limit", LnGamma(2e36), 0},
      {"P(1, 2.5) = 1 - e^-2.5", IncompleteGammaP(1, 2.5), 1 - std::exp(-2.5)},
      {"P(1, 0.3) = 1 - e^-0.3", IncompleteGammaP(1, 0.3), 1 - std::exp(-0.3)},
      {"P(a, 0)", IncompleteGammaP(3, 0), 0},
      {"Q(a, 0)", IncompleteGammaQ(3, 0), 1},
      {"ChiSquareCDF(2, 2) = 1 - e^-1", ChiSquareCDF(2, 2), 1 - std::exp(-1.0)},
      {"ChiSquareCDF(0, k)", ChiSquareCDF(0, 7), 0},
      {"ChiSquareCDF(X, 0)", ChiSquareCDF(5, 0), 0},
      {"a very large X with a small DF: the upper tail underflows", ChiSquareCDF(1e6, 4), 1},
  };
  // The bound is absolute because many wanted values are 0, where a relative one would allow no
  // error.
  for (const Case& c : cases) EXPECT_NEAR(c.got, c.want, 1e-7) << c.what << ": got " << c.got << ", want " << c.want;
}

// Arguments outside the domain, NaN and infinities answer at once (a
// hostile argument must never spin a loop or give NaN to the classifier).
TEST(GammaChiSquareTest, NonFiniteArgumentsGiveTheDomainAnswer) {
  struct Case {
    const char* what;
    double got;
    double want;
  };
  // Where two rules meet, the domain rule wins: P(+inf, +inf) is 0 because of the infinite a,
  // although an infinite x alone gives 1.
  const Case cases[] = {
      {"LnGamma(NaN)", LnGamma(kNaN), 0},
      {"LnGamma(+inf)", LnGamma(kInf), 0},
      {"LnGamma(-inf)", LnGamma(-kInf), 0},
      {"P(NaN, 1)", IncompleteGammaP(kNaN, 1), 0},
      {"P(1, NaN)", IncompleteGammaP(1, kNaN), 0},
      {"P(+inf, 1)", IncompleteGammaP(kInf, 1), 0},
      {"P(1, +inf)", IncompleteGammaP(1, kInf), 1},
      {"P(1, -inf)", IncompleteGammaP(1, -kInf), 0},
      {"P(+inf, +inf)", IncompleteGammaP(kInf, kInf), 0},
      {"P(-1, 2)", IncompleteGammaP(-1, 2), 0},
      {"Q(NaN, 1)", IncompleteGammaQ(kNaN, 1), 1},
      {"Q(1, NaN)", IncompleteGammaQ(1, kNaN), 1},
      {"Q(+inf, 1)", IncompleteGammaQ(kInf, 1), 1},
      {"Q(1, +inf)", IncompleteGammaQ(1, kInf), 0},
      {"Q(0, 2)", IncompleteGammaQ(0, 2), 1},
      {"ChiSquareCDF(NaN, 2)", ChiSquareCDF(kNaN, 2), 0},
      {"ChiSquareCDF(2, NaN)", ChiSquareCDF(2, kNaN), 0},
      {"ChiSquareCDF(+inf, 2)", ChiSquareCDF(kInf, 2), 1},
      {"ChiSquareCDF(2, +inf)", ChiSquareCDF(2, kInf), 0},
  };
  // Exact comparison is meant here, since these answers are constants and not approximations. A
  // NaN result fails too, as NaN equals nothing.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what << ": got " << c.got << ", want " << c.want;
  // Huge but finite arguments end too (every loop is bounded).
  EXPECT_GE(IncompleteGammaP(1e30, 1e30 * (1 - 1e-12)), 0.0);
  // Here x lies a relative 1e-12 to one side of a, still far more than the spacing of doubles, so
  // the two arguments stay distinct. A NaN would fail this check, because comparisons with it are
  // false.
  EXPECT_LE(IncompleteGammaQ(1e30, 1e30 * (1 + 1e-12)), 1.0);
}

// Runs scipy on the argument list; nullopt-like empty result when scipy is
// missing (then the test skips, or fails under CI=true).
std::vector<double> Scipy(const std::string& function, const std::vector<std::pair<double, double>>& args) {
  std::ostringstream script;
  // Seventeen significant digits bring a double back unchanged, so Python computes with the same
  // arguments as the C++ side.
  script.precision(17);
  script << "import sys\ntry:\n import scipy.special as s\nexcept ImportError:\n print('missing'); sys.exit(0)\n";
  script << "for a, x in [";
  for (const auto& [a, x] : args) script << "(" << a << "," << x << "),";
  script << "]:\n";
  // The pair's second number is ignored for this function. The float() call makes repr print a
  // plain number that strtod can read back exactly.
  if (function == "lgamma") script << " print(repr(float(s.gammaln(a))))\n";
  if (function == "P") script << " print(repr(float(s.gammainc(a, x))))\n";
  if (function == "Q") script << " print(repr(float(s.gammaincc(a, x))))\n";
  // chdtr takes the degrees of freedom first, which is why the chi2 pairs are ordered (df, x).
  if (function == "chi2") script << " print(repr(float(s.chdtr(a, x))))\n";
  // The shell sees the script inside double quotes, so the Python text keeps to single quotes for
  // its own strings.
  const std::string cmd = "/usr/bin/python3 -c \"" + script.str() + "\"";
  std::vector<double> out;
  FILE* p = popen(cmd.c_str(), "r");
  // A failed start gives the same empty result as a missing scipy.
  if (p == nullptr) return out;
  char line[128];
  while (fgets(line, sizeof line, p) != nullptr) {
    if (std::string(line).rfind("missing", 0) == 0) break;
    out.push_back(std::strtod(line, nullptr));
  }
  pclose(p);
  return out;
}

bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

TEST(GammaChiSquareTest, AgreeWithScipyToSixDigits) {
  // The zeros are placeholders that let this list share the pair type of the two-argument
  // functions.
  const std::vector<std::pair<double, double>> lg = {
      {0.5, 0},   {1.5, 0},    {2.5, 0},     {3, 0},       {7.25, 0},   {12.9, 0},      {13, 0},
      {50, 0},    {1000, 0},   {1e6, 0},     {1e12, 0},    {0.01, 0},   {1e-5, 0},      {-0.02, 0},
      {-0.5, 0},  {-2.5, 0},   {-10.3, 0},   {-33.7, 0},   {-34.5, 0},  {-100.25, 0},   {-1000.5, 0},
  };
  const std::vector<std::pair<double, double>> gamma = {
      {0.5, 0.01}, {0.5, 0.5}, {0.5, 2},   {1, 1},     {2.5, 0.5},  {2.5, 3},    {10, 9},    {10, 11},
      {10, 50},    {75, 50},   {75, 100},  {150, 100}, {150, 140},  {150, 160},  {150, 300}, {150, 1000},
      {3, 5000},   {0.1, 0.05}, {40, 39.5}, {2, 0.999},
  };
  const std::vector<std::pair<double, double>> chi = {
      {2, 0.5},   {2, 2},     {4, 50},    {20, 10},   {20, 30},    {100, 90},  {100, 120},
      {300, 250}, {300, 320}, {300, 3000}, {300, 0.01}, {2, 3000},  {1, 0.001},
  };
  struct Table {
    const char* name;
    const std::vector<std::pair<double, double>>* args;
    double (*f)(double, double);
    bool relative;
  };
  // The chi2 entry swaps its arguments, because ChiSquareCDF takes x first while the pairs hold df
  // first.
  const Table tables[] = {
      {"lgamma", &lg, [](double a, double) { return LnGamma(a); }, true},
      {"P", &gamma, [](double a, double x) { return IncompleteGammaP(a, x); }, false},
      {"Q", &gamma, [](double a, double x) { return IncompleteGammaQ(a, x); }, false},
      {"chi2", &chi, [](double df, double x) { return ChiSquareCDF(x, df); }, false},
  };
  for (const Table& t : tables) {
    const std::vector<double> want = Scipy(t.name, *t.args);
    if (want.empty()) {
      ASSERT_FALSE(UnderCi()) << "python3-scipy is missing under CI=true";
      GTEST_SKIP() << "python3-scipy is not installed";
    }
    // Must stop the test on a mismatch: a script that broke off early leaves fewer results, and
    // the loop below pairs them by index.
    ASSERT_EQ(want.size(), t.args->size()) << t.name;
    for (size_t i = 0; i < want.size(); ++i) {
      const auto [a, x] = (*t.args)[i];
      const double got = t.f(a, x);
      // LnGamma grows without bound, so its tolerance scales with the value: near 2.66e13 for an
      // argument of 1e12, about 2.7e7 is allowed. The floor of 1.0 keeps 1e-6 for small values
      // such as LnGamma(2.5) = 0.28.
      const double tolerance = t.relative ? 1e-6 * std::max(1.0, std::fabs(want[i])) : 1e-6;
      EXPECT_NEAR(got, want[i], tolerance) << t.name << "(" << a << ", " << x << "): got " << got << ", want "
                                           << want[i];
    }
  }
}

}  // namespace
}  // namespace antispam
