// edition.h - which of the two libraries this code is built into.
//
// The management library and the automation library are built from the same
// code. Where they behave differently, the code asks kEdition; nothing else
// is compiled conditionally. Every final binary (each shared library, the
// host tool, each test program) defines kEdition exactly once by linking one
// of the objects edition_api or edition_tarnollcom.
//
//   if (base::kEdition == base::Edition::kTarnollCom) ...
#pragma once

namespace base {

enum class Edition { kApi, kTarnollCom };

extern const Edition kEdition;

}  // namespace base
