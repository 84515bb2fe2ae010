// filters_for_test.h - content filters for tests and fuzz targets.
//
// Header-only; for tests only.
#pragma once

#include <string>
#include <utility>

#include "delivery/filters/content_filters.h"

namespace delivery {

// An active filter named `title` whose one condition matches every
// message; it has no action until the caller sets one.
inline ContentFilterItem EveryMessageFilterForTest(std::string title) {
  ContentFilterItem f;
  f.Active = 1;
  f.Title = std::move(title);
  ContentFilterCondition always;
  always.Expression = kConditionAlways;
  f.Conditions.push_back(always);
  return f;
}

}  // namespace delivery
