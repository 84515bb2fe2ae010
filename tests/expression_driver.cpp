// Reads one expression per line on standard input and writes one line per
// expression: "OK", a tab and the root read as text, or "ERR", a tab and
// the error message. For tests/expression_check.py.
#include <iostream>
#include <string>

#include "base/expressions/expression.h"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    try {
      const std::string text = base::CreateExpression(line)->AsString();
      std::cout << "OK\t" << text << "\n";
    } catch (const base::EExpression& e) {
      std::cout << "ERR\t" << e.message() << "\n";
    }
  }
  return 0;
}
