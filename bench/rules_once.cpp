// rules_once - a process's first anti-spam check with the rules of a
// folder, the cold road of rule loading (rule_engine_bench): loads the
// rules through the rule engine (the compiled rules kept beside them read,
// or compiled and kept) and scores one message with them, then exits.
//
//   rules_once FOLDER MESSAGE   # prints the score; exit status 0, 1 when no rule loaded
//
// Built from the same source at an earlier commit, it gives the figure of
// that code (rule_engine_bench's MAILSUITE_PREVIOUS_RULES_ONCE).
#include <cstdio>

#include "antispam/rules/rule_scoring.h"
#include "antispam/rules/rule_set.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const auto rules = antispam::TheRuleEngine().Load(argv[1], false);
  antispam::ScoringFacts facts;
  facts.text_limit = 4 << 20;
  const antispam::ScoreOutcome out = antispam::ScoreMessage(argv[2], facts, false, rules);
  std::printf("%.2f\n", out.total);
  return rules->rules.empty() || !out.read ? 1 : 0;
}
