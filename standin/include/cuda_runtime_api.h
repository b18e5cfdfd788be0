// The stand-in answers for the runtime API header as well, so that nothing
// reaches a toolkit's real one in the host build.
#pragma once

#include "cuda_runtime.h"
