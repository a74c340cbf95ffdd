/*
 * A single entry point that fails by name and changes neither argument.
 */
#include "coders/mathcodec/mathcodec_textrun.h"

namespace mc::m2::dtx {

void group_templates(TD&, bool, GroupPhase&) { fail("group_templates is not built"); }

}  // namespace mc::m2::dtx
