// End of input: the one process-wide value that readers and streams give
// when nothing is left. Callers recognise it by identity (errs::Is), also
// when it arrives wrapped. Made once and never destroyed, like every
// sentinel that detached threads may still return while the process exits.
#pragma once

#include "common/errs/errors.h"

namespace kelvo::common::errs {

inline const Err& EndOfFile() {
  static const Err& eof = *new Err(Plain("EOF"));
  return eof;
}

}  // namespace kelvo::common::errs
