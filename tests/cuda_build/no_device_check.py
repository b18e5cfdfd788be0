"""The cuda variant on a machine without a GPU: the module imports, a bad name
is refused before the device, and making a backend raises CudaUnavailable."""
import sys

from velloquarin import _cuda

assert _cuda.__doc__ == "Velloquarin optional CUDA backend"
assert issubclass(_cuda.CudaUnavailable, ImportError)

try:
    _cuda.CudaBackend("NoSuchDescriptor", {})
except ValueError as error:
    assert str(error) == "CUDA backend does not support this descriptor", error
else:
    sys.exit("an unsupported name was accepted")

try:
    _cuda.CudaBackend("NeighborList", {})
except _cuda.CudaUnavailable as error:
    assert str(error) == "CUDA device is unavailable", error
else:
    sys.exit("a backend was made without a CUDA device")

try:
    _cuda.create_backend("NeighborList", {})
except ImportError as error:
    assert not isinstance(error, _cuda.CudaUnavailable)
    assert str(error) == "CUDA device is unavailable", error
else:
    sys.exit("create_backend succeeded without a CUDA device")

print("cuda variant: no-device path ok")
