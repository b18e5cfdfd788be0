// The host build compiles against the stand-in, yet a CUDA toolkit may have
// its headers on the compiler's default search path (this machine links them
// into /usr/local/include). Thrust's configuration includes
// <cuda_runtime_api.h> whenever it can find one, which would declare the real
// runtime beside the stand-in. Telling it that no toolkit is present keeps
// Thrust on its host systems; the values are those of a machine without one.
// The build includes this first in every unit, and cuda_runtime.h includes it
// too.
#pragma once

#ifndef __CCCL_CUDA_TOOLKIT_H
#define __CCCL_CUDA_TOOLKIT_H
#define _CCCL_HAS_CTK() 0
#define _CCCL_CTK_MAKE_VERSION(_MAJOR, _MINOR) ((_MAJOR) * 1000 + (_MINOR) * 10)
#define _CCCL_CTK() (0, 0)
#define _CCCL_CTK_BELOW(...) 1
#define _CCCL_CTK_AT_LEAST(...) 0
#endif
