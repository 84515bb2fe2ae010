/*
 * Defines kEdition as kTarnollCom for the binaries that link it.
 */
#include "base/edition.h"

namespace base {
extern const Edition kEdition = Edition::kTarnollCom;
}  // namespace base
